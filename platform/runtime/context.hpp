// Task-local context variables.
//
// A `ContextVar<T>` holds one value per task. The value a task stores is seen by the task and by
// everything it awaits; tasks spawned afterwards (through `spawn` or `context_executor`) start with a
// copy of the spawning task's values; concurrent tasks never see each other's values, whether they
// interleave on one event loop or run on different threads.
//
// How: every task is started on a `context_executor`, which wraps the loop's executor together with
// the task's `Context`. Each time the executor runs a piece of the task (its start and every
// resumption after an asynchronous operation) it makes that context current for the duration of the
// call and restores the previous one afterwards. Code running outside any task (a plain thread, a
// test body) uses a context of its own thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/require.hpp>
#include <boost/container/small_vector.hpp>

#include <any>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace taloran::rt {

namespace asio = boost::asio;

// The values of all context variables for one task. Copyable: a copy is what a spawned task gets.
class Context {
  public:
    const std::any* find(std::size_t key) const;
    void store(std::size_t key, std::any value);
    void erase(std::size_t key);

    // The context of the piece of work running on this thread right now.
    static Context& current();

  private:
    // A request sets a handful of variables: held inline, they cost no allocation of their own.
    boost::container::small_vector<std::pair<std::size_t, std::any>, 4> values_;
};

namespace detail {
// Makes `ctx` current for the lifetime of the guard; restores what was current before.
class ContextScope {
  public:
    explicit ContextScope(Context* ctx) noexcept;
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

  private:
    Context* previous_;
};
std::size_t next_context_key() noexcept;
}  // namespace detail

template <typename Inner>
class context_executor;

namespace detail {
// The executor below any context executors that `ex` wraps. A task started from inside another task
// (on `co_await this_coro::executor`) then runs on the loop's executor with its own context only,
// instead of one more layer around its spawner's, which would grow with every generation of tasks.
asio::any_io_executor without_context(asio::any_io_executor ex);
}  // namespace detail

// Token returned by `ContextVar::set`; hand it to `reset` to restore the earlier state.
template <typename T>
struct ContextToken {
    std::optional<T> previous;
};

// A named per-task variable. "Nothing stored" (`get()` is nullopt) is distinct from a stored empty
// value (`get()` holds a T that happens to be empty). Define them once, at namespace scope.
template <typename T>
class ContextVar {
  public:
    explicit ContextVar(std::string name) : name_(std::move(name)), key_(detail::next_context_key()) {}

    const std::string& name() const noexcept { return name_; }

    // The value stored in the current task, or nullopt when nothing is stored.
    std::optional<T> get() const {
        if (const std::any* v = Context::current().find(key_)) return std::any_cast<const T&>(*v);
        return std::nullopt;
    }

    bool has_value() const { return Context::current().find(key_) != nullptr; }

    ContextToken<T> set(T value) const {
        ContextToken<T> token{get()};
        Context::current().store(key_, std::any(std::move(value)));
        return token;
    }

    void reset(const ContextToken<T>& token) const {
        if (token.previous)
            Context::current().store(key_, std::any(*token.previous));
        else
            Context::current().erase(key_);
    }

  private:
    std::string name_;
    std::size_t key_;
};

// An executor that runs every piece of work of one task inside that task's context.
template <typename Inner>
class context_executor {
  public:
    context_executor(Inner inner, std::shared_ptr<Context> ctx) noexcept
        : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

    const Inner& inner() const noexcept { return inner_; }
    const std::shared_ptr<Context>& context() const noexcept { return ctx_; }

    template <typename Property>
    auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
        -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> context_executor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return {asio::require(inner_, p), ctx_};
    }

    template <typename Property>
    auto prefer(const Property& p) const
        -> context_executor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return {asio::prefer(inner_, p), ctx_};
    }

    template <typename Function>
    void execute(Function&& f) const {
        inner_.execute([ctx = ctx_, fn = std::forward<Function>(f)]() mutable {
            detail::ContextScope scope(ctx.get());
            std::move(fn)();
        });
    }

    friend bool operator==(const context_executor& a, const context_executor& b) noexcept {
        return a.inner_ == b.inner_ && a.ctx_ == b.ctx_;
    }
    friend bool operator!=(const context_executor& a, const context_executor& b) noexcept {
        return !(a == b);
    }

  private:
    Inner inner_;
    std::shared_ptr<Context> ctx_;
};

// An executor for a new task whose context starts as a copy of the current one.
template <typename Inner>
context_executor<Inner> fork_executor(Inner inner) {
    if constexpr (std::is_same_v<Inner, asio::any_io_executor>)
        inner = detail::without_context(std::move(inner));
    return {std::move(inner),
            std::allocate_shared<Context>(asio::recycling_allocator<Context>(), Context::current())};
}

// An executor for a new task whose context starts empty (a request that shares nothing with its spawner).
template <typename Inner>
context_executor<Inner> fresh_executor(Inner inner) {
    if constexpr (std::is_same_v<Inner, asio::any_io_executor>)
        inner = detail::without_context(std::move(inner));
    // A loop thread keeps the memory of finished tasks' contexts for the next ones.
    return {std::move(inner), std::allocate_shared<Context>(asio::recycling_allocator<Context>())};
}

// Starts `task` as a new task on `ex` with a copy of the current context; `token` as for asio::co_spawn.
template <typename Executor, typename T, typename Token>
auto spawn(const Executor& ex, asio::awaitable<T> task, Token&& token) {
    return asio::co_spawn(asio::any_io_executor(fork_executor(ex)), std::move(task),
                          std::forward<Token>(token));
}

}  // namespace taloran::rt
