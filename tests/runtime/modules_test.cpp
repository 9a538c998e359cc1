/*
 * Tests a registry of modules that TALORAN_MODULE registers by dotted name, each with an init
 * function. The tests check that import_module imports parent packages first, runs init at most
 * once even when threads import at the same time, drops what a failed init defined and runs it
 * again on the next import, and reports unknown or duplicate names. Module-level atomic counters
 * are shared with the tests, so the expected counts hold only if each test runs once per process.
 * The Plugins fixture makes the search path point at copies of the test plug-in libraries, so
 * packages not compiled in are loaded from there.
 */
#include "platform/runtime/modules.hpp"
#include "tests/runtime/plugin/setting.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace rt = taloran::rt;
namespace fs = std::filesystem;
using rt::Module;

namespace {

// The 100 ms sleep keeps all eight threads in the concurrency test waiting on one init, so a final
// count of 1 shows that they shared it.
std::atomic<int> slow_inits{0};
TALORAN_MODULE("rt_test.slow", [](Module& m) {
    ++slow_inits;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m.define("value", std::make_shared<int>(42));
});

std::atomic<int> flaky_inits{0};
TALORAN_MODULE("rt_test.flaky", [](Module& m) {
    m.define("half", std::make_shared<int>(1));
    // On the first run, "half" is already defined when init throws; the test then expects empty
    // globals, so the registry must discard that partial definition.
    if (++flaky_inits == 1) throw std::runtime_error("first init fails");
    m.define("whole", std::make_shared<int>(2));
});

std::atomic<int> parent_inits{0};
// Counts imports of the parent package that importing rt_test.slow brings in.
TALORAN_MODULE("rt_test", [](Module&) { ++parent_inits; });

TALORAN_MODULE("rt_test.ordered", [](Module& m) {
    m.define("zeta", std::make_shared<int>(1));
    m.define("alpha", std::make_shared<std::string>("a"));
    auto s = std::make_shared<runtime_test::SchemaSetting>();
    s->name = "Meta";
    // Registered under its Setting base, so instances_of<Setting> finds it.
    m.define<runtime_test::SchemaSetting, runtime_test::Setting>("MetaConfig", s);
    m.define("zeta", std::make_shared<int>(3));  // rebinding keeps the first place
});

// Registered out of order and with a gap ("rt_walk.a.x" is implied by its child).
TALORAN_MODULE("rt_walk.b", nullptr);
// No "rt_walk.a.x" is registered, so the walk must report it as a package implied by this child.
TALORAN_MODULE("rt_walk.a.x.deep", nullptr);
TALORAN_MODULE("rt_walk.ab", nullptr);
TALORAN_MODULE("rt_walk.a", nullptr);
TALORAN_MODULE("rt_walk.a.y", nullptr);
// Names that share the prefix "rt_walk.a" check that a's subtree is listed before its siblings a_z
// and ab.
TALORAN_MODULE("rt_walk.a_z", nullptr);

std::vector<std::string> names(const std::vector<rt::ModuleInfo>& infos) {
    std::vector<std::string> out;
    // The "/" suffix marks a package, so one vector comparison checks both names and package
    // flags, e.g. "rt_walk.a/".
    for (const auto& i : infos) out.push_back(i.name + (i.is_package ? "/" : ""));
    return out;
}

}  // namespace

TEST(Modules, ConcurrentImportsRunInitOnceAndAllSeeItsGlobals) {
    std::vector<std::thread> threads;
    std::atomic<int> seen{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            Module& m = rt::import_module("rt_test.slow");
            if (*m.get<int>("value") == 42) ++seen;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(slow_inits, 1);
    EXPECT_EQ(seen, 8);
    EXPECT_EQ(parent_inits, 1) << "the parent package is imported first, once";
    EXPECT_TRUE(rt::find_module("rt_test")->is_imported());
}

TEST(Modules, FailedInitLeavesModuleUnimportedAndIsRetried) {
    EXPECT_THROW(
        try { rt::import_module("rt_test.flaky"); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "first init fails");
            throw;
        },
        std::runtime_error);
    Module* m = rt::find_module("rt_test.flaky");
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->is_imported());
    // Nothing from the first, failed run is left, "half" included.
    EXPECT_TRUE(m->globals().empty()) << "a failed init leaves no half-built globals";

    Module& again = rt::import_module("rt_test.flaky");
    EXPECT_EQ(flaky_inits, 2);
    EXPECT_EQ(*again.get<int>("whole"), 2);
    // A module that is already imported does not run init again, so the count stays at 2.
    rt::import_module("rt_test.flaky");
    EXPECT_EQ(flaky_inits, 2);
}

