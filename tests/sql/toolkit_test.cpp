// Toolkit tests that need no database: values, models, records, expressions and their SQL.
#include "platform/sql/detail/workers.hpp"
#include "platform/sql/sql.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/describe.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <thread>

namespace sql = taloran::sql;

namespace {

sql::Model make_users(sql::Registry& reg, std::string schema = {}) {
    return reg.declare(
        sql::TableModel("t_user", {.schema = schema, .comment = "users"})
            .add_column(
                {.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement = true})
            .add_column({.name = "name", .type = sql::types::String(64), .nullable = false})
            .add_column({.name = "tenant_id", .type = sql::types::Integer()})
            .add_column({.name = "active", .type = sql::types::Boolean(), .default_ = true})
            .add_column({.name = "create_at", .type = sql::types::DateTime()}));
}

TEST(SqlValue, ConversionsAreStrictAndClear) {
    EXPECT_EQ(sql::Value(5).as_int(), 5);
    EXPECT_EQ(sql::Value(true).as_int(), 1);
    EXPECT_EQ(sql::Value(2.0).as_int(), 2);
    EXPECT_THROW(sql::Value(2.5).as_int(), sql::ValueError);
    EXPECT_THROW(sql::Value("5").as_int(), sql::ValueError);
    EXPECT_EQ(sql::Value(1).as_bool(), true);
    EXPECT_THROW(sql::Value(2).as_bool(), sql::ValueError);
    EXPECT_EQ(sql::Value("2024-02-29 13:05:09.000123").as_datetime(),
              (sql::DateTime{{2024, 2, 29}, {13, 5, 9, 123}}));
    EXPECT_THROW(sql::Date::parse("2023-02-29"), sql::ValueError);
    EXPECT_THROW(sql::DateTime::parse("2024-01-01T10:00:00Z"), sql::ValueError);
    EXPECT_EQ(sql::TimeOfDay::parse("07:08").to_string(), "07:08:00");
    EXPECT_EQ(sql::Value(std::optional<int>()).is_null(), true);
    EXPECT_EQ(sql::Value(std::optional<int>(3)).get<std::optional<long>>(), 3L);
    EXPECT_EQ(sql::Value(1) == sql::Value(1.0), true);
    EXPECT_EQ(sql::Value(nullptr).to_string(), "None");
    EXPECT_EQ(sql::Value(5.0).to_string(), "5.0");
}

// The text of dates and times is written by hand; the printf-style forms are the reference, for
// fields the parser would never give as well (years outside four digits, negative or oversized fields).
TEST(SqlValue, DateAndTimeTextMatchesThePaddedDecimalForms) {
    const sql::Date dates[] = {
        {1970, 1, 1},  {1, 1, 1}, {999, 12, 31}, {2026, 2, 28},           {9999, 12, 31},
        {10000, 1, 1}, {0, 1, 1}, {-1, 2, 3},    {-2147483647 - 1, 1, 1}, {2147483647, 99, 100}};
    const sql::TimeOfDay times[] = {{0, 0, 0, 0},       {23, 59, 59, 999999}, {7, 8, 9, 1},
                                    {12, 0, 0, 100000}, {1, 2, 3, 120000},    {100, 5, 5, 0},
                                    {-1, -2, -3, -4},   {0, 0, 0, 1234567}};
    for (auto& d : dates) {
        std::string want = fmt::format("{:04d}-{:02d}-{:02d}", d.year, d.month, d.day);
        EXPECT_EQ(d.to_string(), want);
        EXPECT_EQ(boost::json::serialize(sql::Value(d).to_json()), "\"" + want + "\"");
        for (auto& t : times) {
            std::string tt = t.microsecond ? fmt::format("{:02d}:{:02d}:{:02d}.{:06d}", t.hour, t.minute,
                                                         t.second, t.microsecond)
                                           : fmt::format("{:02d}:{:02d}:{:02d}", t.hour, t.minute, t.second);
            EXPECT_EQ(t.to_string(), tt);
            EXPECT_EQ(boost::json::serialize(sql::Value(t).to_json()), "\"" + tt + "\"");
            sql::DateTime dt{d, t};
            EXPECT_EQ(dt.to_string(), want + " " + tt);
            EXPECT_EQ(boost::json::serialize(sql::Value(dt).to_json()), "\"" + want + " " + tt + "\"");
            EXPECT_EQ(sql::Value(dt).to_string(), want + " " + tt);
        }
    }
    // What the database gives back reads back to the same value.
    auto round = sql::DateTime{{987, 6, 5}, {4, 3, 2, 10}};
    EXPECT_EQ(sql::DateTime::parse(round.to_string()), round);
}

// Texts are scanned eight bytes at a time: a character that needs escaping (or a multi-byte sequence)
// is found wherever it stands in a word, and written as the serializer writes it.
TEST(SqlValue, JsonStringsEscapeWhatTheSerializerEscapesAtAnyPosition) {
    const std::string specials[] = {"\"",   "\\",       std::string(1, '\0'), "\x1f", "\n",
                                    "\x7f", "\xc3\xa9", "\xe4\xb8\xad",       " ",    "~"};
    for (auto& special : specials)
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string text = std::string(at, 'a') + special + std::string(17 - at, 'b');
            std::string out;
            sql::write_json_string(out, text);
            EXPECT_EQ(out, boost::json::serialize(boost::json::string(text))) << at << " " << int(special[0]);
        }
    std::string out;
    sql::write_json_string(out,
                           "12345678\xff"
                           "abcdefgh");  // not UTF-8, past a clean word
    EXPECT_EQ(out, "\"12345678\\ufffdabcdefgh\"");
}

