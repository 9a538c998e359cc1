// Engine, session and DDL tests, run against every backend this executable was built for: SQLite on a
// real file, and PostgreSQL when TALORAN_TEST_PG_URL names a server.
#include "platform/sql/sql.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace sql = taloran::sql;
namespace asio = boost::asio;
using asio::awaitable;

namespace {

template <typename T>
T run(awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr ep;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
        ep = e;
        if (!e) out.emplace(std::move(v));
    });
    io.run();
    if (ep) std::rethrow_exception(ep);
    return std::move(*out);
}

void run(awaitable<void> aw) {
    asio::io_context io;
    std::exception_ptr ep;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) { ep = e; });
    io.run();
    if (ep) std::rethrow_exception(ep);
}

std::string unique_suffix() {
    static std::atomic<int> n{0};
    return std::to_string(::getpid()) + "_" + std::to_string(n++);
}

struct Backend {
    std::string name;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// One test database: an engine plus the schema (PostgreSQL) its tables go into.
class SessionTest : public ::testing::TestWithParam<Backend> {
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
        owners_ = reg_.declare(sql::TableModel("owners", {.schema = schema_})
                                   .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true, .autoincrement = true})
                                   .add_column({.name = "name", .type = sql::types::String(40), .nullable = false}));
        items_ = reg_.declare(
            sql::TableModel("items", {.schema = schema_, .comment = "every column type"})
                .add_column({.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement = true})
                .add_column({.name = "small", .type = sql::types::SmallInteger()})
                .add_column({.name = "num", .type = sql::types::Integer()})
                .add_column({.name = "name", .type = sql::types::String(50), .nullable = false, .unique = true})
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
                .add_foreign_key({.columns = {"owner_id"}, .target_table = "owners", .target_columns = {"id"},
                                  .ondelete = "CASCADE"}));
        items_->add_relationship({.name = "owner", .target = owners_, .on = {{"owner_id", "id"}}, .many = false});
        owners_->add_relationship({.name = "items", .target = items_, .on = {{"id", "owner_id"}}, .order_by = {"id desc"}});
        run(sql::create_all(engine_, reg_.metadata));
        maker_.emplace(sql::async_sessionmaker::Options{
            .bind = engine_, .class_ = {}, .expire_on_commit = false, .autoflush = true, .autocommit = false});
    }

    void TearDown() override {
        if (engine_ && !schema_.empty()) {
            try {
                run([&]() -> awaitable<void> {
                    auto s = (*maker_)();
                    co_await s->execute("DROP SCHEMA IF EXISTS " + sql::quote_identifier(schema_) + " CASCADE");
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

TEST_P(SessionTest, EveryColumnTypeRoundTrips) {
    sql::DateTime created{{2024, 2, 29}, {23, 59, 58, 123456}};
    sql::Blob bytes{0, 1, 2, 0xff, 0x27, 0x5c};
    auto id = run([&]() -> awaitable<std::int64_t> {
        auto s = (*maker_)();
        sql::Record r = item("all types");
        r.set("small", 32767).set("num", -2147483647).set("body", std::string(10000, 'b')).set("flag", true);
        r.set("created", created).set("day", sql::Date{1999, 12, 31}).set("at", sql::TimeOfDay{7, 8, 9, 10});
        r.set("price", sql::Numeric{"12345678.90"}).set("ratio", 0.25).set("data", bytes);
        r.set("doc", sql::Json{R"({"k": [1, "two", null]})"});
        s->add(r);
        co_await s->commit();
        co_await s->close();
        co_return r.get<std::int64_t>("id");  // the generated key came back at flush
    }());
    EXPECT_GT(id, 0);
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        auto got = co_await s->get(items_, id);
        EXPECT_TRUE(got.has_value());
        if (!got) co_return;
        const sql::Record& r = *got;
        EXPECT_EQ(r.get("small"), sql::Value(32767));
        EXPECT_EQ(r.get("num"), sql::Value(-2147483647));
        EXPECT_EQ(r.get("name").as_text(), "all types");
        EXPECT_EQ(r.get("body").as_text().size(), 10000u);
        EXPECT_EQ(r.get("flag"), sql::Value(true));
        EXPECT_EQ(r.get("created").as_datetime(), created);
        EXPECT_EQ(r.get("day").as_date(), (sql::Date{1999, 12, 31}));
        EXPECT_EQ(r.get("at").as_time(), (sql::TimeOfDay{7, 8, 9, 10}));
        EXPECT_EQ(r.get("price").as_numeric().text, "12345678.90");
        EXPECT_DOUBLE_EQ(r.get("ratio").as_double(), 0.25);
        EXPECT_EQ(r.get("data").as_blob(), bytes);
        auto doc = boost::json::parse(r.get("doc").as_json().text);
        EXPECT_EQ(doc, boost::json::parse(R"({"k": [1, "two", null]})"));
        EXPECT_TRUE(r.get("owner_id").is_null());
        co_await s->close();
    }());
}

TEST_P(SessionTest, QuotesAndSemicolonsAreStoredAsData) {
    std::vector<std::string> evil = {"x'); DROP TABLE items; --", "a;b", "\"quoted\"", "back\\slash", "it's"};
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        for (auto& e : evil) s->add(item(e));
        co_await s->commit();
        // Through literal SQL with bound values too.
        sql::Params params{"'; DELETE FROM items; --"};
        co_await s->execute("INSERT INTO " + qualified(items_) + " (name) VALUES (?)", params);
        co_await s->commit();
        co_await s->close();
    }());
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        for (auto& e : evil) {
            auto r = co_await s->execute(sql::select(items_).where(items_->c("name") == e));
            EXPECT_EQ(r.records().size(), 1u) << e;
        }
        auto like = co_await s->execute(sql::count(items_).where(items_->c("name").like("%;%")));
        EXPECT_EQ(like.scalar_one().as_int(), 3);
        auto all = co_await s->execute(sql::count(items_));
        EXPECT_EQ(all.scalar_one().as_int(), 6);
        co_await s->close();
    }());
}

