// The demo's data sources for one end-to-end run: SQLite files in the run's data folder, or, run with
// TALORAN_TEST_BACKEND=postgres, a database of its own on the PostgreSQL server of TALORAN_TEST_PG_URL
// that holds all three ("Auth", "Meta", "Demo") and is dropped at the end.
#pragma once

#include "platform/runtime/loop.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/backend.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

namespace e2e {

// One statement outside any transaction, on the server's maintenance database.
inline void admin_execute(const std::string& url, const std::string& statement) {
    namespace sql = taloran::sql;
    taloran::rt::LoopPool pool(1);
    pool.start();
    sql::Engine engine = sql::create_async_engine(url);
    taloran::rt::run_sync(pool, [](sql::Engine e, std::string text) -> boost::asio::awaitable<void> {
        co_await e.connect(
            [&](sql::AsyncConnection& c) -> boost::asio::awaitable<void> { co_await c.execute(text); });
        e.close();
    }(engine, statement));
}

class DemoDatabase {
  public:
    // `prefix` names the database (with this process's id): suites running side by side keep apart.
    explicit DemoDatabase(const std::string& prefix) {
        if (!taloran_tests::on_postgres()) return;
        const char* base = std::getenv("TALORAN_TEST_PG_URL");
        if (!base || !*base) return;
        admin_url_ = base;
        database_ = prefix + "_" + std::to_string(::getpid());
        auto slash = admin_url_.rfind('/');
        auto query = admin_url_.find('?', slash);
        url_ = admin_url_.substr(0, slash + 1) + database_ +
               (query == std::string::npos ? "" : admin_url_.substr(query));
        drop();  // left by a killed run
        admin_execute(admin_url_, "CREATE DATABASE " + taloran::sql::quote_identifier(database_));
    }
    ~DemoDatabase() {
        if (!database_.empty()) drop();
    }
    DemoDatabase(const DemoDatabase&) = delete;
    DemoDatabase& operator=(const DemoDatabase&) = delete;

    // False on PostgreSQL without a server to run against: the suite skips.
    bool available() const { return !taloran_tests::on_postgres() || !url_.empty(); }
    // The variables that point the demo's data sources at the database (none on SQLite).
    std::map<std::string, std::string> env() const {
        if (url_.empty()) return {};
        return {{"TALORAN_DB_AUTH_URL", url_}, {"TALORAN_DB_META_URL", url_}, {"TALORAN_DB_DEMO_URL", url_}};
    }

  private:
    void drop() {
        admin_execute(admin_url_, "DROP DATABASE IF EXISTS " + taloran::sql::quote_identifier(database_) +
                                      " WITH (FORCE)");
    }

    std::string admin_url_;
    std::string database_;
    std::string url_;
};

}  // namespace e2e
