// The database the session tests work on: an engine on SQLite (a file in a temporary folder) or, when
// the executable runs as its "postgres" entry, on the server of TALORAN_TEST_PG_URL (tables in a schema
// of their own), with two related tables and a session maker; and the helpers several suites share.
#pragma once

#include "platform/sql/sql.hpp"
#include "tests/sql/test_io.hpp"
#include "tests/support/backend.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace taloran_sql_tests {

namespace sql = taloran::sql;
using asio::awaitable;

inline std::string unique_suffix() {
    static std::atomic<int> n{0};
    return std::to_string(::getpid()) + "_" + std::to_string(n++);
}

struct Backend {
    std::string name;
};
inline void PrintTo(const Backend& b, std::ostream* os) {
    *os << b.name;
}

// The backend this run of the executable is for; each suite instantiates its tests over it.
inline std::vector<Backend> backends() {
    return {Backend{taloran_tests::on_postgres() ? "postgres" : "sqlite"}};
}

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param.name;
}

// One test database: an engine plus the schema (PostgreSQL) its tables go into.
class SessionFixture : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam().name == "postgres") {
            const char* url = std::getenv("TALORAN_TEST_PG_URL");
            if (!url || !*url) GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: PostgreSQL tests skipped";
            engine_ = sql::create_async_engine(url);
            schema_ = "sqlt_" + unique_suffix();
        } else {
            dir_ = std::filesystem::temp_directory_path() / ("taloran-sql-" + unique_suffix());
            std::filesystem::create_directories(dir_);
            engine_ = sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string());
        }
        owners_ = reg_.declare(
            sql::TableModel("owners", {.schema = schema_})
                .add_column(
                    {.name = "id", .type = sql::types::Integer(), .primary_key = true, .autoincrement = true})
                .add_column({.name = "name", .type = sql::types::String(40), .nullable = false}));
        items_ = reg_.declare(
            sql::TableModel("items", {.schema = schema_, .comment = "every column type"})
                .add_column({.name = "id",
                             .type = sql::types::BigInteger(),
                             .primary_key = true,
                             .autoincrement = true})
                .add_column({.name = "small", .type = sql::types::SmallInteger()})
                .add_column({.name = "num", .type = sql::types::Integer()})
                .add_column(
                    {.name = "name", .type = sql::types::String(50), .nullable = false, .unique = true})
                .add_column({.name = "body", .type = sql::types::Text()})
                .add_column({.name = "flag", .type = sql::types::Boolean()})
                .add_column({.name = "created", .type = sql::types::DateTime()})
                .add_column({.name = "day", .type = sql::types::Date()})
                .add_column({.name = "at", .type = sql::types::Time()})
                .add_column({.name = "price", .type = sql::types::Numeric(10, 2)})
                .add_column({.name = "ratio", .type = sql::types::Float()})
                .add_column({.name = "data", .type = sql::types::LargeBinary()})
                .add_column({.name = "doc", .type = sql::types::JSON()})
                .add_column({.name = "owner_id", .type = sql::types::Integer()})
                .add_foreign_key({.columns = {"owner_id"},
                                  .target_table = "owners",
                                  .target_columns = {"id"},
                                  .ondelete = "CASCADE"}));
        items_->add_relationship(
            {.name = "owner", .target = owners_, .on = {{"owner_id", "id"}}, .many = false});
        owners_->add_relationship(
            {.name = "items", .target = items_, .on = {{"id", "owner_id"}}, .order_by = {"id desc"}});
        run(sql::create_all(engine_, reg_.metadata));
        maker_.emplace(sql::async_sessionmaker::Options{.bind = engine_,
                                                        .class_ = {},
                                                        .expire_on_commit = false,
                                                        .autoflush = true,
                                                        .autocommit = false});
    }

    void TearDown() override {
        if (engine_ && !schema_.empty()) {
            try {
                run([&]() -> awaitable<void> {
                    auto s = (*maker_)();
                    co_await s->execute("DROP SCHEMA IF EXISTS " + sql::quote_identifier(schema_) +
                                        " CASCADE");
                    co_await s->commit();
                    co_await s->close();
                }());
            } catch (...) {
            }
        }
        if (engine_) engine_.close();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::string qualified(const sql::Model& m) const {
        return schema_.empty() ? sql::quote_identifier(m->name())
                               : sql::quote_identifier(schema_) + "." + sql::quote_identifier(m->name());
    }

    sql::Record item(std::string name) {
        sql::Record r(items_);
        r.set("name", std::move(name));
        return r;
    }

    std::int64_t count_items() {
        return run([&]() -> awaitable<std::int64_t> {
            auto s = (*maker_)();
            auto r = co_await s->execute(sql::count(items_));
            co_await s->close();
            co_return r.scalar_one().as_int();
        }());
    }

    sql::Engine engine_;
    std::string schema_;
    std::filesystem::path dir_;
    sql::Registry reg_;
    sql::Model owners_, items_;
    std::optional<sql::async_sessionmaker> maker_;
};

// Checks that a connection whose transaction the database ended (`why`) refuses a write and its commit
// with "25P02", then rolls it back.
inline awaitable<void> expect_refused_until_rollback(sql::AsyncConnection& conn, const std::string& table,
                                                     std::string_view why) {
    auto refused = [&](std::string_view what, const std::exception_ptr& e) {
        try {
            if (e) std::rethrow_exception(e);
            ADD_FAILURE() << what << " went on after " << why;
        } catch (const sql::OperationalError& err) {
            EXPECT_EQ(err.code(), "25P02") << what << ": " << err.what();
        }
    };
    std::exception_ptr statement, commit;
    try {
        co_await conn.execute("INSERT INTO " + table + " (name) VALUES ('after')");
    } catch (...) {
        statement = std::current_exception();
    }
    refused("a statement", statement);
    try {
        co_await conn.commit();
    } catch (...) {
        commit = std::current_exception();
    }
    refused("the commit", commit);
    co_await conn.rollback();
}

// Seconds of work on either database; the tests' time limits give up on it after 100 ms.
inline std::string slow_statement(const Backend& b) {
    return b.name == "postgres"
               ? "SELECT pg_sleep(5)"
               : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000000) "
                 "SELECT count(*) FROM c";
}

// Waits for the loop's timers; for polling a condition, never for ordering tasks (see `eventually`).
inline awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Looks at `done` (a state the code under test sets) every millisecond until it holds or `limit`
// passes: whether it came to hold.
template <typename Done>
awaitable<bool> eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) co_return false;
        co_await pause(std::chrono::milliseconds(1));
    }
    co_return true;
}

// Whether `op` was cut off by the time limit (true) rather than ending by itself.
template <typename T>
awaitable<bool> times_out(awaitable<T> op, std::chrono::milliseconds limit) {
    using boost::asio::experimental::awaitable_operators::operator||;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto which = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return which.index() == 1;
}

}  // namespace taloran_sql_tests
