// Data services, the schema synchroniser and the utilities, against a SQLite file or (built with
// TALORAN_TEST_BACKEND=postgres) the PostgreSQL server of TALORAN_TEST_PG_URL.
#include "core/services/data_service.hpp"
#include "core/tools/tenantgate.hpp"

#include "core/config/app_config.hpp"
#include "core/exception/service_exception.hpp"
#include "core/logger/logging_.hpp"
#include "core/schemas/response.hpp"
#include "core/tools/core_util.hpp"
#include "core/tools/database_checker.hpp"
#include "platform/sql/sql.hpp"
#include "platform/web/exceptions.hpp"
#include "platform/web/http.hpp"
#include "tests/core/db_fixture.hpp"
#include "tests/core/stderr_capture.hpp"
#include "tests/support/backend.hpp"

#include <gtest/gtest.h>
#include <boost/describe/class.hpp>
#include <boost/json.hpp>

#include <fstream>

namespace taloran_core {

struct NewOwner {
    std::string name;
    std::string note;  // no column of that name: left out
};
BOOST_DESCRIBE_STRUCT(NewOwner, (), (name, note))

struct OwnerView {
    std::int64_t id = 0;
    std::string name;
};
BOOST_DESCRIBE_STRUCT(OwnerView, (), (id, name))

namespace {

namespace sql = taloran::sql;
namespace json = boost::json;
using boost::asio::awaitable;
using testing::run;
using testing::StderrCapture;
using testing::TempDir;

// JSON bodies, built outside the coroutines (g++ 12 mis-compiles braced lists of literals inside them).
json::object named(std::string name) {
    return json::object{{"name", name}};
}
json::object with_birthday(std::string name, std::string born) {
    return json::object{{"name", name}, {"born", born}};
}
json::object pet(std::int64_t owner, std::string name, bool active) {
    return json::object{{"owner_id", owner}, {"name", name}, {"is_active", active}};
}

class DataServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (taloran_tests::on_postgres()) {
            auto pg = testing::pg_url();
            if (!pg) GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: PostgreSQL tests skipped";
            url_ = *pg;
            schema_ = testing::unique_name("core_data");
        } else {
            url_ = dir_.sqlite_url("data.db");
        }
        AppConfig.load_string(fmt::format("environment:\n  model: test\n  logging_level: WARNING\n"
                                          "databases:\n  Data: {}\n",
                                          url_),
                              "data.yaml");
        logging._reset_for_testing();
        owners_ = registry_.declare(
            sql::TableModel("owners", {.schema = schema_})
                .add_column({.name = "id",
                             .type = sql::types::BigInteger(),
                             .primary_key = true,
                             .autoincrement = true})
                .add_column(
                    {.name = "name", .type = sql::types::String(120), .nullable = false, .unique = true})
                .add_column({.name = "born", .type = sql::types::Date()}));
        pets_ = registry_.declare(
            sql::TableModel("pets", {.schema = schema_})
                .add_column({.name = "id",
                             .type = sql::types::BigInteger(),
                             .primary_key = true,
                             .autoincrement = true})
                .add_column({.name = "owner_id", .type = sql::types::BigInteger(), .nullable = false})
                .add_column({.name = "name", .type = sql::types::String(60), .nullable = false})
                .add_column(
                    {.name = "is_active", .type = sql::types::Boolean(), .nullable = false, .default_ = true})
                .add_foreign_key({.columns = {"owner_id"},
                                  .target_table = schema_.empty() ? "owners" : schema_ + ".owners",
                                  .target_columns = {"id"},
                                  .ondelete = "CASCADE"}));
        owners_->add_relationship(
            {.name = "Pets", .target = pets_, .on = {{"id", "owner_id"}}, .order_by = {"id"}});
        pets_->add_relationship(
            {.name = "Owner", .target = owners_, .on = {{"owner_id", "id"}}, .many = false});
    }

    void TearDown() override {
        if (!url_.empty()) {
            try {
                if (!schema_.empty())
                    session([&](AsyncSession& db) -> awaitable<void> {
                        co_await db.execute("DROP SCHEMA IF EXISTS " + sql::quote_identifier(schema_) +
                                            " CASCADE");
                    });
            } catch (...) {
            }
            StderrCapture quiet;
            run(AsyncSessionService().close_all());
        }
        logging._reset_for_testing();
        AppConfig.reset();
    }

