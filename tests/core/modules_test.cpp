/*
 * Checks that the runtime module registry exposes the core singletons. Both the package root and
 * the logging submodule return the very objects `logging` and `AppConfig`, compared by address.
 * `walk_packages` lists the core submodules by their dotted names.
 */
#include "core/taloran_core.hpp"

#include "platform/runtime/modules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace taloran_core {
namespace {

namespace rt = taloran::rt;

TEST(CoreModules, PackageRootReExportsTheCoreNames) {
    rt::Module& root = rt::import_module("taloran_core");
    EXPECT_EQ(root.get<Logger_>("logging").get(), &logging);
    EXPECT_EQ(root.get<AppSettings>("AppConfig").get(), &AppConfig);

    auto& logging_module = rt::import_module("taloran_core.logger.logging_");
    // The module records the name of the source file that registered it.
    EXPECT_EQ(logging_module.file_name(), "logging_.cpp");
    EXPECT_EQ(logging_module.get<Logger_>("logging").get(), &logging);
}

TEST(CoreModules, WalkListsTheCoreModules) {
    auto modules = rt::walk_packages("taloran_core");
    auto has = [&](const char* name) {
        return std::any_of(modules.begin(), modules.end(),
                           [&](const rt::ModuleInfo& m) { return m.name == name; });
    };
    EXPECT_TRUE(has("taloran_core.logger"));
    EXPECT_TRUE(has("taloran_core.logger.logging_"));
    EXPECT_TRUE(has("taloran_core.config.app_config"));
    EXPECT_TRUE(has("taloran_core.exception.service_exception"));
}

}  // namespace
}  // namespace taloran_core
