#include "platform/sql/detail/loop_reads.hpp"

#include <algorithm>
#include <utility>

namespace taloran::sql::detail {

// One thread's place for its connection to one engine's database. The thread reads through it; the
// engine (closing, or ending) and the thread's own end close it; each holds `mu` meanwhile.
struct LoopSlot {
    std::mutex mu;
    std::unique_ptr<LoopReadConnection> conn;
    // No new connection before this (the last open failed).
    std::chrono::steady_clock::time_point retry_at{};
    // The thread or the engine has ended: no connection is opened here again, and both forget the slot.
    std::atomic<bool> ended{false};

    void end() {
        std::lock_guard lk(mu);
        conn.reset();
        ended.store(true, std::memory_order_release);
    }
};

namespace {

std::atomic<std::uint64_t> next_engine{1};

// The calling thread's slots, by engine (ids are never reused, so an engine made after one that ended
// never finds the old one's slot). A thread's connections close when it ends.
struct ThreadSlots {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<LoopSlot>>> slots;
    ~ThreadSlots() {
        for (auto& entry : slots) entry.second->end();
    }
};

thread_local ThreadSlots this_thread;

constexpr std::chrono::seconds kRetryOpen{1};

}  // namespace

LoopReads::LoopReads(Opener open) : id_(next_engine.fetch_add(1)), open_(std::move(open)) {}

LoopReads::~LoopReads() {
    // No statement of this engine can start any more; one that runs on another thread is waited for.
    std::lock_guard lk(mu_);
    for (auto& s : slots_) s->end();
}

void LoopReads::close() {
    std::lock_guard lk(mu_);
    for (auto& s : slots_) {
        std::lock_guard sl(s->mu);
        s->conn.reset();
        s->retry_at = {};
    }
}

LoopSlot& LoopReads::slot() {
    auto& mine = this_thread.slots;
    for (auto& [id, s] : mine)
        if (id == id_) return *s;
    // This thread's first read of this engine: the slots of engines that ended go, and those of threads
    // that ended leave the engine's list.
    std::erase_if(mine,
                  [](const auto& entry) { return entry.second->ended.load(std::memory_order_acquire); });
    auto s = std::make_shared<LoopSlot>();
    {
        std::lock_guard lk(mu_);
        std::erase_if(slots_, [](const auto& x) { return x->ended.load(std::memory_order_acquire); });
        slots_.push_back(s);
    }
    mine.emplace_back(id_, s);
    return *s;
}

std::optional<RawResult> LoopReads::try_read(const std::string& sql, const Params& params,
                                             LoopReadConnection::Outcome* why) {
    LoopReadConnection::Outcome ignored;
    LoopReadConnection::Outcome& outcome = why ? *why : ignored;
    // Not looked at: perhaps a query.
    outcome = LoopReadConnection::Outcome::Failed;
    LoopSlot& s = slot();
    std::lock_guard lk(s.mu);
    if (!s.conn) {
        if (s.ended.load(std::memory_order_acquire)) return std::nullopt;
        auto now = std::chrono::steady_clock::now();
        if (now < s.retry_at) return std::nullopt;
        s.conn = open_(outcome);
        if (!s.conn) {
            if (outcome != LoopReadConnection::Outcome::Busy) s.retry_at = now + kRetryOpen;
            return to_worker(outcome);
        }
    }
    RawResult out;
    outcome = s.conn->try_read(sql, params, out);
    if (outcome == LoopReadConnection::Outcome::Ran) return out;
    return to_worker(outcome);
}

std::nullopt_t LoopReads::to_worker(LoopReadConnection::Outcome why) {
    switch (why) {
        case LoopReadConnection::Outcome::Ran:
        case LoopReadConnection::Outcome::NotARead:
            break;
        case LoopReadConnection::Outcome::Busy:
            busy_.fetch_add(1, std::memory_order_relaxed);
            break;
        case LoopReadConnection::Outcome::OverBudget:
            over_budget_.fetch_add(1, std::memory_order_relaxed);
            break;
        case LoopReadConnection::Outcome::Failed:
            failed_.fetch_add(1, std::memory_order_relaxed);
            break;
    }
    return std::nullopt;
}

LoopReads::Moved LoopReads::moved() const {
    return {busy_.load(std::memory_order_relaxed), over_budget_.load(std::memory_order_relaxed),
            failed_.load(std::memory_order_relaxed)};
}

}  // namespace taloran::sql::detail
