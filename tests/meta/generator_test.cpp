// The generator end to end: the sample catalogue in a real database (a SQLite file, or, run with
// TALORAN_TEST_BACKEND=postgres, a database of its own on the PostgreSQL server of TALORAN_TEST_PG_URL)
// rendered into a real workspace folder, checked against golden files, Python and black; the taloran-gen
// command.
#include "core/config/app_config.hpp"
#include "core/engine/database_engine.hpp"
#include "core/exception/service_exception.hpp"
#include "meta/generate/entity_table/catalog.hpp"
#include "meta/tools/catalogscan.hpp"
#include "meta/tools/codegenkit.hpp"
#include "meta/tools/sample_catalog.hpp"
#include "platform/sql/sql.hpp"
#include "tests/core/db_fixture.hpp"
#include "tests/support/backend.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace sql = taloran::sql;
using boost::asio::awaitable;
using taloran_core::AppConfig;
using taloran_core::ValidError;
using taloran_core::testing::run;
using taloran_meta::MetaQuery;
using taloran_meta::MetaTemplate;

// Returns the repository root that holds the demo templates and the golden files. It uses
// TALORAN_SOURCE_DIR when that is set, and otherwise the working directory, so without the
// variable the tests must be started from the root.
fs::path source_dir() {
    const char* dir = std::getenv("TALORAN_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

// Binary mode keeps line endings as they are, which the byte-for-byte golden comparison needs. A
// file that cannot be opened yields an empty string rather than an exception.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Missing parent folders are created first, so a test can place a hand-kept file in a folder the
// generator has not made yet. An existing file is truncated and replaced.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Every file below `root`, relative, outside the application folder "app".
std::set<std::string> tree(const fs::path& root) {
    // Only regular files count, so empty folders left by the generator are invisible.
    // generic_string gives '/' separators, so the set compares directly with sample_tree. Dropping
    // "app/" keeps the configuration and the SQLite file out of the result.
    std::set<std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
            std::string rel = e.path().lexically_relative(root).generic_string();
            if (!rel.starts_with("app/")) files.insert(rel);
        }
    return files;
}

int shell(const std::string& cmd) {
    // std::system returns a wait status rather than the exit code. WIFEXITED/WEXITSTATUS unpack
    // it, and any child that did not exit normally is reported as -1.
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string quoted(const fs::path& p) {
    // Single quotes make the shell treat a workspace path that contains spaces as one word.
    return "'" + p.string() + "'";
}

// The workspace of one test: <ws>/app/config/app.yaml names the "Meta" data source and the templates;
// the application root is <ws>/app, so generated files land below <ws>.
class GeneratorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // On PostgreSQL each test gets its own database, so catalogue rows never leak between
        // tests. The test URL is the admin URL with everything after its last '/' replaced, e.g.
        // ".../postgres" becomes ".../" followed by the new name.
        if (taloran_tests::on_postgres()) {
            auto pg = taloran_core::testing::pg_url();
            // GTEST_SKIP returns from SetUp with url_ still empty, and TearDown uses that to know
            // there is nothing to undo.
            if (!pg) GTEST_SKIP() << "TALORAN_TEST_PG_URL is not set: PostgreSQL tests skipped";
            admin_url_ = *pg;
            database_ = taloran_core::testing::unique_name("gen");
            admin("CREATE DATABASE " + database_);
            url_ = admin_url_.substr(0, admin_url_.rfind('/') + 1) + database_;
        } else {
            // The SQLite file lives below app/, so tree() never reports it as generated output.
            url_ = dir_.sqlite_url("app/data/meta.db");
        }
        // Only the "Meta" data source and the templates folder are configured, and the file is
        // loaded into the global AppConfig before the test body runs. Tests that rewrite this file
        // must call load_dir again for the change to apply.
        write(config_dir() / "app.yaml",
              "environment:\n  model: test\n  logging_level: WARNING\n"
              "databases:\n  Meta: " +
                  url_ +
                  "\n"
                  "paths:\n  templates: " +
                  (source_dir() / "examples/demo/templates").string() + "\n");
        AppConfig.load_dir(config_dir());
    }

    void TearDown() override {
        // Skipped tests leave url_ empty, so there are no engines to close and no database to
        // drop.
        if (url_.empty()) return;
        // Pooled connections are closed before the drop and the configuration is reset so the next
        // test loads its own. WITH (FORCE) drops the database even if some connection still holds
        // it.
        taloran_core::DatabaseEngine().close();
        AppConfig.reset();
        if (!database_.empty()) admin("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    }

    const fs::path& ws() const { return dir_.path(); }
    fs::path config_dir() const { return dir_.path() / "app/config"; }

    // Runs `body` with a session on the "Meta" data source.
    template <class F>
    void with_session(F body) {
        // The engine is fetched before the coroutine starts. body is moved into a coroutine
        // parameter, so its captures live in the coroutine frame for as long as it runs.
        sql::Engine engine = taloran_core::DatabaseEngine().get_async_engine("Meta");
        run([](sql::Engine engine, F body) -> awaitable<void> {
            sql::AsyncSession db(engine);
            // co_await is not allowed inside a catch handler, so the exception is stored and the
            // session is closed first. The exception is then rethrown, which lets ValidError reach
            // callers such as expect_valid_error.
            std::exception_ptr error;
            try {
                co_await body(db);
            } catch (...) {
                error = std::current_exception();
            }
            co_await db.close();
            if (error) std::rethrow_exception(error);
        }(engine, std::move(body)));
    }

    void seed() {
        with_session([](sql::AsyncSession& db) { return taloran_meta::seed_sample_catalog(db); });
    }

    void render_schema(std::string schema) {
        with_session([schema](sql::AsyncSession& db) -> awaitable<void> {
            MetaTemplate generator(&db);
            co_await generator.render_schema(schema);
        });
    }

    MetaTemplate::RenderResult render_table(std::string schema, std::string table,
                                            std::vector<std::string> files) {
        MetaTemplate::RenderResult result;
        // result is captured by reference because run() finishes the coroutine before render_table
        // returns. The names and the list are copied.
        with_session([&, schema, table, files](sql::AsyncSession& db) -> awaitable<void> {
            MetaTemplate generator(&db);
            result = co_await generator.render_table(schema, table, files);
        });
        return result;
    }

    void admin(const std::string& statement) {
        // Each statement runs on a throwaway engine against the admin URL with autocommit on,
        // because PostgreSQL refuses CREATE and DROP DATABASE inside a transaction. The inner
        // scope closes the session before the engine is disposed, so no connection stays open.
        run([](std::string url, std::string statement) -> awaitable<void> {
            sql::Engine engine = sql::create_async_engine(url);
            sql::SessionOptions options;
            options.autocommit = true;
            {
                sql::AsyncSession db(engine, options);
                co_await db.execute(statement);
                co_await db.close();
            }
            co_await engine.dispose();
        }(admin_url_, statement));
    }
    std::string admin_url_, database_;

    taloran_core::testing::TempDir dir_;
    std::string url_;
};

// This is the full output for schema "sample" below the workspace: three active tables and one
// view, each with an entity module and a page. It also holds a package marker at every backend
// level and the configuration module. The inactive t_archive has no files.
const std::set<std::string> sample_tree = {
    "backend/sample/__init__.py",
    "backend/sample/generate/__init__.py",
    "backend/sample/generate/entity_table/__init__.py",
    "backend/sample/generate/entity_table/t_customer.py",
    "backend/sample/generate/entity_table/t_order.py",
    "backend/sample/generate/entity_table/t_order_item.py",
    "backend/sample/generate/entity_view/__init__.py",
    "backend/sample/generate/entity_view/v_order_total.py",
    "backend/sample/meta_config.py",
    "frontend/src/views/sample/generate/table/t_customer.vue",
    "frontend/src/views/sample/generate/table/t_order.vue",
    "frontend/src/views/sample/generate/table/t_order_item.vue",
    "frontend/src/views/sample/generate/view/v_order_total.vue",
};

// Golden files: the generated text of one table and one view, byte for byte. TALORAN_UPDATE_GOLDEN=1
// rewrites them from the generator's output (then review the difference).
void expect_golden(const fs::path& generated, const std::string& golden_name) {
    // Golden files are read from the source tree, not from the workspace.
    fs::path golden = source_dir() / "tests/meta/golden" / golden_name;
    // Only the exact value "1" triggers a rewrite. The golden is overwritten before the
    // comparison, so the comparison then always passes.
    if (const char* update = std::getenv("TALORAN_UPDATE_GOLDEN"); update && std::string(update) == "1")
        write(golden, read(generated));
    EXPECT_EQ(read(generated), read(golden)) << generated << " differs from " << golden;
}

TEST_F(GeneratorTest, SampleSchemaWritesTheExpectedTree) {
    seed();
    render_schema("sample");
    EXPECT_EQ(tree(ws()), sample_tree);

    fs::path entity = ws() / "backend/sample/generate/entity_table";
    fs::path pages = ws() / "frontend/src/views/sample/generate";
    expect_golden(entity / "t_order.py", "t_order.py");
    expect_golden(pages / "table/t_order.vue", "t_order.vue");
    expect_golden(ws() / "backend/sample/generate/entity_view/v_order_total.py", "v_order_total.py");
    expect_golden(pages / "view/v_order_total.vue", "v_order_total.vue");
    EXPECT_EQ(
        read(ws() / "backend/sample/meta_config.py"),
        "from taloran_core import MetaConfigSetting\n\nMetaConfig = MetaConfigSetting(\n    "
        "engine_name=\"Sample\",\n"
        "    schema_name=\"sample\",\n    router_path=\"sample\",\n    router_tags=\"\\u793a\\u4f8b\",\n)\n");

    // Inactive rows are left out: the column legacy_code and its index of t_order, the table t_archive.
    std::string order = read(entity / "t_order.py");
    // No occurrence of "legacy" is allowed anywhere in the module, which covers both the inactive
    // column and its index.
    EXPECT_EQ(order.find("legacy"), std::string::npos) << order;

    // Every module compiles and black leaves it as it is.
    std::string modules;
    // All Python files are passed in one command. py_compile exits non-zero on any syntax error.
    // black with --config /dev/null ignores any project settings and uses line length 110, and
    // --check exits non-zero if it would reformat anything. Both tools must be on PATH.
    for (auto& f : sample_tree)
        if (f.ends_with(".py")) modules += " " + quoted(ws() / f);
    EXPECT_EQ(shell("python3 -m py_compile" + modules), 0);
    EXPECT_EQ(shell("black -q --check -l 110 --config /dev/null" + modules), 0);
}

// A root configured with a trailing "/" once counted as its own parent, and the tree went into the
// application folder.
TEST_F(GeneratorTest, ARootWithATrailingSlashWritesBesideTheApplication) {
    seed();
    // app.yaml ends inside the "paths:" mapping, so the appended indented "root:" line joins it.
    // The root points at <ws>/app with a trailing '/'.
    write(config_dir() / "app.yaml",
          read(config_dir() / "app.yaml") + "  root: " + (ws() / "app").string() + "/\n");
    AppConfig.load_dir(config_dir());
    // Asking for "entity" is what brings meta_config.py along; the last test shows that pages
    // alone do not write it.
    render_table("sample", "t_customer", {"vue", "entity"});
    EXPECT_TRUE(fs::exists(ws() / "frontend/src/views/sample/generate/table/t_customer.vue"));
    EXPECT_TRUE(fs::exists(ws() / "backend/sample/meta_config.py"));
    EXPECT_FALSE(fs::exists(ws() / "app/frontend"));
    EXPECT_FALSE(fs::exists(ws() / "app/backend"));
}

TEST_F(GeneratorTest, HandKeptFilesAreRespected) {
    seed();
    render_schema("sample");
    fs::path generated_py = ws() / "backend/sample/generate/entity_table/t_order.py";
    fs::path generated_vue = ws() / "frontend/src/views/sample/generate/table/t_order.vue";
    std::string module = read(generated_py), page = read(generated_vue);
    std::string config = read(ws() / "backend/sample/meta_config.py");

    // A hand-kept file sits at the generated path with the "generate" segment removed. When it
    // exists, the generator writes a commented copy instead of the live file.
    fs::path kept_py = ws() / "backend/sample/entity_table/t_order.py";
    fs::path kept_vue = ws() / "frontend/src/views/sample/table/t_order.vue";
    fs::path marker = ws() / "backend/sample/generate/__init__.py";
    write(kept_py, "# mine\n");
    write(kept_vue, "<template><p>mine</p></template>\n");
    write(marker, "# edited by hand\n");
    write(ws() / "backend/sample/meta_config.py", "# edited by hand\n");

    // The unknown kind "bogus" is dropped without error. The result lists the recognised kinds in
    // the order asked, each with the uncommented text, which equals what the earlier schema render
    // wrote.
    auto result = render_table("sample", "t_order", {"entity", "bogus", "vue"});
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].first, "entity");
    EXPECT_EQ(result[0].second, module);
    EXPECT_EQ(result[1].first, "vue");
    EXPECT_EQ(result[1].second, page);

    // This builds the expected Python copy by prefixing every line with "# ". For "a\nb\n" the
    // loop gives "# a\n# b\n# ", and the appended "\n" turns the trailing "# " into a final line
    // of its own.
    std::string commented = "# ";
    for (char c : module) commented += c == '\n' ? std::string("\n# ") : std::string(1, c);
    EXPECT_EQ(read(generated_py), commented + "\n");
    EXPECT_EQ(read(generated_vue), MetaTemplate::comment_vue_text(page));
    // rfind with position 0 is a starts-with check: the commented page must open with a commented
    // template tag.
    EXPECT_EQ(read(generated_vue).rfind("<!--<template>-->\n", 0), 0u);
    EXPECT_EQ(read(kept_py), "# mine\n");
    EXPECT_EQ(read(kept_vue), "<template><p>mine</p></template>\n");
    // Existing package markers and the existing configuration module are never overwritten, even
    // though the render needed them.
    EXPECT_EQ(read(marker), "# edited by hand\n");
    EXPECT_EQ(read(ws() / "backend/sample/meta_config.py"), config);

    // Pages alone touch neither the markers nor the configuration module.
    fs::remove(ws() / "backend/sample/meta_config.py");
    fs::remove(kept_vue);
    result = render_table("sample", "t_order", {"vue"});
    EXPECT_EQ(read(generated_vue), page);
    EXPECT_FALSE(fs::exists(ws() / "backend/sample/meta_config.py"));
}