TEST_P(SessionTest, DuplicateKeyIsAnIntegrityErrorAndRollbackLeavesTheDatabaseAsItWas) {
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        s->add(item("first"));
        co_await s->commit();
        s->add(item("second"));
        s->add(item("first"));
        bool raised = false;
        try {
            co_await s->commit();
        } catch (const sql::IntegrityError& e) {
            raised = true;
            EXPECT_FALSE(std::string(e.what()).empty());
            EXPECT_FALSE(e.code().empty());
        }
        EXPECT_TRUE(raised);
        co_await s->rollback();
        // The session is usable again after the rollback.
        auto r = co_await s->execute(sql::select(items_).order_by(items_->c("name")));
        EXPECT_EQ(r.records().size(), 1u);
        co_await s->close();
    }());
    EXPECT_EQ(count_items(), 1);
}

TEST_P(SessionTest, DatabaseErrorsArriveAsTheirKind) {
    run([&]() -> awaitable<void> {
        auto kind_of = [&](std::string sql) -> awaitable<std::string> {
            auto s = (*maker_)();
            std::string kind = "none";
            try {
                co_await s->execute(sql);
                co_await s->commit();
            } catch (const sql::IntegrityError&) {
                kind = "integrity";
            } catch (const sql::ProgrammingError&) {
                kind = "programming";
            } catch (const sql::SqlError& e) {
                kind = std::string("other: ") + e.what();
            }
            co_await s->rollback();
            co_await s->close();
            co_return kind;
        };
        EXPECT_EQ(co_await kind_of("INSERT INTO " + qualified(items_) + " (body) VALUES ('no name')"), "integrity");
        EXPECT_EQ(co_await kind_of("INSERT INTO " + qualified(items_) + " (name, owner_id) VALUES ('orphan', 999)"),
                  "integrity");
        EXPECT_EQ(co_await kind_of("SELEC 1"), "programming");
        EXPECT_EQ(co_await kind_of("SELECT nope FROM " + qualified(items_)), "programming");
        // A second statement behind a semicolon is refused, never run.
        EXPECT_EQ(co_await kind_of("SELECT 1; DELETE FROM " + qualified(items_)), "programming");
    }());
    // The engine survives dispose: later sessions open new connections.
    run(engine_.dispose());
    EXPECT_EQ(count_items(), 0);
}

