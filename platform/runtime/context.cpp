/*
 * Holds the thread-side state behind context variables: a thread_local fallback context, plus a
 * pointer to the context installed by the piece of work running now. `Context` keeps at most one
 * value per key in a short list searched linearly. `ContextScope` swaps that pointer and puts it
 * back, so scopes must nest. Keys come from one process-wide counter.
 */
#include "platform/runtime/context.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace taloran::rt {

namespace {
thread_local Context thread_context;
thread_local Context* current_context = nullptr;
std::atomic<std::size_t> key_counter{0};
}  // namespace

const std::any* Context::find(std::size_t key) const {
    for (const auto& [k, v] : values_)
        if (k == key) return &v;
    return nullptr;
}

void Context::store(std::size_t key, std::any value) {
    for (auto& [k, v] : values_)
        if (k == key) {
            v = std::move(value);
            return;
        }
    values_.emplace_back(key, std::move(value));
}

void Context::erase(std::size_t key) {
    values_.erase(
        std::remove_if(values_.begin(), values_.end(), [key](const auto& kv) { return kv.first == key; }),
        values_.end());
}

Context& Context::current() {
    return current_context ? *current_context : thread_context;
}

namespace detail {
ContextScope::ContextScope(Context* ctx) noexcept : previous_(current_context) {
    current_context = ctx;
}
ContextScope::~ContextScope() {
    current_context = previous_;
}
std::size_t next_context_key() noexcept {
    // Relaxed ordering is enough here because each key only needs to be unique, which the atomic
    // increment gives.
    return key_counter.fetch_add(1, std::memory_order_relaxed);
}

asio::any_io_executor without_context(asio::any_io_executor ex) {
    for (;;) {
        // Unwrapping stops at the loop's own executor. A wrapper around an any_io_executor is
        // unwrapped again, so nested layers all come off.
        if (auto* c = ex.target<context_executor<asio::io_context::executor_type>>()) return c->inner();
        if (auto* c = ex.target<context_executor<asio::any_io_executor>>()) {
            asio::any_io_executor inner = c->inner();
            ex = std::move(inner);
            continue;
        }
        return ex;
    }
}
}  // namespace detail

}  // namespace taloran::rt