TEST_F(GeneratorTest, CatalogueQueriesAndTheirErrors) {
    seed();
    with_session([](sql::AsyncSession& db) -> awaitable<void> {
        auto [all_tables, all_views] = co_await MetaQuery::get_tables_views_by_schema_name(&db, "sample");
        // Without the flag all four tables are returned, including the inactive t_archive. The
        // flag removes only that one.
        EXPECT_EQ(all_tables.size(), 4u);
        EXPECT_EQ(all_views.size(), 1u);
        auto [tables, views] = co_await MetaQuery::get_tables_views_by_schema_name(&db, "sample", true);
        EXPECT_EQ(tables.size(), 3u);
        EXPECT_EQ(views.size(), 1u);

        // is_active restricts the related rows only: the inactive table is found, with its active columns.
        auto archive = co_await MetaQuery::query_metatable(&db, "sample", "t_archive", true);
        EXPECT_TRUE(archive.has_value());
        // (The session hands out one record per row: read the active relations before loading all.)
        auto order = co_await MetaQuery::query_metatable(&db, "sample", "t_order", true);
        EXPECT_EQ(order->related("MetaSchema").records.at(0).get("schema_name"), sql::Value("sample"));
        // The counts are copied into locals before the unfiltered query. That query yields the
        // same record, and its relations then hold every row: ten columns against nine, four
        // constraints against three.
        std::size_t active_columns = order->related("MetaColumns").records.size();
        std::size_t active_constraints = order->related("MetaConstraints").records.size();
        auto order_all = co_await MetaQuery::query_metatable(&db, "sample", "t_order");
        EXPECT_EQ(active_columns, 9u);
        EXPECT_EQ(order_all->related("MetaColumns").records.size(), 10u);
        EXPECT_EQ(active_constraints, 3u);
        EXPECT_EQ(order_all->related("MetaConstraints").records.size(), 4u);
        // A view's name is not found through the table query; views are reached only through
        // query_metaview.
        EXPECT_FALSE((co_await MetaQuery::query_metatable(&db, "sample", "v_order_total", true)).has_value());
        auto view = co_await MetaQuery::query_metaview(&db, "sample", "v_order_total", true);
        EXPECT_EQ(view->related("MetaColumns").records.size(), 4u);
    });

    // body runs through with_session, so a real session is open even when the body ignores it.
    // ADD_FAILURE is reached only if nothing was thrown, and exceptions of any other type escape
    // and fail the test.
    auto expect_valid_error = [&](auto body, const std::string& message) {
        try {
            with_session(body);
            ADD_FAILURE() << "expected ValidError: " << message;
        } catch (const ValidError& e) {
            EXPECT_EQ(e.message(), message);
        }
    };
    const std::string no_session = "未设置数据库会话，请检查您的代码逻辑";
    const std::string no_schema = "数据库模式(schema): nope 不存在";
    expect_valid_error(
        [](sql::AsyncSession&) -> awaitable<void> {
            // A null session is refused with the same message by both MetaTemplate and MetaQuery,
            // before any query is made.
            MetaTemplate generator(nullptr);
            co_await generator.render_schema("sample");
        },
        no_session);
    expect_valid_error(
        [](sql::AsyncSession&) -> awaitable<void> {
            co_await MetaQuery::query_metaview(nullptr, "sample", "v");
        },
        no_session);
    expect_valid_error(
        [](sql::AsyncSession& db) -> awaitable<void> {
            MetaTemplate generator(&db);
            co_await generator.render_schema("nope");
        },
        no_schema);
    expect_valid_error(
        [](sql::AsyncSession& db) -> awaitable<void> {
            co_await MetaQuery::query_metatable(&db, "nope", "t_order");
        },
        no_schema);
    expect_valid_error(
        [](sql::AsyncSession& db) -> awaitable<void> {
            std::vector<std::string> files{"entity"};
            MetaTemplate generator(&db);
            co_await generator.render_table("sample", "t_missing", files);
        },
        "数据表(table): t_missing 在数据库模式(schema): sample 中不存在");
    // An empty list of kinds returns an empty result without checking that the table exists. The
    // tree check that follows confirms that none of the failing calls above wrote any file.
    EXPECT_TRUE(render_table("sample", "t_missing", {}).empty());
    EXPECT_EQ(tree(ws()), std::set<std::string>{});
}

