// Sessions, records, results and DDL against the backend of this run: SQLite on a real file, or
// PostgreSQL when the executable runs as its "postgres" entry.
#include "platform/sql/sql.hpp"
#include "tests/sql/session_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <thread>

namespace taloran_sql_tests {
namespace {

// Each test gets the fixture's engine, the "owners" and "items" tables and the session maker, set
// up fresh in SetUp under a schema or folder named by unique_suffix, so no test sees another's
// rows.
class SessionTest : public SessionFixture {};

// One record with every column type set is committed in one session and read back by primary key
// in a second, so each value passes through the database and its conversion both ways.
TEST_P(SessionTest, EveryColumnTypeRoundTrips) {
    // A leap day, the last seconds of the day and six digits of microseconds, so the date check
    // and the fractional seconds are both exercised.
    sql::DateTime created{{2024, 2, 29}, {23, 59, 58, 123456}};
    // A zero byte and 0xff sit among the bytes, values that text handling could cut short or
    // reject.
    sql::Blob bytes{0, 1, 2, 0xff, 0x27, 0x5c};
    auto id = run([&]() -> awaitable<std::int64_t> {
        auto s = (*maker_)();
        sql::Record r = item("all types");
        // 32767 is the largest 16-bit value for the SmallInteger column and -2147483647 lies at
        // the low end of a 32-bit Integer; the 10000-character body is far longer than the String
        // columns.
        r.set("small", 32767).set("num", -2147483647).set("body", std::string(10000, 'b')).set("flag", true);
        r.set("created", created).set("day", sql::Date{1999, 12, 31}).set("at", sql::TimeOfDay{7, 8, 9, 10});
        r.set("price", sql::Numeric{"12345678.90"}).set("ratio", 0.25).set("data", bytes);
        r.set("doc", sql::Json{R"({"k": [1, "two", null]})"});
        s->add(r);
        co_await s->commit();
        co_await s->close();
        // The key goes out of run so the second coroutine can look the row up with it.
        co_return r.get<std::int64_t>("id");  // the generated key came back at flush
    }());
    EXPECT_GT(id, 0);
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        // get returns an empty optional when no row has that key.
        auto got = co_await s->get(items_, id);
        EXPECT_TRUE(got.has_value());
        // Stops here so the checks below never dereference a missing record.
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
        // Compared as text, so the Numeric(10, 2) value must keep its trailing zero and both
        // decimals.
        EXPECT_EQ(r.get("price").as_numeric().text, "12345678.90");
        EXPECT_DOUBLE_EQ(r.get("ratio").as_double(), 0.25);
        EXPECT_EQ(r.get("data").as_blob(), bytes);
        // Both sides are parsed before comparing, so spacing or key layout the database gives the
        // stored JSON does not matter.
        auto doc = boost::json::parse(r.get("doc").as_json().text);
        EXPECT_EQ(doc, boost::json::parse(R"({"k": [1, "two", null]})"));
        // owner_id was never set, so it reads back as null.
        EXPECT_TRUE(r.get("owner_id").is_null());
        co_await s->close();
    }());
}

// Values holding quotes, semicolons, comment markers and a backslash must come back as plain data,
// both through records and through a bound parameter.
TEST_P(SessionTest, QuotesAndSemicolonsAreStoredAsData) {
    std::vector<std::string> evil = {"x'); DROP TABLE items; --", "a;b", "\"quoted\"", "back\\slash", "it's"};
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        for (auto& e : evil) s->add(item(e));
        co_await s->commit();
        // Through literal SQL with bound values too.
        sql::Params params{"'; DELETE FROM items; --"};
        // The value goes in through the ? placeholder, not into the SQL text, so its quote and
        // semicolon reach the table as data.
        co_await s->execute("INSERT INTO " + qualified(items_) + " (name) VALUES (?)", params);
        co_await s->commit();
        co_await s->close();
    }());
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        for (auto& e : evil) {
            // Exactly one match per value shows each was stored verbatim and nothing inside it ran
            // as SQL.
            auto r = co_await s->execute(sql::select(items_).where(items_->c("name") == e));
            EXPECT_EQ(r.records().size(), 1u) << e;
        }
        auto like = co_await s->execute(sql::count(items_).where(items_->c("name").like("%;%")));
        // Three stored names hold a semicolon: the first and second of the list and the bound
        // value.
        EXPECT_EQ(like.scalar_one().as_int(), 3);
        auto all = co_await s->execute(sql::count(items_));
        // Five records plus the bound insert give six, so neither the DROP nor the DELETE inside
        // the values took effect.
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
        // "first" again breaks the unique constraint on name; the commit flushes both pending
        // records.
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
        // Only the earlier committed "first" remains: "second" was part of the failed transaction
        // and went with the rollback.
        EXPECT_EQ(r.records().size(), 1u);
        co_await s->close();
    }());
    // Counted in a fresh session, so the result does not depend on what this session kept in
    // memory.
    EXPECT_EQ(count_items(), 1);
}

