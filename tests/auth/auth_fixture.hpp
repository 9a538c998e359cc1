// Shared set-up of the access-control tests: a private configuration directory (app.yaml and the
// demo's policy model), a fresh policy holder, and the "Auth" data source on a real SQLite file or,
// run with TALORAN_TEST_BACKEND=postgres, on the PostgreSQL server of TALORAN_TEST_PG_URL.
//
// On PostgreSQL every test gets two schemas of its own on the shared server: one as the connection's
// default (search_path), one standing in for AuthRule's declared schema. Both are dropped at the end.
#pragma once

#include "auth/engine/policyengine.hpp"
#include "auth/entity_table/t_auth_rule.hpp"
#include "core/config/app_config.hpp"
#include "core/logger/logging_.hpp"
#include "platform/policy/sql/sql_adapter.hpp"
#include "platform/runtime/loop.hpp"
#include "platform/sql/engine.hpp"
#include "tests/core/stderr_capture.hpp"
#include "tests/support/backend.hpp"
#include "tests/support/run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace taloran_auth::testing {

namespace fs = std::filesystem;
namespace sql = taloran::sql;
namespace policy = taloran::policy;
namespace rt = taloran::rt;
using taloran_core::testing::StderrCapture;

inline const bool on_postgres = taloran_tests::on_postgres();

inline std::string unique_name(std::string_view prefix) {
    static std::atomic<int> n{0};
    return fmt::format("{}_{}_{}", prefix, ::getpid(), n.fetch_add(1));
}

inline std::string yaml_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + fmt::format("\"{}\"", items[i]);
    return out + "]";
}

// The process's one test loop: a database worker may still be letting go of a finished call's loop for a
// moment after the caller has been resumed, so a loop must outlive its calls.
template <class T>
T run(boost::asio::awaitable<T> task) {
    return taloran_tests::run_on_test_loop(std::move(task));
}

// The debug lines the facade wrote, without the "Velmaris:DEBUG  : " head; other lines are dropped.
inline std::vector<std::string> debug_lines(const StderrCapture& capture) {
    static constexpr std::string_view head = "Velmaris:DEBUG  : ";
    std::vector<std::string> out;
    for (const auto& line : capture.lines())
        if (line.rfind(head, 0) == 0) out.push_back(line.substr(head.size()));
    return out;
}

struct Settings {
    bool rebuild = false;
    std::vector<std::string> admin_users{"alice"};
    std::vector<std::string> admin_roles{"admin"};
    // The "Auth" URL; empty: the test's own database (SQLite file or PostgreSQL schema).
    std::string auth_url{};
    bool with_auth = true;   // false: no "Auth" data source in the configuration
    bool with_model = true;  // false: no casbin/model.conf
};

class AuthTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (on_postgres) {
            const char* url = std::getenv("TALORAN_TEST_PG_URL");
            if (!url || !*url)
                GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: no PostgreSQL server to test against";
            pg_base_ = url;
            default_schema_ = unique_name("auth_dflt");
            rule_schema_ = unique_name("auth_rule");
            admin_ = sql::create_async_engine(pg_base_);
            run(admin_.connect([&](sql::AsyncConnection& c) -> boost::asio::awaitable<void> {
                co_await c.execute("CREATE SCHEMA " + sql::quote_identifier(default_schema_));
            }));
        }
        dir_ = fs::temp_directory_path() / unique_name("taloran-auth");
        fs::create_directories(dir_);
        configure({});
    }

    void TearDown() override {
        PermissionEngine::_on_load_for_testing({});
        PermissionEngine::_reset_for_testing();
        if (admin_) {
            try {
                run(admin_.connect([&](sql::AsyncConnection& c) -> boost::asio::awaitable<void> {
                    for (const auto& s : {default_schema_, rule_schema_})
                        co_await c.execute("DROP SCHEMA IF EXISTS " + sql::quote_identifier(s) + " CASCADE");
                }));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "dropping the test schemas: " << e.what();
            }
            admin_.close();
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // The test database's URL: a SQLite file in the test's folder, or the server with the test's own
    // default schema.
    std::string own_url() const {
        if (on_postgres) {
            char sep = pg_base_.find('?') == std::string::npos ? '?' : '&';
            return fmt::format("{}{}options=-csearch_path%3D{}", pg_base_, sep, default_schema_);
        }
        return "sqlite:///" + (dir_ / "auth.db").string();
    }

    // A database that cannot be opened: any connection attempt fails. For SQLite the file's folder is
    // a regular file, which neither the engine registry nor SQLite can turn into a folder.
    std::string unreachable_url() const {
        if (on_postgres) return "postgresql://nobody@127.0.0.1:1/none";
        std::ofstream(dir_ / "not-a-folder") << "x";
        return "sqlite:///" + (dir_ / "not-a-folder/auth.db").string();
    }

    // Writes the configuration, loads it, and starts the holder and the logging facade afresh.
    void configure(Settings s) {
        settings_ = s;
        write_config(s);
        PermissionEngine::_reset_for_testing();
        // The holder keeps AuthRule's declared schema on a database with schemas: give it one of the
        // test's own there.
        if (on_postgres) AuthRule::table()->set_schema(rule_schema_);
        taloran_core::logging._reset_for_testing();
    }

    // Changes the configuration without touching the holder (a setting read at call time).
    void write_config(const Settings& s) {
        fs::create_directories(dir_ / "casbin");
        if (s.with_model)
            fs::copy_file(source_dir() / "examples/demo/config/casbin/model.conf", dir_ / "casbin/model.conf",
                          fs::copy_options::overwrite_existing);
        else
            fs::remove(dir_ / "casbin/model.conf");
        std::ofstream yaml(dir_ / "app.yaml");
        yaml << "environment:\n  model: test\n  is_prod: false\n  logging_level: DEBUG\n"
             << "auth:\n  rebuild_auth_rule: " << (s.rebuild ? "true" : "false") << "\n"
             << "  default_admin_users: " << yaml_list(s.admin_users) << "\n"
             << "  default_admin_roles: " << yaml_list(s.admin_roles) << "\n"
             << "databases:\n";
        if (s.with_auth) yaml << "  Auth: \"" << (s.auth_url.empty() ? own_url() : s.auth_url) << "\"\n";
        yaml << "  Other: \"sqlite:///" << (dir_ / "other.db").string() << "\"\n";
        yaml.close();
        taloran_core::AppConfig.load_dir(dir_);
    }

    static fs::path source_dir() {
        const char* d = std::getenv("TALORAN_SOURCE_DIR");
        return d ? fs::path(d) : fs::current_path();
    }

    // The schema the rule table lives in for this test's holder ("" on SQLite).
    std::string expected_rule_schema() const { return on_postgres ? rule_schema_ : ""; }

    // The rows stored in the rule table, in storage order, read with an engine of their own.
    std::vector<policy::Rule> stored_rows() const {
        auto engine = sql::create_async_engine(own_url());
        policy::SqlAdapter reader({.engine = engine, .db_class = rule_model()});
        auto rows = run(reader.load_policy());
        engine.close();
        return rows;
    }

    // Creates the rule table (where the holder will look for it) and fills it, before any holder exists.
    void seed_store(std::vector<policy::Rule> rows) const {
        auto engine = sql::create_async_engine(own_url());
        auto adapter = std::make_shared<policy::SqlAdapter>(
            policy::SqlAdapterOptions{.engine = engine, .db_class = rule_model()});
        run([](std::shared_ptr<policy::SqlAdapter> a,
               std::vector<policy::Rule> r) -> boost::asio::awaitable<void> {
            co_await a->create_table();
            co_await a->save_policy(std::move(r));
        }(adapter, std::move(rows)));
        engine.close();
    }

    sql::Model rule_model() const {
        return std::make_shared<sql::TableModel>(
            policy::rule_table_model(std::string(AuthRule::tablename), expected_rule_schema()));
    }

    fs::path dir_;
    Settings settings_;
    std::string pg_base_;
    std::string default_schema_;
    std::string rule_schema_;
    sql::Engine admin_;
};

inline policy::Rule p(std::string sub, std::string obj, std::string act) {
    return {"p", {sub, obj, act}};
}
inline policy::Rule g(std::string member, std::string role) {
    return {"g", {member, role}};
}

}  // namespace taloran_auth::testing
