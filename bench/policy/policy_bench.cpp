// Decisions and role look-ups on a policy of 10,000 rows and 1,000 role links.
//
// 1,000 roles with 10 rows each; roles form chains of five (role::r0 -> r1 -> ... -> r4, r5 -> ...),
// 800 links, and 200 users each hold the head of one chain, 200 links: every user has five roles.
#include "platform/policy/enforcer.hpp"
#include "platform/policy/functions.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace pol = taloran::policy;

namespace {

std::string model_text(const std::string& matcher) {
    return "[request_definition]\nr = sub, obj, act\n[policy_definition]\np = sub, obj, act\n"
           "[role_definition]\ng = _, _\n[policy_effect]\ne = some(where (p.eft == allow))\n[matchers]\nm "
           "= " +
           matcher + "\n";
}

const char* kRbac = "g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act";

std::unique_ptr<pol::Enforcer> make(const std::string& matcher) {
    auto e = std::make_unique<pol::Enforcer>(pol::Model::from_text(model_text(matcher)));
    for (int r = 0; r < 1000; ++r)
        for (int j = 0; j < 10; ++j)
            e->add_policy({"role::r" + std::to_string(r), "obj" + std::to_string(r) + "_" + std::to_string(j),
                           j % 2 ? "read" : "write"});
    for (int r = 0; r < 1000; ++r)
        if (r % 5 != 4)
            e->add_grouping_policy({"role::r" + std::to_string(r), "role::r" + std::to_string(r + 1)});
    for (int u = 0; u < 200; ++u)
        e->add_grouping_policy({"user::u" + std::to_string(u), "role::r" + std::to_string(5 * u)});
    return e;
}

pol::Enforcer& rbac() {
    static auto e = make(kRbac);
    return *e;
}

// The permission sits on the last role of the user's chain: four links away.
void BM_EnforceAllowedThroughRoleChain(benchmark::State& state) {
    auto& e = rbac();
    bool ok = true;
    for (auto _ : state) ok &= e.enforce("user::u77", "obj389_3", "read");
    if (!ok) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_EnforceAllowedThroughRoleChain);
BENCHMARK(BM_EnforceAllowedThroughRoleChain)->Threads(4);

void BM_EnforceDenied(benchmark::State& state) {
    auto& e = rbac();
    bool any = false;
    for (auto _ : state) any |= e.enforce("user::u77", "obj390_3", "read");
    if (any) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_EnforceDenied);

void BM_EnforceUnknownSubject(benchmark::State& state) {
    auto& e = rbac();
    bool any = false;
    for (auto _ : state) any |= e.enforce("user::stranger", "obj1_1", "read");
    if (any) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_EnforceUnknownSubject);

void BM_GetImplicitRolesForUser(benchmark::State& state) {
    auto& e = rbac();
    std::size_t n = 0;
    for (auto _ : state) n += e.get_implicit_roles_for_user("user::u77").size();
    benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_GetImplicitRolesForUser);

// The same decision when the matcher offers nothing to index (a top-level `||`): every row is tried.
void BM_EnforceScanningEveryRow(benchmark::State& state) {
    static auto e = make(std::string("(") + kRbac + ") || false");
    bool ok = true;
    for (auto _ : state) ok &= e->enforce("user::u77", "obj389_3", "read");
    if (!ok) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_EnforceScanningEveryRow);

// Objects matched by pattern: only the role narrows the rows down.
void BM_EnforceKeyMatch2(benchmark::State& state) {
    static auto e = make("g(r.sub, p.sub) && keyMatch2(r.obj, p.obj) && r.act == p.act");
    bool ok = true;
    for (auto _ : state) ok &= e->enforce("user::u77", "obj389_3", "read");
    if (!ok) state.SkipWithError("wrong answer");
}
BENCHMARK(BM_EnforceKeyMatch2);

void BM_AddAndRemovePolicy(benchmark::State& state) {
    auto& e = rbac();
    for (auto _ : state) {
        e.add_policy({"role::r1", "bench", "act"});
        e.remove_policy({"role::r1", "bench", "act"});
    }
}
BENCHMARK(BM_AddAndRemovePolicy);

// Loading one subject that holds N roles: linear in N (each link is added in constant time).
void BM_LoadOneSubjectWithManyRoles(benchmark::State& state) {
    std::vector<pol::Rule> rules;
    for (int i = 0; i < state.range(0); ++i)
        rules.push_back({"g", {"user::many", "role::r" + std::to_string(i)}});
    pol::Enforcer e(pol::Model::from_text(model_text(kRbac)));
    for (auto _ : state) e.load_rules(rules);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadOneSubjectWithManyRoles)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

// regexMatch against a long request path and against a pattern that backtracking engines take
// exponential time on.
void BM_RegexMatchLongPath(benchmark::State& state) {
    const std::string path = "/api/" + std::string(static_cast<std::size_t>(state.range(0)), 'x');
    bool ok = true;
    for (auto _ : state) ok &= pol::regex_match(path, "^/api/.*$");
    benchmark::DoNotOptimize(ok);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegexMatchLongPath)->Arg(33'000);

void BM_RegexMatchNestedQuantifier(benchmark::State& state) {
    const std::string text = std::string(static_cast<std::size_t>(state.range(0)), 'a') + "!";
    bool ok = false;
    for (auto _ : state) ok |= pol::regex_match(text, "^(a+)+$");
    benchmark::DoNotOptimize(ok);
}
BENCHMARK(BM_RegexMatchNestedQuantifier)->Arg(28);

}  // namespace

BENCHMARK_MAIN();