TEST(SqlValue, EmptinessFollowsTheSystemDefinition) {
    for (const sql::Value& v :
         {sql::Value(), sql::Value(false), sql::Value(0), sql::Value(0.0), sql::Value("")})
        EXPECT_TRUE(v.is_empty()) << v.to_string();
    for (const sql::Value& v : {sql::Value(true), sql::Value(7), sql::Value("x"), sql::Value(sql::Date{})})
        EXPECT_FALSE(v.is_empty()) << v.to_string();
}

TEST(SqlValue, JsonRoundTrip) {
    sql::Value j = sql::Json{R"({"a":[1,2]})"};
    EXPECT_EQ(boost::json::serialize(j.to_json()), R"({"a":[1,2]})");
    EXPECT_EQ(sql::Value::from_json(boost::json::parse("12")).as_int(), 12);
    EXPECT_EQ(sql::Value::from_json(boost::json::parse("[1]")).kind(), sql::Value::Kind::Json);
    EXPECT_EQ(boost::json::serialize(sql::Value(sql::Blob{'h', 'i'}).to_json()), "\"aGk=\"");
}

TEST(SqlSchema, ColumnValueTypes) {
    EXPECT_EQ(sql::types::DateTime().value_type(), sql::ValueType::DateTime);
    EXPECT_EQ(sql::types::Date().value_type(), sql::ValueType::Date);
    EXPECT_EQ(sql::types::Time().value_type(), sql::ValueType::TimeOfDay);
    EXPECT_EQ(sql::types::String(10).value_type(), sql::ValueType::Other);
    EXPECT_EQ(sql::ColumnType::from_name("BigInteger").kind, sql::TypeKind::BigInteger);
    EXPECT_EQ(sql::ColumnType::from_name("Unicode", 20).to_string(), "String(20)");
    EXPECT_EQ(sql::ColumnType::from_name("DECIMAL", {}, 10, 2).to_string(), "Numeric(10, 2)");
    EXPECT_THROW(sql::ColumnType::from_name("Nope"), sql::ArgumentError);
    EXPECT_EQ(sql::types::Numeric(10, 2).coerce(12.5).as_numeric().text, "12.50");
    EXPECT_EQ(sql::types::Boolean().coerce(1), sql::Value(true));
}

