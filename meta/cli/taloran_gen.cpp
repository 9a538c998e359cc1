// taloran-gen: the code generator as a command.
//
//     taloran-gen --config-dir DIR --schema NAME [--table NAME | --view NAME] [--kind entity|vue]...
//     taloran-gen --config-dir DIR --seed-sample
//
// DIR is the application's configuration folder: its "Meta" data source holds the catalogue, and the
// templates are CoreUtil's "templates" folder (paths.templates, else <application root>/templates).
// Without --table or --view the whole schema is generated (every active view, then every active table);
// --kind may be given more than once and defaults to both kinds. Every file written is printed on
// standard output, one per line, commented copies marked. --seed-sample loads the sample catalogue
// (schema "sample") and refuses when the catalogue already holds it.
//
// Exit status: 0 when done, 1 with one line on standard error when generation fails (an unknown
// schema, table or view, a missing or broken template, a database that cannot be read), 2 for a bad
// command line or configuration.
#include "core/config/app_config.hpp"
#include "core/engine/database_engine.hpp"
#include "core/exception/service_exception.hpp"
#include "meta/generate/entity_table/catalog.hpp"
#include "meta/tools/codegenkit.hpp"
#include "meta/tools/sample_catalog.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/sql/ddl.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sql = taloran::sql;
using taloran_meta::MetaTemplate;

constexpr const char* usage =
    "usage: taloran-gen --config-dir DIR --schema NAME [--table NAME | --view NAME] [--kind entity|vue]...\n"
    "       taloran-gen --config-dir DIR --seed-sample\n";

struct Options {
    std::optional<std::string> config_dir;
    std::optional<std::string> schema, table, view;
    std::vector<std::string> kinds;
    bool seed = false;
};

std::optional<Options> parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string> value;
        std::string_view name = arg;
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        auto take = [&]() -> std::optional<std::string> {
            if (value) return value;
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        if (name == "--seed-sample" && !value) {
            o.seed = true;
            continue;
        }
        std::optional<std::string>* slot = name == "--config-dir" ? &o.config_dir
                                           : name == "--schema"   ? &o.schema
                                           : name == "--table"    ? &o.table
                                           : name == "--view"     ? &o.view
                                                                  : nullptr;
        if (name == "--kind") {
            auto v = take();
            if (!v || (*v != "entity" && *v != "vue")) return std::nullopt;
            o.kinds.push_back(*v);
        } else if (slot && !*slot) {
            *slot = take();
            if (!*slot) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!o.config_dir) return std::nullopt;
    if (o.seed) {
        if (o.schema || o.table || o.view || !o.kinds.empty()) return std::nullopt;
    } else if (!o.schema || (o.table && o.view) || (!o.table && !o.view && !o.kinds.empty())) {
        return std::nullopt;
    }
    if (o.kinds.empty()) o.kinds = {"vue", "entity"};
    return o;
}

// An error as one line: line breaks of a multi-line message become blanks.
std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (auto& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

boost::asio::awaitable<void> run_command(const Options& o, sql::Engine engine, sql::AsyncSession& db) {
    if (o.seed) {
        co_await taloran_meta::seed_sample_catalog(db);
        std::printf("loaded the sample catalogue: schema \"%s\"\n", taloran_meta::kSampleSchema);
        co_return;
    }
    auto diff = co_await sql::compare_metadata(engine, taloran_meta::catalog_models().registry.metadata);
    if (!diff.missing_tables.empty())
        throw std::runtime_error("the data source \"Meta\" holds no metadata catalogue (" + diff.to_string() +
                                 "); load the sample with --seed-sample");
    MetaTemplate generator(&db);
    generator.set_write_observer([](const fs::path& path, MetaTemplate::Written kind) {
        const char* note =
            kind == MetaTemplate::Written::CommentedCopy ? "  (commented copy: a hand-kept file exists)" : "";
        std::printf("%s%s\n", path.string().c_str(), note);
    });
    if (o.table)
        co_await generator.render_table(*o.schema, *o.table, o.kinds);
    else if (o.view)
        co_await generator.render_view(*o.schema, *o.view, o.kinds);
    else
        co_await generator.render_schema(*o.schema);
}

boost::asio::awaitable<void> generate(const Options& o, sql::Engine engine) {
    sql::AsyncSession db(engine);
    std::exception_ptr error;
    try {
        co_await run_command(o, engine, db);
    } catch (...) {
        error = std::current_exception();
    }
    co_await db.close();
    if (error) std::rethrow_exception(error);
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_args(argc, argv);
    if (!options) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        taloran_core::AppConfig.load_dir(taloran_core::AppSettings::resolve_config_dir(*options->config_dir));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "taloran-gen: %s\n", one_line(e.what()).c_str());
        return 2;
    }
    int status = 0;
    try {
        taloran::rt::import_module("taloran_meta.tools.codegenkit");
        sql::Engine engine = taloran_core::DatabaseEngine().get_async_engine(taloran_meta::kMetaEngineName);
        boost::asio::io_context io;
        std::exception_ptr error;
        boost::asio::co_spawn(io, generate(*options, engine), [&](std::exception_ptr e) { error = e; });
        io.run();
        taloran_core::DatabaseEngine().close();
        if (error) std::rethrow_exception(error);
    } catch (const taloran::sql::SqlError& e) {
        std::fprintf(stderr, "taloran-gen: cannot use the catalogue in data source \"Meta\": %s\n",
                     one_line(e.what()).c_str());
        status = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "taloran-gen: %s\n", one_line(e.what()).c_str());
        status = 1;
    }
    std::fflush(stdout);
    return status;
}