TEST_F(GeneratorTest, NamesThatLeaveTheSchemaFolderAreRefused) {
    seed();
    // The bad names cover the empty name, the dot names, climbing out, both separators and an
    // absolute path. Each is tried once as the schema and once as the table, and fields() must
    // name whichever argument was bad.
    for (std::string bad : {"", ".", "..", "../x", "a/b", "a\\b", "/abs"}) {
        for (bool as_schema : {true, false}) {
            try {
                render_table(as_schema ? bad : "sample", as_schema ? "t_order" : bad, {"vue", "entity"});
                ADD_FAILURE() << "accepted '" << bad << "'";
            } catch (const ValidError& e) {
                EXPECT_EQ(e.fields(), as_schema ? "schema_name" : "table_name") << bad;
                EXPECT_NE(e.message().find("名称不能用作文件夹或文件名"), std::string::npos) << e.message();
            }
        }
    }
    // A catalogue row whose name climbs out stops the whole schema before anything is written.
    with_session([](sql::AsyncSession& db) -> awaitable<void> {
        auto schema = co_await MetaQuery::get_schema(&db, "sample");
        // The row is inserted directly into the catalogue, bypassing any name check on input. Only
        // its schema, name and sort order are set.
        sql::Record evil(taloran_meta::catalog_models().MetaTable);
        evil.set("meta_schema_id", schema.get("meta_schema_id"));
        evil.set("table_name", "../../evil");
        evil.set("sort_order", 9);
        db.add(evil);
        co_await db.commit();
    });
    // The throw comes with an empty tree, so every name in the schema is checked before any file
    // is written.
    EXPECT_THROW(render_schema("sample"), ValidError);
    EXPECT_EQ(tree(ws()), std::set<std::string>{});
}