TEST(SqlSchema, RegistriesKeepTheirOwnModels) {
    sql::Registry a, b;
    auto users = make_users(a, "auth");
    EXPECT_EQ(a.metadata.tables().size(), 1u);
    EXPECT_TRUE(b.metadata.empty());
    EXPECT_EQ(a.metadata.table("auth.t_user"), users);
    EXPECT_THROW(a.metadata.table("t_user"), sql::AttributeError);
    EXPECT_TRUE(users->has_attribute("tenant_id"));
    EXPECT_FALSE(users->has_attribute("missing"));
    EXPECT_THROW(users->c("missing"), sql::AttributeError);
    EXPECT_EQ(users->primary_key(), std::vector<std::string>{"id"});
    EXPECT_THROW(
        sql::TableModel("t").add_foreign_key({.columns = {}, .target_table = "x", .target_columns = {}}),
        sql::ArgumentError);
}

TEST(SqlSchema, ReferentialActionsAreCheckedAgainstAFixedList) {
    sql::TableModel t("t");
    t.add_column({.name = "a", .type = sql::types::Integer()});
    EXPECT_THROW(t.add_foreign_key({.columns = {"a"},
                                    .target_table = "x",
                                    .target_columns = {"id"},
                                    .ondelete = "CASCADE; DROP TABLE x"}),
                 sql::ArgumentError);
    t.add_foreign_key(
        {.columns = {"a"}, .target_table = "x", .target_columns = {"id"}, .onupdate = "set null"});
    EXPECT_EQ(t.foreign_keys().front().onupdate, "SET NULL");
}

TEST(SqlSchema, SortedTablesPutReferencedTablesFirst) {
    sql::Registry reg;
    reg.declare(
        sql::TableModel("child")
            .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
            .add_column({.name = "parent_id", .type = sql::types::Integer()})
            .add_foreign_key({.columns = {"parent_id"}, .target_table = "parent", .target_columns = {"id"}}));
    reg.declare(sql::TableModel("parent").add_column(
        {.name = "id", .type = sql::types::Integer(), .primary_key = true}));
    auto sorted = reg.metadata.sorted_tables();
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0]->name(), "parent");
    EXPECT_EQ(sorted[1]->name(), "child");
}

TEST(SqlRecord, AttributesByName) {
    sql::Registry reg;
    auto users = make_users(reg);
    sql::Record r(users);
    EXPECT_TRUE(r.has_attribute("name"));
    EXPECT_FALSE(r.has_attribute("nope"));
    EXPECT_TRUE(r.get("name").is_null());
    EXPECT_EQ(r.get<bool>("active"), true);  // client-side default
    r.set("name", "alice");
    EXPECT_EQ(r.get<std::string>("name"), "alice");
    EXPECT_THROW(r.get("nope"), sql::AttributeError);
    EXPECT_THROW(r.set("nope", 1), sql::AttributeError);
    sql::Record same = r;
    same.set("tenant_id", 7);
    EXPECT_EQ(r.get<int>("tenant_id"), 7);  // handles share the row
    sql::Record other = r.clone();
    other.set("tenant_id", 8);
    EXPECT_EQ(r.get<int>("tenant_id"), 7);
    EXPECT_EQ(r.table().column("create_at").type.value_type(), sql::ValueType::DateTime);
    EXPECT_EQ(boost::json::serialize(r.to_json()),
              R"({"id":null,"name":"alice","tenant_id":7,"active":true,"create_at":null})");
}

// The JSON text written straight from records is the serializer's text of their objects, for a page
// that mixes models and column names that need escaping.
TEST(SqlRecord, WrittenJsonTextIsTheSerializedObjects) {
    sql::Registry reg;
    auto users = make_users(reg);
    auto odd = reg.declare(sql::TableModel("odd")
                               .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
                               .add_column({.name = "say \"hi\"\n", .type = sql::types::Text()})
                               .add_column({.name = "年", .type = sql::types::Date()})
                               .add_column({.name = "ratio", .type = sql::types::Double()}));
    sql::Record a(users), b(odd), c(users);
    a.set("name", "alice").set("create_at", sql::DateTime{{2024, 1, 2}, {3, 4, 5, 6}});
    b.set("id", 2).set("say \"hi\"\n", "tab\there").set("年", sql::Date{99, 1, 1});
    c.set("name", std::string(100, 'c') + "\"\x01\xe4\xb8\xad");  // a long text, escapes at its end
    sql::Record d(odd);                                           // a double: written by the serializer
    d.set("ratio", 0.25).set("say \"hi\"\n", "x");
    std::vector<sql::Record> page{a, b, c, a, d, b};
    boost::json::array expected;
    for (auto& r : page) expected.push_back(r.to_json());
    std::string text;
    sql::write_json(text, page);
    EXPECT_EQ(text, boost::json::serialize(expected));
    std::string one;
    b.write_json(one);
    EXPECT_EQ(one, boost::json::serialize(b.to_json()));
}

