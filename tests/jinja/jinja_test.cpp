/*
 * Checks the template engine's public surface: folder loading with confinement and caching, error
 * messages naming the template and line, C++ values and custom filters, text forms of values, and
 * concurrent rendering. PersonObject adapts a plain struct to the Object interface so that
 * templates can read its fields as attributes, and person() wraps one in a Value. Each test builds
 * its own Environment and gets templates through from_string or a FileSystemLoader rooted in a
 * TempDir.
 */
#include "platform/jinja/template.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace jinja = taloran::jinja;
namespace fs = std::filesystem;

namespace {

using taloran_tests::TempDir;

// A C++ view-model read by attribute through the object interface.
struct Person {
    std::string name;
    int age;
};

class PersonObject : public jinja::Object {
  public:
    explicit PersonObject(Person p) : p_(std::move(p)) {}
    // Known names return the fields. Any other name returns an undefined value carrying that name,
    // which renders as empty text ("[]" in the object test).
    jinja::Value attribute(std::string_view name) const override {
        if (name == "name") return p_.name;
        if (name == "age") return p_.age;
        return jinja::Value::undefined(std::string(name));
    }
    // Used whenever the object itself is printed, as in "{{ p }}".
    std::string str() const override { return "Person(" + p_.name + ")"; }

  private:
    Person p_;
};

jinja::Value person(std::string name, int age) {
    return jinja::Value::object(std::make_shared<PersonObject>(Person{std::move(name), age}));
}

}  // namespace

TEST(JinjaLoader, LoadsFromFolderAndRefusesNamesOutsideIt) {
    TempDir outer;
    outer.write("secret.txt", "secret");
    outer.write("templates/page.txt", "page {{ x }}\n");
    outer.write("templates/sub/part.txt", "part");
    // The loader is rooted at templates/, so secret.txt sits just outside its folder.
    jinja::Environment env({.loader = std::make_shared<jinja::FileSystemLoader>(outer.path() / "templates")});

    EXPECT_EQ(env.get_template("page.txt")->render({{"x", 1}}), "page 1");
    EXPECT_EQ(env.get_template("sub/part.txt")->render(), "part");
    // A redundant "./" and a doubled slash still resolve to sub/part.txt.
    EXPECT_EQ(env.get_template("./sub//part.txt")->render(), "part");
    for (const char* name :
         {"../secret.txt", "sub/../../secret.txt", "missing.txt", "sub", "", "..\\secret.txt"}) {
        SCOPED_TRACE(name);
        try {
            env.get_template(name);
            ADD_FAILURE() << "expected TemplateNotFound";
        } catch (const jinja::TemplateNotFound& e) {
            EXPECT_EQ(e.name(), name);
        }
    }
    // A link inside the folder that points out of it is not followed.
    fs::create_symlink(outer.path() / "secret.txt", outer.path() / "templates/link.txt");
    EXPECT_THROW(env.get_template("link.txt"), jinja::TemplateNotFound);
}

TEST(JinjaLoader, ReloadsAChangedFileAndCachesOtherwise) {
    TempDir dir;
    dir.write("t.txt", "one");
    jinja::Environment env({.loader = std::make_shared<jinja::FileSystemLoader>(dir.path())});
    auto first = env.get_template("t.txt");
    // A second request returns the cached object itself, so the pointers compare equal.
    EXPECT_EQ(env.get_template("t.txt"), first);
    dir.write("t.txt", "two");
    // Moving the modification time forward five seconds guarantees that the change is seen, even
    // if both writes fall within one tick of the file system clock.
    fs::last_write_time(dir.path() / "t.txt",
                        fs::last_write_time(dir.path() / "t.txt") + std::chrono::seconds(5));
    EXPECT_EQ(env.get_template("t.txt")->render(), "two");
    // A template already handed out keeps its old text after the reload.
    EXPECT_EQ(first->render(), "one");
}

TEST(JinjaErrors, SyntaxErrorsNameTemplateAndLine) {
    TempDir dir;
    // The syntax error is "{{ 1 + }}" on the fourth line, inside an if block.
    dir.write("bad.txt", "line 1\nline 2 {{ x }}\n{% if x %}\n  {{ 1 + }}\n{% endif %}\n");
    jinja::Environment env({.loader = std::make_shared<jinja::FileSystemLoader>(dir.path())});
    try {
        env.get_template("bad.txt");
        FAIL() << "expected TemplateSyntaxError";
    } catch (const jinja::TemplateSyntaxError& e) {
        EXPECT_EQ(e.name(), "bad.txt");
        EXPECT_EQ(e.lineno(), 4);
        EXPECT_EQ(std::string(e.what()).rfind("bad.txt:4: ", 0), 0u) << e.what();
    }
}

