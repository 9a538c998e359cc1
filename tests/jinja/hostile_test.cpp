// Templates written to break the engine: arithmetic at the edges of 64 bits, nesting deep enough to
// exhaust a stack, sizes that would take gigabytes. Each must end in a text or a clear error.
#include "platform/jinja/template.hpp"

#include <gtest/gtest.h>

#include <string>

namespace jinja = taloran::jinja;

namespace {

// Concatenates n copies of s; n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The text of the render, or "error: " and the message of a runtime error.
std::string outcome(const std::string& tmpl, const jinja::Map& ctx = {}) {
    // Each call gets a fresh Environment. Only runtime errors are caught, so a syntax error
    // escapes and fails the test.
    jinja::Environment env;
    try {
        return env.from_string(tmpl)->render(ctx);
    } catch (const jinja::TemplateRuntimeError& e) {
        return "error: " + e.message();
    }
}

}  // namespace

TEST(JinjaHostile, IntegerEdgesGiveTheResultOrAnError) {
    // Written as an expression because the literal 9223372036854775808 does not fit in 64 signed
    // bits. The expression evaluates to -9223372036854775808.
    const std::string min = "(-9223372036854775807 - 1)";
    struct Case {
        std::string tmpl;
        std::string expected;
    } cases[] = {
        {"{{ " + min + " // -1 }}", "error: integer overflow"},
        {"{{ " + min + " % -1 }}", "0"},
        {"{{ " + min + " is divisibleby(-1) }}", "True"},
        {"{{ " + min + " // 1 }} {{ 7 // -1 }} {{ -7 % -1 }}", "-9223372036854775808 -7 0"},
        {"{{ (-1) ** 9223372036854775807 }} {{ (-1) ** 4 }} {{ 0 ** 0 }} {{ (-2) ** 63 }}",
         "-1 1 1 -9223372036854775808"},
        {"{{ 3 ** 9223372036854775807 }}", "error: integer overflow"},
        {"{{ 2 ** 63 }}", "error: integer overflow"},
        {"{{ x|abs }}", "error: integer overflow"},
        {"{{ [9223372036854775807, 1]|sum }}", "error: integer overflow"},
        {"{{ '%d' % 1e300 }}", "error: %d format: number out of range"},
        {"{{ range(9223372036854775800, 9223372036854775807, 5)|list }}",
         "[9223372036854775800, 9223372036854775805]"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        // Every case receives x equal to INT64_MIN, so x|abs has no representable result and must
        // report overflow.
        EXPECT_EQ(outcome(c.tmpl, {{"x", jinja::Value(static_cast<long long>(INT64_MIN))}}), c.expected);
    }
}

TEST(JinjaHostile, SizesAreCheckedBeforeAnythingIsMade) {
    struct Case {
        std::string tmpl;
        std::string expected;
    } cases[] = {
        {"{{ 'ab' * 4611686018427387904 }}", "error: repeated sequence too large"},
        {"{{ [1, 2] * 4611686018427387904 }}", "error: repeated sequence too large"},
        {"{{ 'ab' * 100000000 }}", "error: repeated sequence too large"},
        {"{{ ('ab' * 3)|length }} {{ 'ab' * -1 }}|", "6 |"},
        {"{{ 'a'|indent(3000000000) }}", "error: indent width too large"},
        {"{{ 'a\nb'|indent(2) }}", "a\n  b"},
        {"{{ 'ab'|center(-1) }}|{{ 'ab'|center(5) }}|", "ab|  ab |"},
        {"{{ 'ab'|center(3000000000) }}", "error: center width too large"},
        {"{{ {'a': 1}|tojson(3000000000) }}", "error: tojson indent too large"},
        {"{{ 'abc'[::9223372036854775807] }} {{ 'abc'[::-9223372036854775807] }} {{ [1, "
         "2][1::4611686018427387904] }}",
         "a c [2]"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(outcome(c.tmpl), c.expected);
    }
}

TEST(JinjaHostile, LongTextsAreSlicedAndMeasuredAsText) {
    // One value per character made this take gigabytes; the slice and the length are text operations.
    std::string big = repeat("é", 5'000'000);
    EXPECT_EQ(outcome("{{ s[1:]|length }} {{ s|length }} {{ s[-2:] }} {{ s[::-1][:2] }}", {{"s", big}}),
              "4999999 5000000 éé éé");
    // Indices: 0:'0' 1:'é' 2:'2' 3:'€' 4:'4' 5:'5'. So [1:8:3] takes 1 and 4, [::-2] takes 5, 3
    // and 1, and [5:1:-1] takes 5 down to 2.
    EXPECT_EQ(outcome("{{ s[1:8:3] }}|{{ s[::-2] }}|{{ s[5:1:-1] }}", {{"s", "0é2€45"}}), "é4|5€é|54€2");
}

TEST(JinjaHostile, DeepNestingIsASyntaxErrorNamingTheLine) {
    // Long flat chains of operators, filters, subscripts, calls and conditionals build trees as
    // deep as the chain is long. They therefore hit the same limit as brackets.
    const std::string cases[] = {
        "{{ " + repeat("(", 4000) + "1" + repeat(")", 4000) + " }}",
        "{{ " + repeat("[", 4000) + repeat("]", 4000) + " }}",
        "{{ " + repeat("{'a': ", 4000) + "1" + repeat("}", 4000) + " }}",
        repeat("{% if 1 %}", 8800) + repeat("{% endif %}", 8800),
        "{{ 1" + repeat(" + 1", 100000) + " }}",
        "{{ 'a'" + repeat(" ~ 'a'", 100000) + " }}",
        "{{ 2" + repeat(" ** 1", 100000) + " }}",
        "{{ x" + repeat("|string", 100000) + " }}",
        "{{ x" + repeat(".a", 100000) + " }}",
        "{{ x" + repeat("[0]", 100000) + " }}",
        "{{ x" + repeat("()", 100000) + " }}",
        "{{ 1" + repeat(" and 1", 100000) + " }}",
        "{{ " + repeat("not ", 100000) + "1 }}",
        "{{ " + repeat("-", 100000) + "1 }}",
        "{{ 1" + repeat(" if 1 else 1", 100000) + " }}",
        "{{ f" + repeat("(f", 4000) + repeat(")", 4000) + " }}",
    };
    jinja::Environment env;
    for (auto& body : cases) {
        SCOPED_TRACE(body.substr(0, 40));
        try {
            env.from_string("first line\n" + body, "deep.txt");
            ADD_FAILURE() << "expected TemplateSyntaxError";
        } catch (const jinja::TemplateSyntaxError& e) {
            EXPECT_EQ(e.lineno(), 2);
            EXPECT_NE(e.message().find("nested too deeply"), std::string::npos) << e.message();
        }
    }
    // What real templates nest stays well inside the bounds.
    EXPECT_EQ(outcome("{{ " + repeat("(", 50) + "1" + repeat(" + 1)", 50) + " }}"), "51");
    EXPECT_EQ(outcome(repeat("{% if 1 %}", 50) + "x" + repeat("{% endif %}", 50)), "x");
}

TEST(JinjaHostile, DeepValuesArePrintedComparedAndFreedWithoutExhaustingTheStack) {
    // Builds a list nested 100,000 levels deep by wrapping the previous list once per iteration.
    const std::string build =
        "{% set ns = namespace(x=[]) %}{% for i in range(100000) %}{% set ns.x = [ns.x] %}{% endfor %}";
    EXPECT_EQ(outcome(build + "built"), "built");  // freed on the way out
    // rfind at position 0 checks that the output starts with the error, whatever detail follows.
    EXPECT_EQ(outcome(build + "{{ ns.x }}").rfind("error: value nested too deeply", 0), 0u);
    EXPECT_EQ(outcome(build + "{{ ns.x == ns.x }}").rfind("error: value nested too deeply", 0), 0u);
    EXPECT_EQ(outcome(build + "{{ ns.x|tojson }}").rfind("error: value nested too deeply", 0), 0u);
    EXPECT_EQ(outcome(build + "{{ [ns.x] < [ns.x] }}").rfind("error: value nested too deeply", 0), 0u);
    // A chain of comparisons is one node, however long.
    EXPECT_EQ(outcome("{{ 1" + repeat(" < 2", 100000) + " }}"), "False");

    // Values built in C++ are freed the same way.
    jinja::Value v = jinja::Value::List{};
    // Each assignment wraps the previous value, giving a million levels that are destroyed when
    // the test ends.
    for (int i = 0; i < 1'000'000; ++i) v = jinja::Value(jinja::Value::List{std::move(v)});
    jinja::Value m = jinja::Map{};
    for (int i = 0; i < 1'000'000; ++i) m = jinja::Value(jinja::Map{{"k", std::move(m)}});
    // There is nothing to compare. Reaching this line and returning without a crash is the pass.
    SUCCEED();
}
