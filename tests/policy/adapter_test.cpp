/*
 * Tests the text form of policy rows and the file-backed adapter. The parse tests fix the line
 * grammar: fields are trimmed, a trailing carriage return is dropped, quoted fields keep commas
 * and turn doubled quotes into one quote, and blank or '#' lines give no rule. The round-trip test
 * checks that formatting quotes whatever parsing would otherwise change. The FileAdapter tests
 * cover a load before any file exists, whole saves, single-row writes and error messages that name
 * the file and line.
 */
#include "platform/policy/adapter.hpp"

#include "test_util.hpp"

#include <gtest/gtest.h>

using namespace policy_test;
using pol::FileAdapter;
using pol::PolicyError;
using pol::Rule;

TEST(PolicyText, LinesParseWithBlanksQuotesAndComments) {
    EXPECT_EQ(pol::parse_policy_line("p, role::admin, note, read"),
              (Rule{"p", {"role::admin", "note", "read"}}));
    EXPECT_EQ(pol::parse_policy_line("g,user::alice ,  role::admin\r"),
              (Rule{"g", {"user::alice", "role::admin"}}));
    // The trailing ", " yields an empty last value rather than being dropped.
    EXPECT_EQ(pol::parse_policy_line("p, \"a, b\", \"say \"\"hi\"\"\", "),
              (Rule{"p", {"a, b", "say \"hi\"", ""}}));
    EXPECT_FALSE(pol::parse_policy_line("   "));
    EXPECT_FALSE(pol::parse_policy_line("# p, x, y"));
    EXPECT_THROW(pol::parse_policy_line("p, \"open"), PolicyError);
    // Text after a closing quote is an error, not part of the value.
    EXPECT_THROW(pol::parse_policy_line("p, \"a\" b"), PolicyError);
    // An empty first field, the rule type, is refused.
    EXPECT_THROW(pol::parse_policy_line(", a, b"), PolicyError);
}

TEST(PolicyText, FormattedLinesReadBackTheSame) {
    const Rule rules[] = {
        {"p", {"role::admin", "note", "read"}},
        {"p", {"a, b", "quote\"d", " padded ", ""}},
        {"g", {"#hash", "role::x"}},
    };
    // Each row would be altered by naive formatting: embedded commas, quotes, padding spaces, an
    // empty last value, or a leading '#' that would read back as a comment.
    for (const auto& r : rules) EXPECT_EQ(pol::parse_policy_line(pol::format_policy_line(r)), r);
}

TEST(FileAdapter, SavesLoadsAndWritesSingleRows) {
    TempDir tmp;
    FileAdapter file(tmp / "policy.csv");
    EXPECT_THROW(file.load_policy(), PolicyError) << "no file yet";
    std::vector<Rule> rules{{"p", {"role::a", "x, y", "read"}}, {"g", {"user::u", "role::a"}}};
    file.save_policy(rules);
    EXPECT_EQ(file.load_policy(), rules);

    file.add_policy({"p", {"role::b", "z", "write"}});
    file.remove_policy({"p", {"role::a", "x, y", "read"}});
    // Removing a row that is not stored is expected to pass without an exception.
    file.remove_policy({"p", {"not", "there", "at all"}});
    EXPECT_EQ(file.load_policy(),
              (std::vector<Rule>{{"g", {"user::u", "role::a"}}, {"p", {"role::b", "z", "write"}}}));
}

TEST(FileAdapter, MalformedLinesNameFileAndLine) {
    TempDir tmp;
    write_file(tmp / "bad.csv", "p, a, b, c\n\n# fine\np, \"unclosed, b\n");
    try {
        FileAdapter(tmp / "bad.csv").load_policy();
        FAIL() << "accepted";
    } catch (const PolicyError& e) {
        EXPECT_NE(std::string(e.what()).find("bad.csv:4: unclosed quote"), std::string::npos) << e.what();
    }
}
