// `AsyncSessionService`: the process-wide manager of asynchronous database sessions, one session
// factory per named data source.
//
//     AsyncSessionService svc;   // a cheap handle: every construction answers with the one manager
//     co_await svc.get_session("Auth", [&](AsyncSession& db) -> awaitable<void> {
//         co_await db.execute(...);   // committed when the body returns; rolled back when it throws
//     });                             // closed in every case
//
// As an HTTP dependency the session wraps the rest of the request:
//
//     router.get("/users", {}, [](Depends<&AsyncSessionService::get_auth_async_session> db) -> ... );
//     // a router with its own data source, as a member-function dependency:
//     awaitable<void> MyRouter::session(web::Yield<AsyncSession> y) {
//         return AsyncSessionService::get_async_session(engine_name_, std::move(y));
//     }
//
// Session factories are made on first use of a data source, under the class lock, and cached under the
// lower-cased name: "Auth", "auth" and "AUTH" share one. Looking up an existing factory takes no lock:
// the cache is an immutable map swapped atomically, so a look-up sees a complete map whatever other
// threads insert or remove meanwhile.
//
// The session scope logs, through the `logging` facade, a creation, commit and closing line, and on an
// error the error lines and a rollback line, each with the session's identity number (its address;
// `no_session_id` when the failure came before a session existed). A cancelled body (rt::Cancelled, or
// Asio's operation_aborted) is neither logged nor rolled back: the session is only closed, and the
// cancellation goes on.
#pragma once

#include "core/engine/database_engine.hpp"
#include "platform/sql/session.hpp"
#include "platform/web/params.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace taloran_core {

// The toolkit's asynchronous session class, as the other packages take it from the core.
using AsyncSession = taloran::sql::AsyncSession;

class AsyncSessionService {
  public:
    using SessionFactory = std::shared_ptr<const taloran::sql::async_sessionmaker>;
    template <class T>
    using awaitable = boost::asio::awaitable<T>;

    // The number written in the session log lines when the failure came before a session existed.
    static constexpr std::uintptr_t no_session_id = 0;

    // 线程安全单例构造器
    AsyncSessionService();

    // 获取指定数据源的会话工厂（动态创建如果不存在）
    SessionFactory get_session_factory(std::string_view name) const;

    // 获取指定数据源的异步会话上下文管理器（动态创建如果不存在）: runs `body(session)` in the scope and
    // gives its result. `body` returns awaitable<T>.
    template <class F>
    auto get_session(std::string name, F body) const -> std::invoke_result_t<F&, AsyncSession&>;

    // Shortcuts for the HTTP framework's dependency injection: the session of `name` (of "Auth") for the
    // rest of the request; committed after the handler returned, rolled back when it threw.
    static awaitable<void> get_async_session(std::string name, taloran::web::Yield<AsyncSession> yield);
    static awaitable<void> get_async_session(std::nullptr_t, taloran::web::Yield<AsyncSession>) = delete;
    static awaitable<void> get_auth_async_session(taloran::web::Yield<AsyncSession> yield);

    // "SELECT 1" on the data source within `timeout` seconds (default 5.0): true when it answered 1.
    // Every failure, the time limit included, is logged and reported as false; only cancellation of the
    // awaiting task leaves it. A NaN limit is refused at the call (std::invalid_argument).
    awaitable<bool> health_check(std::string name, double timeout = 5.0) const;

    // A new session owned by the caller, who commits or rolls back and closes it. Never suspends.
    awaitable<std::unique_ptr<AsyncSession>> get_raw_session(std::string name) const;

    // The engine registry's answer for `name`, unchanged.
    bool support_schema(std::string_view name) const;
    bool support_schema(std::nullptr_t) const = delete;

    // Forgets the factory of one data source (sessions handed out stay usable). Never suspends.
    awaitable<void> close_session_factory(std::string name) const;
    awaitable<void> close_session_factory(std::nullptr_t) const = delete;

    // Forgets every factory, then releases the engines of all data sources.
    awaitable<void> close_all() const;

    // The identity number of a session in the log lines.
    static std::uintptr_t session_id(const AsyncSession& session) noexcept {
        return reinterpret_cast<std::uintptr_t>(&session);
    }

    // What the destructor of the manager does at process exit: releases the engines synchronously and
    // logs a failure as a warning. Never throws.
    void _release_at_exit() const noexcept;

    // Test support: the statement of the health check ("SELECT 1"), so a test can make a data source
    // answer something else.
    static void _set_health_statement_for_testing(std::string sql);
    // Test support: how many factories are cached.
    std::size_t _factory_count() const;

  private:
    struct Impl;

    // The single manager, recorded before its one-time initialisation runs; never reset.
    static std::atomic<Impl*> _instance;
    // Serialises the first construction and every creation of a session factory.
    static std::mutex _lock;

    // The coroutines keep the manager's state, not the handle they were called on: a handle is often a
    // temporary (`AsyncSessionService().get_session(...)`) gone before the coroutine first runs.
    static SessionFactory _factory(Impl* self, std::string_view name);
    template <class F>
    static auto _get_session(Impl* self, std::string name, F body) -> std::invoke_result_t<F&, AsyncSession&>;
    static awaitable<void> _session_scope(Impl* self, std::string name,
                                          std::function<awaitable<void>(AsyncSession&)> body);
    static awaitable<bool> _health_check(Impl* self, std::string name, double timeout);
    static awaitable<std::unique_ptr<AsyncSession>> _raw_session(Impl* self, std::string name);
    static awaitable<void> _close_factory(Impl* self, std::string name);
    static awaitable<void> _close_all(Impl* self);

    Impl* self_;
};

template <class F>
auto AsyncSessionService::get_session(std::string name, F body) const
    -> std::invoke_result_t<F&, AsyncSession&> {
    return _get_session(self_, std::move(name), std::move(body));
}

template <class F>
auto AsyncSessionService::_get_session(Impl* self, std::string name, F body)
    -> std::invoke_result_t<F&, AsyncSession&> {
    using R = typename std::invoke_result_t<F&, AsyncSession&>::value_type;
    if constexpr (std::is_void_v<R>) {
        co_await _session_scope(self, std::move(name), [&body](AsyncSession& s) { return body(s); });
    } else {
        std::optional<R> out;
        co_await _session_scope(self, std::move(name), [&body, &out](AsyncSession& s) -> awaitable<void> {
            out.emplace(co_await body(s));
        });
        co_return std::move(*out);
    }
}

}  // namespace taloran_core
