// Engine, session and DDL tests, run against every backend this executable was built for: SQLite on a
// real file, and PostgreSQL when TALORAN_TEST_PG_URL names a server.
#include "platform/sql/detail/driver.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/backend.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace sql = taloran::sql;
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The test's loop, kept for the whole process: a database worker may still be waking the loop it
// resumed a call on for a moment after that call's caller has run on, so a loop must outlive its calls.
asio::io_context& test_io() {
    static asio::io_context* io = new asio::io_context;
    io->restart();
    return *io;
}

template <typename T>
T run(awaitable<T> aw) {
    asio::io_context& io = test_io();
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
    asio::io_context& io = test_io();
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
void PrintTo(const Backend& b, std::ostream* os) {
    *os << b.name;
}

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
        EXPECT_EQ(co_await kind_of("INSERT INTO " + qualified(items_) + " (body) VALUES ('no name')"),
                  "integrity");
        EXPECT_EQ(
            co_await kind_of("INSERT INTO " + qualified(items_) + " (name, owner_id) VALUES ('orphan', 999)"),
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

        auto even = co_await s->execute(
            sql::select(items_).where(items_->c("flag") == sql::true_()).order_by(items_->c("name")));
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
        auto page = co_await s->execute(sql::select(items_)
                                            .order_by(items_->c("num").asc())
                                            .where(items_->c("num") != nullptr)
                                            .limit(2)
                                            .offset(1));
        EXPECT_EQ(page.records().size(), 2u);
        EXPECT_EQ(page.records()[0].get<int>("num"), 2);
        auto off = co_await s->execute(
            sql::select(items_).where(items_->c("num") >= 2).order_by(items_->c("num")).offset(3));
        EXPECT_EQ(off.records().size(), 1u);
        auto cnt = co_await s->execute(
            sql::count(items_).where(sql::and_(items_->c("num") > 1, items_->c("num") <= 4)));
        EXPECT_EQ(cnt.scalar_one().as_int(), 3);
        auto text = co_await s->execute(
            sql::text("SELECT count(*) AS n FROM " + qualified(items_) + " WHERE name LIKE :p")
                .bind("p", "n%"));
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

// A row the session already tracks comes back as the session's own handle: its unsaved changes stay,
// its other columns take the database's values; the result's rows show the rows as the database gave
// them, whichever records the session handed out.
TEST_P(SessionTest, ARowReadAgainKeepsItsHandleAndTheResultRowsStayAsLoaded) {
    run([&]() -> awaitable<void> {
        auto seed = (*maker_)();
        sql::Record a = item("a"), b = item("b");
        a.set("num", 1).set("body", "first");
        b.set("num", 3);
        seed->add_all({a, b});
        co_await seed->commit();
        co_await seed->close();

        sql::AsyncSession s(engine_, {.expire_on_commit = false, .autoflush = false, .autocommit = false});
        auto first = co_await s.execute(sql::select(items_).where(items_->c("name") == "a"));
        sql::Record rec = first.one_record();
        EXPECT_EQ(first.one()["body"].as_text(), "first");

        auto other = (*maker_)();
        auto change =
            sql::update(items_).values({{"num", 2}, {"body", "second"}}).where(items_->c("name") == "a");
        co_await other->execute(change);
        co_await other->commit();
        co_await other->close();
        rec.set("body", "mine");

        auto again = co_await s.execute(sql::select(items_).order_by(items_->c("name")));
        EXPECT_EQ(again.records().size(), 2u);
        EXPECT_EQ(again.all().size(), 2u);
        if (again.records().size() == 2 && again.all().size() == 2) {
            EXPECT_TRUE(again.records()[0].same(rec));
            EXPECT_EQ(rec.get<int>("num"), 2);
            EXPECT_EQ(rec.get<std::string>("body"), "mine");
            EXPECT_EQ(again.all()[0]["body"].as_text(), "second");
            EXPECT_EQ(again.all()[0]["num"].as_int(), 2);
            EXPECT_EQ(again.all()[1]["name"].as_text(), "b");
            EXPECT_EQ(again.all()[1]["num"].as_int(), 3);
            EXPECT_EQ(again.records()[1].get<int>("num"), 3);
        }
        auto by_key = co_await s.get(items_, rec.get("id"));
        EXPECT_TRUE(by_key && by_key->same(rec));
        co_await s.close();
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
        bool items = co_await conn.run_sync(
            [&](sql::SyncConnection& c) { return sql::inspect(c).has_table("items", schema); });
        bool missing = co_await conn.run_sync(
            [&](sql::SyncConnection& c) { return sql::inspect(c).has_table("no_such_table", schema); });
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
        std::string t = schema_.empty()
                            ? sql::quote_identifier("shifting")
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

// SQLite keeps dates and times as text: a column declared as one reads back as its kind, while text
// that is no such value (written by another program) stays text, as it is.
TEST_P(SessionTest, DeclaredDateAndTimeColumnsReadTheirTextAndKeepTextThatIsNone) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's declared column types";
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        co_await conn.execute(
            "CREATE TABLE stamps (at DATETIME, day DATE, tod TIME, doc JSON, flag BOOLEAN)");
        co_await conn.execute(
            "INSERT INTO stamps VALUES ('2024-02-29 23:59:58.5', '1999-12-31', '07:08', '[1]', 1), "
            "('2024-02-30 10:00:00', 'soon', '25:00', 'x', 'yes'), ('2024-01-02T03:04:05', '2024-01-02 "
            "10:00', NULL, NULL, 0)");
        auto r = co_await conn.execute("SELECT * FROM stamps ORDER BY rowid");
        auto& rows = r.all();
        EXPECT_EQ(rows.size(), 3u);
        if (rows.size() != 3) co_return;
        EXPECT_EQ(rows[0]["at"], sql::Value(sql::DateTime{{2024, 2, 29}, {23, 59, 58, 500000}}));
        EXPECT_EQ(rows[0]["day"], sql::Value(sql::Date{1999, 12, 31}));
        EXPECT_EQ(rows[0]["tod"], sql::Value(sql::TimeOfDay{7, 8, 0, 0}));
        EXPECT_EQ(rows[0]["doc"], sql::Value(sql::Json{"[1]"}));
        EXPECT_EQ(rows[0]["flag"], sql::Value(true));
        for (const char* col : {"at", "day", "tod", "flag"})
            EXPECT_EQ(rows[1][col].kind(), sql::Value::Kind::Text) << col;
        EXPECT_EQ(rows[1]["day"].as_text(), "soon");
        EXPECT_EQ(rows[2]["at"], sql::Value(sql::DateTime{{2024, 1, 2}, {3, 4, 5, 0}}));
        EXPECT_EQ(rows[2]["day"].as_text(), "2024-01-02 10:00");
        EXPECT_TRUE(rows[2]["tod"].is_null());
        EXPECT_EQ(rows[2]["flag"], sql::Value(false));
        co_await conn.close();
    }());
}

TEST_P(SessionTest, DdlCreatesWhatIsMissingAndComparesColumns) {
    sql::Registry reg;
    std::string schema = schema_.empty() ? std::string() : schema_ + "_ddl";
    auto a = reg.declare(sql::TableModel("ddl_a", {.schema = schema})
                             .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
                             .add_column({.name = "label", .type = sql::types::String(10), .index = true}));
    reg.declare(
        sql::TableModel("ddl_b", {.schema = schema})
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
                asio::co_spawn(
                    io,
                    [&, t, i]() -> awaitable<void> {
                        auto s = (*maker_)();
                        s->add(item(fmt::format("t{}-{}", t, i)));
                        co_await s->commit();
                        auto r = co_await s->execute(sql::count(items_));
                        (void)r;
                        co_await s->close();
                    },
                    [&](std::exception_ptr e) {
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

// Seconds of work on either database; the tests' time limits give up on it after 100 ms.
std::string slow_statement(const Backend& b) {
    return b.name == "postgres"
               ? "SELECT pg_sleep(5)"
               : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000000) "
                 "SELECT count(*) FROM c";
}

awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

template <typename T>
awaitable<bool> times_out(awaitable<T> op, std::chrono::milliseconds limit) {
    using boost::asio::experimental::awaitable_operators::operator||;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto which = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return which.index() == 1;
}

// ---- where SQLite's calls run ----

// A number for the thread that evaluates it, the same as `thread_tag()` on that thread: what SQL
// function `test_thread()` answers on every SQLite connection of this process.
std::int64_t thread_tag() {
    static std::atomic<std::int64_t> next{1};
    thread_local std::int64_t tag = next++;
    return tag;
}

void test_thread_fn(sqlite3_context* ctx, int, sqlite3_value**) {
    sqlite3_result_int64(ctx, thread_tag());
}

int register_test_thread(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(db, "test_thread", 0, SQLITE_UTF8, nullptr, &test_thread_fn, nullptr,
                                   nullptr);
}

const bool test_thread_registered = [] {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&register_test_thread));
    return true;
}();

// Counts to `n` the slow way (a few hundred milliseconds for millions) and says where it ran.
std::string counting_read(int n) {
    return fmt::format(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {}) "
        "SELECT count(*), max(x), test_thread() FROM c",
        n);
}

// The longest the loop went without running another task while `op` was awaited.
template <typename T>
awaitable<std::pair<T, std::chrono::steady_clock::duration>> longest_stall(awaitable<T> op) {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the ticking task, which may run once more after this one has returned.
    struct Watch {
        bool done = false;
        std::chrono::steady_clock::duration longest{};
    };
    auto watch = std::make_shared<Watch>();
    asio::co_spawn(
        ex,
        [watch, ex]() -> awaitable<void> {
            auto last = std::chrono::steady_clock::now();
            while (!watch->done) {
                co_await asio::post(ex, asio::use_awaitable);
                auto now = std::chrono::steady_clock::now();
                watch->longest = std::max(watch->longest, now - last);
                last = now;
            }
        },
        asio::detached);
    T out = co_await std::move(op);
    watch->done = true;
    co_return std::pair{std::move(out), watch->longest};
}

TEST_P(SessionTest, AShortReadRunsOnTheCallersThreadAndALongOneMovesToAWorker) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's worker threads";
    ASSERT_TRUE(test_thread_registered);
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        int here = 0;
        for (int i = 0; i < 5; ++i) {
            auto r = co_await conn.execute("SELECT test_thread()");
            if (r.scalar().as_int() == thread_tag()) ++here;
        }
        // Most, not all: a loaded machine may take a short read past the budget now and then.
        EXPECT_GE(here, 3) << "short reads went to a worker";

        // Held past its budget, the read is stopped, goes to a worker and answers in full from there,
        // while the loop serves its other tasks.
        auto started = std::chrono::steady_clock::now();
        auto timed = co_await longest_stall(conn.execute(counting_read(3000000)));
        auto& r = timed.first;
        auto stall = timed.second;
        auto took = std::chrono::steady_clock::now() - started;
        auto row = r.one();
        EXPECT_EQ(row[0].as_int(), 3000000);
        EXPECT_EQ(row[1].as_int(), 3000000);
        EXPECT_NE(row[2].as_int(), thread_tag()) << "the long read ran on the loop";
        // Held on the loop, the read would have stalled it for all of its time; a loaded machine may
        // still take the loop's thread away for a few milliseconds now and then.
        EXPECT_LT(4 * stall, took) << "the loop was held while the read ran";

        co_await conn.close();
    }());
    // With no budget every call goes to a worker.
    sql::Engine none = sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string(),
                                                {.sqlite_loop_budget = std::chrono::microseconds(0)});
    run([&]() -> awaitable<void> {
        auto conn = co_await none.connect();
        auto r = co_await conn.execute("SELECT test_thread()");
        EXPECT_NE(r.scalar().as_int(), thread_tag());
        co_await conn.close();
    }());
    none.close();
}

