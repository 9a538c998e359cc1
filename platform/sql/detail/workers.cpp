#include "platform/sql/detail/workers.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace taloran::sql::detail {

namespace asio = boost::asio;

namespace {
thread_local const void* current_workers = nullptr;
// What this worker runs once its current job has returned (Workers::post_next).
thread_local std::function<void()> next_here;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until `done()` or until `limit` has passed. The clock is read once every few rounds: reading
// it costs more than a round and would delay noticing the other thread.
template <typename Done>
bool spin_until(Done done, std::chrono::steady_clock::duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (done()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}
}  // namespace

Workers::Workers(std::size_t threads, std::chrono::microseconds spin)
    : spin_(spin), st_(std::make_shared<State>()) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([st = st_, spin] { run(st, spin); });
}

Workers::~Workers() {
    {
        std::lock_guard lk(st_->mu);
        st_->stop = true;
    }
    st_->cv.notify_all();
    for (auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // dropped by its own job: it ends when that job returns
        else
            t.join();
    }
}

bool Workers::running_in_this_thread() const noexcept {
    return current_workers == st_.get();
}

void Workers::post(std::function<void()> job) {
    bool wake;
    {
        std::lock_guard lk(st_->mu);
        st_->jobs.push_back(std::move(job));
        // A thread spinning for work takes the job without a wake-up; waking a sleeper as well would
        // cost a system call here and a thread that finds nothing to do.
        wake = st_->sleeping > 0 && !(st_->spinner && st_->jobs.size() == 1);
    }
    // Announced once the lock is free: a spinner that saw it while the lock was still held would
    // sleep on the mutex and need a system call to wake.
    st_->queued.fetch_add(1, std::memory_order_release);
    if (wake) st_->cv.notify_one();
}

void Workers::post_next(std::function<void()> job) {
    if (running_in_this_thread() && !next_here)
        next_here = std::move(job);
    else
        post(std::move(job));
}

namespace {
// What the mailbox holds while a thread spins at it with nothing handed in yet.
std::function<void()> waiting_mark;
}  // namespace

bool Workers::try_handoff(std::function<void()>* job) noexcept {
    std::function<void()>* expected = &waiting_mark;
    return st_->mailbox.compare_exchange_strong(expected, job, std::memory_order_acq_rel);
}

void Workers::run(std::shared_ptr<State> st, std::chrono::microseconds spin) {
    current_workers = st.get();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lk(st->mu);
            // One spinner at a time: it serves a caller issuing calls one after another; more would
            // only take cores from the loops when the load is spread over many callers.
            if (st->jobs.empty() && !st->stop && spin.count() > 0 && !st->spinner) {
                st->spinner = true;
                lk.unlock();
                st->mailbox.store(&waiting_mark, std::memory_order_release);
                spin_until(
                    [&] {
                        return st->mailbox.load(std::memory_order_acquire) != &waiting_mark ||
                               st->queued.load(std::memory_order_acquire) > 0;
                    },
                    spin);
                // Closed before the thread looks at the queue again: a job handed in up to here is
                // this thread's, a later one finds the mailbox shut and queues.
                std::function<void()>* handed = st->mailbox.exchange(nullptr, std::memory_order_acq_rel);
                lk.lock();
                st->spinner = false;
                if (handed != &waiting_mark) job = std::move(*handed);
            }
            if (!job) {
                ++st->sleeping;
                st->cv.wait(lk, [&] { return st->stop || !st->jobs.empty(); });
                --st->sleeping;
                if (st->jobs.empty()) return;  // stopping and nothing left
                job = std::move(st->jobs.front());
                st->jobs.pop_front();
                st->queued.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        job();
        while (next_here) std::exchange(next_here, nullptr)();
    }
}

namespace {

using Handler = asio::any_completion_handler<void(std::exception_ptr)>;

// One hand-off. `state` orders the two sides: the worker marks the job done; the caller suspends
// with its completion handler installed (Waiting), and whichever side sees the other's mark resumes
// the caller. A cancellation turns Waiting into Cancelling; the worker then still resumes the caller,
// once the job has ended.
struct Job {
    enum : int { Running = 0, Done = 1, Waiting = 2, Cancelling = 3 };
    std::function<void()> fn;
    std::function<void()> on_cancel;
    std::atomic<bool>* busy = nullptr;
    // The worker's share of the job, from the post until the job has run: the queued function then
    // holds a plain pointer, small enough to need no allocation of its own.
    std::shared_ptr<Job> self;
    // What a worker runs; handed over from here when a worker takes the job straight from the caller.
    std::function<void()> runner;
    std::exception_ptr error;
    std::atomic<int> state{Running};
    // Held while the cancel callback runs, so the caller never resumes (and hands its connection on)
    // while an interrupt meant for this job is still being delivered.
    std::mutex cancel_mu;
    std::optional<Handler> handler;
    asio::any_io_executor home;
    std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
    // A job that waits for its turn (run_admitted): where it runs, what admits it, and its place in line.
    Workers* workers = nullptr;
    Admission* admission = nullptr;
    std::uint64_t ticket = 0;
    // Set for a job taken back before its turn came: it ends with this error and `fn` never runs.
    std::exception_ptr skipped;
    // Taken back (under `cancel_mu`): a cancel then has nothing to interrupt, and must not, since what
    // runs meanwhile where this job would have run is another job's.
    bool taken_back = false;
    // The limit for the wait for its turn, on the caller's loop.
    std::shared_ptr<asio::steady_timer> timer;
};

void resume(const std::shared_ptr<Job>& job, std::exception_ptr ep) {
    auto h = std::move(*job->handler);
    job->handler.reset();
    // The work guard travels with the resumption and is let go on the loop's own thread: released
    // here, after the post, it could touch a loop that already ran the resumption and was destroyed.
    asio::post(job->home, [h = std::move(h), ep, work = std::move(job->work), timer = job->timer]() mutable {
        if (timer) timer->cancel();
        asio::get_associated_cancellation_slot(h).clear();
        work.reset();
        std::move(h)(ep);
    });
    job->work.reset();
}

// The worker's side of the job.
void run_job(Job* raw) {
    std::shared_ptr<Job> job = std::move(raw->self);
    const bool skipped = job->skipped != nullptr;
    if (skipped) {
        job->error = job->skipped;
    } else {
        try {
            job->fn();
        } catch (...) {
            job->error = std::current_exception();
        }
    }
    if (job->busy) job->busy->store(false, std::memory_order_release);
    int prev;
    {
        std::lock_guard lk(job->cancel_mu);
        prev = job->state.exchange(Job::Done, std::memory_order_acq_rel);
    }
    // The turn goes on only now: a cancel meant for this job can no longer reach what the next one runs.
    if (job->admission && !skipped) job->admission->done();
    if (prev == Job::Waiting) {
        resume(job, job->error);
    } else if (prev == Job::Cancelling) {
        // Cut short by the cancel: the caller sees the cancellation, not the interrupt's error.
        resume(job, job->error
                        ? std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))
                        : std::exception_ptr());
    }
}

