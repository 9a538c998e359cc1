// `SnapshotCell<T>`: an immutable value that writers replace as a whole and readers on any thread read
// without writing to memory that other threads share.
//
//     SnapshotCell<Directory> cell{std::make_shared<const Directory>()};
//     std::shared_ptr<const Directory> d = cell.current();     // reader: d keeps its snapshot alive
//     cell.publish(std::make_shared<const Directory>(next));   // writer
//
// A shared pointer behind a lock (or a std::atomic<std::shared_ptr>, which locks and counts on one
// shared word) makes readers on several cores slow each other down. Here each thread keeps the
// snapshot it last read together with the publication stamp it belongs to; a reader only reads the
// cell's stamp (a line that changes once per publication) and takes the lock to copy the new snapshot
// only when the stamp moved. The handle a reader gets counts its references on a block of the reading
// thread's own, so taking and dropping handles does not bounce a shared line between cores either,
// while the handle stays valid across a co_await, a later read, and a move to another thread.
// A thread holds on to its last snapshot until it reads again, so an old snapshot may outlive its
// replacement for a while.
//
// Writers serialise themselves (the cell does not); `load()` gives them the latest snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace taloran_generic::detail {

template <class T>
class SnapshotCell {
  public:
    explicit SnapshotCell(std::shared_ptr<const T> initial) { publish(std::move(initial)); }
    SnapshotCell(const SnapshotCell&) = delete;
    SnapshotCell& operator=(const SnapshotCell&) = delete;

    void publish(std::shared_ptr<const T> next) {
        {
            std::lock_guard lock(mutex_);
            value_ = std::move(next);
        }
        // Stamps are unique across all cells of the process, so a thread's cache can never mistake a
        // stamp of one cell for another's.
        stamp_.store(next_stamp(), std::memory_order_release);
    }

    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // The snapshot as of the latest publication this thread can see (null when that one was null). The
    // handle owns its snapshot: it stays valid whatever this or another thread reads or publishes after.
    std::shared_ptr<const T> current() const {
        thread_local Cache cache;
        const std::uint64_t stamp = stamp_.load(std::memory_order_acquire);
        if (cache.stamp != stamp) {
            // Read after the stamp: at least as new as the publication that set it. The thread's own
            // block holds the shared snapshot; handles share that block, not the snapshot's.
            std::shared_ptr<const T> latest = load();
            cache.local = latest ? std::make_shared<const Local>(Local{std::move(latest)}) : nullptr;
            cache.stamp = stamp;
        }
        if (!cache.local) return nullptr;
        return std::shared_ptr<const T>(cache.local, cache.local->value.get());
    }

  private:
    struct Local {
        std::shared_ptr<const T> value;
    };
    struct Cache {
        std::uint64_t stamp = 0;  // no publication carries 0
        std::shared_ptr<const Local> local;
    };

    static std::uint64_t next_stamp() {
        static std::atomic<std::uint64_t> counter{0};
        return counter.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<const T> value_;
    std::atomic<std::uint64_t> stamp_{0};
};

}  // namespace taloran_generic::detail
