// Page-component commenting, the source formatter, the view-model and the sample templates.
#include "meta/tools/codegenkit.hpp"
#include "meta/tools/source_format.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using namespace taloran_meta;
namespace fs = std::filesystem;

namespace {

using taloran_tests::TempDir;

// Reads the whole file in binary mode, so carriage returns and non-UTF-8 bytes come back exactly
// as written.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The source root comes from TALORAN_SOURCE_DIR, falling back to the working directory when the
// variable is unset.
fs::path source_dir() {
    const char* dir = std::getenv("TALORAN_SOURCE_DIR");
    return dir ? fs::path(dir) : fs::current_path();
}

}  // namespace

// Table-driven test of comment_vue_text. From the cases: lines of the template block are wrapped
// in <!-- -->, while lines after it get a "// " prefix. Blank lines, including ones holding only
// Unicode white space, stay as they are, and so do lines inside or opening an HTML or block
// comment. Nesting of template tags is tracked by depth. Carriage returns become line feeds, and a
// final line without an end stays without one.
TEST(CommentVue, LineRules) {
    struct Case {
        const char* what;
        const char* page;
        const char* commented;
    };
    const Case cases[] = {
        {"typical page",
         "<template>\n  <div>{{ x }}</div>\n</template>\n\n<script setup>\nconst a = 1;  \n</script>\n<style "
         "scoped>\n.a { color: red; }\n</style>\n",
         "<!--<template>-->\n<!--  <div>{{ x }}</div>-->\n<!--</template>-->\n\n<script setup>\n// const a = "
         "1;\n</script>\n<style scoped>\n// .a { color: red; }\n</style>\n"},
        {"nested template; blank and tag lines inside stay",
         "<template>\n  <template v-if=\"a\">\n    <p/>\n   \t\n  </template>\n  "
         "<script>\n</template>\n<script>\nx\n</script>\n",
         "<!--<template>-->\n<!--  <template v-if=\"a\">-->\n<!--    <p/>-->\n   \t\n<!--  </template>-->\n  "
         "<script>\n<!--</template>-->\n<script>\n// x\n</script>\n"},
        {"a template opened and closed on one line never lets the outer one close",
         "<template>\n  <template #a>A</template>\n</template>\n<script>\nx\n</script>\n",
         "<!--<template>-->\n<!--  <template "
         "#a>A</template>-->\n<!--</template>-->\n<script>\n<!--x-->\n</script>\n"},
        {"a line before the first template", "<!-- header -->\n<template>\n  <p/>\n</template>\n",
         "<!--<!-- header -->-->\n<!--<template>-->\n//   <p/>\n// </template>\n"},
        {"a closing tag inside an open comment still lowers the depth",
         "<template>\n  <!-- start\n  </template>\n  end -->\nx\n",
         "<!--<template>-->\n  <!-- start\n<!--  </template>-->\n  end -->\n// x\n"},
        {"comments inside the template stay",
         "<template>\n  <!-- one -->\n  <!-- two\n  <b/>\n  -->\n  <i/>\n</template>\n",
         "<!--<template>-->\n  <!-- one -->\n  <!-- two\n  <b/>\n  -->\n<!--  <i/>-->\n<!--</template>-->\n"},
        {"block comments outside stay; line comments get another prefix",
         "<template>\n</template>\n<script>\n/* one */\n/* multi\nstill */\n// already\n</script>\n",
         "<!--<template>-->\n<!--</template>-->\n<script>\n/* one */\n/* multi\nstill */\n// // "
         "already\n</script>\n"},
        {"a page without a template wraps its first line", "<script>\nx\ny\n</script>\n",
         "<script>\n<!--x-->\n// y\n</script>\n"},
        {"carriage returns and a last line without end", "<template>\r\n</template>\r\n<script>\rx  ",
         "<!--<template>-->\n<!--</template>-->\n<script>\n// x\n"},
        {"a copied last line keeps having no end", "<template>\n</template>\n<script>\nx\n</script>",
         "<!--<template>-->\n<!--</template>-->\n<script>\n// x\n</script>"},
        {"unicode white space counts as blank", "<template>\n\u3000\n</template>\n",
         "<!--<template>-->\n\u3000\n<!--</template>-->\n"},
        {"empty page", "", ""},
    };
    // Each failure message carries the case's description, so a broken rule can be found by name.
    for (auto& c : cases) EXPECT_EQ(MetaTemplate::comment_vue_text(c.page), c.commented) << c.what;
}

