// `PermissionEngine`: the process-wide holder of the one policy enforcer that every role and
// permission check asks.
//
//     PermissionEngine holder;                          // a cheap handle on the one holder
//     policy::AsyncEnforcer& e = holder.get_async_enforcer();
//     co_await holder.check_table();                    // start-up: in rule-rebuild mode, make the rule
//                                                       // table exist and empty it
//
// The first construction in the process loads the holder: it takes the engine of the data source
// "Auth", binds the SQL policy adapter to it and to the table `AuthRule`, and builds the enforcer from
// "casbin/model.conf" in the configuration directory, with automatic saving and automatic role links
// on. It reads no stored rule: the permission service loads or seeds them after `check_table`.
//
// Loading runs under the class lock, and the holder is recorded as the one instance only once loading
// has ended (returned or failed), still under the lock: a concurrent construction waits on the lock
// and never receives a half-loaded holder. An error while loading passes out of that first
// construction; the holder stays recorded as loading left it and is never loaded again, so every later
// `get_async_enforcer()` raises "PermissionEngine 未正确初始化". After the first construction, getting
// the holder is one atomic read.
//
// Where it may be constructed from: any thread, an event-loop thread included. Loading does no
// asynchronous work (no connection is opened, nothing waits on a loop); it blocks its caller only
// while the model file is read. It must not be constructed from inside its own loading (the lock is
// not reentrant).
#pragma once

#include "platform/policy/async/async_enforcer.hpp"
#include "platform/policy/sql/sql_adapter.hpp"
#include "platform/sql/engine.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace taloran_auth {

class PermissionEngine {
  public:
    template <class T>
    using awaitable = boost::asio::awaitable<T>;

    // Finds the process-wide holder, loading it on the first call of the process.
    PermissionEngine();

    // The enforcer; std::runtime_error "PermissionEngine 未正确初始化" when loading failed.
    taloran::policy::AsyncEnforcer& get_async_enforcer() const;

    // Start-up step. Unless `auth.rebuild_auth_rule` is set it does nothing (no log line, no
    // connection). When set: creates the rule table if it is missing ("正在创建数据表..."), or else
    // announces "正在清除规则数据..."; then empties the in-memory policy and saves it, so the table
    // ends up empty. Errors pass to the caller.
    awaitable<void> check_table() const;
    // Whether the rule table exists, in AuthRule's schema when it has one (read when called), else in
    // the database's default schema.
    awaitable<bool> _check_table_exists() const;

    // The engine of "Auth" and the storage adapter over it (empty when loading failed before them).
    const taloran::sql::Engine& engine() const;
    const std::shared_ptr<taloran::policy::SqlAdapter>& adapter() const;

    // Two handles are equal when they are handles on the same holder.
    friend bool operator==(const PermissionEngine& a, const PermissionEngine& b) noexcept {
        return a.self_ == b.self_;
    }

    // Test support: forget the holder (it is kept alive, not destroyed, since handles and enforcer
    // references may outlive it) and give AuthRule back its declared schema, so the next construction
    // loads anew. Not for use while another thread constructs or uses the holder.
    static void _reset_for_testing();
    // Test support: a function called at the start of every loading (empty: none).
    static void _on_load_for_testing(std::function<void()> hook);

  private:
    struct State;

    // The holder, recorded once its loading has ended; null until then.
    static std::atomic<State*> _instance;
    // Guards the first construction only.
    static std::mutex _lock;

    State* self_;
};

}  // namespace taloran_auth
