// The policy-enforce command, run as a user would run it.
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>

using namespace policy_test;

namespace {

// The exit status, which is -1 when the process did not exit normally, and the captured standard
// output and standard error of one tool run.
struct Run {
    int status;
    std::string out;
    std::string err;
};

// The tool path comes from TALORAN_BIN_DIR, or else from build/bin relative to the working
// directory.
fs::path tool() {
    const char* bin = std::getenv("TALORAN_BIN_DIR");
    return fs::path(bin ? bin : "build/bin") / "policy-enforce";
}

// Runs the tool through the shell with standard input from a temporary file and both outputs sent
// to temporary files, then reads them back. args are pasted in as they are, so callers quote paths
// with q.
Run run(const std::string& args, const std::string& input) {
    TempDir tmp;
    write_file(tmp / "in", input);
    const std::string cmd = "'" + tool().string() + "' " + args + " < '" + (tmp / "in").string() + "' > '" +
                            (tmp / "out").string() + "' 2> '" + (tmp / "err").string() + "'";
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(tmp / "out"), read_file(tmp / "err")};
}

// Wraps a path in single quotes for the shell command.
std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

}  // namespace

TEST(PolicyEnforceTool, AnswersEveryRequestLine) {
    // Each case's decisions become request lines joined by `, `. The tool must print one true or
    // false per line, in the same order.
    for (const auto& name : {"rbac", "domains", "allow_and_deny"}) {
        std::string input, expected;
        for (const auto& d : decisions(name)) {
            for (std::size_t i = 0; i < d.request.size(); ++i) input += (i ? ", " : "") + d.request[i];
            input += "\n";
            expected += d.expected ? "true\n" : "false\n";
        }
        auto dir = cases_dir() / name;
        auto r = run(q(dir / "model.conf") + " " + q(dir / "policy.csv"), input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected) << name;
    }
}

TEST(PolicyEnforceTool, ListsImplicitRolesSorted) {
    auto dir = cases_dir() / "rbac";
    // --roles lists a user's implicit roles one per line, sorted. An unknown user prints nothing
    // and the tool still exits with status 0.
    auto r = run(q(dir / "model.conf") + " " + q(dir / "policy.csv") + " --roles user::alice", "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "role::admin\nrole::editor\nrole::reader\n");
    r = run(q(dir / "model.conf") + " " + q(dir / "policy.csv") + " --roles user::nobody", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    auto dom = cases_dir() / "domains";
    // With --domain, only the roles bob holds within tenant2 are listed.
    r = run(q(dom / "model.conf") + " " + q(dom / "policy.csv") + " --roles user::bob --domain tenant2", "");
    EXPECT_EQ(r.out, "role::admin\nrole::viewer\n");
}

TEST(PolicyEnforceTool, ErrorsGoToStandardErrorWithAFailingStatus) {
    TempDir tmp;
    auto rbac = cases_dir() / "rbac";
    // A model with only its first section, and a policy file whose second row has too few values
    // for the model.
    write_file(tmp / "bad_model.conf", "[request_definition]\nr = sub, obj, act\n");
    write_file(tmp / "bad_rows.csv", "p, role::a, note, read\np, too, few\n");

    struct Case {
        std::string args;
        std::string input;
        std::string err_part;
    } cases[] = {
        {q(tmp / "bad_model.conf") + " " + q(rbac / "policy.csv"), "", "missing section [policy_definition]"},
        {q(tmp / "missing.conf") + " " + q(rbac / "policy.csv"), "", "cannot read"},
        {q(rbac / "model.conf") + " " + q(tmp / "missing.csv"), "", "cannot read policy file"},
        {q(rbac / "model.conf") + " " + q(tmp / "bad_rows.csv"), "", "needs 3 values, got 2"},
        {q(rbac / "model.conf") + " " + q(rbac / "policy.csv"), "user::alice, note, read\nuser::alice\n",
         "request line 2"},
        {q(rbac / "model.conf"), "", "usage"},
    };
    // Every case must exit with a nonzero status and name its fault on standard error. The request
    // case shows that a bad input line is reported by its number.
    for (const auto& c : cases) {
        auto r = run(c.args, c.input);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << "stderr: " << r.err;
    }
}
