#include "app/checker.hpp"

#include "core/taloran_core.hpp"
#include "core/tools/tools.hpp"
#include "platform/runtime/modules.hpp"

namespace taloran_app {

namespace sql = taloran::sql;
using taloran_core::AppConfig;

boost::asio::awaitable<std::pair<sql::MetaData, std::string>> check_metadata_to_database(sql::MetaData source_metadata,
                                                                                        std::string engine_name) {
    if (AppConfig.environment().is_prod()) co_return std::pair{std::move(source_metadata), std::string(PROD_MESSAGE)};
    co_return co_await taloran_core::DatabaseChecker::metadata_to_database(std::move(source_metadata),
                                                                           std::move(engine_name));
}

TALORAN_MODULE("taloran_app.checker", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_core");
    taloran::rt::import_module("taloran_core.tools");
});

}  // namespace taloran_app