    void create_tables() { run(DatabaseChecker::metadata_to_database(registry_.metadata, "Data")); }

    // `body` in a session, as a request without tenants would run it: the data services write only for
    // a known user, and these models have no tenant.
    template <class F>
    auto session(F body) -> typename std::invoke_result_t<F&, AsyncSession&>::value_type {
        return run(
            AsyncSessionService().get_session("Data", [body = std::move(body)](AsyncSession& db) mutable {
                TenantManager::disable();
                return body(db);
            }));
    }

    // Two owners; "ann" has pets rex (active), tom (inactive), max (active).
    void seed() {
        create_tables();
        session([&](AsyncSession& db) -> awaitable<void> {
            auto ann = co_await DataService::create(db, owners_, named("ann"));
            co_await DataService::create(db, owners_, named("bob"));
            for (auto [name, active] :
                 std::vector<std::pair<std::string, bool>>{{"rex", true}, {"tom", false}, {"max", true}})
                co_await DataService::create(db, pets_, pet(ann.get<std::int64_t>("id"), name, active));
        });
    }

    static std::vector<std::string> names_of_items(const std::vector<sql::Record>& recs) {
        std::vector<std::string> out;
        for (auto& r : recs) out.push_back(r.get<std::string>("item"));
        return out;
    }
    static std::vector<std::string> names_of(const std::vector<sql::Record>& recs) {
        std::vector<std::string> out;
        for (auto& r : recs) out.push_back(r.get<std::string>("name"));
        return out;
    }

    TempDir dir_;
    std::string url_;
    std::string schema_;
    sql::Registry registry_;
    sql::Model owners_;
    sql::Model pets_;
};

TEST_F(DataServiceTest, InjectedQuotesAndSemicolonsAreStoredAsData) {
    create_tables();
    const std::vector<std::string> hostile = {"x'); DROP TABLE owners; --", "O'Brien; DELETE FROM owners",
                                              "\"quoted\" \\ back'slash"};
    session([&](AsyncSession& db) -> awaitable<void> {
        for (auto& name : hostile) co_await DataService::create(db, owners_, named(name));
    });
    session([&](AsyncSession& db) -> awaitable<void> {
        for (auto& name : hostile) {
            auto found = co_await QueryService::query_columns_first(db, owners_, owners_->c("name") == name);
            EXPECT_TRUE(found);
            if (found) {
                EXPECT_EQ(found->get<std::string>("name"), name);
            }
            // The same value through a declarative request, whose field and value may come from outside.
            auto request =
                QueryRequest::from_json(json::parse(R"({"filter":[{"field":"name","op":"=","val":)" +
                                                    json::serialize(json::string(name)) + "}]}")
                                            .as_object());
            auto one = co_await QueryService::db_query_one(db, request, owners_);
            EXPECT_TRUE(one);
        }
        auto all = co_await QueryService::query_columns_all(db, owners_, std::nullopt);
        EXPECT_EQ(names_of(all), hostile);
    });
}

TEST_F(DataServiceTest, QueriesFirstAndAll) {
    seed();
    session([&](AsyncSession& db) -> awaitable<void> {
        auto missing = co_await QueryService::query_columns_first(db, owners_, owners_->c("name") == "zed");
        EXPECT_FALSE(missing);
        auto first =
            co_await QueryService::query_columns_first(db, pets_, pets_->c("is_active") == sql::true_());
        if (!first) {
            ADD_FAILURE() << "first not found";
            co_return;
        }
        EXPECT_EQ(first->get<std::string>("name"), "rex");
        auto active =
            co_await QueryService::query_columns_all(db, pets_, pets_->c("is_active") == sql::true_());
        EXPECT_EQ(names_of(active), (std::vector<std::string>{"rex", "max"}));
        auto every = co_await QueryService::query_columns_all(db, pets_, std::nullopt);
        EXPECT_EQ(every.size(), 3u);
    });
}