// File variant: the commented text replaces the file's contents in place.
TEST(CommentVue, RewritesTheFileInPlace) {
    TempDir dir;
    auto page = dir.write("page.vue", "<template>\n  <p>页面</p>\n</template>\n");
    MetaTemplate::comment_vue_file(page);
    EXPECT_EQ(read(page), "<!--<template>-->\n<!--  <p>页面</p>-->\n<!--</template>-->\n");

    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this file must be refused.
    auto bad = dir.write("bad.vue", "<template>\n\xff\xfe\n");
    EXPECT_THROW(MetaTemplate::comment_vue_file(bad), std::runtime_error);
    // The refused file is left byte for byte as it was, so a failure leaves no partial rewrite
    // behind.
    EXPECT_EQ(read(bad), "<template>\n\xff\xfe\n");
    // A missing file surfaces as std::system_error rather than std::runtime_error.
    EXPECT_THROW(MetaTemplate::comment_vue_file(dir.path() / "missing.vue"), std::system_error);
}

TEST(SourceFormat, RunsBlackOnTheText) {
    FileMode mode{.line_length = 110, .string_normalization = true, .is_pyi = false};
    // With string_normalization on, single quotes become double quotes and the dict's spacing is
    // normalised.
    EXPECT_EQ(format_str("x = {  'a':1 }\n", mode), "x = {\"a\": 1}\n");
    // With normalization off, the single-quoted string is kept.
    EXPECT_EQ(format_str("x = 'a'\n", FileMode{.line_length = 110, .string_normalization = false}),
              "x = 'a'\n");
    // Long texts pass through the pipes without blocking either side.
    std::string big;
    // 300 lines of a little over 1000 bytes each make about 300 KB. The text is already in
    // formatted form, so the expected output is the input unchanged.
    for (int i = 0; i < 300; ++i)
        big += "value_" + std::to_string(i) + " = \"" + std::string(1000, 'x') + "\"\n";
    EXPECT_EQ(format_str(big, mode), big);
    try {
        format_str("def (:\n", mode);
        FAIL() << "expected FormatError";
    } catch (const FormatError& e) {
        // The error's message is checked to contain "Cannot parse", so the formatter's own
        // diagnostic is passed through.
        EXPECT_NE(std::string(e.what()).find("Cannot parse"), std::string::npos) << e.what();
    }

    // Formatted ahead on two blacks, the texts come back the same; a refused text still fails where asked.
    std::vector<std::string> texts;
    // Forty distinct valid texts, plus one that cannot be parsed.
    for (int i = 0; i < 40; ++i) texts.push_back("x_" + std::to_string(i) + " = {  'a':1 }\n");
    texts.push_back("def (:\n");
    // The 2 is the worker count from the comment above. The whole list, including the unparseable
    // text, is handed over at once.
    format_ahead(texts, mode, 2);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(format_str(texts[i], mode), "x_" + std::to_string(i) + " = {\"a\": 1}\n");
    EXPECT_THROW(format_str("def (:\n", mode), FormatError);
    // A text that was not formatted ahead, under a different mode, is still formatted normally
    // after format_ahead.
    EXPECT_EQ(format_str("x = 'a'\n", FileMode{.line_length = 110, .string_normalization = false}),
              "x = 'a'\n");
}

