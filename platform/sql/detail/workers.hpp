// Worker threads for blocking database calls.
//
// Handing a job to a sleeping thread costs tens of microseconds of scheduling latency, more than a
// primary-key read takes. So one worker that has just finished spins briefly (`spin`) for the next
// job before it sleeps: a caller issuing calls one after another then hands each straight to it. The
// spin is on the worker's own thread; the caller's loop never waits for a job: it is resumed by the
// worker, through its queue, once the job has ended.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace taloran::sql::detail {

class Workers {
  public:
    // How long a worker that has just finished spins for the next job (the SQLite engines' choice).
    static constexpr std::chrono::microseconds kSpin{50};
    Workers(std::size_t threads, std::chrono::microseconds spin);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Queues `job`.
    void post(std::function<void()> job);
    // Called from one of these threads, has that thread run `job` as soon as its current job has
    // returned (the next in a line that passes a turn from job to job needs no hand-off); queues it
    // otherwise.
    void post_next(std::function<void()> job);
    // Hands `job` straight to the thread spinning for work, if one is: true when it took it (it moves
    // the function out of `*job` before it runs it). The queue, its lock and a wake-up are left out.
    bool try_handoff(std::function<void()>* job) noexcept;
    bool running_in_this_thread() const noexcept;

  private:
    // Shared with the threads: a Workers dropped by one of its own jobs cannot join that thread, which
    // then finishes on this state after the Workers object is gone.
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        std::size_t sleeping = 0;
        bool spinner = false;  // a thread spins for work
        bool stop = false;
        // What the spinning thread watches, on a line of their own, apart from the lock and the queue
        // other threads use meanwhile: the mailbox a caller hands a job into (null: no thread spins),
        // and the count of queued jobs (briefly below zero when one is taken before it is announced).
        alignas(64) std::atomic<std::function<void()>*> mailbox{nullptr};
        std::atomic<long> queued{0};
        char pad[64 - sizeof(std::atomic<std::function<void()>*>) - sizeof(std::atomic<long>)];
    };
    static void run(std::shared_ptr<State> st, std::chrono::microseconds spin);
    std::chrono::microseconds spin_;
    std::shared_ptr<State> st_;
    std::vector<std::thread> threads_;
};

// What a job waits for before it may start: a turn that one job holds at a time (the write gate). The
// job is started (its `start` called, from any thread) when the turn is its own, and `done` is called
// once it has ended and its caller can no longer cancel it, from the worker that ran it.
class Admission {
  public:
    virtual ~Admission() = default;
    // True when the turn is free and now the job's (it starts at once); otherwise `start` is kept and
    // called when the turn comes, and `*ticket` names the job for `withdraw`.
    virtual bool admit(std::function<void()> start, std::uint64_t* ticket) = 0;
    // Takes back a job that has not started: true when it was still waiting (it will never start).
    virtual bool withdraw(std::uint64_t ticket) = 0;
    // The job holding the turn has ended.
    virtual void done() = 0;
};

// Runs `fn` on `workers` and resumes the awaiting coroutine on its own executor with `fn`'s error, if
// any. When the awaiting task is cancelled meanwhile, `cancel` (if any) is called, from the thread that
// cancels, to make `fn` end early; the task still resumes only once `fn` has ended, then with
// operation_aborted if `fn` failed (its own result otherwise). So whatever `fn` refers to is safe until
// the task resumes, and a cancelled call never leaves work running behind the caller's back. `busy`
// (if any) is cleared as soon as `fn` has ended, on the worker.
boost::asio::awaitable<void> run_on(Workers& workers, std::function<void()> fn,
                                    std::function<void()> cancel = {}, std::atomic<bool>* busy = nullptr);

// The same, once `admission` lets the job in. A job still waiting for its turn when its task is
// cancelled is taken back and never runs (operation_aborted); one still waiting after `timeout`
// (0: none) is taken back and fails with `timed_out` (made when needed).
boost::asio::awaitable<void> run_admitted(Workers& workers, Admission& admission, std::function<void()> fn,
                                          std::function<void()> cancel, std::atomic<bool>* busy,
                                          std::chrono::milliseconds timeout,
                                          std::function<std::exception_ptr()> timed_out);

}  // namespace taloran::sql::detail
