// Reads run on the caller's own thread, on a connection that only that thread uses for its engine.
// Internal: the SQLite driver makes the connections (sqlite_driver.cpp), sessions ask here first.
//
// A thread's connection is opened at its first read and belongs to (engine, thread): the thread uses
// it, and others only close it (the engine's close, the engine's end, the thread's end), each under the
// slot's lock, so no handle is ever used after it was closed. A connection that cannot be opened goes
// to the workers meanwhile: a busy database (another connection holds it exclusively) is tried again
// at the next read, anything else (no database file yet, a database not in WAL) a second later.
#pragma once

#include "platform/sql/detail/driver.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace taloran::sql::detail {

// One thread's read-only connection to a database.
class LoopReadConnection {
  public:
    // What became of a statement tried here. Anything but Ran leaves no trace (the statement only
    // reads, and its partial rows are dropped): the caller runs it on a worker instead.
    enum class Outcome {
        Ran,
        NotARead,    // may write, or is not a query
        Busy,        // a lock held by another connection (answered at once, never waited for)
        OverBudget,  // ran past its time budget and was interrupted
        Failed,      // any other error: the worker's run gives the caller its answer
    };
    virtual ~LoopReadConnection() = default;
    virtual Outcome try_read(const std::string& sql, const Params& params, RawResult& out) = 0;
};

struct LoopSlot;

// The loop connections of one engine, one per thread that read through it.
class LoopReads {
  public:
    // Opens a connection for the calling thread; null when it cannot, `why` then saying whether the
    // database was busy (tried again at the next read) or not (tried again a second later).
    using Opener = std::function<std::unique_ptr<LoopReadConnection>(LoopReadConnection::Outcome& why)>;
    explicit LoopReads(Opener open);
    // Closes every thread's connection (waiting for a read that runs on one).
    ~LoopReads();
    LoopReads(const LoopReads&) = delete;
    LoopReads& operator=(const LoopReads&) = delete;

    // The statement's result when it ran here, on this thread's connection; nullopt when it must run
    // on a worker, `why` (if given) then saying why: NotARead for a statement that is no query, any
    // other outcome for a query or for a statement not looked at (no connection could be opened).
    std::optional<RawResult> try_read(const std::string& sql, const Params& params,
                                      LoopReadConnection::Outcome* why = nullptr);
    // Closes every thread's connection now; later reads open new ones.
    void close();

    // Statements tried here that went to a worker, by cause.
    struct Moved {
        std::uint64_t busy = 0, over_budget = 0, failed = 0;
    };
    Moved moved() const;

  private:
    LoopSlot& slot();
    // Counts a statement that goes to a worker.
    std::nullopt_t to_worker(LoopReadConnection::Outcome why);

    const std::uint64_t id_;
    Opener open_;
    std::mutex mu_;
    std::vector<std::shared_ptr<LoopSlot>> slots_;
    std::atomic<std::uint64_t> busy_{0}, over_budget_{0}, failed_{0};
};

}  // namespace taloran::sql::detail
