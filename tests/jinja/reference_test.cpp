// Renders one table of templates with this engine and with Python's Jinja2, under every combination
// of trim_blocks, lstrip_blocks and keep_trailing_newline, and compares the texts byte for byte.
// Templates that fail must fail in both, syntax errors on the same line.
#include "platform/jinja/template.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace jinja = taloran::jinja;
namespace fs = std::filesystem;

namespace {

struct Case {
    const char* tmpl;
    const char* context = "{}";
};

// clang-format off
const Case kCases[] = {
    // Whitespace: trim_blocks, lstrip_blocks and their interplay with the - and + controls.
    {"a\n  {% if 1 %}\n  b\n  {% endif %}\nc\n"},
    {"a\n  {%+ if 1 %}\n  b\n  {% endif +%}\nc\n"},
    {"a\n\t {%- if 1 -%}\n  b\n  {%- endif -%}  \n\nc"},
    {"{% for i in xs %}\n  {{ i }}\n{% endfor %}\n", R"({"xs": [1, 2]})"},
    {"{% for i in xs %}\n    - {{ i }}{% if not loop.last %},{% endif %}\n{% endfor %}\nend\n", R"({"xs": ["a", "b", "c"]})"},
    {"x  {% if 1 %}y{% endif %}  \n z"},
    {"  {{ v }}\n  {% set a = 1 %}\n  {{ a }}\n", R"({"v": "q"})"},
    {"line\n    {# comment #}\nnext\n"},
    {"x\n  {# c +#}\ny"},
    {"x\n  {#- c -#}\n  y"},
    {"x\n  {#+ c #}\ny"},
    {"{{ 1 }}\n{{ 2 -}}\n\n  {{ 3 }}\n\n"},
    {"{{- 1 }} {{+ 2 }}"},
    {"\n\n{% if true %}\r\nwin\r\n{% endif %}\r\n"},
    {"a\n\n"},
    {"{% if x %}\n{% if y %}\n    inner\n    {% endif %}\n{% endif %}\n", R"({"x": 1, "y": 1})"},
    {"class A:\n    {% for c in cols %}\n    {{ c }}: int\n    {% endfor %}\n\n", R"({"cols": ["a", "b"]})"},
    {"{% for c in cols -%}\n  {{ c }}\n{%- endfor %}", R"({"cols": ["a", "b"]})"},
    {"  {%- if 1 %}x{% endif %}"},
    {"a {% if 1 %}b{% endif %}\n"},
    // Raw blocks: page components carry {{ }} of their own.
    {"{% raw %}\n  a{{b}}\n  {% endraw %}\nz"},
    {"{% raw -%}\n  a{{b}}\n  {%- endraw %}\nz"},
    {"<div>\n  {% raw %}{{ item.name }}{% endraw %}\n  {%raw%}{% x %}{%endraw%}\n</div>\n"},
    {"  {% raw %}\n<b>{{ x }}</b>\n  {% endraw +%}\nz\n"},
    // Expressions.
    {"{{ 1.0 }} {{ 1e16 }} {{ 1e15 }} {{ 0.00001 }} {{ 3/2 }} {{ 4/2 }} {{ 7//2 }} {{ -7//2 }} {{ -7 % 3 }} {{ 2**10 }} {{ 2**-1 }}"},
    {"{{ [1,'a',none,true,{'k':'v\\'s'}] }} {{ (1, 2) }} {{ (1,) }} {{ () }}"},
    {"{{ 'a' ~ 1 ~ none ~ x ~ true }} {{ 'ab' in 'cabd' }} {{ 1 in [1,2] }} {{ 'k' in {'k':1} }} {{ 1 not in [1] }} {{ not 1 }} {{ 1 and 2 }} {{ 0 or '' }}"},
    {"{{ 1 == 1.0 }} {{ 'a' < 'b' }} {{ [1,2] < [1,3] }} {{ 2 * 'ab' }} {{ [1] + [2] }} {{ 1 + 1.5 }} {{ 5.0 // 2 }} {{ -(3) }} {{ 1 < 2 < 3 }}"},
    {"{{ 'x' if 0 else 'y' }}|{{ 1 if x }}|{{ 1.5e3 }} {{ 1_000 }} {{ 0.1 + 0.2 }} {{ 1e100 }} {{ -0.0 }} {{ 0x1f }}"},
    {"{{ a.b }}|{{ a['b'] }}|{{ a.c.d }}|{{ l[1] }}|{{ l[-1] }}|{{ l[5] }}|{{ l[1:] }}|{{ 'abcd'[::2] }}|{{ l.0 }}", R"({"a": {"b": "B", "c": {"d": 4}}, "l": [1, 2, 3]})"},
    {"{{ none }}|{{ undefined_thing }}|{{ x is defined }}|{{ none is none }}|{{ x is not defined }}|{{ 3 is odd }}|{{ 4 is divisibleby 2 }}"},
    {"{{ n }} {{ f }} {{ b }} {{ s }} {{ l }} {{ m }}", R"({"n": 42, "f": 2.5, "b": false, "s": "t", "l": [1.0, "x"], "m": {"z": null, "a": [true]}})"},
    {"{{ \"%s-%d\" % ('a', 3) }} {{ '%s'|format(5) }} {{ 'ab'.upper() }} {{ ' ab '.strip() }} {{ 'a,b'.split(',') }} {{ 'ab'.startswith('a') }}"},
    {"{{ u }} {{ u|length }} {{ u|upper }} {{ u[0] }} {{ u|tojson }}", R"({"u": "用户<é>"})"},
    {"{{ \"it's\" }} {{ 'say \"hi\"' }} {{ ['it\\'s', \"a\\\"b\"] }} {{ 'tab\\there\\n' }}"},
    // Filters.
    {"{{ [1,2,3]|join(',') }} {{ xs|map(attribute='a')|join }} {{ xs|selectattr('a')|list }} {{ xs|rejectattr('a')|list }}", R"({"xs": [{"a": 1}, {"a": 0}]})"},
    {"{{ 'abc'|list }} {{ 'abc'|first }} {{ [1,2]|last }} {{ {'a':1}|list }} {{ x|default('d') }} {{ ''|default('d') }} {{ ''|default('d', true) }} {{ none|default('d') }}"},
    {"{{ 'aXbX'|replace('X','y') }} {{ 'aXbX'|replace('X','y',1) }} {{ 'ab'|replace('', '-') }} {{ '  a  '|trim }} {{ 'xxaxx'|trim('x') }} {{ 12|string }} {{ none|string }}"},
    {"{{ 'hELLO wORLD'|capitalize }} {{ ' hello wORLD-foo(bar'|title }} {{ 'MiXeD'|lower }} {{ 'MiXeD'|upper }}"},
    {"{{ 'a\nb\n\nc'|indent(2) }}|{{ 'a\nb\n'|indent(2, true, true) }}|{{ 'x\ny'|indent('> ') }}|{{ ''|indent }}"},
    {"{{ '3.7'|int }} {{ 'x'|int(5) }} {{ 3.9|int }} {{ true|int }} {{ ' 4 '|int }} {{ '0x1A'|int(0,16) }} {{ none|int }} {{ '1_000'|int }} {{ '-12'|int }}"},
    {"{{ x|tojson }} {{ [1, 'a', none]|tojson }} {{ 'it\\'s'|tojson }}", R"({"x": {"b": [1, 2.5, null, true], "a": "<é'&>"}})"},
    {"{{ xs|length }} {{ 'abc'|length }} {{ {'a': 1}|length }} {{ missing|length }} {{ xs|count }}", R"({"xs": [1, 2, 3]})"},
    {"{{ xs|map('upper')|join('/') }} {{ xs|map('replace', 'a', 'b')|list }} {{ xs|select('equalto', 'a')|list }}", R"({"xs": ["a", "ba"]})"},
    {"{{ cols|selectattr('pk')|map(attribute='name')|join(', ') }} / {{ cols|rejectattr('pk')|map(attribute='name')|list }}", R"({"cols": [{"name": "id", "pk": true}, {"name": "code", "pk": false}, {"name": "x"}]})"},
    {"{{ [3,1,2]|sort }} {{ ['b','A','a']|sort }} {{ [1,2]|reverse|list }} {{ [1,2,2]|unique|list }} {{ [1,2.5]|sum }} {{ -3|abs }} {{ {'a': 1}|items|list }}"},
    {"{{ missing|list }}|{{ missing|join(',') }}|{{ missing|upper }}|{{ missing|first }}|{{ [] | first }}"},
    // Loops and assignment.
    {"{% for i in xs %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}{{ loop.revindex }}{{ loop.cycle('a','b') }};{% endfor %}", R"({"xs": [5, 6, 7]})"},
    {"{% for i in [] %}a{% else %}{{ i }}none{% endfor %}|{% for i in xs if i > 1 %}{{ i }}{{ loop.length }}{% endfor %}", R"({"xs": [1, 2, 3]})"},
    {"{% for i in [1,2] %}{% for j in [3] %}{{ loop.index }}{{ i }}{% endfor %}{{ loop.length }}{% endfor %}"},
    {"{% for a, b in [[1,2],[3,4]] %}{{ a }}{{ b }}{% endfor %} {% for k, v in m.items() %}{{ k }}={{ v }};{% endfor %} {% for k in m %}{{ k }}{% endfor %}", R"({"m": {"y": 1, "x": 2}})"},
    {"{% set x = 0 %}{% for i in [1,2,3] %}{% set x = x + i %}{{ x }}{% endfor %}{{ x }}"},
    {"{% set x = 5 %}{% for i in [1] %}{{ x }}{% set x = 2 %}{{ x }}{% endfor %}{{ x }}{% if true %}{% set x = 3 %}{% endif %}{{ x }}"},
    {"{% set ns = namespace(n=0) %}{% for i in [1,2,3] %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}"},
    {"{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set c %}blk{{ a }}{% endset %}[{{ c }}]{% for i in range(3) %}{{ i }}{% endfor %}{{ range(1, 7, 2)|list }}"},
    {"{% if a %}A{% elif b %}B{% elif c %}C{% else %}D{% endif %}{% if not a and not b %}!{% endif %}", R"({"b": 0, "c": "yes"})"},
    {"{% for c in cols %}{{ c.name }}{{ ', ' if not loop.last }}{% endfor %}", R"({"cols": [{"name": "a"}, {"name": "b"}]})"},
    // More of what code-generation templates use.
    {"{%- raw -%}\n  {{ a }}\n{%- endraw -%}\nz"},
    {"{% for i in [1,2,3] %}{{ loop.previtem }}-{{ loop.nextitem }};{% endfor %}"},
    {"{{ x|indent(4) }}|{{ 'a' if x is defined else 'b' }}|{{ {'a': {'b': [1, {'c': none}]}} }}", R"({"x": "a\nb"})"},
    {"{{ [1, 2, 3]|map('string')|join('-') }} {{ 'abc'|replace('b', '') }}{{ 'a-b'.split('-')|join('+') }}"},
    {"{{ 10 / 4 }} {{ 10 // 4 }} {{ 2 ** 0.5 }} {{ 1e-7 }} {{ 123456789.123456789 }} {{ 1/3 }}"},
    {"{% if true %}\n    x\n{%- endif %}\n"},
    {"  {#- c #}\n  {{- 1 }}"},
    {"{% set t %}\n  inner\n{% endset %}[{{ t }}]"},
    {"{{ range(5)|select('odd')|list }} {{ range(5)|reject('even')|list }} {{ (1, 'a')|list }} {{ [[1,2],[3]]|first|last }}"},
    {"{{ 'x'|center(5) }}|{{ 'ab'|center(7) }}|{{ [3,'a']|sort }}"},
    {"{{ none|tojson }} {{ 1.0|tojson }} {{ 'a\"b\\\\c\\n'|tojson }} {{ [1,[2,{'k':'v'}]]|tojson(2) }}"},
    {"{{ 'AbC'|lower|capitalize }} {{ 'ÉCOLE'|lower }} {% for k, v in {'a': [1, 2]}.items() %}{{ k }}{{ v|length }}{% endfor %}"},
    {"{{ 7 % 0 }}"},
    {"{{ ''|first }}|{{ [1]|first }}|{% for x in 'ab' %}{{ x }}{% endfor %}|{{ 1 is divisibleby(3) }} {{ 'x' in ['x'] and 2 > 1 or false }}"},
    {"{{ x.y.z }}", R"({"x": "s"})"},
    {"{{ [1,2,3]|sum(start=10) }} {{ [1,2]|reverse|join }} {{ ['a','B','b']|unique|list }}"},
    {"{% for c in cols %}\n    {{ c.name }}: {{ c.type }}{% if c.nullable %} | None{% endif %}\n\n{% endfor %}", R"({"cols": [{"name": "a", "type": "int", "nullable": true}, {"name": "b", "type": "str"}]})"},
    // Attribute paths in filters read each part as `x.a.0` would.
    {"{{ xs|map(attribute='a.b')|list }} {{ ys|map(attribute='0')|list }} {{ zs|map(attribute='1')|list }} {{ xs|map(attribute='a.c', default='-')|list }} {{ xs|map(attribute='q.r', default='-')|list }}", R"({"xs": [{"a": {"b": 2}}, {"a": {"b": 1}}], "ys": [[5, 6], "ab"], "zs": [{"1": 7}]})"},
    {"{{ xs|sort(attribute='a.b')|map(attribute='a.b')|join }} {{ xs|sum(attribute='a.b') }} {{ xs|join(',', attribute='a.b') }} {{ xs|selectattr('a.b', 'gt', 1)|list }}", R"({"xs": [{"a": {"b": 2}}, {"a": {"b": 1}}]})"},
    // Unicode: blanks beyond ASCII, case mapping of every letter, slicing by character.
    {"[{{ s|trim }}|{{ s.strip() }}|{{ s.lstrip() }}|{{ s.rstrip() }}|{{ t|trim }}|{{ s.split()|join(',') }}|{{ 'éxaé'|trim('é') }}|{{ 'éxaé'.strip('aé') }}]", R"({"s": "　   x y   ", "t": "​x​"})"},
    {"{{ 'straße ǅ ﬁ'|upper }} {{ 'ÉCOLE İ Σ'|lower }} {{ 'élan vital'|capitalize }} {{ 'éa'|title }} {{ 'ÀB' is upper }} {{ 'àb' is lower }}"},
    {"{{ 'héllo wörld'[1:8:2] }} {{ 'héllo'[::-1] }} {{ 'héllo'[-2:] }} {{ 'héllo'|length }} {{ [1,2,3,4][::-3] }} {{ 'héllo'[10:] }}|{{ 'héllo'[-10:2] }}"},
    {"{{ (-1) ** 3 }} {{ (-2) ** 63 }} {{ 7 // -1 }} {{ -7 % -1 }} {{ 9223372036854775807 % -1 }} {{ 10 is divisibleby(-1) }}"},
    // Scopes: where a variable set later, or in some branches only, starts out.
    {"{{ v }}{% set v = 1 %}{{ v }}|{% for i in [1] %}{{ v }}{% endfor %}{% set v = 2 %}{{ v }}", R"({"v": "V"})"},
    {"{% for i in [1] %}{{ v }}{% endfor %}{% if false %}{% set v = 1 %}{% endif %}{{ v }}", R"({"v": "V"})"},
    {"{% for i in [1] %}{% for j in [1] %}{{ v }}{% endfor %}{% set v = 2 %}{% endfor %}|{% if true %}{{ v }}{% endif %}{% set v = 1 %}", R"({"v": "V"})"},
    {"{% for i in [1,2] %}{{ v }}{% if i == 1 %}{% set v = 2 %}{% endif %}{{ v }}{% endfor %}{% set w = v ~ '!' %}{{ w }}", R"({"v": "V"})"},
    {"{% for i in [] %}{% else %}{% set e = 1 %}{{ e }}{% endfor %}[{{ e }}]{% set b %}{% set inner = 1 %}{{ inner }}{% endset %}{{ b }}[{{ inner }}]"},
    {"{% for i in [1] %}{{ v }}{% endfor %}{% if x %}{% set v = 1 %}{% else %}{% set v = 2 %}{% endif %}{{ v }}", R"({"v": "V", "x": true})"},
    {"{% if x %}{% elif y %}{% set v = 3 %}{% endif %}{% for i in [1] %}{{ v }}{% endfor %}", R"({"v": "V", "y": true})"},
    // Errors: both engines refuse, syntax errors on the same line.
    {"{% if %}"},
    {"line1\n{% for %}"},
    {"a\n{{ 1 + }}"},
    {"a\n\n{% if 1 %}"},
    {"{% foo %}"},
    {"a\n{{ x|nofilter }}"},
    {"{{ x is nosuchtest }}"},
    {"{# unterminated"},
    {"{% raw %} never closed"},
    {"{{ (1 }}"},
    {"{{ 'a' + 1 }}"},
    {"{{ a.b }}"},
    {"{% endif %}"},
    {"{% for x in 5 %}{% endfor %}"},
    {"a\n{% if x"},
    {"a\n\n{{ x"},
    {"{{ x }"},
    {"{{ [1, 2 }}"},
    {"{% for a b in c %}{% endfor %}"},
    {"{% set 1 = 2 %}"},
    {"{% if 1 %}{% else %}{% else %}{% endif %}"},
    {"{{ 'unterminated }}"},
    {"{{ x|default(1, }}"},
};
// clang-format on

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path unique_temp_dir() {
    std::random_device rd;
    auto dir = fs::temp_directory_path() / ("jinja-ref-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
}

// Templates made of random runs of text, white space, line ends and tags with every whitespace
// control, nested but balanced: they probe the whitespace rules where hand-written cases do not reach.
std::vector<std::string> generated_templates(std::size_t count) {
    std::mt19937 rng(20261214);
    auto pick = [&](std::initializer_list<const char*> items) {
        std::uniform_int_distribution<std::size_t> d(0, items.size() - 1);
        return std::string(*(items.begin() + d(rng)));
    };
    auto sign = [&]() { return pick({"", "", "-", "+"}); };
    std::function<std::string(int)> block = [&](int depth) {
        std::string out;
        std::uniform_int_distribution<int> len(0, 6);
        for (int n = len(rng); n > 0; --n) {
            switch (std::uniform_int_distribution<int>(0, depth < 2 ? 9 : 6)(rng)) {
                case 0:
                    out += pick({"\n", "\n", "\r\n", "\n\n"});
                    break;
                case 1:
                    out += pick({" ", "  ", "\t", " \t "});
                    break;
                case 2:
                    out += pick({"x", "word", "a b"});
                    break;
                case 3:
                    out += "{{" + sign() + " " + pick({"1", "v", "'t'", "u"}) + " " + pick({"", "-"}) + "}}";
                    break;
                case 4:
                    out += "{#" + sign() + " note " + sign() + "#}";
                    break;
                case 5:
                    out += "{%" + sign() + " set v = " + pick({"1", "'s'"}) + " " + sign() + "%}";
                    break;
                case 6:
                    out += "{%" + sign() + " raw " + pick({"", "-"}) + "%}" +
                           pick({"{{ r }}", "\n {% x %}\n", " "}) + "{%" + sign() + " endraw " + sign() +
                           "%}";
                    break;
                case 7:
                case 8:
                    out += "{%" + sign() + " if " + pick({"true", "false", "v"}) + " " + sign() + "%}" +
                           block(depth + 1);
                    if (rng() % 2) out += "{%" + sign() + " else " + sign() + "%}" + block(depth + 1);
                    out += "{%" + sign() + " endif " + sign() + "%}";
                    break;
                default:
                    out += "{%" + sign() + " for i in [1, 2] " + sign() + "%}" + block(depth + 1) + "{%" +
                           sign() + " endfor " + sign() + "%}";
            }
        }
        return out;
    };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(block(0));
    return out;
}

}  // namespace

TEST(JinjaReference, SameTextAsPythonJinja2) {
    const char* src_dir = std::getenv("TALORAN_SOURCE_DIR");
    fs::path script = fs::path(src_dir ? src_dir : ".") / "tests/jinja/reference/render.py";
    ASSERT_TRUE(fs::exists(script)) << script;

    static const std::vector<std::string> generated = generated_templates(400);
    std::vector<Case> all(std::begin(kCases), std::end(kCases));
    for (auto& t : generated) all.push_back({t.c_str(), R"({"v": "V"})"});

    struct Run {
        std::size_t case_index;
        bool trim, lstrip, keep;
    };
    std::vector<Run> runs;
    boost::json::array cases;
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (int flags = 0; flags < 8; ++flags) {
            Run r{i, (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0};
            runs.push_back(r);
            boost::json::object c;
            c["template"] = all[i].tmpl;
            c["context"] = boost::json::parse(all[i].context);
            c["options"] = {
                {"trim_blocks", r.trim}, {"lstrip_blocks", r.lstrip}, {"keep_trailing_newline", r.keep}};
            cases.push_back(std::move(c));
        }
    }
    fs::path dir = unique_temp_dir();
    {
        std::ofstream out(dir / "cases.json", std::ios::binary);
        out << boost::json::serialize(cases);
    }
    std::string cmd = "python3 '" + script.string() + "' '" + (dir / "cases.json").string() + "' '" +
                      (dir / "results.json").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto results = boost::json::parse(read_file(dir / "results.json")).as_array();
    fs::remove_all(dir);
    ASSERT_EQ(results.size(), runs.size());

    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Run& r = runs[k];
        const Case& c = all[r.case_index];
        SCOPED_TRACE(testing::Message() << "template " << testing::PrintToString(std::string(c.tmpl))
                                        << " trim_blocks=" << r.trim << " lstrip_blocks=" << r.lstrip
                                        << " keep_trailing_newline=" << r.keep);
        auto& expected = results[k].as_object();
        jinja::Environment env({.loader = nullptr,
                                .trim_blocks = r.trim,
                                .lstrip_blocks = r.lstrip,
                                .keep_trailing_newline = r.keep});
        std::string text, error;
        int lineno = 0;
        try {
            auto ctx = jinja::parse_json(c.context);
            text = env.from_string(c.tmpl, "case")->render(ctx.as_map());
        } catch (const jinja::TemplateSyntaxError& e) {
            error = "TemplateSyntaxError";
            lineno = e.lineno();
        } catch (const jinja::TemplateError& e) {
            error = e.what();
        }
        if (expected.at("ok").as_bool()) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(text, std::string(expected.at("text").as_string()));
        } else if (std::string(expected.at("error").as_string()) == "TemplateSyntaxError" ||
                   std::string(expected.at("error").as_string()) == "TemplateAssertionError") {
            EXPECT_EQ(error, "TemplateSyntaxError");
            EXPECT_EQ(lineno, expected.at("lineno").as_int64());
        } else {
            EXPECT_NE(error, "") << "reference failed with " << expected.at("error").as_string();
            EXPECT_NE(error, "TemplateSyntaxError");
        }
    }
}