TEST_F(DataServiceTest, QueriesAPageAndCounts) {
    seed();
    session([&](AsyncSession& db) -> awaitable<void> {
        auto page = co_await QueryService::query_columns_page(db, pets_, std::nullopt, 1, 1);
        EXPECT_EQ(names_of(page), std::vector<std::string>{"tom"});
        page =
            co_await QueryService::query_columns_page(db, pets_, pets_->c("is_active") == sql::true_(), 5, 1);
        EXPECT_EQ(names_of(page), std::vector<std::string>{"max"});
        page = co_await QueryService::query_columns_page(db, pets_, std::nullopt, 10, 3);
        EXPECT_TRUE(page.empty());
        EXPECT_THROW(co_await QueryService::query_columns_page(db, pets_, std::nullopt, -1, 0), ValidError);
        EXPECT_THROW(co_await QueryService::query_columns_page(db, pets_, std::nullopt, 1, -1), ValidError);
        EXPECT_EQ(co_await QueryService::query_columns_count(db, pets_, std::nullopt), 3);
        EXPECT_EQ(
            co_await QueryService::query_columns_count(db, pets_, pets_->c("is_active") == sql::true_()), 2);
        EXPECT_EQ(co_await QueryService::query_columns_count(db, pets_, pets_->c("name") == "zed"), 0);
    });
}

TEST_F(DataServiceTest, QueryOneLoadsRelationsRestrictedByTheirConditions) {
    seed();
    const QueryRequest ann_active{.filter = {{.field = "name", .op = "=", .val = "ann"}},
                                  .filter_relation = {{.field = "Pets.is_active", .op = "=", .val = true}},
                                  .relation = {"Pets"}};
    const QueryRequest ann_all{.filter = {{.field = "name", .val = "ann"}}, .relation = {"Pets"}};
    const QueryRequest bob_active{.filter = {{.field = "name", .val = "bob"}},
                                  .filter_relation = {{.field = "Pets.is_active", .val = true}},
                                  .relation = {"Pets"}};
    // A to-one relation, and a filter of two conditions.
    const QueryRequest tom_owner{
        .filter = {{.field = "name", .val = "tom"}, {.field = "is_active", .val = false}},
        .relation = {"Owner"}};
    const QueryRequest zed{.filter = {{.field = "name", .val = "zed"}}, .relation = {"Pets"}};
    session([&](AsyncSession& db) -> awaitable<void> {
        auto ann = co_await QueryService::db_query_one(db, ann_active, owners_);
        if (!ann) {
            ADD_FAILURE() << "ann not found";
            co_return;
        }
        EXPECT_EQ(names_of(ann->related_list("Pets")), (std::vector<std::string>{"rex", "max"}));

        auto all_pets = co_await QueryService::db_query_one(db, ann_all, owners_);
        if (!all_pets) {
            ADD_FAILURE() << "all_pets not found";
            co_return;
        }
        EXPECT_EQ(all_pets->related_list("Pets").size(), 3u);

        auto bob = co_await QueryService::db_query_one(db, bob_active, owners_);
        if (!bob) {
            ADD_FAILURE() << "bob not found";
            co_return;
        }
        EXPECT_TRUE(bob->related_list("Pets").empty());

        auto tom = co_await QueryService::db_query_one(db, tom_owner, pets_);
        if (!tom) {
            ADD_FAILURE() << "tom not found";
            co_return;
        }
        auto owner = tom->related_one("Owner");
        if (!owner) {
            ADD_FAILURE() << "owner not found";
            co_return;
        }
        EXPECT_EQ(owner->get<std::string>("name"), std::string("ann"));

        auto none = co_await QueryService::db_query_one(db, zed, owners_);
        EXPECT_FALSE(none);
    });
}

TEST_F(DataServiceTest, BadRequestsAreRefusedByName) {
    seed();
    struct Case {
        const char* json;
        const char* field;
    };
    for (const Case& c :
         {Case{R"({"filter":[{"field":"name; DROP TABLE owners","op":"=","val":1}]})",
               "name; DROP TABLE owners"},
          Case{R"({"filter":[{"field":"name","op":"OR 1=1","val":1}]})", "name"},
          Case{R"({"relation":["Nothing"]})", "Nothing"},
          Case{R"({"filter_relation":[{"field":"Pets.nope","val":1}],"relation":["Pets"]})", "Pets.nope"},
          Case{R"({"filter_relation":[{"field":"nodot","val":1}]})", "nodot"},
          Case{R"({"filter":"name"})", "filter"}}) {
        SCOPED_TRACE(c.json);
        try {
            session([&](AsyncSession& db) -> awaitable<void> {
                StderrCapture quiet;
                auto request = QueryRequest::from_json(json::parse(c.json).as_object());
                co_await QueryService::db_query_one(db, request, owners_);
            });
            ADD_FAILURE() << "no error";
        } catch (const ValidError& e) {
            EXPECT_EQ(e.fields(), std::optional<std::string>(c.field));
        }
    }
    session([&](AsyncSession& db) -> awaitable<void> {
        auto all = co_await QueryService::query_columns_all(db, owners_, std::nullopt);
        EXPECT_EQ(all.size(), 2u);
    });
}

