/*
 * Keeps policy rows and role-link rows in tables keyed by a length-prefixed row key, hashes policy
 * rows into buckets chosen by the matcher's index plan, and feeds role-link rows into one
 * RoleManager per model relation. Each change takes the writer lock and updates a table, then the
 * index or the role links; load_rules and clear_policy build a whole new State and swap it in. A
 * decision takes the reader lock and hashes the request the same way as the rows, so it visits
 * only the buckets that can match. An Oracle answers the matcher's role functions from that same
 * State.
 */
#include "platform/policy/enforcer.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace taloran::policy {

namespace {

// Order-dependent mix, so row_hash and bucket_for only agree because both fold the plan's parts in
// the same order.
std::uint64_t combine(std::uint64_t h, std::uint64_t v) {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}
// Shared starting value of row_hash and bucket_for; a row's bucket equals a request's bucket only
// if both start here.
constexpr std::uint64_t kSeed = 0xcbf29ce484222325ULL;

std::size_t hash_of(std::string_view s) {
    return std::hash<std::string_view>{}(s);
}

}  // namespace

// Answers the role functions for one decision. Each distinct (relation, member, domain) is walked once
// per decision, however many rows ask about it.
class Enforcer::Oracle final : public Matcher::RoleOracle {
  public:
    // Holds a reference to the State, so it must not outlive the reader lock of the decision that
    // built it.
    explicit Oracle(const State& s) : s_(s) {}

    bool has_link(std::size_t role, std::string_view member, std::string_view target,
                  std::string_view domain) const override {
        // A member counts as linked to itself even when it appears in no graph or the domain has
        // none.
        if (member == target) return true;
        const RoleManager& rm = s_.rms[role];
        const RoleManager::Graph* g = rm.graph(domain);
        if (!g) return false;
        const auto t = g->find(target);
        if (t == RoleManager::Graph::npos) return false;
        // The reached roles come back sorted, which is what binary_search needs.
        const std::vector<std::uint32_t>& roles = reach(rm, *g, role, member, domain);
        return std::binary_search(roles.begin(), roles.end(), t);
    }

  private:
    struct Entry {
        std::size_t role;
        std::string_view member, domain;
    };
    static constexpr std::size_t kSlots = 4;

    const std::vector<std::uint32_t>& reach(const RoleManager& rm, const RoleManager::Graph& g,
                                            std::size_t role, std::string_view member,
                                            std::string_view domain) const {
        // The buffers are per thread, so decisions running on different threads never write the
        // same vectors; entries_ records which query each slot currently holds.
        thread_local std::array<std::vector<std::uint32_t>, kSlots> buffers;
        for (std::size_t i = 0; i < used_; ++i)
            if (entries_[i].role == role && entries_[i].member == member && entries_[i].domain == domain)
                return buffers[i];
        // The first four distinct queries fill slots 0 to 3; after that slots are reused in turn:
        // the fifth takes slot 0 (next_evict_ 0 % 4), the sixth slot 1, and so on.
        const std::size_t slot = used_ < kSlots ? used_++ : (next_evict_++ % kSlots);
        entries_[slot] = {role, member, domain};
        auto& buf = buffers[slot];
        buf.clear();
        // A member absent from the graph leaves the buffer empty, so has_link then answers true
        // only when member equals target.
        if (auto m = g.find(member); m != RoleManager::Graph::npos) rm.reachable(g, m, buf);
        std::sort(buf.begin(), buf.end());
        return buf;
    }

    const State& s_;
    mutable std::array<Entry, kSlots> entries_{};
    mutable std::size_t used_ = 0;
    mutable std::size_t next_evict_ = 0;
};

// One empty role table and one RoleManager per model relation, each RoleManager built with
// max_depth_, so state_.g and state_.rms line up with model_.roles().
Enforcer::Enforcer(Model model, int max_depth)
    : model_(std::move(model)),
      matcher_(Matcher::compile(model_)),
      eft_index_(model_.policy_index("eft")),
      max_depth_(max_depth) {
    state_.g.resize(model_.roles().size());
    for (std::size_t i = 0; i < model_.roles().size(); ++i) state_.rms.emplace_back(max_depth_);
}

int Enforcer::table_of(std::string_view ptype) const {
    if (ptype == "p") return -1;
    const auto& roles = model_.roles();
    for (std::size_t i = 0; i < roles.size(); ++i)
        if (roles[i].name == ptype) return static_cast<int>(i);
    throw PolicyError("policy type `" + std::string(ptype) + "` is not defined by the model");
}