TEST_P(SessionTest, AReadThatMeetsALockWaitsForItOnAWorker) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's locks";
    // Readers of a WAL database never meet a writer's lock, so the lock is one of an attached database
    // in the rollback journal, held by a writer outside the engine.
    std::string other = (dir_ / "other.db").string();
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        sql::Params file{other};
        co_await conn.execute("ATTACH DATABASE ? AS other", std::move(file));
        EXPECT_EQ(
            sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr),
            SQLITE_OK);
        auto ex = co_await asio::this_coro::executor;
        bool released = false;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
                co_await pause(std::chrono::milliseconds(100));
                released = true;
                EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
            },
            asio::detached);
        auto r = co_await conn.execute("SELECT count(*), test_thread() FROM other.t");
        EXPECT_TRUE(released) << "the read did not wait for the lock";
        EXPECT_EQ(r.one()[0].as_int(), 2);
        EXPECT_NE(r.one()[1].as_int(), thread_tag()) << "the read waited on the loop";
        co_await conn.execute("DETACH DATABASE other");
        co_await conn.close();
    }());
    sqlite3_close(writer);
}

TEST_P(SessionTest, AReadStoppedByTheBudgetLeavesItsTransactionOpen) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's worker threads";
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        co_await conn.begin();
        co_await conn.execute("INSERT INTO items (name) VALUES ('in the transaction')");
        // Its own uncommitted row is counted: the read ran again inside the same transaction.
        auto r = co_await conn.execute("SELECT (SELECT count(*) FROM items), * FROM (" +
                                       counting_read(2000000) + ")");
        EXPECT_EQ(r.one()[0].as_int(), 1);
        EXPECT_EQ(r.one()[1].as_int(), 2000000);
        EXPECT_NE(r.one()[3].as_int(), thread_tag()) << "the read was not stopped";
        EXPECT_TRUE(conn.in_transaction());
        co_await conn.execute("INSERT INTO items (name) VALUES ('after the long read')");
        co_await conn.commit();
        co_await conn.close();
    }());
    EXPECT_EQ(count_items(), 2);
}

