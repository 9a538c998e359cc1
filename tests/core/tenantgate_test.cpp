/*
 * Tests TenantManager's tenant gate: the setters that put a TenantUserInfo into the user context,
 * the filters built by get_tenant_condition and apply_tenant_condition, check_permission on a
 * record, and set_field_with_user_and_tenant, which stamps the tenant and audit columns. Most
 * tests are tables of cases. Each case clears or overwrites the context, runs a Who lambda to put
 * a user in it, and then calls the gate. The outcome helper turns either the returned value or the
 * raised error into one string, so success and failure sit in the same expected column. A SQLite
 * subclass writes stamped rows to a temporary file and reads them back through the built filters.
 */
#include "core/tools/tenantgate.hpp"

#include "core/exception/service_exception.hpp"
#include "platform/sql/sql.hpp"
#include "platform/web/exceptions.hpp"
#include "tests/core/tenant_fixture.hpp"
#include "tests/support/run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace taloran_core {
namespace {

namespace sql = taloran::sql;
namespace rt = taloran::rt;
using tenant_test::load_config;

// Keyword arguments: the required ones cannot be left out, and they keep the argument types.
static_assert(std::is_constructible_v<TenantManager::SetOptions, const char*, int>);
static_assert(!std::is_constructible_v<TenantManager::SetOptions, const char*>);
static_assert(!std::is_constructible_v<TenantManager::SetOptions, const char*, bool>);
// SetFromTokenOptions follows the same rule: a first argument on its own, even a null user name,
// does not build it, so tenant_id must always be given.
static_assert(std::is_constructible_v<TenantManager::SetFromTokenOptions, const char*, int>);
static_assert(!std::is_constructible_v<TenantManager::SetFromTokenOptions, std::nullopt_t>);
// ConditionOptions cannot be built empty, so db_model is required. ApplyConditionOptions cannot be
// built from a model alone, so conditions must be spelled out too, even as std::nullopt, as the
// SQLite test does.
static_assert(!std::is_constructible_v<TenantManager::ConditionOptions>);
static_assert(!std::is_constructible_v<TenantManager::ApplyConditionOptions, sql::Model>);

// Every tenant and audit attribute, each time attribute with the value type of its own.
sql::TableModel orders_model() {
    // create_date holds a time of day and update_date a calendar date, while create_at and
    // update_at are date-times, so the stamping test sees one value of each kind.
    return sql::TableModel("t_order")
        .add_column(
            {.name = "id", .type = sql::types::BigInteger(), .primary_key = true, .autoincrement = true})
        .add_column({.name = "name", .type = sql::types::String(40)})
        .add_column({.name = "tenant_id", .type = sql::types::BigInteger()})
        .add_column({.name = "create_by", .type = sql::types::String(40)})
        .add_column({.name = "create_person", .type = sql::types::String(40)})
        .add_column({.name = "create_at", .type = sql::types::DateTime()})
        .add_column({.name = "create_date", .type = sql::types::Time()})
        .add_column({.name = "update_by", .type = sql::types::String(40)})
        .add_column({.name = "update_person", .type = sql::types::String(40)})
        .add_column({.name = "update_at", .type = sql::types::DateTime()})
        .add_column({.name = "update_date", .type = sql::types::Date()});
}

// Each test gets its own registry_, so the three models are declared again for every test. Member
// order matters: orders_, plain_ and texty_ are initialised from registry_, which must be declared
// above them.
class TenantGateTest : public tenant_test::ContextTest {
  protected:
    sql::Registry registry_;
    sql::Model orders_ = registry_.declare(orders_model());
    // No tenant, no audit attributes.
    sql::Model plain_ =
        registry_.declare(sql::TableModel("t_plain")
                              .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
                              .add_column({.name = "name", .type = sql::types::String(40)}));
    // A text column under a time attribute's name.
    sql::Model texty_ =
        registry_.declare(sql::TableModel("t_texty")
                              .add_column({.name = "id", .type = sql::types::Integer(), .primary_key = true})
                              .add_column({.name = "create_at", .type = sql::types::Text()})
                              .add_column({.name = "update_at", .type = sql::types::Text()}));