void Enforcer::check_rule(std::string_view ptype, const std::vector<std::string>& rule) const {
    const int t = table_of(ptype);
    // A "p" row must have one value per policy token; a role row must match its relation's arity.
    const std::size_t want = t < 0 ? model_.policy_tokens().size() : model_.roles()[t].arity;
    if (rule.size() != want)
        throw PolicyError("a `" + std::string(ptype) + "` row needs " + std::to_string(want) +
                          " values, got " + std::to_string(rule.size()));
}

// Each value is length-prefixed so rows stay distinct: {"ab","c"} gives "2:ab1:c" and {"a","bc"}
// gives "1:a2:bc", which plain concatenation would both turn into "abc".
std::string Enforcer::row_key(const std::vector<std::string>& rule) {
    std::string key;
    for (const auto& v : rule) {
        key += std::to_string(v.size());
        key += ':';
        key += v;
    }
    return key;
}

std::uint64_t Enforcer::row_hash(const std::vector<std::string>& row) const {
    std::uint64_t h = kSeed;
    // Hashes only the policy fields named by the index plan; bucket_for combines request values
    // for the same parts in this order.
    for (const auto& part : matcher_.index_plan().parts) h = combine(h, hash_of(row[part.policy_field]));
    return h;
}

void Enforcer::index_row(State& s, const Row& row) const {
    // Without plan parts no index is kept, and enforce scans every row instead.
    if (matcher_.index_plan().parts.empty()) return;
    s.index[row_hash(row)].push_back(&row);
}

void Enforcer::rebuild_index(State& s) const {
    s.index.clear();
    for (const auto& row : s.p.rows) index_row(s, row);
}

bool Enforcer::insert(Table& t, Row row) {
    // try_emplace rejects a duplicate key before the row is stored; the iterator is filled in once
    // the row sits in the list, whose nodes never move.
    auto [it, fresh] = t.keys.try_emplace(row_key(row));
    if (!fresh) return false;
    t.rows.push_back(std::move(row));
    it->second = std::prev(t.rows.end());
    return true;
}

void Enforcer::link(State& s, std::size_t role, const std::vector<std::string>& row) const {
    // A third value, when present, is the domain; two-value rows link in the empty domain.
    s.rms[role].add_link(row[0], row[1], row.size() > 2 ? std::string_view(row[2]) : std::string_view{});
}

void Enforcer::rebuild_links(State& s) const {
    for (std::size_t r = 0; r < s.rms.size(); ++r) {
        s.rms[r].clear();
        for (const auto& row : s.g[r].rows) link(s, r, row);
    }
}