TEST_F(DataServiceTest, CreateFromStructsAndRecordsAnsweringAsAskedAndFailuresRaise) {
    create_tables();
    const NewOwner new_cat{.name = "cat", .note = "ignored"};
    auto name_only = std::make_shared<sql::TableModel>("owner_name");
    name_only->add_column({.name = "name", .type = sql::types::String(120)});
    session([&](AsyncSession& db) -> awaitable<void> {
        OwnerView v = co_await DataService::create<OwnerView>(db, owners_, new_cat);
        EXPECT_GT(v.id, 0);
        EXPECT_EQ(v.name, "cat");
        sql::Record src(owners_);
        src.set("name", "dan");
        src.set("born", sql::Date{1990, 5, 17});
        auto copy = co_await DataService::create(db, owners_, src);
        EXPECT_FALSE(copy.same(src));
        EXPECT_EQ(copy.get<sql::Date>("born"), (sql::Date{1990, 5, 17}));
        // ISO text from JSON becomes the column's date.
        auto eve = co_await DataService::create(db, owners_, with_birthday("eve", "2001-02-03"));
        EXPECT_EQ(eve.get<sql::Date>("born"), (sql::Date{2001, 2, 3}));
        // Answered as another model: only the columns the two share.
        auto view = co_await DataService::create(db, owners_, named("fay"), name_only);
        EXPECT_EQ(view.model(), name_only);
        EXPECT_EQ(view.get<std::string>("name"), "fay");
    });
    StderrCapture quiet;
    EXPECT_THROW(session([&](AsyncSession& db) -> awaitable<void> {
                     co_await DataService::create(db, owners_, named("cat"));
                 }),
                 sql::IntegrityError);
}