TEST_P(SessionTest, AFlushWritesOnTheLoopAndTextWritesOnAWorker) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's worker threads";
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        co_await s->execute("CREATE TABLE written_on (thread INTEGER)");
        co_await s->execute(
            "CREATE TRIGGER note_thread AFTER INSERT ON owners BEGIN "
            "INSERT INTO written_on VALUES (test_thread()); END");
        co_await s->commit();
        sql::Record o(owners_);
        o.set("name", "flushed");
        s->add(o);
        co_await s->commit();
        // The transaction's BEGIN, its INSERT and its COMMIT took no worker: the write gate is free again.
        EXPECT_FALSE(s->in_transaction());
        co_await s->execute("INSERT INTO owners (name) VALUES ('as text')");
        co_await s->commit();
        auto r = co_await s->execute("SELECT thread FROM written_on ORDER BY rowid");
        EXPECT_EQ(r.all().size(), 2u);
        if (r.all().size() == 2) {
            EXPECT_EQ(r.all()[0][0].as_int(), thread_tag()) << "the flush's insert went to a worker";
            EXPECT_NE(r.all()[1][0].as_int(), thread_tag()) << "a statement given as text ran on the loop";
        }
        co_await s->close();
    }());
}

TEST_P(SessionTest, SteadyWritesKeepTheLogCheckpointed) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's write-ahead log";
    // Commits on the loop never checkpoint there: the checkpoints run on workers, and the log still
    // restarts from its beginning instead of growing with every write. With one connection the engine
    // has no write gate to finish a checkpoint under.
    constexpr int kRows = 3000;
    std::string body(3000, 'x');
    for (std::size_t pool : {5, 1}) {
        SCOPED_TRACE(pool);
        auto file = dir_ / fmt::format("steady-{}.db", pool);
        sql::Engine e = sql::create_async_engine("sqlite:///" + file.string(), {.pool_size = pool});
        run(sql::create_all(e, reg_.metadata));
        sql::async_sessionmaker maker({.bind = e});
        run([&]() -> awaitable<void> {
            auto s = maker();
            for (int i = 0; i < kRows; ++i) {
                auto r = item(fmt::format("row {}", i));
                r.set("body", body);
                s->add(r);
                co_await s->commit();
            }
            co_await s->close();
        }());
        auto wal = std::filesystem::file_size(file.string() + "-wal");
        EXPECT_GT(std::filesystem::file_size(file), kRows * body.size())
            << "the rows never reached the database file";
        // Unchecked, the log would hold every page written: about 15,000 pages here.
        EXPECT_LT(wal, 6000u * 4096u) << "the log grew with the writes";
        e.close();
    }
}