TEST_P(SessionTest, CommitKeepsRollbackAndCloseDiscard) {
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        s->add(item("kept"));
        co_await s->commit();
        s->add(item("rolled back"));
        co_await s->flush();
        EXPECT_TRUE(s->in_transaction());
        co_await s->rollback();
        EXPECT_FALSE(s->in_transaction());
        s->add(item("closed"));
        co_await s->flush();
        co_await s->close();
    }());
    {
        // A session dropped in the middle of a transaction: the pool rolls it back before reuse.
        run([&]() -> awaitable<void> {
            auto s = (*maker_)();
            s->add(item("dropped"));
            co_await s->flush();
        }());
    }
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        auto r = co_await s->execute(sql::select(items_));
        EXPECT_EQ(r.records().size(), 1u);
        if (!r.records().empty()) {
            EXPECT_EQ(r.records()[0].get<std::string>("name"), "kept");
        }
        co_await s->close();
    }());
}

TEST_P(SessionTest, ResultsAndExpressions) {
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        for (int i = 1; i <= 6; ++i) {
            sql::Record r = item("n" + std::to_string(i));
            r.set("num", i).set("flag", i % 2 == 0);
            if (i == 6) r.set("num", nullptr);
            s->add(r);
        }
        co_await s->commit();

        auto even = co_await s->execute(sql::select(items_).where(items_->c("flag") == sql::true_()).order_by(items_->c("name")));
        EXPECT_EQ(even.records().size(), 3u);
        auto in_stmt = sql::select(items_->c("name"), items_->c("num"))
                           .where(sql::or_(items_->c("num").in_({1, 3}), items_->c("num").is_null()))
                           .order_by(items_->c("name").desc());
        auto in = co_await s->execute(in_stmt);
        EXPECT_EQ(in.all().size(), 3u);
        EXPECT_EQ(in.all()[0]["name"].as_text(), "n6");
        EXPECT_TRUE(in.all()[0][1].is_null());
        EXPECT_EQ(in.all()[2].get<int>("num"), 1);
        EXPECT_TRUE(in.records().empty());
        auto page = co_await s->execute(sql::select(items_).order_by(items_->c("num").asc()).where(items_->c("num") != nullptr)
                                            .limit(2).offset(1));
        EXPECT_EQ(page.records().size(), 2u);
        EXPECT_EQ(page.records()[0].get<int>("num"), 2);
        auto off = co_await s->execute(sql::select(items_).where(items_->c("num") >= 2).order_by(items_->c("num")).offset(3));
        EXPECT_EQ(off.records().size(), 1u);
        auto cnt = co_await s->execute(sql::count(items_).where(sql::and_(items_->c("num") > 1, items_->c("num") <= 4)));
        EXPECT_EQ(cnt.scalar_one().as_int(), 3);
        auto text = co_await s->execute(sql::text("SELECT count(*) AS n FROM " + qualified(items_) + " WHERE name LIKE :p").bind("p", "n%"));
        EXPECT_EQ(text.one()["n"].as_int(), 6);
        auto none = co_await s->execute(sql::select(items_).where(items_->c("name") == "zzz"));
        EXPECT_FALSE(none.first().has_value());
        EXPECT_TRUE(none.scalar().is_null());
        EXPECT_THROW(none.scalar_one(), sql::NoResultFound);
        EXPECT_THROW(even.one(), sql::MultipleResultsFound);
        bool bad_sql = false;
        try {
            co_await s->execute("SELECT * FROM no_such_table_here");
        } catch (const sql::SqlError&) {
            bad_sql = true;
        }
        EXPECT_TRUE(bad_sql);
        co_await s->close();
    }());
}

TEST_P(SessionTest, TrackedRecordsAreUpdatedAndDeleted) {
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        sql::Record a = item("a"), b = item("b");
        s->add_all({a, b});
        co_await s->commit();
        auto loaded = co_await s->execute(sql::select(items_).where(items_->c("name") == "a"));
        sql::Record r = loaded.one_record();
        EXPECT_TRUE(r.same(a));  // one row, one handle within a session
        r.set("num", 42);
        s->delete_(b);
        co_await s->commit();
        co_await s->close();
    }());
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        auto all = co_await s->execute(sql::select(items_));
        EXPECT_EQ(all.records().size(), 1u);
        if (!all.records().empty()) {
            EXPECT_EQ(all.records()[0].get<int>("num"), 42);
        }
        auto up_stmt = sql::update(items_).values({{"num", 7}}).where(items_->c("name") == "a");
        auto up = co_await s->execute(up_stmt);
        EXPECT_EQ(up.rowcount(), 1);
        auto del = co_await s->execute(sql::delete_(items_).where(items_->c("name") == "nobody"));
        EXPECT_EQ(del.rowcount(), 0);
        co_await s->commit();
        co_await s->close();
    }());
}

