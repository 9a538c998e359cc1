/*
 * Checks that Model::from_text turns a model text into request and policy tokens, role
 * definitions, an effect and a matcher, and that each kind of malformed text raises PolicyError
 * with a message naming the fault. The helper `model` builds a complete five-section text from a
 * matcher, an effect and role lines, so each fault case changes only one part. Fault cases are
 * also passed to an Enforcer, so an error raised by either step counts as reported.
 */
#include "platform/policy/model.hpp"

#include "platform/policy/enforcer.hpp"

#include <gtest/gtest.h>

#include <string>

using taloran::policy::Effect;
using taloran::policy::Enforcer;
using taloran::policy::Model;
using taloran::policy::PolicyError;

namespace {
// Concatenates n copies of s; n of zero or less gives an empty string. Used to build chains long
// enough for the depth check to refuse.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The defaults give a valid model with one allow effect, g with two fields and g2 with three, so a
// fault case passes only the part it breaks.
std::string model(const std::string& matcher, const std::string& effect = "some(where (p.eft == allow))",
                  const std::string& roles = "g = _, _\ng2 = _, _, _") {
    return "[request_definition]\nr = sub, obj, act\n[policy_definition]\np = sub, obj, act\n"
           "[role_definition]\n" +
           roles + "\n[policy_effect]\ne = " + effect + "\n[matchers]\nm = " + matcher + "\n";
}
}  // namespace

TEST(Model, ParsesSectionsCommentsAndContinuations) {
    // Covers comment lines starting with # and ;, blank lines, spaces around commas, and a
    // trailing backslash that joins the next line onto the matcher.
    auto m = Model::from_text(
        "# comment\n[request_definition]\nr = sub, obj, act\n\n; another\n[policy_definition]\np = sub,obj , "
        "act, eft\n"
        "[role_definition]\ng = _, _\ng2 = _,_,_\n[policy_effect]\ne = some(where (p.eft == allow)) && "
        "!some(where (p.eft == deny))\n[matchers]\nm = g(r.sub, p.sub) && \\\n  r.obj == p.obj\n");
    EXPECT_EQ(m.request_tokens(), (std::vector<std::string>{"sub", "obj", "act"}));
    EXPECT_EQ(m.policy_tokens(), (std::vector<std::string>{"sub", "obj", "act", "eft"}));
    ASSERT_EQ(m.roles().size(), 2u);
    EXPECT_FALSE(m.roles()[0].has_domain());
    // role() finds a definition by name; g2's three underscores give it a domain, while g's two do
    // not.
    EXPECT_TRUE(m.role("g2")->has_domain());
    // The combined allow-and-not-deny effect text maps to Effect::AllowAndNoDeny.
    EXPECT_EQ(m.effect(), Effect::AllowAndNoDeny);
    // The backslash, the newline and the next line's indent vanish, leaving only the single space
    // before the backslash: `&& \` plus `  r.obj` becomes `&& r.obj`.
    EXPECT_EQ(m.matcher(), "g(r.sub, p.sub) && r.obj == p.obj");
    // policy_index gives the zero-based position of a policy token: eft is the fourth token, so 3.
    EXPECT_EQ(m.policy_index("eft"), 3);
}

TEST(Model, FaultsAreReportedWithWhatIsWrong) {
    // Each case pairs a faulty text with a substring that the error message must contain.
    struct Case {
        std::string text;
        std::string message_part;
    } cases[] = {
        {"[request_definition]\nr = sub\n", "missing section [policy_definition]"},
        {model("r.sub == p.sub", "priority(p.eft) || deny"), "unsupported policy effect"},
        {model("r.sub == p.user"), "unknown field `p.user`"},
        {model("r.sub == p.sub && globMatch(r.obj, p.obj)"), "unknown function `globMatch`"},
        {model("g(r.sub)"), "g() takes 2 arguments"},
        {model("g2(r.sub, p.sub)"), "g2() takes 3 arguments"},
        {model("r.sub == \"open"), "unterminated string"},
        {model("r.sub"), "must be a condition"},
        {model("r.sub && p.sub"), "must be a condition"},
        {model("r.sub == (p.sub == p.obj)"), "two texts or two conditions"},
        {model("keyMatch(r.obj, r.sub == p.sub)"), "must be a text"},
        {model("(r.sub == p.sub"), "expected `)`"},
        {model("r.sub == p.sub $"), "unexpected character"},
        {model("r.sub == p.sub", "some(where (p.eft == allow))", "g = _"), "must be `_, _` or `_, _, _`"},
        {model("r.sub == p.sub", "some(where (p.eft == allow))", "x = _, _"), "must start with g"},
        {"[request_definition]\nr = sub\nr2 = sub\n", "unsupported key `r2`"},
        {"[request_definition]\nr = sub, , obj\n", "empty field"},
        {"r = sub\n", "outside of a section"},
        // Nesting and chains deep enough to exhaust a stack are refused when the model loads.
        {model(std::string(6760, '(') + "r.sub == p.sub" + std::string(6760, ')')), "nested too deeply"},
        {model(std::string(100000, '!') + "true"), "nested too deeply"},
        {model("r.sub == p.sub" + repeat(" && r.obj == p.obj", 88000)), "nested too deeply"},
        {model("true" + repeat(" || false", 300)), "nested too deeply"},
        {model(repeat("keyMatch(", 300) + "r.obj, p.obj" + std::string(300, ')')), "nested too deeply"},
    };
    // Building the Enforcer as well means a fault found only when the matcher is compiled still
    // counts. Reaching ADD_FAILURE means neither step threw.
    for (const auto& c : cases) {
        try {
            Model m = Model::from_text(c.text);
            Enforcer e(std::move(m));
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const PolicyError& e) {
            // Only a substring is compared, so the wording around the named fault can change
            // without breaking the test.
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                << "got `" << e.what() << "`, wanted `" << c.message_part << "`";
        }
    }
}

TEST(Model, MissingFileIsAnError) {
    // A path that cannot be read raises PolicyError.
    EXPECT_THROW(Model::from_file("/nonexistent/model.conf"), PolicyError);
}