// Cases that do not depend on the database: run once, on SQLite.
class GeneratorSqliteTest : public GeneratorTest {
  protected:
    void SetUp() override {
        // The skip happens before the base SetUp, so no PostgreSQL database is created. url_ stays
        // empty and TearDown does nothing.
        if (taloran_tests::on_postgres()) GTEST_SKIP() << "database-independent: run on SQLite only";
        GeneratorTest::SetUp();
    }
};

TEST_F(GeneratorSqliteTest, PackageMarkersStayBelowTheBackendFolder) {
    struct Case {
        const char* schema;
        const char* folder;  // below <ws>/backend
        std::set<std::string> markers;
    };
    // The cases pin down the upward walk. Every folder from the save folder up is marked, up to
    // and including the first one named after the schema; the stop folder itself is never marked.
    // For "generate" the inner generate folder matches, so backend/generate gets no marker.
    // "elsewhere" never matches, so the walk ends below backend.
    const Case cases[] = {
        {"shop",
         "shop/generate/entity_table",
         {"backend/shop/generate/entity_table/__init__.py", "backend/shop/generate/__init__.py",
          "backend/shop/__init__.py"}},
        {"generate",
         "generate/generate/entity_table",
         {"backend/generate/generate/entity_table/__init__.py", "backend/generate/generate/__init__.py"}},
        {"elsewhere",
         "shop/generate/entity_view",
         {"backend/shop/generate/entity_view/__init__.py", "backend/shop/generate/__init__.py",
          "backend/shop/__init__.py"}},
    };
    for (auto& c : cases) {
        // Each case starts from an empty backend folder, so markers from the previous case do not
        // count. The save folder has to exist before the call.
        fs::remove_all(ws() / "backend");
        fs::create_directories(ws() / "backend" / c.folder);
        run([](fs::path save, std::string schema, fs::path stop) -> awaitable<void> {
            // No session is given: writing markers does not touch the database.
            MetaTemplate generator;
            co_await generator._save_package_init_file(save, schema, stop);
        }(ws() / "backend" / c.folder, c.schema, ws() / "backend"));
        std::set<std::string> markers;
        for (auto& f : tree(ws()))
            if (f.starts_with("backend/")) markers.insert(f);
        EXPECT_EQ(markers, c.markers) << c.schema;
    }
}