TEST_P(SessionTest, RelationsLoadWithFilters) {
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        sql::Record o(owners_);
        o.set("name", "owner");
        s->add(o);
        co_await s->flush();
        for (int i = 0; i < 3; ++i) {
            sql::Record r = item("rel" + std::to_string(i));
            r.set("owner_id", o.get("id")).set("flag", i != 1);
            s->add(r);
        }
        co_await s->commit();

        auto found = co_await s->execute(sql::select(owners_).where(owners_->c("name") == "owner"));
        sql::Record owner = found.one_record();
        co_await s->load_relation(owner, "items", items_->c("flag") == sql::true_());
        const auto& kids = owner.related_list("items");
        EXPECT_EQ(kids.size(), 2u);
        if (kids.size() == 2) {
            EXPECT_EQ(kids[0].get<std::string>("name"), "rel2");  // ordered by id desc
        }
        sql::Record kid = kids.front();
        co_await s->load_relation(kid, "owner");
        EXPECT_TRUE(kid.related_one("owner").has_value());
        EXPECT_EQ(kid.related_one("owner")->get<std::string>("name"), "owner");
        EXPECT_THROW(owner.related("nope"), sql::AttributeError);
        co_await s->close();
    }());
}

TEST_P(SessionTest, HasTableThroughRunSync) {
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        std::string schema = schema_;
        bool items = co_await conn.run_sync([&](sql::SyncConnection& c) { return sql::inspect(c).has_table("items", schema); });
        bool missing =
            co_await conn.run_sync([&](sql::SyncConnection& c) { return sql::inspect(c).has_table("no_such_table", schema); });
        EXPECT_TRUE(items);
        EXPECT_FALSE(missing);
        co_await conn.close();
        co_await engine_.connect([&](sql::AsyncConnection& c) -> awaitable<void> {
            auto r = co_await c.execute("SELECT 1");
            EXPECT_EQ(r.scalar().as_int(), 1);
        });
    }());
}

// A statement the connection keeps prepared must follow schema changes made on that connection.
TEST_P(SessionTest, KeptStatementsFollowSchemaChanges) {
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        std::string t = schema_.empty() ? sql::quote_identifier("shifting")
                                        : sql::quote_identifier(schema_) + "." + sql::quote_identifier("shifting");
        std::string select = "SELECT * FROM " + t;
        co_await conn.execute("CREATE TABLE " + t + " (a INTEGER)");
        co_await conn.execute("INSERT INTO " + t + " (a) VALUES (1)");
        auto one = co_await conn.execute(select);
        EXPECT_EQ(one.columns(), (std::vector<std::string>{"a"}));
        co_await conn.execute("ALTER TABLE " + t + " ADD COLUMN b TEXT");
        auto two = co_await conn.execute(select);
        EXPECT_EQ(two.columns(), (std::vector<std::string>{"a", "b"}));
        co_await conn.execute("DROP TABLE " + t);
        co_await conn.execute("CREATE TABLE " + t + " (x INTEGER, y TEXT, z REAL)");
        co_await conn.execute("INSERT INTO " + t + " (x, y, z) VALUES (7, 'seven', 7.5)");
        auto three = co_await conn.execute(select);
        EXPECT_EQ(three.columns(), (std::vector<std::string>{"x", "y", "z"}));
        EXPECT_EQ(three.one()["y"].as_text(), "seven");
        co_await conn.close();
    }());
}

