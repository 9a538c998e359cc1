/*
 * Runs the in-memory Enforcer together with an AsyncAdapter. Every change that touches storage
 * first takes writes_ and holds it across the adapter's await. Memory is updated only after
 * storage has succeeded, so a write that throws leaves both as they were.
 */
#include "platform/policy/async/async_enforcer.hpp"

namespace taloran::policy {

namespace asio = boost::asio;

AsyncEnforcer::AsyncEnforcer(const std::filesystem::path& model, std::shared_ptr<AsyncAdapter> adapter)
    : AsyncEnforcer(Model::from_file(model), std::move(adapter)) {}

AsyncEnforcer::AsyncEnforcer(Model model, std::shared_ptr<AsyncAdapter> adapter)
    : core_(std::move(model)), adapter_(std::move(adapter)) {}

asio::awaitable<void> AsyncEnforcer::load_policy() {
    if (!adapter_) throw PolicyError("load_policy: the enforcer has no storage adapter");
    // core_.load_rules runs only once the adapter has returned the rows, so a load that fails
    // leaves the current policy in place.
    auto guard = co_await writes_.lock();
    auto rules = co_await adapter_->load_policy();
    core_.load_rules(rules);
}

asio::awaitable<void> AsyncEnforcer::save_policy() {
    if (!adapter_) throw PolicyError("save_policy: the enforcer has no storage adapter");
    auto guard = co_await writes_.lock();
    auto rules = core_.get_all_rules();
    co_await adapter_->save_policy(std::move(rules));
}

asio::awaitable<bool> AsyncEnforcer::add_named_policy(std::string ptype, std::vector<std::string> rule) {
    // The row is checked before the lock is taken, so a malformed row throws without waiting
    // behind other writes. remove_named_policy does not make this check.
    core_.check_rule(ptype, rule);
    auto guard = co_await writes_.lock();
    // The existence test and the memory change both happen under the same lock. Of two concurrent
    // adds of one row, the second therefore finds it present and returns false without writing.
    if (core_.has_named_policy(ptype, rule)) co_return false;
    if (adapter_ && auto_save_.load()) {
        // A named row, not a braced temporary inside the co_await: g++ 12 mishandles the latter.
        Rule row{ptype, rule};
        co_await adapter_->add_policy(std::move(row));
    }
    co_return core_.add_named_policy(ptype, std::move(rule));
}

asio::awaitable<bool> AsyncEnforcer::remove_named_policy(std::string ptype, std::vector<std::string> rule) {
    auto guard = co_await writes_.lock();
    if (!core_.has_named_policy(ptype, rule)) co_return false;
    if (adapter_ && auto_save_.load()) {
        Rule row{ptype, rule};
        co_await adapter_->remove_policy(std::move(row));
    }
    co_return core_.remove_named_policy(ptype, rule);
}

asio::awaitable<std::vector<std::string>> AsyncEnforcer::get_implicit_roles_for_user(
    std::string name, std::string domain) const {
    co_return core_.get_implicit_roles_for_user(name, domain);
}

}  // namespace taloran::policy