namespace {

// Fixture table: six columns with model types Edit, System and ReadOnly, and four constraints —
// primary key, index, a foreign key with options, and a referred foreign key with an order_by.
CatalogRow order_table() {
    return CatalogRow{
        .table_name = "t_order",
        .comment = "订单",
        .MetaSchema = SchemaRow{.schema_name = "shop", .router_name = "shop", .engine_name = "Shop"},
        .MetaColumns =
            {
                {.name = "order_id",
                 .py_type = "int",
                 .sa_type = "BigInteger",
                 .is_primary = true,
                 .is_increment = true,
                 .comment = "主键",
                 .model_type = "Edit"},
                {.name = "code",
                 .py_type = "str",
                 .is_unique = true,
                 .max_length = 32,
                 .comment = "订单号",
                 .model_type = "Edit"},
                {.name = "amount",
                 .py_type = "Decimal",
                 .sa_type = "Numeric",
                 .default_ = 0,
                 .precision = 10,
                 .scale = 2,
                 .comment = "金额 \"含税\"",
                 .model_type = "Edit"},
                {.name = "customer_id",
                 .py_type = "int",
                 .nullable = true,
                 .is_index = true,
                 .model_type = "Edit"},
                {.name = "tenant_id", .py_type = "int", .nullable = true, .model_type = "System"},
                {.name = "create_at", .py_type = "datetime", .nullable = true, .model_type = "ReadOnly"},
            },
        .MetaConstraints =
            std::vector<ConstraintRow>{
                {.constr_type = "primary_key",
                 .constr_columns = R"(["order_id"])",
                 .referred_table = "t_order"},
                {.constr_type = "index_key", .constr_columns = R"(["code"])", .referred_table = "t_order"},
                {.constr_type = "foreign_key",
                 .constr_columns = R"(["customer_id"])",
                 .referred_table = "t_customer",
                 .referred_columns = R"(["customer_id"])",
                 .constr_options = R"({"onupdate": "CASCADE", "ondelete": "SET NULL"})",
                 .constr_field = "customer",
                 .constr_class = "Customer",
                 .relationship_field = "orders",
                 .sort_order = 1},
                {.constr_type = "referred_foreign_key",
                 .referred_table = "t_order_item",
                 .constr_field = "items",
                 .constr_class = "OrderItem",
                 .constr_unique = false,
                 .relationship_field = "order",
                 .relationship_orderby = "OrderItem.line_no",
                 .sort_order = 2},
            },
    };
}

// Fixture view: an empty comment and a schema that gives only its name.
CatalogRow order_view() {
    return CatalogRow{
        .view_name = "v_order_total",
        .comment = "",
        .MetaSchema = SchemaRow{.schema_name = "shop"},
        .MetaColumns = {{.name = "code", .py_type = "str", .comment = "订单号", .model_type = "Edit"},
                        {.name = "total", .py_type = "Decimal", .nullable = true, .model_type = "Edit"}},
    };
}

}  // namespace

TEST(TemplateClazzBuilder, FillsTheViewModelFromTheConverters) {
    auto table = MetaTemplate::_get_template_clazz(order_table(), false);
    EXPECT_EQ(table.schema_name, Value("shop"));
    EXPECT_EQ(table.table_name, Value("t_order"));
    EXPECT_TRUE(table.view_name.is_none());
    EXPECT_EQ(table.file_name, Value("t_order"));
    EXPECT_EQ(table.class_name, Value("Order"));
    // Two of the four constraints, the foreign key and the referred foreign key, describe
    // relationships; the primary and index keys do not add relation columns.
    EXPECT_EQ(table.relation_columns.size(), 2u);
    // The count of three matches code, amount and customer_id, the Edit columns apart from the
    // auto-incremented key; the System and ReadOnly columns do not count.
    EXPECT_EQ(table.create_columns.size(), 3u);

    auto view = MetaTemplate::_get_template_clazz(order_view(), true);
    EXPECT_EQ(view.class_name, Value("OrderTotal"));
    EXPECT_EQ(view.comment, Value(""));
    EXPECT_TRUE(view.create_columns.empty() && view.update_columns.empty() && view.relation_columns.empty());
    // A view's table_args carry the schema setting as Python source text.
    EXPECT_EQ(view.table_args, Value(R"({"schema": MetaConfig.SchemaTable})"));

    CatalogRow nameless = order_view();
    nameless.view_name = Value();
    // A view row without a view_name is refused with TypeError.
    EXPECT_THROW(MetaTemplate::_get_template_clazz(nameless, true), TypeError);
    CatalogRow schemaless = order_view();
    schemaless.MetaSchema.reset();
    // A row without a schema does not throw; schema_name just comes back as none.
    EXPECT_TRUE(MetaTemplate::_get_template_clazz(schemaless, true).schema_name.is_none());

    // Templates read the view-model by attribute.
    auto env = MetaTemplate::make_environment(source_dir() / "examples/demo/templates");
    // make_environment registers format_column as a filter, and to_value lets the template read
    // the view-model's fields as attributes.
    auto tmpl = env->from_string(
        "{{ m.class_name }}/{{ m.database_columns[0].name }}/{{ m.database_columns[0]|format_column }}");
    // The column comment "主键" is appended as description=, which the catalog test's uncommented
    // order_id column does not get.
    EXPECT_EQ(
        tmpl->render({{"m", to_value(table)}}),
        R"(Order/order_id/order_id: int = Field(default=None, primary_key=True, sa_column_kwargs={"autoincrement": True}, sa_type=BigInteger, description="主键"))");
}