TEST_F(DataServiceTest, TheTenantGuardFiltersReadsStampsWritesAndRefusesOtherTenants) {
    sql::Model orders = registry_.declare(
        sql::TableModel("orders", {.schema = schema_})
            .add_column(
                {.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement = true})
            .add_column({.name = "item", .type = sql::types::String(40)})
            .add_column({.name = "tenant_id", .type = sql::types::BigInteger()})
            .add_column({.name = "create_by", .type = sql::types::String(40)})
            .add_column({.name = "create_at", .type = sql::types::DateTime()})
            .add_column({.name = "update_by", .type = sql::types::String(40)})
            .add_column({.name = "update_at", .type = sql::types::DateTime()}));
    sql::Model lines = registry_.declare(
        sql::TableModel("order_lines", {.schema = schema_})
            .add_column(
                {.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement = true})
            .add_column({.name = "order_id", .type = sql::types::BigInteger()})
            .add_column({.name = "item", .type = sql::types::String(40)})
            .add_column({.name = "tenant_id", .type = sql::types::BigInteger()}));
    orders->add_relationship(
        {.name = "Lines", .target = lines, .on = {{"id", "order_id"}}, .order_by = {"id"}});
    create_tables();
    const json::object a7{{"item", "a7"}}, b8{{"item", "b8"}}, foreign{{"item", "x"}, {"tenant_id", 8}},
        renamed{{"item", "renamed"}}, moved{{"tenant_id", 8}};
    // A session of a user of tenant `tenant` (0: no request context at all).
    auto as = [&](int tenant, auto body) {
        return run(AsyncSessionService().get_session("Data", [tenant, body](AsyncSession& db) mutable {
            if (tenant)
                TenantManager::set_from_token(
                    {.username = fmt::format("u{}", tenant), .tenant_id = tenant, .tenant_enabled = true});
            else
                userctx.reset({});  // this thread's context may hold what an earlier test stored
            return body(db);
        }));
    };
    auto status_of = [](auto&& call) {
        try {
            call();
        } catch (const taloran::web::HTTPException& e) {
            return e.status_code;
        } catch (const PermError&) {
            return 403;
        }
        return 200;
    };
    StderrCapture quiet;

    // Without a request context: writes and reads of a tenant model are the 401; other models are read.
    EXPECT_EQ(status_of([&] {
                  as(0, [&](AsyncSession& db) -> awaitable<void> {
                      co_await DataService::create(db, owners_, a7);
                  });
              }),
              401);
    EXPECT_EQ(status_of([&] {
                  as(0, [&](AsyncSession& db) -> awaitable<void> {
                      co_await QueryService::query_columns_all(db, orders, std::nullopt);
                  });
              }),
              401);
    EXPECT_EQ(status_of([&] {
                  as(0, [&](AsyncSession& db) -> awaitable<void> {
                      co_await QueryService::query_columns_all(db, owners_, std::nullopt);
                  });
              }),
              200);

    // Writes are stamped with the user's tenant and name; another tenant is refused and nothing is stored.
    as(7, [&](AsyncSession& db) -> awaitable<void> {
        sql::Record row = co_await DataService::create(db, orders, a7);
        EXPECT_EQ(row.get("tenant_id"), sql::Value(7));
        EXPECT_EQ(row.get("create_by"), sql::Value("u7"));
        EXPECT_EQ(row.get("update_by"), sql::Value("u7"));
        EXPECT_FALSE(row.get("create_at").is_null());
    });
    EXPECT_EQ(status_of([&] {
                  as(7, [&](AsyncSession& db) -> awaitable<void> {
                      co_await DataService::create(db, orders, foreign);
                  });
              }),
              403);
    as(8, [&](AsyncSession& db) -> awaitable<void> { co_await DataService::create(db, orders, b8); });

    // Reads see the user's tenant only.
    as(7, [&](AsyncSession& db) -> awaitable<void> {
        auto all = co_await QueryService::query_columns_all(db, orders, std::nullopt);
        EXPECT_EQ(names_of_items(all), std::vector<std::string>{"a7"});
        std::optional<sql::Expr> is_b8 = orders->c("item") == "b8";
        EXPECT_FALSE(co_await QueryService::query_columns_first(db, orders, std::move(is_b8)));
        QueryRequest by_item{.filter = {{.field = "item", .val = "b8"}}};
        EXPECT_FALSE(co_await QueryService::db_query_one(db, std::move(by_item), orders));
        auto page = co_await QueryService::query_columns_page(db, orders, std::nullopt, 10, 0);
        EXPECT_EQ(names_of_items(page), std::vector<std::string>{"a7"});
        EXPECT_EQ(co_await QueryService::query_columns_count(db, orders, std::nullopt), 1);
    });

    // Related rows are filtered too: tenant 8 may point a row of its own at tenant 7's order, and
    // tenant 7 loading the order's lines never sees it.
    json::object l7{{"item", "l7"}}, l8{{"item", "l8"}};
    as(7, [&](AsyncSession& db) -> awaitable<void> {
        auto mine = co_await QueryService::query_columns_all(db, orders, std::nullopt);
        l7["order_id"] = l8["order_id"] = mine.at(0).get<std::int64_t>("id");
        co_await DataService::create(db, lines, l7);
    });
    as(8, [&](AsyncSession& db) -> awaitable<void> { co_await DataService::create(db, lines, l8); });
    const QueryRequest with_lines{.relation = {"Lines"}};
    as(7, [&](AsyncSession& db) -> awaitable<void> {
        auto a7_row = co_await QueryService::db_query_one(db, with_lines, orders);
        EXPECT_TRUE(a7_row.has_value());
        if (a7_row) {
            EXPECT_EQ(names_of_items(a7_row->related_list("Lines")), std::vector<std::string>{"l7"});
        }
    });

    // Updates and deletes of another tenant's record are refused and change nothing.
    as(8, [&](AsyncSession& db) -> awaitable<void> {
        std::optional<sql::Expr> is_b8 = orders->c("item") == "b8";
        auto row = co_await QueryService::query_columns_first(db, orders, std::move(is_b8));
        EXPECT_TRUE(row.has_value());
        TenantManager::set_from_token({.username = "u7", .tenant_id = 7, .tenant_enabled = true});
        EXPECT_THROW(co_await DataService::update(db, *row, renamed), PermError);
        EXPECT_THROW(co_await DataService::delete_(db, *row), PermError);
        EXPECT_EQ(row->get("item"), sql::Value("b8"));
        TenantManager::set_from_token({.username = "u8", .tenant_id = 8, .tenant_enabled = true});
        sql::Record updated = co_await DataService::update(db, *row, renamed);
        EXPECT_EQ(updated.get("item"), sql::Value("renamed"));
        EXPECT_EQ(updated.get("update_by"), sql::Value("u8"));
    });
    as(7, [&](AsyncSession& db) -> awaitable<void> {
        auto mine = co_await QueryService::query_columns_all(db, orders, std::nullopt);
        EXPECT_THROW(co_await DataService::update(db, mine.at(0), moved), PermError);
        co_await DataService::delete_(db, mine.at(0));
        EXPECT_TRUE((co_await QueryService::query_columns_all(db, orders, std::nullopt)).empty());
    });
    as(8, [&](AsyncSession& db) -> awaitable<void> {
        auto theirs = co_await QueryService::query_columns_all(db, orders, std::nullopt);
        EXPECT_EQ(names_of_items(theirs), std::vector<std::string>{"renamed"});
    });
}

