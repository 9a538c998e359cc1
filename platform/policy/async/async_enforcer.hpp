// The enforcer for asynchronous programs: the in-memory `Enforcer` plus a storage adapter.
//
//   AsyncEnforcer e("config/casbin/model.conf", adapter);
//   e.enable_auto_save(true);
//   co_await e.load_policy();
//   co_await e.add_policy("role::admin", "note", "read");     // stored at once (automatic saving)
//   bool ok = e.enforce("user::alice", "note", "read");       // answers from memory, never suspends
//
// Every member may be used from several event-loop threads at once. Changes that touch storage are
// applied one at a time, in the order they asked (an AsyncMutex, not a thread lock, so no thread
// blocks while storage works); decisions never wait for them. With automatic saving, a row reaches
// storage before it takes effect in memory, and a failed write changes neither.
#pragma once

#include "platform/policy/async/async_adapter.hpp"
#include "platform/policy/async/async_mutex.hpp"
#include "platform/policy/enforcer.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace taloran::policy {

struct AsyncEnforcerOptions {
    std::string model;  // path of the model file
    std::shared_ptr<AsyncAdapter> adapter;
};

class AsyncEnforcer {
  public:
    // AsyncEnforcer({.model = "config/casbin/model.conf", .adapter = adapter})
    explicit AsyncEnforcer(AsyncEnforcerOptions options)
        : AsyncEnforcer(std::filesystem::path(options.model), std::move(options.adapter)) {}
    // Reads and compiles the model (synchronously); throws PolicyError. Does not load the policy:
    // await load_policy() for that. `adapter` may be null for a policy kept in memory only.
    AsyncEnforcer(const std::filesystem::path& model, std::shared_ptr<AsyncAdapter> adapter);
    AsyncEnforcer(Model model, std::shared_ptr<AsyncAdapter> adapter);

    // Replaces the in-memory policy with the stored one; on failure the policy stays as it was.
    boost::asio::awaitable<void> load_policy();
    // Replaces the stored rows with the in-memory ones.
    boost::asio::awaitable<void> save_policy();

    // False when the row already exists (adding) or does not (removing); nothing is written then.
    boost::asio::awaitable<bool> add_policy(std::vector<std::string> rule) {
        return add_named_policy("p", std::move(rule));
    }
    boost::asio::awaitable<bool> remove_policy(std::vector<std::string> rule) {
        return remove_named_policy("p", std::move(rule));
    }
    boost::asio::awaitable<bool> add_grouping_policy(std::vector<std::string> rule) {
        return add_named_policy("g", std::move(rule));
    }
    boost::asio::awaitable<bool> remove_grouping_policy(std::vector<std::string> rule) {
        return remove_named_policy("g", std::move(rule));
    }
    boost::asio::awaitable<bool> add_named_policy(std::string ptype, std::vector<std::string> rule);
    boost::asio::awaitable<bool> remove_named_policy(std::string ptype, std::vector<std::string> rule);

    // The same with the values given one by one: add_policy("role::admin", "note", "read").
    template <typename... S>
    requires(sizeof...(S) > 1 && (std::is_convertible_v<S, std::string> &&
                                  ...)) boost::asio::awaitable<bool> add_policy(S&&... v) {
        return add_policy(std::vector<std::string>{std::string(std::forward<S>(v))...});
    }
    template <typename... S>
    requires(sizeof...(S) > 1 && (std::is_convertible_v<S, std::string> &&
                                  ...)) boost::asio::awaitable<bool> remove_policy(S&&... v) {
        return remove_policy(std::vector<std::string>{std::string(std::forward<S>(v))...});
    }
    template <typename... S>
    requires(sizeof...(S) > 1 && (std::is_convertible_v<S, std::string> &&
                                  ...)) boost::asio::awaitable<bool> add_grouping_policy(S&&... v) {
        return add_grouping_policy(std::vector<std::string>{std::string(std::forward<S>(v))...});
    }
    template <typename... S>
    requires(sizeof...(S) > 1 && (std::is_convertible_v<S, std::string> &&
                                  ...)) boost::asio::awaitable<bool> remove_grouping_policy(S&&... v) {
        return remove_grouping_policy(std::vector<std::string>{std::string(std::forward<S>(v))...});
    }

    // Answers from memory at once; see Enforcer::enforce.
    template <typename... A>
    bool enforce(A&&... a) const {
        return core_.enforce(std::forward<A>(a)...);
    }

    std::vector<std::vector<std::string>> get_policy() const { return core_.get_policy(); }
    std::vector<std::vector<std::string>> get_grouping_policy() const { return core_.get_grouping_policy(); }
    std::vector<std::vector<std::string>> get_named_policy(std::string_view ptype) const {
        return core_.get_named_policy(ptype);
    }
    std::vector<std::vector<std::string>> get_named_grouping_policy(std::string_view ptype) const {
        return core_.get_named_policy(ptype);
    }
    bool has_policy(const std::vector<std::string>& rule) const { return core_.has_policy(rule); }
    bool has_grouping_policy(const std::vector<std::string>& rule) const {
        return core_.has_grouping_policy(rule);
    }

    // Roles of `name`, direct and inherited (through at most 10 links), nearest first.
    boost::asio::awaitable<std::vector<std::string>> get_implicit_roles_for_user(
        std::string name, std::string domain = {}) const;

    // Empties the in-memory policy; storage is untouched until the next save_policy().
    void clear_policy() { core_.clear_policy(); }
    void enable_auto_save(bool on) { auto_save_.store(on); }
    void enable_auto_build_role_links(bool on) { core_.enable_auto_build_role_links(on); }
    void build_role_links() { core_.build_role_links(); }

    Enforcer& core() { return core_; }
    const Enforcer& core() const { return core_; }
    const std::shared_ptr<AsyncAdapter>& adapter() const { return adapter_; }

  private:
    Enforcer core_;
    std::shared_ptr<AsyncAdapter> adapter_;
    std::atomic<bool> auto_save_{false};
    AsyncMutex writes_;
};

}  // namespace taloran::policy
