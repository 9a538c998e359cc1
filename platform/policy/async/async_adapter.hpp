// Asynchronous storage of policy rows, as the asynchronous enforcer uses it.
#pragma once

#include "platform/policy/adapter.hpp"
#include "platform/policy/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace taloran::policy {

class AsyncAdapter {
  public:
    virtual ~AsyncAdapter() = default;
    virtual boost::asio::awaitable<std::vector<Rule>> load_policy() = 0;
    // Replaces everything stored with `rules`, all or nothing.
    virtual boost::asio::awaitable<void> save_policy(std::vector<Rule> rules) = 0;
    // Single-row writes for automatic saving.
    virtual boost::asio::awaitable<void> add_policy(Rule rule) = 0;
    virtual boost::asio::awaitable<void> remove_policy(Rule rule) = 0;
};

// Runs a synchronous adapter (a policy file, say) in place, on the calling coroutine's thread.
std::shared_ptr<AsyncAdapter> make_async_adapter(std::shared_ptr<Adapter> adapter);

}  // namespace taloran::policy