TEST_P(SessionTest, AStatementCutOffByATimeLimitEndsOnTheServerAndTheSessionGoesOn) {
    auto started = std::chrono::steady_clock::now();
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        EXPECT_TRUE(
            co_await times_out(s->execute(slow_statement(GetParam())), std::chrono::milliseconds(100)));
        // The handler's fallback: the same session, its connection in a known state.
        auto r = co_await s->execute("SELECT 41 + 1");
        EXPECT_EQ(r.scalar().as_int(), 42);
        s->add(item("after the time limit"));
        co_await s->commit();
        co_await s->close();
        if (GetParam().name == "postgres") {
            auto probe = (*maker_)();
            auto left = co_await probe->execute(
                "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(5)' AND state <> "
                "'idle'");
            EXPECT_EQ(left.scalar().as_int(), 0) << "the statement still runs on the server";
            co_await probe->close();
        }
    }());
    EXPECT_EQ(count_items(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_P(SessionTest, ATimeLimitInsideATransactionNeverCommitsHalfOfIt) {
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        s->add(item("before the time limit"));
        co_await s->flush();
        EXPECT_TRUE(
            co_await times_out(s->execute(slow_statement(GetParam())), std::chrono::milliseconds(100)));
        if (GetParam().name == "postgres") {
            // The cancel doomed the transaction: the commit says so instead of rolling back silently.
            EXPECT_THROW(co_await s->commit(), sql::OperationalError);
        } else {
            // SQLite only stops the select; the transaction and its insert stand.
            co_await s->commit();
        }
        co_await s->close();
    }());
    EXPECT_EQ(count_items(), GetParam().name == "postgres" ? 0 : 1);
    // The connection went back to the pool clean: the next sessions work.
    run([&]() -> awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto s = (*maker_)();
            s->add(item(fmt::format("next {}", i)));
            co_await s->commit();
            co_await s->close();
        }
    }());
}