TEST_F(DataServiceTest, SchemaSynchroniserCreatesWhatIsMissingAndKeepsData) {
    auto [md, message] = run(DatabaseChecker::metadata_to_database(registry_.metadata, "Data"));
    EXPECT_EQ(md.tables().size(), 2u);
    std::string owners_name = schema_.empty() ? "owners" : schema_ + ".owners";
    EXPECT_NE(message.find("数据源 Data: "), std::string::npos) << message;
    EXPECT_NE(message.find("创建数据表: " + owners_name), std::string::npos) << message;
    if (!schema_.empty()) {
        EXPECT_NE(message.find("创建模式: " + schema_), std::string::npos) << message;
    }
    seed();  // runs the synchroniser again: nothing is missing now
    auto again = run(DatabaseChecker::metadata_to_database(registry_.metadata, "Data"));
    EXPECT_EQ(again.second, "");

    // A registry whose table has a column more than the database: reported, not added, data kept.
    sql::Registry wider;
    wider.declare(
        sql::TableModel("owners", {.schema = schema_})
            .add_column(
                {.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement = true})
            .add_column({.name = "name", .type = sql::types::String(120), .nullable = false})
            .add_column({.name = "nickname", .type = sql::types::String(20)}));
    auto wide = run(DatabaseChecker::metadata_to_database(wider.metadata, "Data"));
    EXPECT_NE(wide.second.find("数据表缺少字段（未自动添加）: " + owners_name + ".nickname"),
              std::string::npos)
        << wide.second;
    session([&](AsyncSession& db) -> awaitable<void> {
        auto all = co_await QueryService::query_columns_all(db, owners_, std::nullopt);
        EXPECT_EQ(all.size(), 2u);
    });
}

// Records answered as text are the text of the same envelope built as a JSON document: every kind of
// value, every escape, and text that is not UTF-8 (written as U+FFFD, as every answer does).
TEST(ResponseTextTest, RecordsAsTextAreTheEnvelopesJsonText) {
    sql::Registry reg;
    sql::Model m =
        reg.declare(sql::TableModel("t_kinds")
                        .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
                        .add_column({.name = "text", .type = sql::types::Text()})
                        .add_column({.name = "flag", .type = sql::types::Boolean()})
                        .add_column({.name = "ratio", .type = sql::types::Double()})
                        .add_column({.name = "price", .type = sql::types::Numeric(10, 2)})
                        .add_column({.name = "day", .type = sql::types::Date()})
                        .add_column({.name = "at", .type = sql::types::Time()})
                        .add_column({.name = "stamp", .type = sql::types::DateTime()})
                        .add_column({.name = "data", .type = sql::types::LargeBinary()})
                        .add_column({.name = "doc", .type = sql::types::JSON()})
                        .add_column({.name = "键 \"q\"", .type = sql::types::Text()}));
    const std::string texts[] = {"plain",
                                 "quote \" back \\ ctl \x01\x1f\x7f tab\t nl\n cr\r bs\b ff\f",
                                 "中文 😀 é",
                                 "bad \xff\xc3 end",
                                 "surrogate \xed\xa0\x80 overlong \xc0\xaf past \xf4\x90\x80\x80",
                                 "cut \xe4\xb8",
                                 ""};
    const double ratios[] = {5.0, 0.1, -1e300, 1e-7};
    std::vector<sql::Record> page;
    int id = 0;
    for (const auto& t : texts) {
        sql::Record r(m);
        ++id;
        r.set("id", id).set("text", t).set("键 \"q\"", id % 2 ? sql::Value(t) : sql::Value());
        r.set("flag", id % 2 == 0).set("ratio", ratios[id % 4]).set("price", sql::Numeric{"-12.50"});
        r.set("day", sql::Date{id * 1000, 2, 3}).set("at", sql::TimeOfDay{4, 5, 6, id % 2 ? 0 : 7});
        r.set("stamp", sql::DateTime{{2026, 12, 15}, {1, 2, 3, id * 100000 % 1000000}});
        r.set("data", sql::Blob{'h', 'i', static_cast<std::uint8_t>(id)})
            .set("doc", sql::Json{R"({"a": [1, "x"]})"});
        page.push_back(r);
    }
    page.push_back(sql::Record(m));  // every column null (or its default)
    const std::string messages[] = {"查询成功", "say \"hi\"\n"};
    for (const auto& message : messages) {
        json::array data;
        for (const auto& r : page) data.push_back(r.to_json());
        const auto want =
            taloran::web::to_json_text(ResponseUtil::success({.data = data, .message = message}));
        const auto got = ResponseUtil::success_records(page, message);
        EXPECT_EQ(got.body, want);
        EXPECT_EQ(got.status, 200);
        for (const auto& r : page)
            EXPECT_EQ(
                ResponseUtil::success_record(r, message).body,
                taloran::web::to_json_text(ResponseUtil::success({.data = r.to_json(), .message = message})));
    }
    EXPECT_EQ(ResponseUtil::success_records({}, "x").body, R"({"code":200,"message":"x","data":[]})");
}

