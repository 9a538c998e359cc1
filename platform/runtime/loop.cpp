#include "platform/runtime/loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace taloran::rt {

using work_guard = asio::executor_work_guard<asio::io_context::executor_type>;

struct LoopPool::Impl {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::optional<work_guard>> guards;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> running{false};
    std::mutex mutex;  // start/stop/drain/join and the error handler
    std::function<void(std::exception_ptr)> on_error;

    void report(std::size_t i, std::exception_ptr e) {
        std::function<void(std::exception_ptr)> handler;
        {
            std::lock_guard lock(mutex);
            handler = on_error;
        }
        if (handler) return handler(e);
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "unhandled error on event loop %zu: %s\n", i, ex.what());
        } catch (...) {
            std::fprintf(stderr, "unhandled error on event loop %zu\n", i);
        }
    }

    void run(std::size_t i) {
        for (;;) {
            try {
                loops[i]->run();
                return;
            } catch (...) {
                report(i, std::current_exception());
            }
        }
    }

    asio::io_context& next_loop() noexcept {
        return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()];
    }
};

LoopPool::LoopPool(std::size_t loops) : impl_(std::make_shared<Impl>()) {
    if (loops == 0) loops = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < loops; ++i) impl_->loops.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.resize(loops);
}

LoopPool::~LoopPool() {
    stop();
    join();
}

std::size_t LoopPool::size() const noexcept {
    return impl_->loops.size();
}

void LoopPool::start() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->threads.empty()) return;
    for (std::size_t i = 0; i < impl_->loops.size(); ++i) {
        impl_->loops[i]->restart();
        impl_->guards[i].emplace(impl_->loops[i]->get_executor());
    }
    impl_->running = true;
    // Each thread holds the loops: a join() or a destruction of the pool from one of its own loop threads
    // leaves that thread running until its current handler returns, and its loop must outlive it.
    for (std::size_t i = 0; i < impl_->loops.size(); ++i)
        impl_->threads.emplace_back([impl = impl_, i] { impl->run(i); });
}

void LoopPool::stop() {
    std::lock_guard lock(impl_->mutex);
    for (auto& g : impl_->guards) g.reset();
    for (auto& l : impl_->loops) l->stop();
}

void LoopPool::drain() {
    std::lock_guard lock(impl_->mutex);
    for (auto& g : impl_->guards) g.reset();
}

void LoopPool::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        threads.swap(impl_->threads);
    }
    // From one of the pool's own threads, that thread cannot wait for itself: it is let go, and ends
    // (releasing its hold on the loops) once its handler returns to a stopped or drained loop.
    for (auto& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
    impl_->running = false;
}

bool LoopPool::running() const noexcept {
    return impl_->running;
}

asio::io_context& LoopPool::context(std::size_t i) {
    return *impl_->loops.at(i);
}

asio::io_context& LoopPool::context() noexcept {
    return impl_->next_loop();
}

asio::any_io_executor LoopPool::executor() {
    return impl_->next_loop().get_executor();
}

asio::any_io_executor LoopPool::executor(std::size_t i) {
    return impl_->loops.at(i)->get_executor();
}

void LoopPool::on_error(std::function<void(std::exception_ptr)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->on_error = std::move(handler);
}

struct StopSignals::Impl {
    asio::io_context io{1};
    asio::signal_set signals{io, SIGINT, SIGTERM};
    LoopPool& pool;
    std::function<void(int)> on_signal;
    std::function<void()> on_forced;
    int received = 0;
    std::thread thread;

    Impl(LoopPool& p, std::function<void(int)> f, std::function<void()> forced)
        : pool(p), on_signal(std::move(f)), on_forced(std::move(forced)) {}

    void wait() {
        signals.async_wait([this](const boost::system::error_code& ec, int signo) {
            if (ec) return;
            if (++received == 1 && on_signal) {
                try {
                    on_signal(signo);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "stop signal handler failed: %s\n", e.what());
                }
            } else {
                pool.stop();
                if (received == 2 && on_signal && on_forced) on_forced();
            }
            wait();
        });
    }
};

StopSignals::StopSignals(LoopPool& pool, std::function<void(int)> on_signal, std::function<void()> on_forced)
    : impl_(std::make_unique<Impl>(pool, std::move(on_signal), std::move(on_forced))) {
    impl_->wait();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

StopSignals::~StopSignals() {
    impl_->io.stop();
    impl_->thread.join();
}

namespace detail {

// The private loops of run_sync live as long as their thread: a worker thread of another library
// (the SQL toolkit's, say) may still be handing a result back to the loop, or letting go of its
// work guard, just after the task completed; destroying the loop at that moment would pull it from
// under the worker. Nested run_sync calls on one thread get a loop each, so that the inner call's
// stop never ends the outer run.
namespace {
asio::io_context& private_loop(std::size_t depth) {
    thread_local std::vector<std::unique_ptr<asio::io_context>> loops;
    while (loops.size() <= depth) loops.push_back(std::make_unique<asio::io_context>(1));
    return *loops[depth];
}
thread_local std::size_t run_sync_depth = 0;
}  // namespace

void run_sync_here(asio::awaitable<void> task) {
    struct Depth {
        Depth() { ++run_sync_depth; }
        ~Depth() { --run_sync_depth; }
    };
    asio::io_context& io = private_loop(run_sync_depth);
    Depth depth;
    io.restart();
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(asio::any_io_executor(fresh_executor(io.get_executor())), std::move(task),
                   [&](std::exception_ptr e) {
                       error = e;
                       done = true;
                       io.stop();  // what the task left running waits for the thread's next run_sync
                   });
    io.run();
    if (!done) throw std::logic_error("run_sync: the task never completed");
    if (error) std::rethrow_exception(error);
}

void run_sync_on(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    std::promise<void> promise;
    auto result = promise.get_future();
    asio::co_spawn(asio::any_io_executor(fresh_executor(ex)), std::move(task),
                   [p = std::move(promise)](std::exception_ptr e) mutable {
                       if (e)
                           p.set_exception(e);
                       else
                           p.set_value();
                   });
    result.get();
}

}  // namespace detail

}  // namespace taloran::rt
