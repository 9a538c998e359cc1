#include "core/engine/database_engine.hpp"

#include "core/config/app_config.hpp"
#include "tests/core/db_fixture.hpp"

#include "platform/runtime/loop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace taloran_core {
namespace {

using testing::TempDir;

class DatabaseEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string yaml =
            fmt::format("databases:\n  Auth: {}\n  Remote: postgresql://app:s3cret@127.0.0.1:1/app\n",
                        dir.sqlite_url("auth.db"));
        AppConfig.load_string(yaml, "engines.yaml");
    }
    void TearDown() override {
        DatabaseEngine().close();
        AppConfig.reset();
    }
    TempDir dir;
};

TEST_F(DatabaseEngineTest, OneEnginePerDataSourceWhateverTheCaseOrInstance) {
    auto a = DatabaseEngine().get_async_engine("Auth");
    auto b = DatabaseEngine().get_async_engine("auth");
    auto c = DatabaseEngine().get_async_engine("AUTH");
    EXPECT_EQ(&a.driver(), &b.driver());
    EXPECT_EQ(&a.driver(), &c.driver());
    EXPECT_EQ(DatabaseEngine::engine_count(), 1u);
    EXPECT_STREQ(a.dialect_name(), "sqlite");
}

TEST_F(DatabaseEngineTest, SchemaSupportFollowsTheDatabase) {
    EXPECT_FALSE(DatabaseEngine().support_schema("Auth"));
    EXPECT_TRUE(DatabaseEngine().support_schema("remote"));  // makes the engine, opens no connection
    // The engine's text form never shows the password.
    EXPECT_EQ(DatabaseEngine().get_async_engine("Remote").url().find("s3cret"), std::string::npos);
}

TEST_F(DatabaseEngineTest, UnknownDataSourceIsAnErrorNamingIt) {
    try {
        DatabaseEngine().get_async_engine("Nowhere");
        FAIL() << "no error";
    } catch (const ConfigError& e) {
        EXPECT_EQ(e.key(), "databases.Nowhere");
        EXPECT_NE(std::string(e.what()).find("Nowhere"), std::string::npos);
    }
    EXPECT_THROW(DatabaseEngine().support_schema("Nowhere"), ConfigError);
    EXPECT_EQ(DatabaseEngine::engine_count(), 0u);
}

TEST_F(DatabaseEngineTest, CloseForgetsEnginesAndLaterRequestsMakeThemAgain) {
    auto first = DatabaseEngine().get_async_engine("Auth");
    testing::run([]() -> boost::asio::awaitable<void> {
        auto engine = DatabaseEngine().get_async_engine("Auth");
        co_await engine.connect([](taloran::sql::AsyncConnection& c) -> boost::asio::awaitable<void> {
            co_await c.execute("SELECT 1");
        });
        co_await DatabaseEngine().async_close();
    }());
    EXPECT_EQ(DatabaseEngine::engine_count(), 0u);
    auto again = DatabaseEngine().get_async_engine("Auth");
    EXPECT_NE(&first.driver(), &again.driver());
    DatabaseEngine().close();
    EXPECT_EQ(DatabaseEngine::engine_count(), 0u);
}

TEST_F(DatabaseEngineTest, ReloadedConfigurationGivesAnEngineForTheNewUrl) {
    auto before = DatabaseEngine().get_async_engine("Auth");
    AppConfig.load_string(fmt::format("databases:\n  Auth: {}\n", dir.sqlite_url("other.db")),
                          "engines2.yaml");
    auto after = DatabaseEngine().get_async_engine("Auth");
    EXPECT_NE(&before.driver(), &after.driver());
    EXPECT_NE(after.url().find("other.db"), std::string::npos);
}

TEST_F(DatabaseEngineTest, ConcurrentFirstUseMakesOneEngine) {
    std::vector<std::thread> threads;
    std::vector<const void*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(
            [&, i] { seen[i] = &DatabaseEngine().get_async_engine(i % 2 ? "auth" : "Auth").driver(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<const void*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
}  // namespace taloran_core

namespace taloran_core {
namespace {

TEST(DatabaseEngineFolders, SqliteFileInAMissingFolderIsCreatedOnFirstUse) {
    testing::TempDir dir;
    AppConfig.load_string(fmt::format("databases:\n  Deep: {}\n", dir.sqlite_url("a/b/deep.db")),
                          "deep.yaml");
    auto engine = DatabaseEngine().get_async_engine("Deep");
    auto one = taloran::rt::run_sync([&]() -> boost::asio::awaitable<std::int64_t> {
        auto conn = co_await engine.connect();
        auto result = co_await conn.execute("SELECT 1");
        co_await conn.close();
        co_return result.scalar().as_int();
    }());
    EXPECT_EQ(one, 1);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "deep.db"));
    DatabaseEngine().close();
    AppConfig.reset();
}

}  // namespace
}  // namespace taloran_core
