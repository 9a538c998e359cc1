/*
 * Wraps a synchronous Adapter as an AsyncAdapter. Each coroutine calls the matching blocking
 * method directly and finishes without suspending, so the calling thread waits through the file or
 * storage work. Exceptions from the wrapped adapter reach the awaiting caller unchanged.
 */
#include "platform/policy/async/async_adapter.hpp"

namespace taloran::policy {

namespace asio = boost::asio;

namespace {
class InlineAdapter final : public AsyncAdapter {
  public:
    explicit InlineAdapter(std::shared_ptr<Adapter> a) : a_(std::move(a)) {}
    asio::awaitable<std::vector<Rule>> load_policy() override { co_return a_->load_policy(); }
    asio::awaitable<void> save_policy(std::vector<Rule> rules) override {
        a_->save_policy(rules);
        co_return;
    }
    asio::awaitable<void> add_policy(Rule rule) override {
        a_->add_policy(rule);
        co_return;
    }
    asio::awaitable<void> remove_policy(Rule rule) override {
        a_->remove_policy(rule);
        co_return;
    }

  private:
    std::shared_ptr<Adapter> a_;
};
}  // namespace

std::shared_ptr<AsyncAdapter> make_async_adapter(std::shared_ptr<Adapter> adapter) {
    return std::make_shared<InlineAdapter>(std::move(adapter));
}

}  // namespace taloran::policy