    // Builds an orders_ record with only tenant_id set. Every other column is left unset, which is
    // what the stamping tests expect to be filled.
    sql::Record order(sql::Value tenant) {
        sql::Record r(orders_);
        r.set("tenant_id", std::move(tenant));
        return r;
    }
};

// Who is in the context when a case runs.
using Who = std::function<void()>;
// Stores nothing. After userctx.reset, any read of the context by the gate then raises the 401.
const Who nobody = [] {};
const Who tenant_off = [] { TenantManager::disable(); };
const Who tenant7 = [] {
    TenantManager::set_from_token({.username = "alice", .tenant_id = 7, .tenant_enabled = true});
};
// Tenant mode is on but the id is 0. The gate treats this as a missing tenant, which is why every
// case run with it expects ValidError.
const Who tenant0 = [] {
    TenantManager::set_from_token({.username = "alice", .tenant_id = 0, .tenant_enabled = true});
};

// The outcome of a call as text: what it returned, or which error it raised.
std::string outcome(const std::function<std::string()>& call) {
    // Only three error kinds are mapped. ValidError and PermError also check their fixed message,
    // fields and errors texts, so a gate error with other wording fails here. Any other exception
    // type propagates and fails the test.
    try {
        return call();
    } catch (const taloran::web::HTTPException& e) {
        return "HTTP " + std::to_string(e.status_code);
    } catch (const ValidError& e) {
        EXPECT_EQ(e.message(), "多租户模式,丢失租户标识");
        EXPECT_EQ(e.fields(), "tenant_enabled");
        EXPECT_EQ(e.errors(), "多租户模式下，tenant_id = null");
        return "ValidError";
    } catch (const PermError& e) {
        EXPECT_EQ(e.message(), "无权操作其他租户数据");
        EXPECT_EQ(e.errors(), "当前用户的租户与数据的租户信息不一致");
        return "PermError";
    }
}

// Renders an absent condition as "none", so "no filter" can be compared as text next to real
// expressions.
std::string text(const std::optional<sql::Expr>& e) {
    return e ? e->to_string() : "none";
}

TEST_F(TenantGateTest, SettersFollowTheConfigurationUnlessTold) {
    struct Case {
        const char* name;
        bool config_enabled;
        Who who;
        std::optional<std::string> username;
        std::optional<std::int64_t> tenant_id;
        Flag enabled;
    };
    // The default-tenant case expects 1, which is the default tenant id that load_config(true)
    // provides. With mode off, set keeps the user name but drops the tenant and stores false.
    // set_from_token keeps a given flag such as "yes" exactly as given.
    const Case cases[] = {
        {"set, mode on", true, [] { TenantManager::set({.username = "系统初始化", .tenant_id = 1}); },
         "系统初始化", 1, true},
        {"set, mode off drops the tenant", false,
         [] { TenantManager::set({.username = "用户注册", .tenant_id = 1}); }, "用户注册", std::nullopt,
         false},
        {"set with the configured default tenant", true,
         [] { TenantManager::set({.username = "x", .tenant_id = AppConfig.get_default_tenant_id()}); }, "x",
         1, true},
        {"disable ignores the configuration", true, [] { TenantManager::disable(); }, std::nullopt,
         std::nullopt, false},
        {"token without flag, mode off", false,
         [] { TenantManager::set_from_token({.username = "t", .tenant_id = 4}); }, "t", std::nullopt, false},
        {"token with flag", false,
         [] { TenantManager::set_from_token({.username = "t", .tenant_id = 4, .tenant_enabled = "yes"}); },
         "t", 4, "yes"},
    };
    for (const auto& c : cases) {
        // Every case loads its own configuration and first stores ("previous", 99, true). This
        // shows the setter replaces all three fields rather than keeping old ones.
        SCOPED_TRACE(c.name);
        load_config(c.config_enabled);
        set_userctx(TenantUserInfo("previous", 99, true));
        c.who();
        TenantUserInfo u = get_userctx();
        EXPECT_EQ(u.username, c.username);
        EXPECT_EQ(u.tenant_id, c.tenant_id);
        EXPECT_EQ(u.tenant_enabled, c.enabled);
    }
}

// The plain_ cases show that a model without tenant_id returns without reading the context: they
// pass even with nothing stored, while the same call on orders_ raises the 401. When mode is on,
// apply_tenant_condition puts the tenant test first and joins it to the given conditions with
// and_. With no conditions it returns the tenant test alone.
TEST_F(TenantGateTest, TenantConditions) {
    const sql::Expr paid = orders_->c("name") == "paid";
    const std::string own = (orders_->c("tenant_id") == 7).to_string();
    struct Case {
        const char* name;
        Who who;
        sql::Model model;
        std::optional<sql::Expr> conditions;
        std::string get;    // get_tenant_condition
        std::string apply;  // apply_tenant_condition
    };
    const Case cases[] = {
        {"model without tenant reads no context", nobody, plain_, paid, "none", paid.to_string()},
        {"model without tenant, no conditions", nobody, plain_, std::nullopt, "none", "none"},
        {"tenant mode off", tenant_off, orders_, paid, "none", paid.to_string()},
        {"tenant mode off, no conditions", tenant_off, orders_, std::nullopt, "none", "none"},
        {"own tenant alone", tenant7, orders_, std::nullopt, own, own},
        {"own tenant first, then the conditions", tenant7, orders_, paid, own,
         sql::and_(orders_->c("tenant_id") == 7, paid).to_string()},
        {"tenant mode on without tenant", tenant0, orders_, paid, "ValidError", "ValidError"},
        {"nothing stored", nobody, orders_, paid, "HTTP 401", "HTTP 401"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        userctx.reset({});  // nothing stored
        c.who();
        // Both functions are called for every case under the same context, so any difference
        // between their outcomes comes only from the conditions argument.
        EXPECT_EQ(outcome([&] { return text(TenantManager::get_tenant_condition({.db_model = c.model})); }),
                  c.get);
        EXPECT_EQ(outcome([&] {
                      return text(TenantManager::apply_tenant_condition(
                          {.db_model = c.model, .conditions = c.conditions}));
                  }),
                  c.apply);
    }
}

// With mode on, a record with no tenant fails like one with another tenant. With mode off, only a
// record with no tenant passes: tenant 8 is still refused. A record of plain_ has no tenant column
// but still reads the context, so nothing stored gives the 401.
TEST_F(TenantGateTest, CheckPermission) {
    struct Case {
        const char* name;
        Who who;
        bool tenant_column;
        sql::Value record_tenant;
        std::string expected;
    };
    const Case cases[] = {
        {"no tenant column still reads the context", nobody, false, nullptr, "HTTP 401"},
        {"no tenant column", tenant7, false, nullptr, "ok"},
        {"own tenant", tenant7, true, 7, "ok"},
        {"other tenant", tenant7, true, 8, "PermError"},
        {"record without tenant, mode on", tenant7, true, nullptr, "PermError"},
        {"record without tenant, mode off", tenant_off, true, nullptr, "ok"},
        {"record with tenant, mode off", tenant_off, true, 8, "PermError"},
        {"mode on, context without tenant", tenant0, true, 7, "ValidError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        userctx.reset({});
        c.who();
        // plain_ records stand for tables without tenant_id. order() gives an orders_ record
        // carrying the case's tenant value, which may be null.
        sql::Record rec = c.tenant_column ? order(c.record_tenant) : sql::Record(plain_);
        EXPECT_EQ(outcome([&] {
                      TenantManager::check_permission(rec);
                      return std::string("ok");
                  }),
                  c.expected);
    }
}

// Zero counts as empty: a record holding 0 gets the user's tenant, 7. With mode off, an empty or
// zero tenant becomes null, while 8 is kept.
TEST_F(TenantGateTest, StampingTheTenantRefusesOtherTenantsBeforeWritingAnything) {
    struct Case {
        const char* name;
        Who who;
        sql::Value before;
        std::string expected;  // the tenant afterwards, or the error
    };
    const Case cases[] = {
        {"empty takes the user's tenant", tenant7, nullptr, "7"},
        {"zero is empty", tenant7, 0, "7"},
        {"own tenant stays", tenant7, 7, "7"},
        {"other tenant refused", tenant7, 8, "PermError"},
        {"mode off keeps none", tenant_off, nullptr, "None"},
        {"mode off keeps another tenant", tenant_off, 8, "8"},
        {"mode off turns zero into none", tenant_off, 0, "None"},
        {"mode on without tenant", tenant0, nullptr, "ValidError"},
        {"nothing stored", nobody, nullptr, "HTTP 401"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        userctx.reset({});
        c.who();
        sql::Record rec = order(c.before);
        // update_by is given a value that a successful stamp would overwrite. The clone taken next
        // can then show that a refused call wrote no column at all, not even before it failed.
        rec.set("update_by", "earlier");
        sql::Record untouched = rec.clone();
        std::string result = outcome([&] {
            TenantManager::set_field_with_user_and_tenant(rec);
            return rec.get("tenant_id").to_string();
        });
        EXPECT_EQ(result, c.expected);
        // Only the error outcomes are compared in full. After a success, tenant_id and the audit
        // columns are meant to change.
        if (result == "PermError" || result == "ValidError" || result == "HTTP 401") {
            EXPECT_EQ(rec.values(), untouched.values()) << "a refused record keeps every value";
        }
    }
}

// Lists only the columns each case checks. Generated times are tested in the next test, apart from
// the preset create_at, which must stay as given.
TEST_F(TenantGateTest, StampingTheAuditAttributes) {
    const sql::DateTime old{{2001, 2, 3}, {4, 5, 6, 789}};
    struct Case {
        const char* name;
        Who who;
        std::vector<std::pair<const char*, sql::Value>> given;
        std::vector<std::pair<const char*, sql::Value>> expected;  // "now" checked apart
    };
    const Who nameless = [] {
        TenantManager::set_from_token({.username = std::nullopt, .tenant_id = 7, .tenant_enabled = true});
    };
    // Empty text and 0 in a creator column count as empty and get the user name. A non-empty
    // creator is kept, while updaters are always replaced. With no user name, the updaters become
    // null rather than keeping "bob" or "x".
    const Case cases[] = {
        {"empty creators and updaters are filled",
         tenant7,
         {},
         {{"create_by", "alice"},
          {"create_person", "alice"},
          {"update_by", "alice"},
          {"update_person", "alice"}}},
        {"empty text and zero count as empty",
         tenant7,
         {{"create_by", ""}, {"create_person", 0}},
         {{"create_by", "alice"}, {"create_person", "alice"}}},
        {"a named creator stays, the updater is replaced",
         tenant7,
         {{"create_by", "bob"}, {"create_person", "carol"}, {"update_by", "bob"}, {"update_person", "carol"}},
         {{"create_by", "bob"},
          {"create_person", "carol"},
          {"update_by", "alice"},
          {"update_person", "alice"}}},
        {"no user name: updaters become none",
         nameless,
         {{"create_by", "bob"}, {"update_by", "bob"}, {"update_person", "x"}},
         {{"create_by", "bob"}, {"update_by", nullptr}, {"update_person", nullptr}}},
        {"a set creation time stays", tenant7, {{"create_at", old}}, {{"create_at", old}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // There is no reset here, because every Who used below overwrites the whole context.
        c.who();
        sql::Record rec = order(nullptr);
        for (const auto& [k, v] : c.given) rec.set(k, v);
        TenantManager::set_field_with_user_and_tenant(rec);
        for (const auto& [k, v] : c.expected)
            EXPECT_EQ(rec.get(k), v) << k << " = " << rec.get(k).to_string();
    }
}

TEST_F(TenantGateTest, TimesFollowTheColumnTypeWithoutMicroseconds) {
    tenant7();
    const sql::DateTime old{{2001, 2, 3}, {4, 5, 6, 789}};
    sql::Record rec = order(nullptr);
    // The preset update_at and update_date are expected to be replaced by the current time, since
    // both are checked against before and after below.
    rec.set("update_at", old);
    rec.set("update_date", sql::Date{2001, 2, 3});
    // The start time is cut to whole seconds because stamped times carry no microseconds. For
    // example, starting at 10:00:00.500 and stamping 10:00:00 would break the lower bound unless
    // before is also 10:00:00.
    const sql::DateTime before = sql::DateTime::now_local().without_microseconds();
    TenantManager::set_field_with_user_and_tenant(rec);
    const sql::DateTime after = sql::DateTime::now_local();

    for (const char* field : {"create_at", "update_at"}) {
        SCOPED_TRACE(field);
        ASSERT_EQ(rec.get(field).kind(), sql::Value::Kind::DateTime);
        sql::DateTime t = rec.get(field).as_datetime();
        EXPECT_EQ(t.time.microsecond, 0);
        EXPECT_LE(before, t);
        EXPECT_LE(t, after);
    }
    ASSERT_EQ(rec.get("create_date").kind(), sql::Value::Kind::Time);  // a time-of-day column
    EXPECT_EQ(rec.get("create_date").as_time().microsecond, 0);
    ASSERT_EQ(rec.get("update_date").kind(), sql::Value::Kind::Date);
    // The date and time-of-day checks are skipped when midnight passes during the call, because
    // before and after then fall on different days.
    if (before.date == after.date) {
        EXPECT_EQ(rec.get("update_date").as_date(), before.date);
        EXPECT_LE(before.time, rec.get("create_date").as_time());
        EXPECT_LE(rec.get("create_date").as_time(), after.time);
    }

    // A text column under a time name is left as it was.
    sql::Record texty(texty_);
    texty.set("update_at", "yesterday");
    TenantManager::set_field_with_user_and_tenant(texty);
    // With text columns under the time names, neither is stamped: create_at stays null and
    // update_at keeps its text.
    EXPECT_TRUE(texty.get("create_at").is_null());
    EXPECT_EQ(texty.get("update_at"), sql::Value("yesterday"));

    // A name that is no column of the given table is a lookup error.
    sql::Record plain(plain_);
    // plain_ has no create_at column, so setting it through the model raises sql::AttributeError
    // rather than being skipped.
    EXPECT_THROW(TenantManager::_setattr_column_value(*plain_, plain, "create_at"), sql::AttributeError);
}

using taloran_tests::run;

// A real SQLite file: the filter keeps other tenants' rows out, the stamped values reach the table.
class TenantGateSqliteTest : public TenantGateTest {
  protected:
    // The directory name joins the process id and a per-process counter, so parallel test
    // processes and repeated tests each get their own database file. create_all makes the tables
    // of every model in registry_. run drives the coroutine to completion before the test body
    // starts.
    void SetUp() override {
        TenantGateTest::SetUp();
        static std::atomic<int> n{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("taloran-tenantgate-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        std::filesystem::create_directories(dir_);
        engine_ = sql::create_async_engine("sqlite:///" + (dir_ / "tenants.db").string());
        run([](sql::Engine engine, sql::MetaData metadata) -> rt::asio::awaitable<bool> {
            co_await sql::create_all(engine, metadata);
            co_return true;
        }(engine_, registry_.metadata));
    }
    // The engine is closed before the directory is removed, so the database file is no longer open
    // when it is deleted.
    void TearDown() override {
        engine_.close();
        std::filesystem::remove_all(dir_);
        TenantGateTest::TearDown();
    }

    // Adds all records in one session and commits them once. The records are moved into the
    // coroutine so they stay valid while it runs.
    void insert(std::vector<sql::Record> records) {
        run([](sql::Engine engine, std::vector<sql::Record> records) -> rt::asio::awaitable<bool> {
            sql::AsyncSession s(engine);
            for (auto& r : records) s.add(r);
            co_await s.commit();
            co_await s.close();
            co_return true;
        }(engine_, std::move(records)));
    }

    // Rows come back ordered by id, which follows insertion order. The per-index comparison with
    // stamped relies on this. A missing where selects every row.
    std::vector<sql::Record> select(std::optional<sql::Expr> where) {
        return run([](sql::Engine engine, sql::Model orders,
                      std::optional<sql::Expr> where) -> rt::asio::awaitable<std::vector<sql::Record>> {
            sql::AsyncSession s(engine);
            auto stmt = sql::select(orders).order_by(orders->c("id"));
            if (where) stmt.where(*where);
            auto result = co_await s.execute(stmt);
            co_await s.close();
            co_return result.records();
        }(engine_, orders_, std::move(where)));
    }

    std::filesystem::path dir_;
    sql::Engine engine_;
};

TEST_F(TenantGateSqliteTest, FilteredSelectReturnsOnlyTheUsersTenant) {
    std::vector<sql::Record> stamped;
    struct Row {
        const char* user;
        int tenant;
        const char* name;
    };
    // The context is switched before each row is stamped, so each record takes its own user's name
    // and tenant: rows a1 and a2 get 7, b1 and b2 get 8.
    for (const Row& row :
         {Row{"alice", 7, "a1"}, Row{"bob", 8, "b1"}, Row{"alice", 7, "a2"}, Row{"bob", 8, "b2"}}) {
        TenantManager::set_from_token(
            {.username = row.user, .tenant_id = row.tenant, .tenant_enabled = true});
        sql::Record r(orders_);
        r.set("name", row.name);
        TenantManager::set_field_with_user_and_tenant(r);
        stamped.push_back(r);
    }
    insert(stamped);

    // Stamped values are what the table holds.
    auto all = select(std::nullopt);
    ASSERT_EQ(all.size(), 4u);
    // Every stamped value, including the generated times and dates, must read back equal from the
    // table. A stamped time therefore has to survive the SQLite round trip.
    for (std::size_t i = 0; i < all.size(); ++i)
        for (const char* col : {"tenant_id", "create_by", "create_person", "create_at", "create_date",
                                "update_by", "update_person", "update_at", "update_date"})
            EXPECT_EQ(all[i].get(col), stamped[i].get(col)) << col << " of row " << i;

    auto names = [](const std::vector<sql::Record>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.get<std::string>("name"));
        return out;
    };
    tenant7();
    EXPECT_EQ(names(select(
                  TenantManager::apply_tenant_condition({.db_model = orders_, .conditions = std::nullopt}))),
              (std::vector<std::string>{"a1", "a2"}));
    // With tenant 7 in the context, "%2" matches a2 and b2, but the tenant test keeps only a2.
    // Asking for b1 returns nothing, because the tenant test is joined to the given condition with
    // and_.
    EXPECT_EQ(names(select(TenantManager::apply_tenant_condition(
                  {.db_model = orders_, .conditions = orders_->c("name").like("%2")}))),
              (std::vector<std::string>{"a2"}));
    EXPECT_EQ(names(select(TenantManager::apply_tenant_condition(
                  {.db_model = orders_, .conditions = orders_->c("name") == "b1"}))),
              (std::vector<std::string>{}));
    // Every row that passes the tenant filter must also pass check_permission under the same
    // context.
    for (const auto& row : select(TenantManager::get_tenant_condition({.db_model = orders_})))
        EXPECT_NO_THROW(TenantManager::check_permission(row));

    // With tenant mode off, apply_tenant_condition returns no tenant filter here, so all four rows
    // come back.
    TenantManager::disable();
    EXPECT_EQ(select(TenantManager::apply_tenant_condition({.db_model = orders_, .conditions = std::nullopt}))
                  .size(),
              4u);
}

}  // namespace
}  // namespace taloran_core
