// The in-memory policy enforcer: a model, its policy rows, its role links, and the decision.
//
//   auto e = Enforcer(Model::from_file("model.conf"));
//   e.add_policy({"role::admin", "note", "read"});
//   e.add_grouping_policy({"user::alice", "role::admin"});
//   e.enforce("user::alice", "note", "read");   // true
//
// Thread safety: every member may be called from any thread at any time. Decisions and reads share a
// reader lock; changes take the writer lock briefly. A decision looks only at the rows that can match:
// rows are indexed by the fields the matcher compares with the request (`r.obj == p.obj`), and a role
// function `g(r.sub, p.sub)` narrows the rows to those of the subject and its roles.
#pragma once

#include "platform/policy/matcher.hpp"
#include "platform/policy/model.hpp"
#include "platform/policy/role_manager.hpp"
#include "platform/policy/rw_lock.hpp"

#include <cstdint>
#include <initializer_list>
#include <list>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace taloran::policy {

class Enforcer {
  public:
    // Compiles the model's matcher; throws PolicyError when it is invalid. `max_depth` bounds the
    // number of role links followed from a subject.
    explicit Enforcer(Model model, int max_depth = 10);
    Enforcer(const Enforcer&) = delete;
    Enforcer& operator=(const Enforcer&) = delete;

    const Model& model() const { return model_; }

    // The decision for one request, whose values follow [request_definition]. Throws PolicyError
    // when the number of values differs from the model's.
    bool enforce(std::span<const std::string_view> request) const;
    bool enforce(std::initializer_list<std::string_view> request) const {
        return enforce(std::span<const std::string_view>(request.begin(), request.size()));
    }
    template <typename... S>
    requires(sizeof...(S) > 1 && (std::is_convertible_v<const S&, std::string_view> &&
                                  ...)) bool enforce(const S&... values) const {
        const std::string_view request[] = {std::string_view(values)...};
        return enforce(std::span<const std::string_view>(request));
    }

    // Rows of type "p". Adding a row that exists, or removing one that does not, changes nothing and
    // answers false. A row whose size differs from the definition throws PolicyError.
    bool add_policy(std::vector<std::string> rule) { return add_named_policy("p", std::move(rule)); }
    bool remove_policy(const std::vector<std::string>& rule) { return remove_named_policy("p", rule); }
    bool has_policy(const std::vector<std::string>& rule) const { return has_named_policy("p", rule); }
    std::vector<std::vector<std::string>> get_policy() const { return get_named_policy("p"); }

    // Role links of type "g" (member, role) or, with domains, (member, role, domain).
    bool add_grouping_policy(std::vector<std::string> rule) { return add_named_policy("g", std::move(rule)); }
    bool remove_grouping_policy(const std::vector<std::string>& rule) {
        return remove_named_policy("g", rule);
    }
    bool has_grouping_policy(const std::vector<std::string>& rule) const {
        return has_named_policy("g", rule);
    }
    std::vector<std::vector<std::string>> get_grouping_policy() const { return get_named_policy("g"); }

    // The same for any type of the model: "p", "g", "g2", ... An unknown type throws PolicyError.
    bool add_named_policy(std::string_view ptype, std::vector<std::string> rule);
    bool remove_named_policy(std::string_view ptype, const std::vector<std::string>& rule);
    bool has_named_policy(std::string_view ptype, const std::vector<std::string>& rule) const;
    std::vector<std::vector<std::string>> get_named_policy(std::string_view ptype) const;
    // Throws PolicyError when `rule` could not be added under `ptype` (unknown type, wrong size).
    void check_rule(std::string_view ptype, const std::vector<std::string>& rule) const;

    // Every row of every type, policy rows first, then each role relation in model order.
    std::vector<Rule> get_all_rules() const;
    // Replaces every row at once. Stored rows may have lost trailing empty values: shorter rows are
    // padded with empty values, longer ones throw PolicyError and leave the enforcer as it was.
    void load_rules(const std::vector<Rule>& rules);
    // Empties the rows and the role links.
    void clear_policy();

    // With automatic role links on (the default), role-link rows take effect as they are added or
    // removed; with it off, only after build_role_links() (or load_rules).
    void enable_auto_build_role_links(bool on);
    void build_role_links();

    // Roles of `name` through the relation "g" (optionally within `domain`): direct ones, and every
    // role reached through at most max_depth links.
    std::vector<std::string> get_roles_for_user(std::string_view name, std::string_view domain = {}) const;
    std::vector<std::string> get_implicit_roles_for_user(std::string_view name,
                                                         std::string_view domain = {}) const;
    std::vector<std::string> get_users_for_role(std::string_view role, std::string_view domain = {}) const;
    // Whether `name` holds `role` directly.
    bool has_role_for_user(std::string_view name, std::string_view role, std::string_view domain = {}) const;

  private:
    using Row = std::vector<std::string>;
    // A list keeps rows in insertion order while letting one be removed without moving the others,
    // so the index (which points at rows) stays valid.
    struct Table {
        std::list<Row> rows;
        std::unordered_map<std::string, std::list<Row>::iterator> keys;
    };
    struct State {
        Table p;
        std::unordered_map<std::uint64_t, std::vector<const Row*>> index;  // only when the matcher allows one
        std::vector<Table> g;                                              // parallel to Model::roles()
        std::vector<RoleManager> rms;
    };
    class Oracle;

    int table_of(std::string_view ptype) const;  // -1 for "p", else role index; throws when unknown
    static std::string row_key(const std::vector<std::string>& rule);
    std::uint64_t row_hash(const std::vector<std::string>& row) const;
    void index_row(State& s, const Row& row) const;
    static bool insert(Table& t, Row row);
    void rebuild_index(State& s) const;
    void link(State& s, std::size_t role, const std::vector<std::string>& row) const;
    void rebuild_links(State& s) const;
    const RoleManager* g_manager(const State& s) const;

    Model model_;
    Matcher matcher_;
    int eft_index_;
    int max_depth_;
    mutable detail::RwLock mutex_;
    State state_;
    bool auto_build_role_links_ = true;
};

}  // namespace taloran::policy