struct Command {
    // The exit status from shell(), so -1 when the command did not exit normally, with the full
    // text the command wrote to stdout and stderr.
    int status;
    std::string out, err;
};

class GeneratorCommandTest : public GeneratorSqliteTest {
  protected:
    Command gen(const std::string& args) {
        const char* bin = std::getenv("TALORAN_BIN_DIR");
        // A relative build/bin is resolved against the working directory. args are inserted
        // unquoted, so callers pass ready shell words.
        fs::path exe = fs::path(bin ? bin : "build/bin") / "taloran-gen";
        fs::path out = ws() / "out.txt", err = ws() / "err.txt";
        int status = shell(quoted(exe) + " --config-dir " + quoted(config_dir()) + " " + args + " >" +
                           quoted(out) + " 2>" + quoted(err));
        Command c{status, read(out), read(err)};
        // The capture files are removed so they never show up in later tree() checks.
        fs::remove(out);
        fs::remove(err);
        return c;
    }
};

TEST_F(GeneratorCommandTest, SeedsGeneratesAndFailsWithOneLine) {
    auto seeded = gen("--seed-sample");
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    // Seeding is not repeatable: a second run fails with status 1 and reports that the sample
    // schema already exists.
    auto again = gen("--seed-sample");
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("sample 已存在"), std::string::npos) << again.err;

    auto all = gen("--schema sample");
    ASSERT_EQ(all.status, 0) << all.err;
    std::set<std::string> printed;
    std::istringstream lines(all.out);
    // The command prints one absolute path per written file. Taken relative to the workspace, they
    // must give exactly the expected tree.
    for (std::string line; std::getline(lines, line);)
        printed.insert(fs::path(line).lexically_relative(ws()).generic_string());
    EXPECT_EQ(printed, sample_tree);

    // A hand-kept view page makes the command write a commented copy and add the note after the
    // printed path.
    write(ws() / "frontend/src/views/sample/view/v_order_total.vue", "<template/>\n");
    auto view = gen("--schema sample --view v_order_total --kind vue");
    EXPECT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(view.out, (ws() / "frontend/src/views/sample/generate/view/v_order_total.vue").string() +
                            "  (commented copy: a hand-kept file exists)\n");

    struct Failure {
        const char* args;
        const char* says;
    };
    const Failure failures[] = {
        {"--schema nope", "数据库模式(schema): nope 不存在"},
        {"--schema sample --table t_missing", "t_missing 在数据库模式(schema): sample 中不存在"},
        {"--schema sample --view nope --kind entity", "nope 在数据库模式(schema): sample 中不存在"},
        {"--schema sample --table ../x", "名称不能用作文件夹或文件名"},
    };
    for (auto& f : failures) {
        auto r = gen(f.args);
        EXPECT_EQ(r.status, 1) << f.args;
        EXPECT_NE(r.err.find(f.says), std::string::npos) << f.args << ": " << r.err;
        // Every ordinary failure exits with status 1 and writes exactly one line to stderr.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Usage errors exit with status 2: a kind without a table or view, both a table and a view, or
    // no arguments at all.
    EXPECT_EQ(gen("--schema sample --kind entity").status, 2);
    EXPECT_EQ(gen("--schema sample --table a --view b").status, 2);
    EXPECT_EQ(gen("").status, 2);

    // A templates folder without the templates.
    fs::create_directories(ws() / "empty");
    // The configuration is replaced wholesale, and templates now points at an empty folder. The
    // error must name the missing table page template.
    write(config_dir() / "app.yaml",
          "databases:\n  Meta: " + url_ + "\npaths:\n  templates: " + (ws() / "empty").string() + "\n");
    auto no_template = gen("--schema sample --table t_order");
    EXPECT_EQ(no_template.status, 1);
    EXPECT_NE(no_template.err.find("table_vue.txt"), std::string::npos) << no_template.err;

    // A database that cannot be opened: its folder is a regular file.
    write(ws() / "blocked", "");
    write(config_dir() / "app.yaml",
          "databases:\n  Meta: sqlite:///" + (ws() / "blocked/meta.db").string() + "\n");
    auto no_db = gen("--schema sample");
    EXPECT_EQ(no_db.status, 1);
    EXPECT_NE(no_db.err.find("taloran-gen: "), std::string::npos) << no_db.err;
    EXPECT_EQ(std::count(no_db.err.begin(), no_db.err.end(), '\n'), 1) << no_db.err;
}

}  // namespace