// A plain function, not a coroutine: g++ 12 mishandles lambdas that capture a coroutine's locals by
// copy when they are converted on the spot (the copy's reference is lost).
void start(Workers& workers, std::shared_ptr<Job> job) {
    Job* raw = job.get();
    raw->self = std::move(job);
    raw->runner = [raw] { run_job(raw); };
    if (!workers.try_handoff(&raw->runner)) workers.post(std::move(raw->runner));
}

// Ends a job whose turn has not come: it never runs, and its caller resumes with `error`. Called with
// the job's `cancel_mu` held.
bool take_back(const std::shared_ptr<Job>& job, const std::function<std::exception_ptr()>& error) {
    if (job->taken_back || !job->admission || !job->admission->withdraw(job->ticket)) return false;
    job->taken_back = true;
    job->skipped = error();
    start(*job->workers, job);
    return true;
}

std::exception_ptr aborted() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

void on_cancel(const std::shared_ptr<Job>& job) {
    std::lock_guard lk(job->cancel_mu);
    int expected = Job::Waiting;
    if (!job->state.compare_exchange_strong(expected, Job::Cancelling, std::memory_order_acq_rel)) return;
    if (job->taken_back || take_back(job, aborted)) return;
    if (job->on_cancel) job->on_cancel();
}

struct Canceller {
    std::shared_ptr<Job> job;
    void operator()(asio::cancellation_type) const { on_cancel(job); }
};

// Suspends the caller until `job` has ended.
asio::awaitable<void> await_job(const std::shared_ptr<Job>& job) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&job](auto handler) {
            job->handler.emplace(std::move(handler));
            // The type-erased handler keeps a cancellation state of its own over the caller's slot:
            // the canceller goes on that one (a slot holds one handler; set earlier, it is replaced).
            auto slot = asio::get_associated_cancellation_slot(*job->handler);
            if (slot.is_connected()) slot.assign(Canceller{job});
            job->work.emplace(job->home);
            int expected = Job::Running;
            if (!job->state.compare_exchange_strong(expected, Job::Waiting, std::memory_order_acq_rel))
                resume(job, job->error);  // finished in between: complete through the loop as usual
        },
        asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<Job>> make_job(std::function<void()> fn, std::function<void()> cancel,
                                               std::atomic<bool>* busy) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    job->on_cancel = std::move(cancel);
    job->busy = busy;
    job->home = co_await asio::this_coro::executor;
    // A task cancelled before the call starts would fail the await below at once, leaving the job to
    // run behind its back: refuse to start it instead.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return job;
}

}  // namespace

asio::awaitable<void> run_on(Workers& workers, std::function<void()> fn, std::function<void()> cancel,
                             std::atomic<bool>* busy) {
    std::shared_ptr<Job> job = co_await make_job(std::move(fn), std::move(cancel), busy);
    start(workers, job);
    co_await await_job(job);
}

asio::awaitable<void> run_admitted(Workers& workers, Admission& admission, std::function<void()> fn,
                                   std::function<void()> cancel, std::atomic<bool>* busy,
                                   std::chrono::milliseconds timeout,
                                   std::function<std::exception_ptr()> timed_out) {
    std::shared_ptr<Job> job = co_await make_job(std::move(fn), std::move(cancel), busy);
    job->workers = &workers;
    job->admission = &admission;
    // Made before the job can start: the worker that resumes the caller reads it.
    if (timeout.count() > 0) job->timer = std::make_shared<asio::steady_timer>(job->home, timeout);
    // Its turn comes when the job before it ends, on that job's worker: this job runs there next.
    std::function<void()> go = [job] {
        Job* raw = job.get();
        raw->self = job;
        raw->runner = [raw] { run_job(raw); };
        raw->workers->post_next(std::move(raw->runner));
    };
    if (admission.admit(std::move(go), &job->ticket)) {
        start(workers, job);
    } else if (auto timer = job->timer) {
        timer->async_wait(
            [weak = std::weak_ptr<Job>(job), timed_out = std::move(timed_out)](boost::system::error_code ec) {
                if (ec) return;
                if (auto j = weak.lock()) {
                    std::lock_guard lk(j->cancel_mu);
                    take_back(j, timed_out);
                }
            });
    }
    co_await await_job(job);
}

}  // namespace taloran::sql::detail