TEST_P(SessionTest, RunSyncCancelledWaitsForItsCallableAndKeepsTheConnection) {
    // The callable outlives the time limit by far and writes into what the call owns at its end.
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        std::atomic<bool> finished{false};
        auto started = std::chrono::steady_clock::now();
        bool cut = co_await times_out(conn.run_sync([&finished](sql::SyncConnection&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::vector<int> big(1000, 7);
            finished = true;
            return big;
        }),
                                      std::chrono::milliseconds(10));
        EXPECT_TRUE(cut);
        EXPECT_TRUE(finished.load()) << "the caller resumed while its callable still ran";
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
        // A statement run by the callable is interrupted; the further ones are refused.
        std::string slow = slow_statement(GetParam());
        std::atomic<int> ran{0};
        started = std::chrono::steady_clock::now();
        cut = co_await times_out(conn.run_sync([&](sql::SyncConnection& c) {
            for (int i = 0; i < 3; ++i) {
                ++ran;
                try {
                    c.execute(slow);
                } catch (const sql::SqlError&) {
                }
            }
        }),
                                 std::chrono::milliseconds(50));
        EXPECT_TRUE(cut);
        EXPECT_EQ(ran.load(), 3);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
        auto r = co_await conn.execute("SELECT 5");
        EXPECT_EQ(r.scalar().as_int(), 5);
        co_await conn.close();
    }());
}

TEST_P(SessionTest, ACallCutOffWhileItsLoopWatchesForTheResultStillWaitsForIt) {
    if (GetParam().name == "postgres")
        GTEST_SKIP() << "only SQLite's worker threads are watched from the loop";
    // Right after a call a worker spins for the next one, and the loop watches that next call for its
    // result: a time limit that ends at once cuts the call off while it is being watched.
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        for (int i = 0; i < 20; ++i) {
            // A call that goes to a worker (a plain read would run on the loop).
            co_await conn.run_sync([](sql::SyncConnection& c) { c.execute("SELECT 1"); });
            std::atomic<bool> finished{false};
            bool cut = co_await times_out(conn.run_sync([&finished](sql::SyncConnection&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                finished = true;
            }),
                                          std::chrono::milliseconds(0));
            EXPECT_TRUE(cut);
            EXPECT_TRUE(finished.load()) << "the caller resumed while its callable still ran";
        }
        auto r = co_await conn.execute("SELECT 5");
        EXPECT_EQ(r.scalar().as_int(), 5);
        co_await conn.close();
    }());
}

TEST_P(SessionTest, WaitingForAPooledConnectionEndsWithItsTaskOrItsTimeLimit) {
    sql::Engine one =
        GetParam().name == "postgres"
            ? sql::create_async_engine(std::getenv("TALORAN_TEST_PG_URL"),
                                       {.pool_size = 1, .pool_timeout = std::chrono::milliseconds(50)})
            : sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string(),
                                       {.pool_size = 1, .pool_timeout = std::chrono::milliseconds(50)});
    sql::async_sessionmaker maker({.bind = one});
    run([&]() -> awaitable<void> {
        auto holder = maker();
        co_await holder->execute("SELECT 1");  // holds the only connection
        auto waiter = maker();
        EXPECT_TRUE(co_await times_out(waiter->execute("SELECT 2"), std::chrono::milliseconds(20)));
        auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(co_await waiter->execute("SELECT 2"), sql::PoolTimeout);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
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

TEST_P(SessionTest, FlushWritesChangedRowsInTheOrderTheyWereChanged) {
    constexpr int kRows = 40;
    std::string log = schema_.empty() ? "upd_log" : sql::quote_identifier(schema_) + ".upd_log";
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        for (int i = 0; i < kRows; ++i) s->add(item(fmt::format("row {}", i)));
        co_await s->commit();
        if (GetParam().name == "postgres") {
            co_await s->execute("CREATE TABLE " + log + " (seq serial PRIMARY KEY, name text)");
            co_await s->execute("CREATE FUNCTION " + sql::quote_identifier(schema_) +
                                ".log_upd() RETURNS trigger AS $f$ BEGIN INSERT INTO " + log +
                                "(name) VALUES (NEW.name); RETURN NEW; END $f$ LANGUAGE plpgsql");
            co_await s->execute("CREATE TRIGGER log_upd AFTER UPDATE ON " + qualified(items_) +
                                " FOR EACH ROW EXECUTE FUNCTION " + sql::quote_identifier(schema_) +
                                ".log_upd()");
        } else {
            co_await s->execute("CREATE TABLE upd_log (seq INTEGER PRIMARY KEY, name TEXT)");
            co_await s->execute(
                "CREATE TRIGGER log_upd AFTER UPDATE ON items BEGIN INSERT INTO upd_log(name) "
                "VALUES (NEW.name); END");
        }
        co_await s->commit();
        auto all = (co_await s->execute(sql::select(items_))).records();
        // Changed in an order of their own: from the last row back, every other row first.
        std::vector<std::string> order;
        for (int pass = 0; pass < 2; ++pass)
            for (int i = kRows - 1 - pass; i >= 0; i -= 2) {
                all[i].set("num", i);
                all[i].set("name", all[i].get("name").as_text() + "!");
                order.push_back(all[i].get("name").as_text());
            }
        co_await s->commit();
        auto logged = co_await s->execute("SELECT name FROM " + log + " ORDER BY seq");
        std::vector<std::string> seen;
        for (auto& row : logged.all()) seen.push_back(row[0].as_text());
        EXPECT_EQ(seen, order);
        co_await s->close();
    }());
}

