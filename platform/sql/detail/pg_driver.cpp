#include "platform/sql/detail/driver.hpp"
#include "platform/sql/errors.hpp"

namespace taloran::sql::detail {
namespace {
class PgStub final : public Driver {
public:
    PgStub(std::size_t pool_size)
        : pool_(std::make_shared<ConnectionPool>(
              Dialect::PostgreSQL, pool_size,
              [](ConnectionPool&) -> asio::awaitable<std::unique_ptr<Connection>> {
                  throw OperationalError("PostgreSQL connections are not available in this build yet");
                  co_return nullptr;
              },
              1)) {}
    Dialect dialect() const noexcept override { return Dialect::PostgreSQL; }
    ConnectionPool& pool() override { return *pool_; }
    std::shared_ptr<ConnectionPool> pool_ptr() override { return pool_; }
    void close() override { pool_->dispose(); }

private:
    std::shared_ptr<ConnectionPool> pool_;
};
}  // namespace
std::unique_ptr<Driver> make_pg_driver(const std::string&, std::size_t pool_size, int) {
    return std::make_unique<PgStub>(pool_size);
}
}  // namespace taloran::sql::detail
