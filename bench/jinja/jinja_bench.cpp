// Parsing and rendering an entity-module template of the code generator's shape.
#include "platform/jinja/template.hpp"

#include <benchmark/benchmark.h>

namespace jinja = taloran::jinja;

namespace {

// The template exercises a plain for loop, a for loop with an inline if filter and an else branch,
// a join filter and a conditional inside a line.
const char* kTemplate = R"({% for line in from_imports %}
{{ line }}
{% endfor %}


class {{ class_name }}(SQLModel, table=True):
    __tablename__ = "{{ table_name }}"
    __table_args__ = {{ table_args }}

{% for column in columns %}
    {{ column.name }}: {{ column.type }} = {{ column.clazz }}({{ column.params|join(', ') }})
{% endfor %}


class {{ class_name }}Response(BaseResponse):
{% for column in columns if column.name != 'tenant_id' %}
    {{ column.name }}: Optional[{{ column.type }}] = Field(default=None{% if column.comment %}, description="{{ column.comment }}"{% endif %})
{% else %}
    pass
{% endfor %}
)";

// Column i gets type "int" when i % 3 == 0, otherwise "str": columns 0 and 3 are int, columns 1
// and 2 are str. Only odd columns carry a non-empty comment, so half of them take the description
// branch of the template.
jinja::Map context(int columns) {
    jinja::Value::List cols;
    for (int i = 0; i < columns; ++i)
        cols.push_back(jinja::Map{{"name", "column_" + std::to_string(i)},
                                  {"type", i % 3 ? "str" : "int"},
                                  {"clazz", "Field"},
                                  {"params", jinja::Value{"default=None", "max_length=64", "nullable=True"}},
                                  {"comment", i % 2 ? jinja::Value("说明") : jinja::Value("")}});
    // The empty string in from_imports renders as an empty line between the two imports.
    return jinja::Map{
        {"from_imports", jinja::Value{"from typing import Optional", "", "from taloran_core import Field"}},
        {"class_name", "Order"},
        {"table_name", "t_order"},
        {"table_args", "{\"schema\": MetaConfig.SchemaTable}"},
        {"columns", jinja::Value(std::move(cols))}};
}

jinja::Environment::Options options() {
    // trim_blocks drops the newline after a block tag and lstrip_blocks strips the whitespace
    // before one, so the {% %} lines leave no blank lines. No loader is needed because templates
    // come only from from_string.
    return {.loader = nullptr, .trim_blocks = true, .lstrip_blocks = true, .keep_trailing_newline = true};
}

void BM_Parse(benchmark::State& state) {
    jinja::Environment env(options());
    // Only parsing is timed here; the result is never rendered.
    for (auto _ : state) benchmark::DoNotOptimize(env.from_string(kTemplate));
}
BENCHMARK(BM_Parse);

void BM_Render(benchmark::State& state) {
    jinja::Environment env(options());
    // The template and context are built once outside the loop, so only render is timed.
    auto tmpl = env.from_string(kTemplate);
    auto ctx = context(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = tmpl->render(ctx);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    // Bytes are summed over every iteration, so the report shows output throughput.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
// Runs with 10 and with 100 columns, to show how render time grows with the loop length.
BENCHMARK(BM_Render)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