TEST(SampleTemplates, EntityModulesPassTheFormatterAndPagesRender) {
    auto env = MetaTemplate::make_environment(source_dir() / "examples/demo/templates");
    FileMode mode{.line_length = 110, .string_normalization = true, .is_pyi = false};

    auto table = MetaTemplate::_get_template_clazz(order_table(), false);
    // The entity module is rendered and then formatted, so the fragments below are checked against
    // the formatter's layout.
    std::string entity = format_str(
        env->get_template("table_entity.txt")->render(MetaTemplate::template_context(table)), mode);
    // The amount description stays in single quotes because its text holds double quotes; the
    // formatter keeps the form that needs fewer escapes.
    for (const char* expected : {
             "from taloran_core import SQLModel, BaseResponse, Field, Relationship, get_primary_id\n",
             "class Order(SQLModel, table=True):\n",
             "    __tablename__ = \"t_order\"\n",
             "    order_id: int = Field(\n",
             "    amount: Decimal = Field(sa_type=Numeric, max_digits=10, decimal_places=2, "
             "description='金额 \"含税\"')\n",
             "            ForeignKey(\n                "
             "f\"{MetaConfig.SchemaForeignKey}t_customer.customer_id\",\n"
             "                onupdate=\"CASCADE\",\n                ondelete=\"SET NULL\",\n            )\n",
             "    items: List[\"OrderItem\"] = Relationship(\n",
             "class OrderResponse(BaseResponse):\n",
             "class OrderCreate(SQLModel):\n",
             "class OrderUpdate(SQLModel):\n",
         })
        EXPECT_NE(entity.find(expected), std::string::npos) << expected << "\n--- in ---\n" << entity;

    // The page is checked as the template renders it, with no formatter pass.
    std::string page = env->get_template("table_vue.txt")->render(MetaTemplate::template_context(table));
    // rfind with position 0 returning 0 means the page begins with this text.
    EXPECT_EQ(page.rfind("<template>\n  <div class=\"t_order-page\">\n    <h2>订单</h2>\n", 0), 0u) << page;
    EXPECT_NE(page.find("      <el-table-column prop=\"code\" label=\"订单号\" />\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("row-key=\"order_id\""), std::string::npos) << page;
    // A literal {{ total }} must reach the page, so the Vue interpolation is not consumed by the
    // template engine.
    EXPECT_NE(page.find("<span class=\"total\">{{ total }}</span>"), std::string::npos) << page;
    // "</style>\n" is 9 characters, so the page must end with it; substr throws if the page is
    // shorter than 9 characters.
    EXPECT_EQ(page.substr(page.size() - 9), "</style>\n");

    auto view = MetaTemplate::_get_template_clazz(order_view(), true);
    std::string view_entity =
        format_str(env->get_template("view_entity.txt")->render(MetaTemplate::template_context(view)), mode);
    EXPECT_NE(view_entity.find("class OrderTotal(SQLModel, table=True):\n"), std::string::npos)
        << view_entity;
    EXPECT_NE(view_entity.find("    total: Optional[Decimal] = Field(default=None, nullable=True)\n"),
              std::string::npos)
        << view_entity;
    std::string view_page = env->get_template("view_vue.txt")->render(MetaTemplate::template_context(view));
    // The API path joins the schema name and the view name: "/shop/" plus "v_order_total".
    EXPECT_NE(view_page.find("const apiPath = \"/shop/v_order_total\";\n"), std::string::npos) << view_page;

    // Rendered from a plain map rather than a view-model; router_name comes out as router_path.
    std::string config = format_str(env->get_template("model_config.txt")
                                        ->render({{"engine_name", "Shop"},
                                                  {"schema_name", "shop"},
                                                  {"router_name", "shop"},
                                                  {"router_tags", ""}}),
                                    mode);
    EXPECT_EQ(config,
              "from taloran_core import MetaConfigSetting\n\nMetaConfig = MetaConfigSetting(\n    "
              "engine_name=\"Shop\",\n"
              "    schema_name=\"shop\",\n    router_path=\"shop\",\n    router_tags=\"\",\n)\n");
    // The package template is rendered with no context, and its output only has to be accepted by
    // the formatter.
    EXPECT_NO_THROW(format_str(env->get_template("package_init.txt")->render(), mode));
}

