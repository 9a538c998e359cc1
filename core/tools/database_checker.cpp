/*
 * Creates whatever the metadata has that the data source lacks through the SQL toolkit's
 * create_missing, then turns the returned difference into one report line. Schemas and tables are
 * reported as created; columns are only reported as missing.
 */
#include "core/tools/database_checker.hpp"

#include "core/engine/database_engine.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/sql/ddl.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace taloran_core {

namespace sql = taloran::sql;

boost::asio::awaitable<std::pair<sql::MetaData, std::string>> DatabaseChecker::metadata_to_database(
    sql::MetaData metadata, std::string engine_name) {
    sql::Engine engine = DatabaseEngine().get_async_engine(engine_name);
    sql::SchemaDiff done = co_await sql::create_missing(engine, metadata);
    std::vector<std::string> parts;
    if (!done.missing_schemas.empty())
        parts.push_back(fmt::format("创建模式: {}", fmt::join(done.missing_schemas, ", ")));
    if (!done.missing_tables.empty()) {
        std::vector<std::string> names;
        for (auto& t : done.missing_tables) names.push_back(t->fullname());
        parts.push_back(fmt::format("创建数据表: {}", fmt::join(names, ", ")));
    }
    if (!done.missing_columns.empty()) {
        std::vector<std::string> names;
        // A missing column is named by its table's full name, a dot, then the column name.
        for (auto& c : done.missing_columns) names.push_back(c.table->fullname() + "." + c.column);
        parts.push_back(fmt::format("数据表缺少字段（未自动添加）: {}", fmt::join(names, ", ")));
    }
    std::string message;
    // When nothing was missing, parts stays empty and so does the message, which callers test to
    // decide whether to log anything.
    if (!parts.empty()) message = fmt::format("数据源 {}: {}", engine_name, fmt::join(parts, "; "));
    co_return std::pair{std::move(metadata), std::move(message)};
}

TALORAN_MODULE("taloran_core.tools.database_checker", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_core.engine.database_engine");
});

}  // namespace taloran_core
