#include "core/services/sessionhub.hpp"

#include "core/logger/logging_.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/runtime/text.hpp"
#include "platform/sql/errors.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace taloran_core {

namespace sql = taloran::sql;
namespace rt = taloran::rt;
namespace asio = boost::asio;

namespace {

using FactoryMap = std::unordered_map<std::string, AsyncSessionService::SessionFactory>;

// Every letter, not ASCII only: "É" and "é" name one data source.
std::string lower(std::string_view s) {
    return rt::to_lower(s);
}

// One session log line: prefix + name + middle + identity + " 」".
std::string session_line(std::string_view prefix, std::string_view name, std::string_view middle,
                         std::uintptr_t id) {
    return fmt::format("{}{}{}{} \xE3\x80\x8D", prefix, name, middle, id);
}

// Middles of the session lines (U+300C in each).
constexpr std::string_view kCreated = " 获取成功 - 「 session_id: ";
constexpr std::string_view kCommitted = " 提交成功 - 「 session_id: ";
constexpr std::string_view kToolkitError = " 操作异常 - 「 session_id: ";
constexpr std::string_view kToolkitRollback = " 回滚成功 - 「 session_id: ";
constexpr std::string_view kOtherError = " 发生未知异常 - 「 session_id: ";
constexpr std::string_view kOtherRollback = " 因未知异常回滚 - 「 session_id: ";
constexpr std::string_view kClosed = " 关闭成功 - 「 session_id: ";
constexpr std::string_view kPlainPrefix = "数据库会话 ";
constexpr std::string_view kColonPrefix = "数据库会话: ";

// How an error left the body of a session scope.
enum class Failure { toolkit, other, interrupted };

Failure classify(const std::exception_ptr& e, std::string& message) {
    if (rt::is_cancellation(e)) return Failure::interrupted;
    try {
        std::rethrow_exception(e);
    } catch (const sql::SqlError& err) {
        message = err.what();
        return Failure::toolkit;
    } catch (const std::exception& err) {
        message = err.what();
        return Failure::other;
    } catch (...) {
        // Not an ordinary error (rt::Cancelled, or anything else that is no std::exception).
        return Failure::interrupted;
    }
}

// The shortest text of a float that keeps ".0" for whole numbers (5.0, 3.0, 0.25).
std::string float_text(double v) {
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

bool equals_one(const sql::Value& v) {
    switch (v.kind()) {
        case sql::Value::Kind::Int:
            return v.as_int() == 1;
        case sql::Value::Kind::Bool:
            return v.as_bool();
        case sql::Value::Kind::Double:
            return v.as_double() == 1.0;
        case sql::Value::Kind::Numeric:
            try {
                return std::stod(v.as_numeric().text) == 1.0;
            } catch (const std::exception&) {
                return false;
            }
        default:
            return false;
    }
}

// Whether debug lines are written at all; the session lines are not even built otherwise (they sit on
// the path of every request).
bool debug_enabled() {
    logging._setup_logging();
    return logging.logger.is_enabled_for(logkit::DEBUG);
}

std::string& health_statement() {
    static std::string sql = "SELECT 1";
    return sql;
}

}  // namespace

struct AsyncSessionService::Impl {
    // lower-cased data-source name -> factory; replaced as a whole on every change, never modified in
    // place, so a reader holding a snapshot is never disturbed.
    std::atomic<std::shared_ptr<const FactoryMap>> _session_factories{std::make_shared<const FactoryMap>()};
    // Set by _init; empty when _init failed.
    std::optional<DatabaseEngine> _database_engine;
    std::atomic<bool> _initialised{false};

    // 初始化管理器（不立即创建会话工厂）
    void _init() {
        _session_factories.store(std::make_shared<const FactoryMap>());
        _database_engine.emplace();
        _initialised.store(true, std::memory_order_release);
        logging.debug_line();
        logging.debug("初始化: AsyncSessionManager - 动态会话管理器");
        logging.debug_line();
    }

    const DatabaseEngine& engines() const {
        if (!_initialised.load(std::memory_order_acquire)) {
            // _init may still be running on another thread: wait for it on the lock it holds.
            std::lock_guard lock(AsyncSessionService::_lock);
            if (!_initialised.load(std::memory_order_acquire))
                throw std::runtime_error("AsyncSessionService 未正确初始化");
        }
        return *_database_engine;
    }