// Records made on one thread and dropped on another (or after their thread ended) keep their rows.
TEST(SqlRecord, RecordsOutliveTheThreadThatMadeThem) {
    sql::Registry reg;
    auto users = make_users(reg);
    std::vector<sql::Record> made;
    std::thread([&] {
        for (int i = 0; i < 100; ++i) made.push_back(sql::Record(users).set("name", fmt::format("u{}", i)));
        for (int i = 0; i < 100; ++i) sql::Record(users).set("name", "dropped");
    }).join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(made[i].get<std::string>("name"), fmt::format("u{}", i));
    made.clear();
    std::vector<sql::Record> again;
    for (int i = 0; i < 100; ++i) again.push_back(sql::Record(users).set("name", "again"));
    for (auto& r : again) EXPECT_EQ(r.get<std::string>("name"), "again");
}

struct UserDto {
    std::int64_t id = 0;
    std::string name;
    std::optional<int> tenant_id;
};
BOOST_DESCRIBE_STRUCT(UserDto, (), (id, name, tenant_id))

TEST(SqlRecord, DescribedStructsConvert) {
    sql::Registry reg;
    auto users = make_users(reg);
    sql::Record r = sql::to_record(users, UserDto{3, "bob", std::nullopt});
    EXPECT_EQ(r.get<std::string>("name"), "bob");
    EXPECT_TRUE(r.get("tenant_id").is_null());
    r.set("tenant_id", 4);
    auto back = sql::from_record<UserDto>(r);
    EXPECT_EQ(back.id, 3);
    EXPECT_EQ(back.tenant_id, 4);
}

TEST(SqlCompile, ValuesAreBoundNeverSpliced) {
    sql::Registry reg;
    auto users = make_users(reg, "auth");
    std::string evil = "x'); DROP TABLE t_user; --";
    auto stmt = sql::select(users)
                    .where(sql::and_(users->c("name") == evil, sql::or_(users->c("tenant_id").in_({1, 2}),
                                                                        users->c("tenant_id").is_null())))
                    .where(users->c("active") == sql::true_())
                    .order_by(users->c("id").desc())
                    .limit(10)
                    .offset(5);
    auto pg = sql::compile(stmt, sql::Dialect::PostgreSQL);
    EXPECT_EQ(
        pg.sql,
        R"(SELECT "id", "name", "tenant_id", "active", "create_at" FROM "auth"."t_user" WHERE (("name" = $1 AND )"
        R"(("tenant_id" IN ($2, $3) OR "tenant_id" IS NULL)) AND "active" = true) ORDER BY "id" DESC LIMIT $4 OFFSET $5)");
    ASSERT_EQ(pg.params.size(), 5u);
    EXPECT_EQ(pg.params[0].as_text(), evil);
    EXPECT_EQ(pg.sql.find("DROP"), std::string::npos);
    auto lite = sql::compile(stmt, sql::Dialect::SQLite);
    EXPECT_NE(lite.sql.find(R"("active" = 1)"), std::string::npos);
    EXPECT_NE(lite.sql.find("?5"), std::string::npos);
}