TEST(JinjaErrors, RuntimeErrorsNameTemplateAndLine) {
    jinja::Environment env;
    auto t = env.from_string("ok\n{{ missing.attr }}", "page.txt");
    try {
        t->render();
        FAIL() << "expected TemplateRuntimeError";
    } catch (const jinja::TemplateRuntimeError& e) {
        EXPECT_EQ(e.name(), "page.txt");
        EXPECT_EQ(e.lineno(), 2);
        EXPECT_NE(e.message().find("'missing' is undefined"), std::string::npos) << e.message();
    }
    // A custom filter's own error carries the place too.
    env.filters["boom"] = [](const jinja::Value&, const jinja::CallArgs&) -> jinja::Value {
        throw std::runtime_error("boom failed");
    };
    EXPECT_THROW(env.from_string("{{ 1|boom }}")->render(), jinja::TemplateRuntimeError);
}

TEST(JinjaValues, ObjectsAreReadByAttribute) {
    jinja::Environment env;
    auto t = env.from_string(
        "{{ p.name }} {{ p.age + 1 }} {{ p['name'] }} [{{ p.nothing }}] {{ p }} "
        "{{ people|map(attribute='name')|join(',') }} {{ people|selectattr('age', 'gt', "
        "30)|map(attribute='name')|list }}");
    jinja::Map ctx{{"p", person("Ann", 41)}, {"people", jinja::Value{person("Ann", 41), person("Bo", 7)}}};
    // p.age + 1 gives 42, and selectattr keeps only age greater than 30, which is Ann alone.
    EXPECT_EQ(t->render(ctx), "Ann 42 Ann [] Person(Ann) Ann,Bo ['Ann']");
}

TEST(JinjaValues, CustomFiltersTakeArgumentsAndOverrideBuiltins) {
    jinja::Environment env;
    env.filters["wrap"] = [](const jinja::Value& v, const jinja::CallArgs& a) {
        // a.get reads the argument by position or by keyword, falling back to the default.
        // wrap('[', right=']') therefore gives "[x]".
        return jinja::Value(a.get(0, "left", "<").str() + v.str() + a.get(1, "right", ">").str());
    };
    // Registering under a built-in's name replaces the built-in.
    env.filters["upper"] = [](const jinja::Value&, const jinja::CallArgs&) { return jinja::Value("mine"); };
    EXPECT_EQ(env.from_string("{{ 'x'|wrap }} {{ 'x'|wrap('[', right=']') }} {{ 'x'|upper }}")->render(),
              "<x> [x] mine");
}

TEST(JinjaValues, TextForms) {
    using jinja::Value;
    struct Row {
        Value v;
        const char* str;
    };
    // Strings inside a list are double-quoted when they contain a single quote, a one-element
    // tuple prints with a trailing comma, and whole floats keep ".0".
    const Row rows[] = {
        {Value(), "None"},
        {Value(true), "True"},
        {Value(0.1), "0.1"},
        {Value(100.0), "100.0"},
        {Value(1e22), "1e+22"},
        {Value(1.5e-7), "1.5e-07"},
        {Value(123456789012345678.0), "1.2345678901234568e+17"},
        {Value{1, "a'b", Value()}, "[1, \"a'b\", None]"},
        {Value(jinja::Map{{"k", Value::tuple({1})}}), "{'k': (1,)}"},
    };
    for (auto& r : rows) EXPECT_EQ(r.v.str(), r.str);
    // Key order from the source is kept (b before a), and 2.0 stays a float.
    EXPECT_EQ(jinja::to_json(jinja::parse_json(R"({"b":[1,2.0,"é"],"a":null})"), false, false),
              R"({"b": [1, 2.0, "é"], "a": null})");
}

TEST(JinjaRender, TemplatesRenderConcurrently) {
    jinja::Environment env({.trim_blocks = true, .lstrip_blocks = true});
    auto t = env.from_string("{% for i in range(n) %}{{ i }}{% endfor %}");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&, k] {
            for (int j = 0; j < 200; ++j)
                if (t->render({{"n", k}}).size() != static_cast<std::size_t>(k)) ++wrong;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(JinjaRender, ALoopObjectKeptAfterItsLoopStaysValid) {
    jinja::Environment env;
    auto t = env.from_string(
        "{% set ns = namespace() %}{% for i in ['a', 'b'] %}{% set ns.last = loop %}{% endfor %}"
        "{{ ns.last.index }}/{{ ns.last.length }}/{{ ns.last.previtem }}");
    // The stored loop keeps its final state: index 2, length 2 and previous item 'a'.
    EXPECT_EQ(t->render(), "2/2/a");
}