TEST_P(SessionTest, DatabaseErrorsArriveAsTheirKind) {
    run([&]() -> awaitable<void> {
        // Each statement runs in a session of its own and the thrown class is mapped to a word; an
        // unexpected kind keeps its message, which the failing EXPECT_EQ then prints.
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
            // Rolled back on every path, including success, so nothing the statement did is kept
            // and the session ends with no open transaction.
            co_await s->rollback();
            co_await s->close();
            co_return kind;
        };
        // name is declared not nullable, so leaving it out is a constraint error.
        EXPECT_EQ(co_await kind_of("INSERT INTO " + qualified(items_) + " (body) VALUES ('no name')"),
                  "integrity");
        // No owner has id 999, so the foreign key on owner_id refuses the row.
        EXPECT_EQ(
            co_await kind_of("INSERT INTO " + qualified(items_) + " (name, owner_id) VALUES ('orphan', 999)"),
            "integrity");
        // A misspelled keyword and, below, an unknown column both count as programming errors.
        EXPECT_EQ(co_await kind_of("SELEC 1"), "programming");
        EXPECT_EQ(co_await kind_of("SELECT nope FROM " + qualified(items_)), "programming");
        // A second statement behind a semicolon is refused, never run.
        EXPECT_EQ(co_await kind_of("SELECT 1; DELETE FROM " + qualified(items_)), "programming");
    }());
    // The engine survives dispose: later sessions open new connections.
    run(engine_.dispose());
    // Zero rows: every insert above failed and was rolled back; this count runs on a connection
    // opened after dispose.
    EXPECT_EQ(count_items(), 0);
}

// Of four rows written only the committed one survives: one rolled back, one flushed then closed,
// one flushed in a session that was dropped.
TEST_P(SessionTest, CommitKeepsRollbackAndCloseDiscard) {
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        s->add(item("kept"));
        co_await s->commit();
        s->add(item("rolled back"));
        // flush sends the insert inside the open transaction without committing it, which is why
        // in_transaction is true.
        co_await s->flush();
        EXPECT_TRUE(s->in_transaction());
        co_await s->rollback();
        EXPECT_FALSE(s->in_transaction());
        s->add(item("closed"));
        co_await s->flush();
        // Closing with "closed" flushed but not committed discards it.
        co_await s->close();
    }());
    {
        // A session dropped in the middle of a transaction: the pool rolls it back before reuse.
        run([&]() -> awaitable<void> {
            // The session is neither committed nor closed; it is destroyed when the coroutine
            // returns.
            auto s = (*maker_)();
            s->add(item("dropped"));
            co_await s->flush();
        }());
    }
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        auto r = co_await s->execute(sql::select(items_));
        // Only "kept" is left of the four rows.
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
            // flag is true for n2, n4 and n6; n6 then gets a null num, so num holds 1 to 5 and one
            // null.
            r.set("num", i).set("flag", i % 2 == 0);
            if (i == 6) r.set("num", nullptr);
            s->add(r);
        }
        co_await s->commit();

        auto even = co_await s->execute(
            sql::select(items_).where(items_->c("flag") == sql::true_()).order_by(items_->c("name")));
        EXPECT_EQ(even.records().size(), 3u);
        // num 1 or 3, or null, matches n1, n3 and n6; name descending puts them as n6, n3, n1.
        auto in_stmt = sql::select(items_->c("name"), items_->c("num"))
                           .where(sql::or_(items_->c("num").in_({1, 3}), items_->c("num").is_null()))
                           .order_by(items_->c("name").desc());
        auto in = co_await s->execute(in_stmt);
        EXPECT_EQ(in.all().size(), 3u);
        EXPECT_EQ(in.all()[0]["name"].as_text(), "n6");
        // Column 1 is num, null for n6: rows can be indexed by name or by position.
        EXPECT_TRUE(in.all()[0][1].is_null());
        EXPECT_EQ(in.all()[2].get<int>("num"), 1);
        // A select of single columns yields rows but no records.
        EXPECT_TRUE(in.records().empty());
        // Non-null nums ascending are 1 to 5; offset 1 and limit 2 leave 2 and 3. where after
        // order_by shows the clauses need no set order.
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
        // On an empty result first() is empty and scalar() null, while scalar_one throws; one()
        // throws on the three even rows.
        EXPECT_FALSE(none.first().has_value());
        EXPECT_TRUE(none.scalar().is_null());
        EXPECT_THROW(none.scalar_one(), sql::NoResultFound);
        EXPECT_THROW(even.one(), sql::MultipleResultsFound);
        bool bad_sql = false;
        try {
            // An unknown table raises a SqlError; the session is still closed normally afterwards.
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
        // r is the handle for "a", so this change and the delete of b are written by the next
        // commit without another add.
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
            // num 42 from the tracked change reached the database, and b is gone.
            EXPECT_EQ(all.records()[0].get<int>("num"), 42);
        }
        // rowcount reports rows touched: 1 for the matching update, 0 for a delete that matches
        // nothing.
        auto up_stmt = sql::update(items_).values({{"num", 7}}).where(items_->c("name") == "a");
        auto up = co_await s->execute(up_stmt);
        EXPECT_EQ(up.rowcount(), 1);
        auto del = co_await s->execute(sql::delete_(items_).where(items_->c("name") == "nobody"));
        EXPECT_EQ(del.rowcount(), 0);
        co_await s->commit();
        co_await s->close();
    }());
}