TEST_P(SessionTest, DdlCreatesWhatIsMissingAndComparesColumns) {
    sql::Registry reg;
    std::string schema = schema_.empty() ? std::string() : schema_ + "_ddl";
    auto a = reg.declare(sql::TableModel("ddl_a", {.schema = schema})
                             .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
                             .add_column({.name = "label", .type = sql::types::String(10), .index = true}));
    reg.declare(sql::TableModel("ddl_b", {.schema = schema})
                    .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
                    .add_column({.name = "a_id", .type = sql::types::Integer()})
                    .add_foreign_key({.columns = {"a_id"}, .target_table = "ddl_a", .target_columns = {"id"}}));
    auto before = run(sql::compare_metadata(engine_, reg.metadata));
    EXPECT_EQ(before.missing_tables.size(), 2u);
    EXPECT_EQ(before.missing_schemas.size(), schema.empty() ? 0u : 1u);
    auto acted = run(sql::create_missing(engine_, reg.metadata));
    EXPECT_EQ(acted.missing_tables.size(), 2u);
    auto after = run(sql::compare_metadata(engine_, reg.metadata));
    EXPECT_TRUE(after.empty()) << after.to_string();
    a->add_column({.name = "extra", .type = sql::types::Text()});
    auto cols = run(sql::compare_metadata(engine_, reg.metadata));
    ASSERT_EQ(cols.missing_columns.size(), 1u);
    EXPECT_EQ(cols.missing_columns[0].column, "extra");
    EXPECT_TRUE(cols.missing_tables.empty());
    // Creating again is harmless.
    run(sql::create_all(engine_, reg.metadata));
    if (!schema.empty()) {
        run([&]() -> awaitable<void> {
            auto s = (*maker_)();
            co_await s->execute("DROP SCHEMA " + sql::quote_identifier(schema) + " CASCADE");
            co_await s->commit();
            co_await s->close();
        }());
    }
}

TEST_P(SessionTest, ConcurrentSessionsFromSeveralLoopThreads) {
    constexpr int kThreads = 4, kPerThread = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            asio::io_context io;
            for (int i = 0; i < kPerThread; ++i) {
                asio::co_spawn(io, [&, t, i]() -> awaitable<void> {
                    auto s = (*maker_)();
                    s->add(item(fmt::format("t{}-{}", t, i)));
                    co_await s->commit();
                    auto r = co_await s->execute(sql::count(items_));
                    (void)r;
                    co_await s->close();
                }, [&](std::exception_ptr e) {
                    if (e) {
                        try {
                            std::rethrow_exception(e);
                        } catch (const std::exception& ex) {
                            ADD_FAILURE() << ex.what();
                        }
                        ++failures;
                    }
                });
            }
            io.run();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count_items(), kThreads * kPerThread);
}

TEST_P(SessionTest, AStatementAbandonedByATimeoutLeavesThePoolUsable) {
    using boost::asio::experimental::awaitable_operators::operator||;
    // Seconds of work on either database; the timeout gives up on it after 100 ms.
    std::string slow = GetParam().name == "postgres"
                           ? "SELECT pg_sleep(5)"
                           : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000000) "
                             "SELECT count(*) FROM c";
    auto started = std::chrono::steady_clock::now();
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        auto which = co_await (s->execute(slow) || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(which.index(), 1u);
        // The interrupted connection is dropped, not given to the next session.
        co_await s->rollback();
        co_await s->close();
        auto s2 = (*maker_)();
        auto r = co_await s2->execute("SELECT 41 + 1");
        EXPECT_EQ(r.scalar().as_int(), 42);
        co_await s2->close();
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_P(SessionTest, WaitingForAPooledConnectionEndsWithItsTask) {
    using boost::asio::experimental::awaitable_operators::operator||;
    sql::Engine one = GetParam().name == "postgres"
                          ? sql::create_async_engine(std::getenv("TALORAN_TEST_PG_URL"), {.pool_size = 1})
                          : sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string(), {.pool_size = 1});
    sql::async_sessionmaker maker({.bind = one});
    run([&]() -> awaitable<void> {
        auto holder = maker();
        co_await holder->execute("SELECT 1");  // holds the only connection
        auto waiter = maker();
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        auto which = co_await (waiter->execute("SELECT 2") || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(which.index(), 1u);
        co_await waiter->close();
        co_await holder->close();
        // The connection went back to the pool and nobody is left queued before the next session.
        auto next = maker();
        auto r = co_await next->execute("SELECT 3");
        EXPECT_EQ(r.scalar().as_int(), 3);
        co_await next->close();
    }());
    one.close();
}

std::vector<Backend> backends() {
    std::vector<Backend> out;
#ifdef TALORAN_SQL_TEST_SQLITE
    out.push_back({"sqlite"});
#endif
#ifdef TALORAN_SQL_TEST_PG
    out.push_back({"postgres"});
#endif
    return out;
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionTest, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