TEST_P(SessionTest, AReadThenWriteTransactionMeetsACommitOfAnotherConnection) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's snapshot rules";
    run([&]() -> awaitable<void> {
        // A session takes the write lock when it begins its transaction: its reads inside it can never
        // go stale.
        auto a = (*maker_)();
        a->add(item("a1"));
        co_await a->flush();
        co_await a->execute(sql::count(items_));
        auto b = (*maker_)();
        b->add(item("b1"));
        bool b_waited = co_await times_out(b->commit(), std::chrono::milliseconds(100));
        EXPECT_TRUE(b_waited) << "a second writer got in beside the first";
        a->add(item("a2"));
        co_await a->commit();
        co_await a->close();
        co_await b->close();
        // A plain connection's deferred transaction that read first fails its write as a conflict of its
        // own kind, which the caller can retry, not as a lock timeout.
        auto c = co_await engine_.connect();
        co_await c.begin();
        co_await c.execute("SELECT count(*) FROM items");
        auto d = (*maker_)();
        d->add(item("d1"));
        co_await d->commit();
        co_await d->close();
        EXPECT_THROW(co_await c.execute("INSERT INTO items (name) VALUES ('c1')"), sql::TransactionConflict);
        co_await c.rollback();
        EXPECT_FALSE(c.in_transaction());
        co_await c.close();
    }());
    EXPECT_EQ(count_items(), 3);
}

TEST_P(SessionTest, ReadersFindConnectionsWhileWritersWaitForTheLock) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's single write lock";
    std::string file = "sqlite:///" + (dir_ / "test.db").string();
    sql::Engine two =
        sql::create_async_engine(file, {.pool_size = 2, .busy_timeout = std::chrono::milliseconds(3000)});
    sql::Engine other = sql::create_async_engine(file, {.pool_size = 1});
    sql::async_sessionmaker maker({.bind = two});
    std::atomic<int> written{0};
    run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // A writer outside this engine (another process, as far as it knows) holds the write lock.
        auto blocker = co_await other.connect();
        co_await blocker.begin();
        co_await blocker.execute("INSERT INTO owners (name) VALUES ('blocker')");
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(
                ex,
                [&, i]() -> awaitable<void> {
                    auto s = maker();
                    s->add(item(fmt::format("w{}", i)));
                    co_await s->commit();
                    co_await s->close();
                    ++written;
                },
                asio::detached);
        co_await pause(std::chrono::milliseconds(50));
        auto started = std::chrono::steady_clock::now();
        auto reader = maker();
        auto r = co_await reader->execute(sql::count(items_));
        EXPECT_EQ(r.scalar().as_int(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000))
            << "the reader waited behind the writers";
        co_await reader->close();
        co_await blocker.rollback();
        co_await blocker.close();
        for (int i = 0; i < 300 && written < 3; ++i) co_await pause(std::chrono::milliseconds(10));
    }());
    EXPECT_EQ(written.load(), 3);
    EXPECT_EQ(count_items(), 3);
    two.close();
    other.close();
}