TEST_P(SessionTest, ARowReadAgainKeepsItsHandleAndTheResultRowsStayAsLoaded) {
    run([&]() -> awaitable<void> {
        auto seed = (*maker_)();
        sql::Record a = item("a"), b = item("b");
        a.set("num", 1).set("body", "first");
        b.set("num", 3);
        seed->add_all({a, b});
        co_await seed->commit();
        co_await seed->close();

        // A session built directly with autoflush off, so the unflushed change to rec is not
        // written before the later select.
        sql::AsyncSession s(engine_, {.expire_on_commit = false, .autoflush = false, .autocommit = false});
        auto first = co_await s.execute(sql::select(items_).where(items_->c("name") == "a"));
        sql::Record rec = first.one_record();
        EXPECT_EQ(first.one()["body"].as_text(), "first");

        // Another session changes row "a" and commits, behind the first session's back.
        auto other = (*maker_)();
        auto change =
            sql::update(items_).values({{"num", 2}, {"body", "second"}}).where(items_->c("name") == "a");
        co_await other->execute(change);
        co_await other->commit();
        co_await other->close();
        // A local edit to body, never flushed, while num is left as loaded.
        rec.set("body", "mine");

        // Reading the rows again must refresh num on the same handle to 2 while keeping the local
        // body "mine"; the raw rows of this result show the database's values, "second".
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
        // Lookup by key returns the handle the session already holds for that row.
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
        // Flushed first so the owner's generated id exists for the items' owner_id.
        co_await s->flush();
        for (int i = 0; i < 3; ++i) {
            sql::Record r = item("rel" + std::to_string(i));
            // Only rel1 gets flag false; the extra filter below keeps rel0 and rel2.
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
        // The first loaded item, rel2, then loads its many-to-one owner.
        sql::Record kid = kids.front();
        co_await s->load_relation(kid, "owner");
        EXPECT_TRUE(kid.related_one("owner").has_value());
        EXPECT_EQ(kid.related_one("owner")->get<std::string>("name"), "owner");
        // A relation name not declared on the model throws AttributeError.
        EXPECT_THROW(owner.related("nope"), sql::AttributeError);
        co_await s->close();
    }());
}

// A trigger logs each updated row's new name in the order the UPDATE statements run, and the log
// must match the order the records were changed in.
TEST_P(SessionTest, FlushWritesChangedRowsInTheOrderTheyWereChanged) {
    constexpr int kRows = 40;
    // Qualified by the schema only on PostgreSQL; on SQLite the table sits beside items
    // unqualified.
    std::string log = schema_.empty() ? "upd_log" : sql::quote_identifier(schema_) + ".upd_log";
    run([&]() -> awaitable<void> {
        auto s = (*maker_)();
        for (int i = 0; i < kRows; ++i) s->add(item(fmt::format("row {}", i)));
        co_await s->commit();
        if (GetParam().name == "postgres") {
            // serial numbers each insert in turn, so ORDER BY seq replays the order of the
            // updates.
            co_await s->execute("CREATE TABLE " + log + " (seq serial PRIMARY KEY, name text)");
            co_await s->execute("CREATE FUNCTION " + sql::quote_identifier(schema_) +
                                ".log_upd() RETURNS trigger AS $f$ BEGIN INSERT INTO " + log +
                                "(name) VALUES (NEW.name); RETURN NEW; END $f$ LANGUAGE plpgsql");
            co_await s->execute("CREATE TRIGGER log_upd AFTER UPDATE ON " + qualified(items_) +
                                " FOR EACH ROW EXECUTE FUNCTION " + sql::quote_identifier(schema_) +
                                ".log_upd()");
        } else {
            // An INTEGER PRIMARY KEY left out of the insert gets the next rowid, giving the same
            // ordering as serial.
            co_await s->execute("CREATE TABLE upd_log (seq INTEGER PRIMARY KEY, name TEXT)");
            co_await s->execute(
                "CREATE TRIGGER log_upd AFTER UPDATE ON items BEGIN INSERT INTO upd_log(name) "
                "VALUES (NEW.name); END");
        }
        co_await s->commit();
        // Rows come back in no declared order; order records names as they are changed, so the
        // check does not depend on which row sits at which index.
        auto all = (co_await s->execute(sql::select(items_))).records();
        // Changed in an order of their own: from the last row back, every other row first.
        std::vector<std::string> order;
        // Pass 0 changes indices 39, 37 down to 1, pass 1 changes 38, 36 down to 0; all 40 rows
        // are changed once, out of id order.
        for (int pass = 0; pass < 2; ++pass)
            for (int i = kRows - 1 - pass; i >= 0; i -= 2) {
                all[i].set("num", i);
                // Each record gets two changes, num and name, and the log gets one entry per
                // record, so both go out in one UPDATE.
                all[i].set("name", all[i].get("name").as_text() + "!");
                order.push_back(all[i].get("name").as_text());
            }
        co_await s->commit();
        auto logged = co_await s->execute("SELECT name FROM " + log + " ORDER BY seq");
        std::vector<std::string> seen;
        for (auto& row : logged.all()) seen.push_back(row[0].as_text());
        // Any reordering at flush, by key or by load order, would make the sequences differ.
        EXPECT_EQ(seen, order);
        co_await s->close();
    }());
}

TEST_P(SessionTest, HasTableThroughRunSync) {
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        std::string schema = schema_;
        // run_sync runs the function against a blocking connection; with an empty schema on SQLite
        // the lookup uses the default tables.
        bool items = co_await conn.run_sync(
            [&](sql::SyncConnection& c) { return sql::inspect(c).has_table("items", schema); });
        bool missing = co_await conn.run_sync(
            [&](sql::SyncConnection& c) { return sql::inspect(c).has_table("no_such_table", schema); });
        EXPECT_TRUE(items);
        EXPECT_FALSE(missing);
        co_await conn.close();
        // connect also takes a coroutine that is given the connection to use.
        co_await engine_.connect([&](sql::AsyncConnection& c) -> awaitable<void> {
            auto r = co_await c.execute("SELECT 1");
            EXPECT_EQ(r.scalar().as_int(), 1);
        });
    }());
}