namespace {

// The exit status, or -1 when the process did not exit normally, together with the captured
// standard output and standard error.
struct Run {
    int status;
    std::string out, err;
};

// Runs the jinja-render binary through the shell with each argument in single quotes, and sends
// stdout and stderr to files in a temporary directory so both can be compared whole.
Run run_jinja_render(const std::vector<std::string>& args) {
    const char* bin = std::getenv("TALORAN_BIN_DIR");
    TempDir capture;
    std::string cmd = "'" + (fs::path(bin ? bin : "build/bin") / "jinja-render").string() + "'";
    for (auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + (capture.path() / "out").string() + "' 2>'" + (capture.path() / "err").string() + "'";
    int rc = std::system(cmd.c_str());
    // system returns a wait status, which WIFEXITED and WEXITSTATUS turn into an exit code.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read(capture.path() / "out"), read(capture.path() / "err")};
}

}  // namespace

TEST(JinjaRenderTool, WritesTheTextExactlyOrFails) {
    TempDir dir;
    // The expected text below shows the block tag lines leaving no blank lines or indentation, as
    // they would with trim_blocks and lstrip_blocks on. The raw block comes out verbatim, and the
    // missing final newline is kept.
    dir.write("entity.txt",
              "class A:\n    {% for c in cols %}\n    {{ c|format_column }}\n    {% endfor %}\n{% raw %}{{ x "
              "}}{% endraw %}");
    // The params are joined with ", " inside Field(...); an empty list gives Field().
    dir.write(
        "ctx.json",
        R"({"cols": [{"name": "id", "type": "int", "clazz": "Field", "params": ["primary_key=True", "default=None"]},
                           {"name": "n", "type": "str", "clazz": "Field", "params": []}]})");
    auto ok = run_jinja_render({dir.path().string(), "entity.txt", (dir.path() / "ctx.json").string()});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out,
              "class A:\n    id: int = Field(primary_key=True, default=None)\n    n: str = Field()\n{{ x }}");
    EXPECT_EQ(ok.err, "");

    dir.write("bad.txt", "line\n{% if %}");
    dir.write("list.json", "[1]");
    dir.write("broken.json", "{");
    // In order: a missing template, a syntax error, a name that leaves the template directory, a
    // missing context file, a context that is a list rather than an object, malformed JSON, and a
    // missing context argument.
    const std::vector<std::vector<std::string>> failing = {
        {dir.path().string(), "missing.txt", (dir.path() / "ctx.json").string()},
        {dir.path().string(), "bad.txt", (dir.path() / "ctx.json").string()},
        {dir.path().string(), "../x.txt", (dir.path() / "ctx.json").string()},
        {dir.path().string(), "entity.txt", (dir.path() / "none.json").string()},
        {dir.path().string(), "entity.txt", (dir.path() / "list.json").string()},
        {dir.path().string(), "entity.txt", (dir.path() / "broken.json").string()},
        {dir.path().string(), "entity.txt"},
    };
    // Every failure must exit non-zero, write nothing to stdout and report something on stderr.
    for (auto& args : failing) {
        auto r = run_jinja_render(args);
        EXPECT_NE(r.status, 0) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_NE(r.err, "") << args[1];
    }
    // The syntax error on the second line of bad.txt must be reported as "bad.txt:2".
    EXPECT_NE(run_jinja_render(failing[1]).err.find("bad.txt:2"), std::string::npos);
}