TEST_P(SessionTest, ABeginRefusedByTheLockIsTheWritesErrorAndFreesTheGate) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's single write lock";
    std::string file = "sqlite:///" + (dir_ / "test.db").string();
    sql::Engine two =
        sql::create_async_engine(file, {.pool_size = 2, .busy_timeout = std::chrono::milliseconds(100)});
    sql::Engine other = sql::create_async_engine(file, {.pool_size = 1});
    sql::async_sessionmaker maker({.bind = two});
    run([&]() -> awaitable<void> {
        auto blocker = co_await other.connect();
        co_await blocker.begin();
        co_await blocker.execute("INSERT INTO owners (name) VALUES ('blocker')");
        auto a = maker();
        a->add(item("a"));
        EXPECT_THROW(co_await a->flush(), sql::OperationalError);
        EXPECT_FALSE(a->in_transaction());
        co_await blocker.rollback();
        co_await blocker.close();
        // The gate went with the failed begin, not with the session: another writer goes in while `a`
        // is still open.
        auto b = maker();
        b->add(item("b"));
        EXPECT_FALSE(co_await times_out(b->commit(), std::chrono::milliseconds(1000)));
        co_await b->close();
        // `a` goes on: its record is still pending and its next write begins afresh.
        co_await a->commit();
        co_await a->close();
    }());
    EXPECT_EQ(count_items(), 2);
    two.close();
    other.close();
}

TEST_P(SessionTest, WritersWaitingForTheGateShareOneTransactionAndFailAlone) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's write gate";
    // A hand-over window no slow machine outlasts: the order below is then the only one.
    sql::Engine e = sql::create_async_engine("sqlite:///" + (dir_ / "test.db").string(),
                                             {.sqlite_group_window = std::chrono::seconds(60)});
    sql::async_sessionmaker maker({.bind = e, .class_ = {}, .expire_on_commit = false});
    run([&]() -> awaitable<void> {
        auto s = maker();
        co_await s->execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
        co_await s->execute(
            "CREATE TABLE child (id INTEGER PRIMARY KEY, "
            "parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)");
        co_await s->commit();
        co_await s->close();
    }());
    // The first session holds the gate; the next two wait for it. Its commit hands its transaction on,
    // the last of them commits it for all: the middle one, which fails, loses only its own row.
    enum class Middle { RollsBack, ViolatesADeferredKey, FailsAStatement };
    for (Middle middle : {Middle::RollsBack, Middle::ViolatesADeferredKey, Middle::FailsAStatement}) {
        SCOPED_TRACE(static_cast<int>(middle));
        std::vector<std::string> events;
        std::string tag = std::to_string(static_cast<int>(middle));
        run([&]() -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto first = maker();
            first->add(item("first " + tag));
            co_await first->flush();
            int done = 0;
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    auto s = maker();
                    s->add(item("second " + tag));
                    if (middle == Middle::FailsAStatement) s->add(item("first " + tag));
                    bool refused = false;
                    try {
                        co_await s->flush();
                        events.push_back("second in");
                        if (middle == Middle::RollsBack) {
                            co_await s->rollback();
                            events.push_back("second rolled back");
                        } else {
                            co_await s->execute("INSERT INTO child (parent_id) VALUES (404)");
                            co_await s->commit();
                            events.push_back("second committed");
                        }
                    } catch (const sql::IntegrityError&) {
                        events.push_back("second refused");
                        refused = true;
                    }
                    if (refused) co_await s->rollback();
                    co_await s->close();
                    ++done;
                },
                asio::detached);
            // In line at the gate in this order.
            auto& gate = *e.driver().pool().write_gate();
            for (int i = 0; i < 2000 && gate.waiting() < 1; ++i) co_await pause(std::chrono::milliseconds(1));
            asio::co_spawn(
                ex,
                [&]() -> awaitable<void> {
                    auto s = maker();
                    s->add(item("third " + tag));
                    co_await s->flush();
                    events.push_back("third in");
                    co_await s->commit();
                    events.push_back("third committed");
                    co_await s->close();
                    ++done;
                },
                asio::detached);
            for (int i = 0; i < 2000 && gate.waiting() < 2; ++i) co_await pause(std::chrono::milliseconds(1));
            EXPECT_TRUE(events.empty()) << "a writer did not wait for the gate";
            co_await first->commit();
            events.push_back("first committed");
            co_await first->close();
            while (done < 2) co_await pause(std::chrono::milliseconds(1));
        }());
        // The first commit returned only after the third session's, which ended the shared transaction.
        std::vector<std::string> expected;
        if (middle != Middle::FailsAStatement) expected.push_back("second in");
        expected.push_back(middle == Middle::RollsBack ? "second rolled back" : "second refused");
        for (const char* e : {"third in", "third committed", "first committed"}) expected.push_back(e);
        EXPECT_EQ(events, expected);
        auto names = run([&]() -> awaitable<std::vector<std::string>> {
            auto s = maker();
            auto r = co_await s->execute(
                sql::select(items_).where(items_->c("name").like("% " + tag)).order_by(items_->c("id")));
            std::vector<std::string> out;
            for (auto& rec : r.records()) out.push_back(rec.get("name").to_string());
            auto children = co_await s->execute("SELECT count(*) FROM child");
            EXPECT_EQ(children.scalar_one().as_int(), 0);
            co_await s->close();
            co_return out;
        }());
        EXPECT_EQ(names, (std::vector<std::string>{"first " + tag, "third " + tag}));
    }
    e.close();
}