TEST(Modules, GlobalsKeepDefinitionOrderAndTypes) {
    Module& m = rt::import_module("rt_test.ordered");
    std::vector<std::string> order;
    for (const auto& g : m.globals()) order.push_back(g.name());
    // "zeta" keeps its first position even though it was defined again last.
    EXPECT_EQ(order, (std::vector<std::string>{"zeta", "alpha", "MetaConfig"}));
    EXPECT_EQ(*m.get<int>("zeta"), 3);
    // A name whose value has the wrong type throws the same error as a missing name; get_if
    // returns nullptr instead.
    EXPECT_THROW(m.get<int>("alpha"), rt::AttributeError);
    EXPECT_THROW(m.get<int>("missing"), rt::AttributeError);
    EXPECT_EQ(m.get_if<int>("alpha"), nullptr);

    // Found through its declared base class, the way a loader collects configuration instances.
    auto settings = m.instances_of<runtime_test::Setting>();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0]->name, "Meta");
    // The same object, not a copy.
    EXPECT_EQ(m.get<runtime_test::SchemaSetting>("MetaConfig").get(), settings[0].get());

    // file_name is the basename of the registering source file, and package is the name up to its
    // last dot.
    EXPECT_EQ(m.file_name(), "modules_test.cpp");
    EXPECT_EQ(m.package(), "rt_test");
}

TEST(Modules, WalkListsEverythingBelowInPreOrder) {
    // Pre-order: each package comes before its children, and the root itself is left out.
    EXPECT_EQ(names(rt::walk_packages("rt_walk")),
              (std::vector<std::string>{"rt_walk.a/", "rt_walk.a.x/", "rt_walk.a.x.deep", "rt_walk.a.y",
                                        "rt_walk.a_z", "rt_walk.ab", "rt_walk.b"}));
    EXPECT_EQ(names(rt::walk_packages("rt_walk.a.x")), (std::vector<std::string>{"rt_walk.a.x.deep"}));
    EXPECT_TRUE(rt::walk_packages("rt_walk.b").empty());
    // An implied package imports like any other and has no file.
    EXPECT_EQ(rt::import_module("rt_walk.a.x").file(), "");
}

TEST(Modules, UnknownNamesAreModuleNotFound) {
    struct Case {
        std::string import, missing;
    };
    for (const auto& c : std::vector<Case>{{"rt_nothing", "rt_nothing"},
                                           {"rt_test.nothing", "rt_test.nothing"},
                                           {"rt_nothing.deep.er", "rt_nothing"}}) {
        try {
            rt::import_module(c.import);
            ADD_FAILURE() << c.import << " imported";
        } catch (const rt::ModuleNotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), "module not found: '" + c.missing + "'");
            EXPECT_EQ(e.name(), c.missing);
        }
    }
    EXPECT_THROW(rt::walk_packages("rt_nothing"), rt::ModuleNotFoundError);
    // An empty component between dots is an invalid argument, not a missing module.
    EXPECT_THROW(rt::import_module("rt_test..slow"), std::invalid_argument);
}

TEST(Modules, NameRegisteredTwiceDoesNotImport) {
    rt::register_module("rt_dup.mod", "first.cpp", nullptr);
    rt::register_module("rt_dup.mod", "second.cpp", nullptr);
    try {
        rt::import_module("rt_dup.mod");
        FAIL() << "imported a module registered twice";
    } catch (const rt::ModuleNotFoundError&) {
        FAIL() << "the module exists";
    } catch (const rt::ImportError& e) {
        EXPECT_NE(std::string(e.what()).find("first.cpp, second.cpp"), std::string::npos) << e.what();
    }
    // After the duplicate, find_module still reports the first registration's file.
    EXPECT_EQ(rt::find_module("rt_dup.mod")->file(), "first.cpp");
}