bool Enforcer::enforce(std::span<const std::string_view> request) const {
    if (request.size() != model_.request_tokens().size())
        throw PolicyError("a request needs " + std::to_string(model_.request_tokens().size()) +
                          " values, got " + std::to_string(request.size()));
    // The reader lock is held for the whole decision, because the Oracle and the indexed row
    // pointers refer into state_.
    std::shared_lock lock(mutex_);
    const State& s = state_;
    Oracle oracle(s);
    const Effect effect = model_.effect();

    if (s.p.rows.empty()) {
        // No rows at all: the matcher still decides, with every policy field empty.
        const bool matched = matcher_.evaluate(request, {}, oracle);
        // Under NoDeny an empty policy allows whatever the matcher says; otherwise the single
        // evaluation decides.
        return effect == Effect::NoDeny ? true : matched;
    }

    bool some_allow = false;
    // Returns true when the answer is known and the walk can stop.
    auto consider = [&](const std::vector<std::string>& row) {
        if (!matcher_.evaluate(request, row, oracle)) return false;
        // A negative eft_index_ means rows carry no effect field, so every matching row allows.
        const std::string_view eft =
            eft_index_ < 0 ? std::string_view("allow") : std::string_view(row[eft_index_]);
        if (eft == "allow") {
            some_allow = true;
            return effect == Effect::SomeAllow;
        }
        // A deny ends the walk under NoDeny and AllowAndNoDeny; under SomeAllow it is ignored, as
        // is any effect other than allow or deny.
        if (eft == "deny") return effect != Effect::SomeAllow;
        return false;
    };
    // Maps "walk stopped early" to the decision: under SomeAllow a stop means an allow matched;
    // under NoDeny and AllowAndNoDeny a stop means a deny matched. AllowAndNoDeny also needs at
    // least one allow, for example one matching allow and no deny gives true.
    auto answer = [&](bool stopped) {
        switch (effect) {
            case Effect::SomeAllow:
                return stopped;
            case Effect::NoDeny:
                return !stopped;
            case Effect::AllowAndNoDeny:
                return !stopped && some_allow;
        }
        return false;
    };
    auto visit_bucket = [&](std::uint64_t h) {
        auto it = s.index.find(h);
        if (it == s.index.end()) return false;
        for (const Row* row : it->second)
            if (consider(*row)) return true;
        return false;
    };

    const auto& plan = matcher_.index_plan();
    if (plan.parts.empty()) {
        for (const auto& row : s.p.rows)
            if (consider(row)) return answer(true);
        return answer(false);
    }

    // Rebuilds row_hash from the request side: each plain part takes the request field's hash, and
    // the role part takes role_value_hash. A row lands in this bucket only if its indexed fields
    // hash to the same values.
    auto bucket_for = [&](std::size_t role_value_hash) {
        std::uint64_t h = kSeed;
        for (const auto& part : plan.parts)
            h = combine(h, part.via_role ? role_value_hash : hash_of(request[part.request_field]));
        return h;
    };
    // Only the last role part found is kept.
    const Matcher::KeyPart* role_part = nullptr;
    for (const auto& part : plan.parts)
        if (part.via_role) role_part = &part;
    // Without a role part the request maps to exactly one bucket.
    if (!role_part) return answer(visit_bucket(bucket_for(0)));

    const std::string_view subject = request[role_part->request_field];
    // The subject's own bucket comes first, then one bucket per role it reaches, using the hash
    // the graph stores for that role.
    if (visit_bucket(bucket_for(hash_of(subject)))) return answer(true);
    // The domain comes from a request field or a literal in the matcher, and is empty when the
    // plan has no domain.
    const std::string_view domain = !plan.uses_domain                ? std::string_view{}
                                    : plan.domain_request_field >= 0 ? request[plan.domain_request_field]
                                                                     : std::string_view(plan.domain_literal);
    const RoleManager& rm = s.rms[plan.role];
    if (const RoleManager::Graph* g = rm.graph(domain)) {
        if (auto m = g->find(subject); m != RoleManager::Graph::npos) {
            // Reused across decisions on this thread, so reaching roles does not allocate each
            // time.
            thread_local std::vector<std::uint32_t> roles;
            roles.clear();
            rm.reachable(*g, m, roles);
            for (auto r : roles)
                if (visit_bucket(bucket_for(g->hashes[r]))) return answer(true);
        }
    }
    return answer(false);
}

bool Enforcer::add_named_policy(std::string_view ptype, std::vector<std::string> rule) {
    // Validation and table lookup run before the writer lock, so a bad row throws without taking
    // it.
    check_rule(ptype, rule);
    const int t = table_of(ptype);
    std::unique_lock lock(mutex_);
    Table& table = t < 0 ? state_.p : state_.g[t];
    if (!insert(table, std::move(rule))) return false;
    // A new policy row is indexed at once; a role row becomes a link only while automatic role
    // links are on, otherwise it waits for build_role_links.
    if (t < 0)
        index_row(state_, table.rows.back());
    else if (auto_build_role_links_)
        link(state_, static_cast<std::size_t>(t), table.rows.back());
    return true;
}

bool Enforcer::remove_named_policy(std::string_view ptype, const std::vector<std::string>& rule) {
    const int t = table_of(ptype);
    const std::string key = row_key(rule);
    std::unique_lock lock(mutex_);
    Table& table = t < 0 ? state_.p : state_.g[t];
    auto found = table.keys.find(key);
    if (found == table.keys.end()) return false;
    const auto row = found->second;
    // The index entry is removed before the row, while the row's values can still be hashed and
    // its address matched; an emptied bucket is dropped.
    if (t < 0 && !matcher_.index_plan().parts.empty()) {
        auto bucket = state_.index.find(row_hash(*row));
        std::erase(bucket->second, &*row);
        if (bucket->second.empty()) state_.index.erase(bucket);
    }
    table.keys.erase(found);
    table.rows.erase(row);
    // With automatic links off, the link stays in the RoleManager until build_role_links or
    // load_rules rebuilds it.
    if (t >= 0 && auto_build_role_links_)
        state_.rms[t].delete_link(rule[0], rule[1],
                                  rule.size() > 2 ? std::string_view(rule[2]) : std::string_view{});
    return true;
}