TEST(SqlCompile, ExpressionForms) {
    sql::Registry reg;
    auto u = make_users(reg);
    struct Case {
        sql::Expr expr;
        std::string sql;
    };
    std::vector<Case> cases = {
        {u->c("name") == nullptr, R"("name" IS NULL)"},
        {u->c("name") != sql::Value(), R"("name" IS NOT NULL)"},
        {u->c("tenant_id") >= 3, R"("tenant_id" >= ?1)"},
        {u->c("tenant_id") < 3, R"("tenant_id" < ?1)"},
        {u->c("name").like("a%"), R"("name" LIKE ?1)"},
        {u->c("name").not_like("a%"), R"("name" NOT LIKE ?1)"},
        {u->c("tenant_id").in_({}), "1 = 0"},
        {u->c("tenant_id").not_in({}), "1 = 1"},
        {sql::not_(u->c("id") == 1), R"(NOT ("id" = ?1))"},
        {sql::and_(std::vector<sql::Expr>{}), "1"},
        {sql::or_(std::vector<sql::Expr>{}), "0"},
        {u->c("id") == u->c("tenant_id"), R"("id" = "tenant_id")"},
    };
    for (auto& c : cases) {
        auto out = sql::compile(sql::select(u).where(c.expr), sql::Dialect::SQLite);
        auto where = out.sql.substr(out.sql.find(" WHERE ") + 7);
        EXPECT_EQ(where, c.sql) << c.expr.to_string();
    }
    EXPECT_EQ((u->c("name") == "alice").to_string(), "\"name\" = $1 [alice]");
}

TEST(SqlCompile, TextParametersAndIdentifierQuoting) {
    auto c =
        sql::compile(sql::text("SELECT ':skip', \"a:b\"::text FROM t WHERE a = :a AND b = :b OR a = :a -- :c")
                         .bind("a", 1)
                         .bind("b", "x"),
                     sql::Dialect::PostgreSQL);
    EXPECT_EQ(c.sql, "SELECT ':skip', \"a:b\"::text FROM t WHERE a = $1 AND b = $2 OR a = $1 -- :c");
    EXPECT_EQ(c.params.size(), 2u);
    EXPECT_THROW(sql::compile(sql::text("SELECT :missing"), sql::Dialect::SQLite), sql::ArgumentError);
    EXPECT_EQ(sql::quote_identifier("we\"ird"), "\"we\"\"ird\"");
    EXPECT_THROW(sql::quote_identifier(""), sql::ArgumentError);
    auto t = sql::compile_text("SELECT '?' , ? , ?", {1, 2}, sql::Dialect::PostgreSQL);
    EXPECT_EQ(t.sql, "SELECT '?' , $1 , $2");
    EXPECT_THROW(sql::compile_text("SELECT ?", {}, sql::Dialect::SQLite), sql::ArgumentError);
}

TEST(SqlCompile, InsertUpdateDeleteCount) {
    sql::Registry reg;
    auto u = make_users(reg);
    auto ins = sql::compile(sql::insert(u).values({{"name", "a"}, {"tenant_id", 2}}).returning({"id"}),
                            sql::Dialect::PostgreSQL);
    EXPECT_EQ(ins.sql, R"(INSERT INTO "t_user" ("name", "tenant_id") VALUES ($1, $2) RETURNING "id")");
    auto up =
        sql::compile(sql::update(u).values({{"name", "b"}}).where(u->c("id") == 1), sql::Dialect::PostgreSQL);
    EXPECT_EQ(up.sql, R"(UPDATE "t_user" SET "name" = $1 WHERE "id" = $2)");
    auto del = sql::compile(sql::delete_(u).where(u->c("id") == 1), sql::Dialect::SQLite);
    EXPECT_EQ(del.sql, R"(DELETE FROM "t_user" WHERE "id" = ?1)");
    auto cnt = sql::compile(sql::count(u).where(u->c("tenant_id") == 5), sql::Dialect::SQLite);
    EXPECT_EQ(cnt.sql, R"(SELECT count(*) FROM "t_user" WHERE "tenant_id" = ?1)");
    EXPECT_THROW(sql::insert(u).value("nope", 1), sql::AttributeError);
}