TEST(Modules, RegistrarInAStaticLibrarySurvivesLinking) {
    // Passes only if the registrar of rt_kept.only_registrar ran in this program.
    EXPECT_TRUE(*rt::import_module("rt_kept.only_registrar").get<bool>("kept"));
}

class Plugins : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ostringstream name;
        // The process id and clock ticks make the directory unique, so concurrent runs do not
        // share files.
        name << "taloran-plugins-" << ::getpid() << "-"
             << std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = fs::temp_directory_path() / name.str();
        fs::create_directories(dir_);
        for (fs::path lib : {RT_TEST_PLUGIN, RT_TEST_PLUGIN_EXTRA}) fs::copy_file(lib, dir_ / lib.filename());
        // The first entry does not exist, so the lookup must skip it and go on to the next.
        rt::set_plugin_path("/nonexistent:" + dir_.string());
    }
    void TearDown() override {
        // Resets the path so later tests do not search the directory being removed.
        rt::reset_plugin_path();
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(Plugins, PackageNotCompiledInLoadsFromSearchPathAndActsBuiltIn) {
    ASSERT_EQ(rt::find_module("rt_plugin_demo"), nullptr);
    // Importing the leaf first must load rt_plugin_demo and rt_plugin_demo.sub from the plug-in
    // too.
    Module& leaf = rt::import_module("rt_plugin_demo.sub.leaf");
    EXPECT_EQ(*leaf.get<int>("level"), 2);
    EXPECT_EQ(*rt::import_module("rt_plugin_demo").get<std::string>("greeting"), "hello from a plug-in");

    // The walk also finds the sub-package that lives in a plug-in of its own.
    EXPECT_EQ(
        names(rt::walk_packages("rt_plugin_demo")),
        (std::vector<std::string>{"rt_plugin_demo.extra/", "rt_plugin_demo.extra.more", "rt_plugin_demo.sub/",
                                  "rt_plugin_demo.sub.leaf", "rt_plugin_demo.sub.meta_config"}));
    Module& config = rt::import_module("rt_plugin_demo.sub.meta_config");
    EXPECT_EQ(config.file_name(), "meta_config.cpp");
    auto settings = config.instances_of<runtime_test::Setting>();
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0]->name, "Auth");
    EXPECT_EQ(*rt::import_module("rt_plugin_demo.extra.more").get<int>("n"), 7);

    EXPECT_THROW(rt::import_module("rt_plugin_missing"), rt::ModuleNotFoundError);
    EXPECT_THROW(rt::import_module("rt_plugin_demo.missing"), rt::ModuleNotFoundError);
}

TEST_F(Plugins, BrokenLibraryIsAnImportErrorNamingTheFile) {
    // The file has a plug-in's name but cannot be loaded, so the import must fail with
    // ImportError, not ModuleNotFoundError.
    std::ofstream(dir_ / "rt_plugin_broken.so") << "not an ELF file";
    try {
        rt::import_module("rt_plugin_broken");
        FAIL() << "imported a broken plug-in";
    } catch (const rt::ModuleNotFoundError&) {
        FAIL() << "a broken plug-in is not a missing one";
    } catch (const rt::ImportError& e) {
        EXPECT_NE(std::string(e.what()).find("rt_plugin_broken.so"), std::string::npos) << e.what();
    }
}

TEST(PluginPath, ComesFromEnvironmentUntilSet) {
    rt::reset_plugin_path();
    ::setenv("TALORAN_PLUGIN_PATH", "/a:/b::/c", 1);
    // The empty entry between "::" is dropped.
    EXPECT_EQ(rt::plugin_path(), (std::vector<fs::path>{"/a", "/b", "/c"}));
    rt::set_plugin_path("/x");
    EXPECT_EQ(rt::plugin_path(), (std::vector<fs::path>{"/x"}));
    rt::reset_plugin_path();
    ::unsetenv("TALORAN_PLUGIN_PATH");
    // With no path set and no environment variable, the path is empty.
    EXPECT_TRUE(rt::plugin_path().empty());
}