// The same SELECT text runs three times on one connection while the table changes shape; each
// result must list the columns the table has at that moment, not those of an earlier run.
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
        // Dropped and recreated with wholly different columns, not only one more.
        co_await conn.execute("CREATE TABLE " + t + " (x INTEGER, y TEXT, z REAL)");
        co_await conn.execute("INSERT INTO " + t + " (x, y, z) VALUES (7, 'seven', 7.5)");
        auto three = co_await conn.execute(select);
        EXPECT_EQ(three.columns(), (std::vector<std::string>{"x", "y", "z"}));
        EXPECT_EQ(three.one()["y"].as_text(), "seven");
        co_await conn.close();
    }());
}

TEST_P(SessionTest, DeclaredDateAndTimeColumnsReadTheirTextAndKeepTextThatIsNone) {
    if (GetParam().name != "sqlite") GTEST_SKIP() << "SQLite's declared column types";
    run([&]() -> awaitable<void> {
        auto conn = co_await engine_.connect();
        // Columns declared as DATETIME, DATE, TIME, JSON and BOOLEAN, which SQLite stores as
        // whatever value is given; the rows mix well-formed, impossible and other forms of text.
        co_await conn.execute(
            "CREATE TABLE stamps (at DATETIME, day DATE, tod TIME, doc JSON, flag BOOLEAN)");
        co_await conn.execute(
            "INSERT INTO stamps VALUES ('2024-02-29 23:59:58.5', '1999-12-31', '07:08', '[1]', 1), "
            "('2024-02-30 10:00:00', 'soon', '25:00', 'x', 'yes'), ('2024-01-02T03:04:05', '2024-01-02 "
            "10:00', NULL, NULL, 0)");
        // rowid order is insertion order, so rows[0], rows[1], rows[2] match the three VALUES
        // tuples.
        auto r = co_await conn.execute("SELECT * FROM stamps ORDER BY rowid");
        auto& rows = r.all();
        EXPECT_EQ(rows.size(), 3u);
        if (rows.size() != 3) co_return;
        // ".5" seconds becomes 500000 microseconds and "07:08" a time with zero seconds.
        EXPECT_EQ(rows[0]["at"], sql::Value(sql::DateTime{{2024, 2, 29}, {23, 59, 58, 500000}}));
        EXPECT_EQ(rows[0]["day"], sql::Value(sql::Date{1999, 12, 31}));
        EXPECT_EQ(rows[0]["tod"], sql::Value(sql::TimeOfDay{7, 8, 0, 0}));
        EXPECT_EQ(rows[0]["doc"], sql::Value(sql::Json{"[1]"}));
        EXPECT_EQ(rows[0]["flag"], sql::Value(true));
        // Values that are no valid date, time or boolean (February 30, "soon", hour 25, "yes")
        // stay text rather than failing the read.
        for (const char* col : {"at", "day", "tod", "flag"})
            EXPECT_EQ(rows[1][col].kind(), sql::Value::Kind::Text) << col;
        EXPECT_EQ(rows[1]["day"].as_text(), "soon");
        // A "T" between date and time is read as a datetime, but a DATE column holding a time part
        // stays text.
        EXPECT_EQ(rows[2]["at"], sql::Value(sql::DateTime{{2024, 1, 2}, {3, 4, 5, 0}}));
        EXPECT_EQ(rows[2]["day"].as_text(), "2024-01-02 10:00");
        EXPECT_TRUE(rows[2]["tod"].is_null());
        EXPECT_EQ(rows[2]["flag"], sql::Value(false));
        co_await conn.close();
    }());
}