TEST(SqlEngine, UrlTextMasksThePassword) {
    EXPECT_EQ(sql::mask_url_password("postgresql://user:s3cret@db.example:5432/app"),
              "postgresql://user:***@db.example:5432/app");
    EXPECT_EQ(sql::mask_url_password("postgresql://user@host/db"), "postgresql://user@host/db");
    EXPECT_EQ(sql::mask_url_password("postgresql://u:p%40ss@h/db?sslmode=disable"),
              "postgresql://u:***@h/db?sslmode=disable");
    auto e = sql::create_async_engine("postgresql+asyncpg://user:s3cret@127.0.0.1:1/db");
    EXPECT_EQ(e.url(), "postgresql+asyncpg://user:***@127.0.0.1:1/db");
    EXPECT_EQ(e.url().find("s3cret"), std::string::npos);
    EXPECT_STREQ(e.dialect_name(), "postgresql");
    EXPECT_TRUE(e.supports_schemas());
    auto m = sql::create_async_engine("sqlite:///:memory:");
    EXPECT_STREQ(m.dialect_name(), "sqlite");
    EXPECT_FALSE(m.supports_schemas());
    EXPECT_THROW(sql::create_async_engine("mysql://x/y"), sql::ArgumentError);
    EXPECT_THROW(sql::create_async_engine("nonsense"), sql::ArgumentError);
}

TEST(SqlDdl, CreateStatements) {
    sql::Registry reg;
    auto t = reg.declare(
        sql::TableModel("t_doc", {.schema = "meta", .comment = "it's $c$ tricky"})
            .add_column(
                {.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement = true})
            .add_column({.name = "code",
                         .type = sql::types::String(20),
                         .nullable = false,
                         .unique = true,
                         .index = true})
            .add_column({.name = "owner", .type = sql::types::Integer(), .comment = "who"})
            .add_foreign_key({.columns = {"owner"},
                              .target_table = "t_owner",
                              .target_columns = {"id"},
                              .ondelete = "cascade"}));
    auto pg = sql::create_table_ddl(*t, sql::Dialect::PostgreSQL);
    ASSERT_EQ(pg.size(), 4u);
    EXPECT_EQ(
        pg[0],
        R"(CREATE TABLE IF NOT EXISTS "meta"."t_doc" ("id" BIGINT GENERATED BY DEFAULT AS IDENTITY NOT NULL, )"
        R"("code" VARCHAR(20) NOT NULL UNIQUE, "owner" INTEGER, PRIMARY KEY ("id"), FOREIGN KEY ("owner") )"
        R"(REFERENCES "meta"."t_owner" ("id") ON DELETE CASCADE))");
    EXPECT_EQ(pg[1], R"(CREATE INDEX IF NOT EXISTS "ix_t_doc_code" ON "meta"."t_doc" ("code"))");
    EXPECT_EQ(pg[2], R"(COMMENT ON TABLE "meta"."t_doc" IS $c0$it's $c$ tricky$c0$)");
    auto lite = sql::create_table_ddl(*t, sql::Dialect::SQLite);
    EXPECT_NE(lite[0].find(R"("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT)"), std::string::npos);
    EXPECT_EQ(lite.size(), 2u);  // no comments on SQLite
}

}  // namespace

// Short jobs from several loops at once: each is handed to the spinning worker or queued, and each
// runs once and resumes its caller once, whichever way it went and however the two sides raced.
TEST(SqlWorkers, EveryJobRunsAndResumesOnceWhenSeveralLoopsHandThemIn) {
    namespace asio = boost::asio;
    taloran::sql::detail::Workers workers(2, std::chrono::microseconds(50));
    constexpr int kLoops = 4, kJobs = 3000;
    std::atomic<int> ran{0};
    std::vector<int> resumed(kLoops, 0);
    std::vector<std::thread> threads;
    for (int l = 0; l < kLoops; ++l)
        threads.emplace_back([&, l] {
            asio::io_context io(1);
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    for (int i = 0; i < kJobs; ++i) {
                        // Now and then a job long enough for the loop to stop watching it.
                        co_await taloran::sql::detail::run_on(workers, [&ran, i] {
                            if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
                            ++ran;
                        });
                        ++resumed[l];
                    }
                },
                asio::detached);
            io.run();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ran.load(), kLoops * kJobs);
    for (int l = 0; l < kLoops; ++l) EXPECT_EQ(resumed[l], kJobs);
}