    // Applies `change` to the map as one atomic step against readers, creators and other removers.
    template <class Change>
    void update(Change change) {
        auto current = _session_factories.load();
        for (;;) {
            auto next = std::make_shared<FactoryMap>(*current);
            change(*next);
            std::shared_ptr<const FactoryMap> published = std::move(next);
            if (_session_factories.compare_exchange_weak(current, published)) return;
        }
    }
};

std::atomic<AsyncSessionService::Impl*> AsyncSessionService::_instance{nullptr};
std::mutex AsyncSessionService::_lock;

namespace {
// Runs the manager's destructor at process exit. Made on the first construction, so it is destroyed
// before the logging facade and the configuration, which exist from program start.
struct ExitRelease {
    ~ExitRelease() { AsyncSessionService()._release_at_exit(); }
};
}  // namespace

AsyncSessionService::AsyncSessionService() {
    Impl* instance = _instance.load(std::memory_order_acquire);
    if (!instance) {
        std::lock_guard lock(_lock);
        instance = _instance.load(std::memory_order_acquire);
        if (!instance) {
            // Never deleted: handles may live in objects destroyed after the exit release.
            instance = new Impl();
            // Recorded before _init, so a construction made from inside _init returns at once.
            _instance.store(instance, std::memory_order_release);
            static ExitRelease exit_release;
            instance->_init();
        }
    }
    self_ = instance;
}

AsyncSessionService::SessionFactory AsyncSessionService::get_session_factory(std::string_view name) const {
    return _factory(self_, name);
}

AsyncSessionService::SessionFactory AsyncSessionService::_factory(Impl* self, std::string_view name) {
    std::string key = lower(name);
    {
        auto map = self->_session_factories.load();
        if (auto it = map->find(key); it != map->end()) return it->second;
    }
    std::lock_guard lock(_lock);
    {
        auto map = self->_session_factories.load();
        if (auto it = map->find(key); it != map->end()) return it->second;
    }
    if (!self->_initialised.load(std::memory_order_acquire))
        throw std::runtime_error("AsyncSessionService 未正确初始化");
    sql::Engine async_engine = self->_database_engine->get_async_engine(key);
    auto session_factory = std::make_shared<const sql::async_sessionmaker>(sql::async_sessionmaker::Options{
        .bind = async_engine,
        .class_ = sql::session_class<AsyncSession>(),
        .expire_on_commit = false,
        .autoflush = true,
        .autocommit = false,
    });
    self->update([&](FactoryMap& m) { m[key] = session_factory; });
    logging.debug("会话工厂 动态创建 " + std::string(name) + " 成功");
    return session_factory;
}

asio::awaitable<void> AsyncSessionService::_session_scope(
    Impl* self, std::string name, std::function<awaitable<void>(AsyncSession&)> body) {
    std::unique_ptr<AsyncSession> session;
    std::exception_ptr error;
    const bool debug = debug_enabled();
    try {
        SessionFactory session_factory = _factory(self, name);
        session = (*session_factory)();
        if (debug) logging.debug(session_line(kPlainPrefix, name, kCreated, session_id(*session)));
        co_await body(*session);
        co_await session->commit();
        if (debug) logging.debug(session_line(kPlainPrefix, name, kCommitted, session_id(*session)));
    } catch (...) {
        error = std::current_exception();
    }

    bool interrupted = false;
    if (error) {
        std::string message;
        Failure kind = classify(error, message);
        // Whatever error a cancelled task sees (an aborted wait turned into a driver error, say) is the
        // cancellation's doing: the session is only closed.
        auto state = co_await asio::this_coro::cancellation_state;
        interrupted = kind == Failure::interrupted || state.cancelled() != asio::cancellation_type::none;
        if (!interrupted) {
            const bool toolkit = kind == Failure::toolkit;
            const std::uintptr_t id = session ? session_id(*session) : no_session_id;
            logging.error(session_line(kColonPrefix, name, toolkit ? kToolkitError : kOtherError, id));
            logging.error("  错误信息: " + message);
            if (session) {
                try {
                    co_await session->rollback();
                    logging.debug(
                        session_line(kColonPrefix, name, toolkit ? kToolkitRollback : kOtherRollback, id));
                } catch (...) {
                    // The failed rollback's error is what leaves the scope.
                    error = std::current_exception();
                }
            }
        }
    }

    if (session) {
        if (interrupted) {
            // After a cancellation Asio fails every further await of this task at once; the close
            // below must really run, so the task's cancellation state starts afresh.
            co_await asio::this_coro::reset_cancellation_state();
        }
        co_await session->close();
        if (debug) logging.debug(session_line(kColonPrefix, name, kClosed, session_id(*session)));
    }
    if (error) std::rethrow_exception(error);
}

asio::awaitable<void> AsyncSessionService::get_async_session(std::string name,
                                                             taloran::web::Yield<AsyncSession> yield) {
    co_await AsyncSessionService().get_session(std::move(name),
                                               [&yield](AsyncSession& db) { return yield(db); });
}

asio::awaitable<void> AsyncSessionService::get_auth_async_session(taloran::web::Yield<AsyncSession> yield) {
    co_await AsyncSessionService().get_session("Auth", [&yield](AsyncSession& db) { return yield(db); });
}

asio::awaitable<bool> AsyncSessionService::health_check(std::string name, double timeout) const {
    if (std::isnan(timeout)) throw std::invalid_argument("health_check: timeout is not a number");
    return _health_check(self_, std::move(name), timeout);
}

asio::awaitable<bool> AsyncSessionService::_health_check(Impl* self, std::string name, double timeout) {
    std::string failure;
    try {
        co_return co_await rt::with_timeout(
            _get_session(self, name,
                         [&](AsyncSession& db) -> awaitable<bool> {
                             sql::Result r = co_await db.execute(health_statement());
                             sql::Value value = r.scalar();
                             logging.debug("健康检查: " + name + " 通过 - result: " + value.to_string());
                             co_return equals_one(value);
                         }),
            std::chrono::duration<double>(timeout));
    } catch (const rt::TimeoutError&) {
        failure = "超时 - timeout: " + float_text(timeout) + "s";
    } catch (const boost::system::system_error& e) {
        // operation_aborted out of the block is this task being cancelled: no error of the check.
        if (rt::is_cancellation(e.code())) throw rt::Cancelled{};
        failure = std::string("失败 - error: ") + e.what();
    } catch (const std::exception& e) {
        failure = std::string("失败 - error: ") + e.what();
    }
    logging.error("健康检查: " + name + " " + failure);
    co_return false;
}

asio::awaitable<std::unique_ptr<AsyncSession>> AsyncSessionService::get_raw_session(std::string name) const {
    return _raw_session(self_, std::move(name));
}

asio::awaitable<std::unique_ptr<AsyncSession>> AsyncSessionService::_raw_session(Impl* self,
                                                                                 std::string name) {
    SessionFactory session_factory = _factory(self, name);
    std::unique_ptr<AsyncSession> session = (*session_factory)();
    logging.debug("原始会话: " + name + " 获取成功 - 「 session_id: " + std::to_string(session_id(*session)) +
                  " \xE3\x80\x8D");
    co_return session;
}

bool AsyncSessionService::support_schema(std::string_view name) const {
    return self_->engines().support_schema(name);
}

asio::awaitable<void> AsyncSessionService::close_session_factory(std::string name) const {
    return _close_factory(self_, std::move(name));
}

asio::awaitable<void> AsyncSessionService::_close_factory(Impl* self, std::string name) {
    const std::string key = lower(name);
    bool removed = false;
    self->update([&](FactoryMap& m) { removed = m.erase(key) > 0; });
    if (removed)
        logging.debug("会话工厂 动态关闭 " + name + " 成功");
    else
        logging.warning("会话工厂 " + name + " 不存在");
    co_return;
}

asio::awaitable<void> AsyncSessionService::close_all() const {
    return _close_all(self_);
}

asio::awaitable<void> AsyncSessionService::_close_all(Impl* self) {
    logging.debug("开始关闭所有数据库资源");
    auto previous = self->_session_factories.exchange(std::make_shared<const FactoryMap>());
    const std::size_t count = previous->size();
    if (self->_initialised.load(std::memory_order_acquire)) co_await self->_database_engine->async_close();
    logging.debug("所有数据库资源关闭完成，共清理 " + std::to_string(count) + " 个会话工厂");
}

void AsyncSessionService::_release_at_exit() const noexcept {
    try {
        if (self_->_initialised.load(std::memory_order_acquire)) self_->_database_engine->close();
    } catch (const std::exception& e) {
        try {
            logging.warning(std::string("AsyncSessionManager.__del__ 资源关闭异常: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

void AsyncSessionService::_set_health_statement_for_testing(std::string sql) {
    health_statement() = std::move(sql);
}

std::size_t AsyncSessionService::_factory_count() const {
    return self_->_session_factories.load()->size();
}

TALORAN_MODULE("taloran_core.services.sessionhub", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_core.logger.logging_");
    taloran::rt::import_module("taloran_core.engine.database_engine");
});

}  // namespace taloran_core