TEST_P(SessionTest, PooledConnectionsOfAServerThatDroppedThemAreReplaced) {
    if (GetParam().name != "postgres") GTEST_SKIP() << "a server that drops its connections";
    // What a restart does to pooled connections, done to this engine's own only: the server ends them
    // (57P01) while they sit idle. The host is a name, looked up before libpq connects.
    std::string app = "taloran_live_" + unique_suffix();
    std::string url = std::getenv("TALORAN_TEST_PG_URL");
    if (auto at = url.find("@127.0.0.1"); at != std::string::npos) url.replace(at, 10, "@localhost");
    url += (url.find('?') == std::string::npos ? "?" : "&") + ("application_name=" + app);
    sql::Engine e = sql::create_async_engine(url, {.pool_size = 3});
    sql::async_sessionmaker maker({.bind = e});
    auto count_ours = [&]() -> awaitable<std::int64_t> {
        auto probe = (*maker_)();
        sql::Params name{app};
        auto r = co_await probe->execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = ?",
                                         std::move(name));
        co_await probe->close();
        co_return r.scalar().as_int();
    };
    run([&]() -> awaitable<void> {
        auto a = maker(), b = maker(), c = maker();
        co_await a->execute("SELECT 1");
        co_await b->execute("SELECT 1");
        co_await c->execute("SELECT 1");
        co_await a->close();
        co_await b->close();
        co_await c->close();
        EXPECT_EQ(co_await count_ours(), 3);
        auto killer = (*maker_)();
        sql::Params name{app};
        co_await killer->execute(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = ?",
            std::move(name));
        co_await killer->close();
        for (int i = 0; i < 200; ++i) {
            if (co_await count_ours() == 0) break;
            co_await pause(std::chrono::milliseconds(10));
        }
        // Every session after that works: none gets a connection of the old server.
        for (int i = 0; i < 5; ++i) {
            auto s = maker();
            auto r = co_await s->execute("SELECT 7");
            EXPECT_EQ(r.scalar().as_int(), 7);
            co_await s->close();
        }
    }());
    e.close();
}

TEST(SqlWriteGate, AWaiterBeatenToTheGateStaysFirstInLine) {
    auto gate = std::make_shared<sql::detail::WriteGate>(std::chrono::milliseconds(2000));
    std::vector<std::string> order;
    run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(gate->try_acquire());
        auto writer = [&](std::string name) -> awaitable<void> {
            co_await gate->acquire();
            order.push_back(name);
            gate->release();
        };
        asio::co_spawn(ex, writer("first waiter"), asio::detached);
        co_await pause(std::chrono::milliseconds(5));
        asio::co_spawn(ex, writer("second waiter"), asio::detached);
        co_await pause(std::chrono::milliseconds(5));
        // Released and taken again before the woken waiter's loop comes round to it.
        gate->release();
        EXPECT_TRUE(gate->try_acquire()) << "a free gate was not free to take";
        co_await asio::post(ex, asio::use_awaitable);
        EXPECT_TRUE(order.empty());
        gate->release();
        for (int i = 0; i < 100 && order.size() < 2; ++i) co_await pause(std::chrono::milliseconds(1));
    }());
    EXPECT_EQ(order, (std::vector<std::string>{"first waiter", "second waiter"}));
}

TEST(SqlConnectErrors, RefusedConnectionsCarryTheirClassAndAddress) {
    // A port nobody listens on (bound, never listening), by address and by name.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    for (std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto e = sql::create_async_engine(fmt::format("postgresql://u@{}:{}/db", host, port));
        try {
            run([&]() -> awaitable<void> {
                auto c = co_await e.connect();
                co_await c.close();
            }());
            ADD_FAILURE() << "connected to a closed port";
        } catch (const sql::OperationalError& err) {
            EXPECT_EQ(err.code(), "08001");
            EXPECT_NE(std::string(err.what()).find(std::to_string(port)), std::string::npos) << err.what();
        }
        e.close();
    }
    ::close(fd);
}

std::vector<Backend> backends() {
    return {Backend{taloran_tests::on_postgres() ? "postgres" : "sqlite"}};
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionTest, ::testing::ValuesIn(backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