TEST(CoreUtilTest, PathsFollowTheConfiguration) {
    TempDir dir;
    auto app = dir.path() / "app";
    std::filesystem::create_directories(app / "config");
    { std::ofstream(app / "config" / "app.yaml") << "webapp:\n  name: x\n"; }
    AppConfig.load_dir(app / "config");
    EXPECT_EQ(CoreUtil::get_config_path(), app / "config");
    EXPECT_EQ(CoreUtil::get_root_path(), app);
    EXPECT_EQ(CoreUtil::get_root_path().parent_path(), dir.path());
    EXPECT_EQ(CoreUtil::get_path("templates"), app / "templates");
    EXPECT_EQ(CoreUtil::get_config_path() / "casbin/model.conf", app / "config" / "casbin" / "model.conf");
    EXPECT_THROW(CoreUtil::get_path("../elsewhere"), std::invalid_argument);
    EXPECT_THROW(CoreUtil::get_path("/etc"), std::invalid_argument);

    AppConfig.load_string(fmt::format("paths:\n  root: {}\n  templates: {}\n", (dir.path() / "root").string(),
                                      (dir.path() / "tpl").string()),
                          "paths.yaml", app / "config");
    EXPECT_EQ(CoreUtil::get_root_path(), dir.path() / "root");
    EXPECT_EQ(CoreUtil::get_path("templates"), dir.path() / "tpl");
    EXPECT_EQ(CoreUtil::get_path("static"), dir.path() / "root" / "static");
    AppConfig.reset();
}

// A trailing "/" on a configured folder once made the application folder its own parent, so the
// generator wrote its tree inside the application instead of beside it.
TEST(CoreUtilTest, ATrailingSlashNamesTheSameFolder) {
    TempDir dir;
    auto app = dir.path() / "app";
    std::filesystem::create_directories(app / "config");
    { std::ofstream(app / "config" / "app.yaml") << "webapp:\n  name: x\n"; }
    for (const std::string suffix : {"", "/", "//", "/."}) {
        SCOPED_TRACE("\"" + suffix + "\"");
        AppConfig.load_string(fmt::format("paths:\n  root: {}{}\n  templates: {}{}\n", app.string(), suffix,
                                          (dir.path() / "tpl").string(), suffix),
                              "paths.yaml", app / "config");
        EXPECT_EQ(CoreUtil::get_root_path(), app);
        EXPECT_EQ(CoreUtil::get_root_path().parent_path(), dir.path());
        EXPECT_EQ(CoreUtil::get_path("templates"), dir.path() / "tpl");
        EXPECT_EQ(CoreUtil::get_path("static"), app / "static");
    }
    AppConfig.load_dir(app / "config/");
    EXPECT_EQ(CoreUtil::get_root_path(), app);
    AppConfig.reset();
}

}  // namespace
}  // namespace taloran_core
