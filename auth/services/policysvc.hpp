// `PermissionService`: role-based access control over the one process-wide policy enforcer.
//
//     PermissionService perms;                               // every service shares one enforcer
//     co_await perms.initialize(rules);                      // start-up: load, or rebuild from `rules`
//     co_await perms.has_role("alice", "admin");             // true, or throws PermError
//     perms.has_permission("alice", "note", "read");         // true, or throws PermError; never suspends
//     co_await perms.add_permission({.role = "editor", .obj = "note", .act = "write"});
//     co_await perms.add_role_for_user({.user = "alice", .role = "editor"});
//
// Subjects: a user is "user::<id>", a role "role::<name>"; a number given as an id or a name stands
// for its decimal text. Objects and actions are used as they are. Policy rows are (role subject,
// object, action); grouping rows (member subject, role subject) give the member the role and all that
// the role holds in turn.
//
// `initialize` awaits the holder's `check_table`, then, unless `auth.rebuild_auth_rule` is set, loads
// the stored policy; in rebuild mode it seeds the policy from the table (role by role, object by
// object, action by action), makes every default administrator role a member of every role of the
// table, binds every default administrator user to every default administrator role, and saves. Each
// add is written to storage at once (automatic saving) and awaited before the next. Both modes end
// with the counts of policy rows and grouping rows in the debug log. Errors pass to the caller.
//
// The add operations take their arguments by name only (options structs); their result (whether the
// row was new) is not reported. The service holds no state of its own and takes no lock: the enforcer
// is safe to share between event-loop threads.
#pragma once

#include "auth/engine/policyengine.hpp"
#include "auth/services/permission_rules.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace taloran_auth {

// A user identifier or role name: text, or an integer taken as its decimal text. A bool is refused.
class NameArg {
  public:
    NameArg(std::string_view text) : text_(text) {}
    NameArg(const char* text) : text_(text) {}
    NameArg(std::string text) : text_(std::move(text)) {}
    template <std::integral T>
    requires(!std::same_as<std::remove_cv_t<T>, bool>) NameArg(T number) : text_(std::to_string(number)) {}
    NameArg(bool) = delete;

    const std::string& text() const noexcept { return text_; }

  private:
    std::string text_;
};

class PermissionService {
  public:
    template <class T>
    using awaitable = boost::asio::awaitable<T>;

    struct AddPermission {
        NameArg role;
        std::string obj;
        std::string act;
    };
    struct AddRoleForUser {
        NameArg user;
        NameArg role;
    };
    struct AddRoleForRole {
        NameArg parent_role;
        NameArg child_role;
    };
    // Both subjects already carry their prefix.
    struct GroupingPolicy {
        std::string p_obj;
        std::string c_obj;
    };

    // Obtains the holder (loading it on first use in the process) and its enforcer; fails with the
    // holder's error, or with "PermissionEngine 未正确初始化" when its loading failed earlier.
    PermissionService();

    // `permission_rules` is taken as it stands at the call; later additions to the caller's table are
    // not seeded.
    awaitable<void> initialize(PermissionRules permission_rules) const;

    // True when the user holds the role, directly or through inherited roles; otherwise PermError
    // "非法访问，没有角色授权" with errors "拒绝 <user> - <role> ".
    awaitable<bool> has_role(NameArg user, NameArg role) const;
    // True when a role of the user may perform `act` on `obj`; otherwise PermError
    // "非法访问，没有权限授权" with errors "拒绝 -> <user> - <obj> - <act>".
    bool has_permission(const NameArg& user, std::string_view obj, std::string_view act) const;

    awaitable<void> add_permission(AddPermission args) const;
    awaitable<void> add_role_for_user(AddRoleForUser args) const;
    awaitable<void> add_role_for_role(AddRoleForRole args) const;
    awaitable<void> _add_grouping_policy(GroupingPolicy args) const;
    // Replaces the stored policy with the enforcer's in-memory one.
    awaitable<void> save_policy() const;

    // The holder; the same for every service of the process.
    const PermissionEngine engine;

    static std::string user_subject(const NameArg& user) { return "user::" + user.text(); }
    static std::string role_subject(const NameArg& role) { return "role::" + role.text(); }

  private:
    taloran::policy::AsyncEnforcer& _enforcer;
};

}  // namespace taloran_auth