bool Enforcer::has_named_policy(std::string_view ptype, const std::vector<std::string>& rule) const {
    const int t = table_of(ptype);
    const std::string key = row_key(rule);
    std::shared_lock lock(mutex_);
    const Table& table = t < 0 ? state_.p : state_.g[t];
    return table.keys.count(key) != 0;
}

std::vector<std::vector<std::string>> Enforcer::get_named_policy(std::string_view ptype) const {
    const int t = table_of(ptype);
    std::shared_lock lock(mutex_);
    const Table& table = t < 0 ? state_.p : state_.g[t];
    // Returns copies, so the caller never holds references into the locked state.
    return {table.rows.begin(), table.rows.end()};
}

std::vector<Rule> Enforcer::get_all_rules() const {
    std::vector<Rule> out;
    std::shared_lock lock(mutex_);
    for (const auto& row : state_.p.rows) out.push_back({"p", row});
    for (std::size_t r = 0; r < state_.g.size(); ++r)
        for (const auto& row : state_.g[r].rows) out.push_back({model_.roles()[r].name, row});
    return out;
}

void Enforcer::load_rules(const std::vector<Rule>& rules) {
    // The new State is built without the lock, so a throwing row leaves state_ as it was. Rows too
    // short are padded, and duplicates are dropped by insert.
    State next;
    next.g.resize(model_.roles().size());
    for (std::size_t i = 0; i < model_.roles().size(); ++i) next.rms.emplace_back(max_depth_);
    for (const auto& rule : rules) {
        const int t = table_of(rule.ptype);
        const std::size_t want = t < 0 ? model_.policy_tokens().size() : model_.roles()[t].arity;
        if (rule.values.size() > want)
            throw PolicyError("a stored `" + rule.ptype + "` row has " + std::to_string(rule.values.size()) +
                              " values, the model defines " + std::to_string(want));
        std::vector<std::string> values = rule.values;
        values.resize(want);
        insert(t < 0 ? next.p : next.g[t], std::move(values));
    }
    rebuild_index(next);
    std::unique_lock lock(mutex_);
    // Role links are built under the lock because auto_build_role_links_ is only read and written
    // under it.
    if (auto_build_role_links_) rebuild_links(next);
    // Moving the State moves the list nodes themselves, so the index pointers and key iterators
    // built into next stay valid in state_.
    state_ = std::move(next);
}

void Enforcer::clear_policy() {
    State next;
    next.g.resize(model_.roles().size());
    for (std::size_t i = 0; i < model_.roles().size(); ++i) next.rms.emplace_back(max_depth_);
    std::unique_lock lock(mutex_);
    // The fresh State has empty tables, no index buckets and new empty RoleManagers; the
    // automatic-links setting is kept.
    state_ = std::move(next);
}

void Enforcer::enable_auto_build_role_links(bool on) {
    std::unique_lock lock(mutex_);
    auto_build_role_links_ = on;
}

void Enforcer::build_role_links() {
    std::unique_lock lock(mutex_);
    // Clears every RoleManager and relinks it from the stored role rows.
    rebuild_links(state_);
}

// Looks up the relation named "g" by name, whatever its position among the model's roles.
const RoleManager* Enforcer::g_manager(const State& s) const {
    const auto& roles = model_.roles();
    for (std::size_t i = 0; i < roles.size(); ++i)
        if (roles[i].name == "g") return &s.rms[i];
    throw PolicyError("the model defines no role relation `g`");
}

std::vector<std::string> Enforcer::get_roles_for_user(std::string_view name, std::string_view domain) const {
    std::shared_lock lock(mutex_);
    return g_manager(state_)->get_roles(name, domain);
}

std::vector<std::string> Enforcer::get_implicit_roles_for_user(std::string_view name,
                                                               std::string_view domain) const {
    std::shared_lock lock(mutex_);
    return g_manager(state_)->get_implicit_roles(name, domain);
}

std::vector<std::string> Enforcer::get_users_for_role(std::string_view role, std::string_view domain) const {
    std::shared_lock lock(mutex_);
    return g_manager(state_)->get_users(role, domain);
}

bool Enforcer::has_role_for_user(std::string_view name, std::string_view role,
                                 std::string_view domain) const {
    std::shared_lock lock(mutex_);
    // Uses get_roles, so only roles held directly count, not those reached through further links.
    const auto roles = g_manager(state_)->get_roles(name, domain);
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

}  // namespace taloran::policy