TEST_P(SessionTest, DdlCreatesWhatIsMissingAndComparesColumns) {
    sql::Registry reg;
    // On PostgreSQL a second schema is used, so it must also be dropped at the end; on SQLite the
    // name is empty.
    std::string schema = schema_.empty() ? std::string() : schema_ + "_ddl";
    auto a = reg.declare(sql::TableModel("ddl_a", {.schema = schema})
                             .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
                             .add_column({.name = "label", .type = sql::types::String(10), .index = true}));
    reg.declare(
        sql::TableModel("ddl_b", {.schema = schema})
            .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
            .add_column({.name = "a_id", .type = sql::types::Integer()})
            .add_foreign_key({.columns = {"a_id"}, .target_table = "ddl_a", .target_columns = {"id"}}));
    // Before creation both tables are missing, and on PostgreSQL their schema too.
    auto before = run(sql::compare_metadata(engine_, reg.metadata));
    EXPECT_EQ(before.missing_tables.size(), 2u);
    EXPECT_EQ(before.missing_schemas.size(), schema.empty() ? 0u : 1u);
    // create_missing reports what it found missing, here the two tables it created.
    auto acted = run(sql::create_missing(engine_, reg.metadata));
    EXPECT_EQ(acted.missing_tables.size(), 2u);
    auto after = run(sql::compare_metadata(engine_, reg.metadata));
    EXPECT_TRUE(after.empty()) << after.to_string();
    // A column added to the model after its table exists is reported as a missing column, not as a
    // missing table.
    a->add_column({.name = "extra", .type = sql::types::Text()});
    auto cols = run(sql::compare_metadata(engine_, reg.metadata));
    ASSERT_EQ(cols.missing_columns.size(), 1u);
    EXPECT_EQ(cols.missing_columns[0].column, "extra");
    EXPECT_TRUE(cols.missing_tables.empty());
    // Creating again is harmless.
    run(sql::create_all(engine_, reg.metadata));
    // TearDown drops only the fixture's schema, so this one is dropped here.
    if (!schema.empty()) {
        run([&]() -> awaitable<void> {
            auto s = (*maker_)();
            co_await s->execute("DROP SCHEMA " + sql::quote_identifier(schema) + " CASCADE");
            co_await s->commit();
            co_await s->close();
        }());
    }
}

// Four threads each run their own io_context with 15 coroutines, all sharing one engine and
// session maker; every insert must succeed, giving 60 rows.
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
            // Returns once all 15 coroutines of this thread are done.
            io.run();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(count_items(), kThreads * kPerThread);
}

// backends() holds one entry, the backend of this run, and backend_name names the instance after
// it.
INSTANTIATE_TEST_SUITE_P(Backends, SessionTest, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
}  // namespace taloran_sql_tests
