// The catalogue's table models on a real SQLite file: rows written through the toolkit, read back
// with their relations, turned into converter rows and rendered with the sample templates.
#include "meta/generate/entity_table/catalog.hpp"
#include "meta/generate/entity_table/meta_schema.hpp"
#include "meta/generate/entity_table/meta_table.hpp"
#include "meta/generate/entity_table/meta_view.hpp"
#include "meta/tools/codegenkit.hpp"
#include "meta/tools/source_format.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/sql/sql.hpp"
#include "tests/support/run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <random>

using namespace taloran_meta;
namespace sql = taloran::sql;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using taloran_tests::run;

sql::Record row(const sql::Model& model, std::initializer_list<std::pair<const char*, sql::Value>> values) {
    sql::Record r(model);
    for (auto& [k, v] : values) r.set(k, v);
    return r;
}

}  // namespace

// Writes a schema, one table and one view with their columns and constraints into a fresh SQLite
// file, reads them back through a new session with their relations, converts them into CatalogRow
// values and checks what the converters and the sample entity template make of them.
TEST(Catalog, RecordsLoadedWithTheirRelationsFeedTheConverters) {
    std::random_device rd;
    // Two random_device draws go into the directory name so that concurrent test runs do not share
    // one database file.
    fs::path dir =
        fs::temp_directory_path() / ("meta-catalog-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    // The URL is the scheme plus three slashes followed by the path, which is already absolute
    // because it comes from temp_directory_path.
    auto engine = sql::create_async_engine("sqlite:///" + (dir / "meta.db").string());
    const auto& m = catalog_models();

    // Declared outside the coroutine so that the converted rows outlive it; every assertion runs
    // only after the database directory has been removed.
    CatalogRow table_row, view_row;
    run([&]() -> asio::awaitable<void> {
        // Creates every table in the registry's metadata before the first insert; without this,
        // the first flush has no table to write into.
        co_await sql::create_all(engine, m.registry.metadata);
        {
            sql::AsyncSession s(engine);
            auto schema = row(m.MetaSchema, {{"schema_name", "shop"},
                                             {"router_name", "shop"},
                                             {"engine_name", "Shop"},
                                             {"output_frontend", "web/src"},
                                             {"output_backend", "server"}});
            s.add(schema);
            // No id is set on the schema row, so meta_schema_id is only known once this flush has
            // sent the insert; reading it before the flush would give the table and view no
            // parent.
            co_await s.flush();
            auto schema_id = schema.get("meta_schema_id");
            auto table = row(m.MetaTable,
                             {{"meta_schema_id", schema_id}, {"table_name", "t_order"}, {"comment", "订单"}});
            auto view = row(m.MetaView, {{"meta_schema_id", schema_id}, {"view_name", "v_order_total"}});
            s.add(table);
            s.add(view);
            // The same reasoning applies to the table and the view: their ids are read below, at
            // the column rows, only after this flush.
            co_await s.flush();
            auto table_id = table.get("meta_table_id");
            // code gets sort_order 2 and order_id gets 1 even though code is added first, so the
            // assertion that order_id comes back first shows that loading orders by sort_order,
            // not by insertion.
            s.add(row(m.MetaColumn, {{"meta_table_id", table_id},
                                     {"name", "code"},
                                     {"py_type", "str"},
                                     {"nullable", false},
                                     {"max_length", 32},
                                     {"sort_order", 2}}));
            s.add(row(m.MetaColumn, {{"meta_table_id", table_id},
                                     {"name", "order_id"},
                                     {"py_type", "int"},
                                     {"sa_type", "BigInteger"},
                                     {"nullable", false},
                                     {"is_primary", true},
                                     {"is_increment", true},
                                     {"sort_order", 1}}));
            // This column is inactive. The is_active filter on the load below leaves it out, so
            // three of the four table columns are expected back.
            s.add(row(m.MetaColumn, {{"meta_table_id", table_id},
                                     {"name", "gone"},
                                     {"py_type", "int"},
                                     {"sort_order", 3},
                                     {"is_active", false}}));
            // The default is stored as the string "0" and comes out as default=0 in the formatted
            // entity column.
            s.add(row(m.MetaColumn, {{"meta_table_id", table_id},
                                     {"name", "customer_id"},
                                     {"py_type", "int"},
                                     {"default", "0"},
                                     {"nullable", false},
                                     {"sort_order", 4}}));
            s.add(row(m.MetaConstraint, {{"meta_table_id", table_id},
                                         {"constr_type", "primary_key"},
                                         {"constr_columns", R"(["order_id"])"},
                                         {"referred_table", "t_order"}}));
            s.add(row(m.MetaConstraint, {{"meta_table_id", table_id},
                                         {"constr_type", "foreign_key"},
                                         {"constr_columns", R"(["customer_id"])"},
                                         {"referred_table", "t_customer"},
                                         {"referred_columns", R"(["customer_id"])"},
                                         {"constr_field", "customer"},
                                         {"constr_class", "Customer"},
                                         {"relationship_field", "orders"},
                                         {"sort_order", 1}}));
            // The view's column goes into the same MetaColumn table, linked by meta_view_id
            // instead of meta_table_id.
            s.add(row(m.MetaColumn, {{"meta_view_id", view.get("meta_view_id")},
                                     {"name", "total"},
                                     {"py_type", "Decimal"},
                                     {"nullable", true}}));
            // After the commit, the writing session is closed; the reads below go through a new
            // session.
            co_await s.commit();
            co_await s.close();
        }
        sql::AsyncSession s(engine);
        // Key 1 is used because exactly one table and one view were inserted into empty tables in
        // this new file.
        auto table = co_await s.get(m.MetaTable, sql::Value(1));
        co_await s.load_relation(*table, "MetaSchema");
        // Only active columns and constraints are loaded into the relations, which is how "gone"
        // drops out.
        co_await s.load_relation(*table, "MetaColumns", m.MetaColumn->c("is_active") == true);
        co_await s.load_relation(*table, "MetaConstraints", m.MetaConstraint->c("is_active") == true);
        table_row = catalog_row(*table);
        auto view = co_await s.get(m.MetaView, sql::Value(1));
        co_await s.load_relation(*view, "MetaSchema");
        // The view loads only MetaSchema and MetaColumns; MetaView has no MetaConstraints
        // relationship, so the view row's MetaConstraints stays empty.
        co_await s.load_relation(*view, "MetaColumns");
        view_row = catalog_row(*view);
        co_await s.close();
        // The engine is disposed inside the coroutine, before the directory holding the database
        // file is removed.
        co_await engine.dispose();
    });
    fs::remove_all(dir);

    ASSERT_TRUE(table_row.MetaSchema.has_value());
    EXPECT_EQ(table_row.MetaSchema->schema_name, Value("shop"));
    EXPECT_EQ(table_row.MetaSchema->output_backend, Value("server"));
    ASSERT_EQ(table_row.MetaColumns.size(), 3u);
    EXPECT_EQ(table_row.MetaColumns[0].name, Value("order_id"));  // by sort_order
    EXPECT_EQ(table_row.MetaColumns[0].is_primary, Value(true));
    ASSERT_TRUE(table_row.MetaConstraints.has_value());
    EXPECT_EQ(table_row.MetaConstraints->size(), 2u);
    EXPECT_FALSE(view_row.MetaConstraints.has_value());
    EXPECT_EQ(view_row.view_name, Value("v_order_total"));

    // false marks a table and true marks a view. "t_order" becomes the class name "Order", and at
    // the view call below, "v_order_total" becomes "OrderTotal".
    auto clazz = MetaTemplate::_get_template_clazz(table_row, false);
    EXPECT_EQ(clazz.class_name, Value("Order"));
    std::vector<std::string> entity;
    // The columns arrive in sort_order: order_id, code, customer_id.
    for (auto& c : clazz.database_columns) entity.push_back(format_column(c));
    EXPECT_EQ(
        entity,
        (std::vector<std::string>{
            R"(order_id: int = Field(default=None, primary_key=True, sa_column_kwargs={"autoincrement": True}, sa_type=BigInteger))",
            "code: str = Field(max_length=32)",
            R"(customer_id: int = Field(default=0, foreign_key=f"{MetaConfig.SchemaForeignKey}t_customer.customer_id"))",
        }));

    const char* src = std::getenv("TALORAN_SOURCE_DIR");
    auto env = MetaTemplate::make_environment(fs::path(src ? src : ".") / "examples/demo/templates");
    // The entity template's output goes through the formatter before the check. The Relationship
    // line is built from the foreign key's constr_field "customer", constr_class "Customer" and
    // relationship_field "orders".
    std::string module =
        format_str(env->get_template("table_entity.txt")->render(MetaTemplate::template_context(clazz)),
                   {.line_length = 110, .string_normalization = true, .is_pyi = false});
    EXPECT_NE(module.find("    customer: \"Customer\" = Relationship(back_populates=\"orders\")\n"),
              std::string::npos)
        << module;
    auto view_clazz = MetaTemplate::_get_template_clazz(view_row, true);
    // A nullable view column is typed Optional[...] and given default=None alongside
    // nullable=True.
    EXPECT_EQ(format_column(view_clazz.database_columns.at(0)),
              "total: Optional[Decimal] = Field(default=None, nullable=True)");
}

// The imported module must hold the same model object that MetaTable() returns, not a second copy,
// and the view model exposes columns but no constraints relationship.
TEST(Catalog, ModulesBindTheirModels) {
    auto& module = taloran::rt::import_module("taloran_meta.generate.entity_table.meta_table");
    EXPECT_EQ(module.get<sql::TableModel>("MetaTable").get(), MetaTable().get());
    EXPECT_TRUE(MetaView()->find_relationship("MetaColumns"));
    EXPECT_FALSE(MetaView()->find_relationship("MetaConstraints"));
    EXPECT_EQ(MetaSchema()->c("schema_name").name(), "schema_name");
}
