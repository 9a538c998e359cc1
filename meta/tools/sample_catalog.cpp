/*
 * Seeds the catalogue with the sample schema. The coroutine creates any missing catalogue tables,
 * then refuses if a schema of the sample name already exists. Next it adds the schema row and
 * flushes it, then adds the table and view rows that carry the schema's key and flushes again.
 * Last it adds the column and constraint rows that carry the table and view keys, and commits
 * once. The row contents come from plain functions in the anonymous namespace, and the order
 * schema, owners, details must hold because each step reads keys set by the flush before it.
 */
#include "meta/tools/sample_catalog.hpp"

#include "core/exception/service_exception.hpp"
#include "meta/generate/entity_table/catalog.hpp"
#include "platform/sql/ddl.hpp"
#include "platform/sql/session.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace taloran_meta {

namespace sql = taloran::sql;

// The rows are built by plain functions and only added by the coroutine: g++ 12 mis-compiles braced
// lists that live across a co_await.
namespace {

// Called before anything is added to the session, so a refusal leaves nothing for this function to
// commit; `fields` and `errors` point the caller at schema_name.
[[noreturn]] void refuse_existing() {
    throw taloran_core::ValidError(
        {.message = std::string("数据库模式(schema): ") + kSampleSchema + " 已存在，不会覆盖",
         .fields = "schema_name",
         .errors = "schema exists"});
}

using Fields = std::initializer_list<std::pair<const char*, sql::Value>>;

// Sets each pair in list order, so a key given twice ends with its last value; keys not listed are
// not set by this function.
sql::Record make(const sql::Model& model, Fields fields) {
    sql::Record r(model);
    for (auto& [k, v] : fields) r.set(k, v);
    return r;
}

// The two output folders are relative; the generator places them below the workspace root, so the
// sample writes into "frontend/src/views" and "backend" there.
sql::Record schema_row() {
    return make(catalog_models().MetaSchema, {{"schema_name", kSampleSchema},
                                              {"router_name", "sample"},
                                              {"router_tags", "示例"},
                                              {"engine_name", "Sample"},
                                              {"output_frontend", "frontend/src/views"},
                                              {"output_backend", "backend"},
                                              {"comment", "sample schema"},
                                              {"sort_order", 1}});
}

// t_customer, t_order, t_order_item, the inactive t_archive, then the view v_order_total.
std::vector<sql::Record> table_and_view_rows(const sql::Value& schema) {
    // The order of `rows` is a contract: seed_sample_catalog reads the keys by index, 0 to 3 for
    // the four tables in this order and 4 for the view.
    const CatalogModels& m = catalog_models();
    std::vector<sql::Record> rows;
    // Each table's router_name is its table name, and is_active is always given so the one
    // inactive table is explicit.
    auto table = [&](const char* name, const char* comment, int order, bool active) {
        rows.push_back(make(m.MetaTable, {{"meta_schema_id", schema},
                                          {"table_name", name},
                                          {"router_name", name},
                                          {"comment", comment},
                                          {"sort_order", order},
                                          {"is_active", active}}));
    };
    table("t_customer", "客户", 1, true);
    table("t_order", "订单", 2, true);
    table("t_order_item", "订单明细", 3, true);
    // Inactive, so the generator's schema pass, which takes only active tables, leaves it out; it
    // still gets a key column below.
    table("t_archive", "已停用的归档表", 4, false);
    // The view row sets no is_active here and has only columns, no constraints.
    rows.push_back(make(m.MetaView, {{"meta_schema_id", schema},
                                     {"view_name", "v_order_total"},
                                     {"router_name", "v_order_total"},
                                     {"comment", "订单合计"},
                                     {"sort_order", 1}}));
    return rows;
}

// Columns and constraints of the tables and the view above, by their keys.
std::vector<sql::Record> detail_rows(const sql::Value& customer, const sql::Value& order,
                                     const sql::Value& item, const sql::Value& archive,
                                     const sql::Value& view) {
    // The five keys arrive as read back from the flushed owner rows, in the order
    // table_and_view_rows built them.
    const CatalogModels& m = catalog_models();
    std::vector<sql::Record> rows;
    // One counter serves every owner, so sort_order runs on across tables instead of restarting:
    // customer_id is 1, the customer columns end with create_time at 12, and order_id is 13.
    int column_order = 0;
    // `owner_key` picks the link, meta_table_id for tables and meta_view_id for the view; it and
    // sort_order are set after `make`, so they win over any same key in `fields`.
    auto column = [&](const char* owner_key, const sql::Value& owner, Fields fields) {
        sql::Record r = make(m.MetaColumn, fields);
        r.set(owner_key, owner);
        r.set("sort_order", ++column_order);
        rows.push_back(std::move(r));
    };
    // Every table key is an autoincrement BigInteger; the converter turns is_primary with
    // is_increment into default=None, primary_key=True and the autoincrement column kwargs.
    auto key = [&](const sql::Value& t, const char* name, const char* comment) {
        column("meta_table_id", t,
               {{"name", name},
                {"py_type", "int"},
                {"sa_type", "BigInteger"},
                {"nullable", false},
                {"is_primary", true},
                {"is_increment", true},
                {"comment", comment}});
    };
    // tenant_id is System, which the converter drops from response, create and update fields;
    // create_time is ReadOnly, which it drops from create and update fields only.
    auto audit = [&](const sql::Value& t) {
        column("meta_table_id", t,
               {{"name", "tenant_id"},
                {"py_type", "int"},
                {"nullable", true},
                {"comment", "租户"},
                {"model_type", "System"}});
        column("meta_table_id", t,
               {{"name", "create_time"},
                {"py_type", "datetime"},
                {"nullable", true},
                {"comment", "创建时间"},
                {"model_type", "ReadOnly"}});
    };

    key(customer, "customer_id", "客户编号");
    column("meta_table_id", customer,
           {{"name", "name"},
            {"py_type", "str"},
            {"nullable", false},
            {"is_unique", true},
            {"max_length", 64},
            {"comment", "名称"}});
    column("meta_table_id", customer,
           {{"name", "email"},
            {"py_type", "str"},
            {"nullable", true},
            {"is_index", true},
            {"max_length", 128},
            {"comment", "邮箱"}});
    // Defaults are Python source text copied after "default=" by the converter, so "1" and "False"
    // stay literals as written.
    column("meta_table_id", customer,
           {{"name", "level"},
            {"py_type", "EnumInt"},
            {"sa_type", "SmallInteger"},
            {"nullable", false},
            {"default", "1"},
            {"comment", "等级"}});
    // The inner quotes are needed because the default is pasted unquoted: the field reads
    // default="active".
    column("meta_table_id", customer,
           {{"name", "status"},
            {"py_type", "EnumStr"},
            {"nullable", false},
            {"max_length", 16},
            {"default", "\"active\""},
            {"comment", "状态"}});
    column("meta_table_id", customer,
           {{"name", "is_vip"},
            {"py_type", "bool"},
            {"sa_type", "Boolean"},
            {"nullable", false},
            {"default", "False"},
            {"comment", "贵宾"}});
    column("meta_table_id", customer,
           {{"name", "birthday"}, {"py_type", "date"}, {"nullable", true}, {"comment", "生日"}});
    // precision and scale become max_digits=12 and decimal_places=2 in the database and create
    // fields.
    column("meta_table_id", customer,
           {{"name", "credit"},
            {"py_type", "Decimal"},
            {"sa_type", "Numeric"},
            {"nullable", false},
            {"default", "0"},
            {"precision", 12},
            {"scale", 2},
            {"comment", "信用额度"}});
    column("meta_table_id", customer,
           {{"name", "profile"},
            {"py_type", "dict"},
            {"sa_type", "JSON"},
            {"nullable", true},
            {"comment", "资料"}});
    column("meta_table_id", customer,
           {{"name", "avatar"},
            {"py_type", "bytes"},
            {"sa_type", "LargeBinary"},
            {"nullable", true},
            {"comment", "头像"}});
    audit(customer);

    key(order, "order_id", "订单编号");
    column("meta_table_id", order,
           {{"name", "code"},
            {"py_type", "str"},
            {"nullable", false},
            {"is_unique", true},
            {"max_length", 32},
            {"comment", "订单号"}});
    // Nullable and indexed; fk_order_customer below names it, so the converter marks it as a
    // foreign key and attaches a ForeignKey with update and delete rules.
    column("meta_table_id", order,
           {{"name", "customer_id"},
            {"py_type", "int"},
            {"sa_type", "BigInteger"},
            {"nullable", true},
            {"is_index", true},
            {"comment", "客户"}});
    column("meta_table_id", order,
           {{"name", "amount"},
            {"py_type", "Decimal"},
            {"sa_type", "Numeric"},
            {"nullable", false},
            {"default", "0"},
            {"precision", 12},
            {"scale", 2},
            {"comment", "金额"}});
    column("meta_table_id", order,
           {{"name", "weight"},
            {"py_type", "float"},
            {"sa_type", "Float"},
            {"nullable", true},
            {"comment", "重量"}});
    column("meta_table_id", order,
           {{"name", "ship_time"}, {"py_type", "time"}, {"nullable", true}, {"comment", "发货时间"}});
    column("meta_table_id", order,
           {{"name", "remark"},
            {"py_type", "str"},
            {"sa_type", "Text"},
            {"nullable", true},
            {"comment", "备注"}});
    // An inactive column, one of the rows the sample is meant to show being left out.
    column("meta_table_id", order,
           {{"name", "legacy_code"},
            {"py_type", "str"},
            {"nullable", true},
            {"max_length", 32},
            {"comment", "旧编号（已停用）"},
            {"is_active", false}});
    audit(order);

    key(item, "item_id", "明细编号");
    column("meta_table_id", item,
           {{"name", "order_id"},
            {"py_type", "int"},
            {"sa_type", "BigInteger"},
            {"nullable", false},
            {"comment", "订单"}});
    column("meta_table_id", item,
           {{"name", "product"},
            {"py_type", "str"},
            {"nullable", false},
            {"max_length", 64},
            {"comment", "商品"}});
    column("meta_table_id", item,
           {{"name", "quantity"},
            {"py_type", "int"},
            {"nullable", false},
            {"default", "1"},
            {"comment", "数量"}});
    column("meta_table_id", item,
           {{"name", "price"},
            {"py_type", "Decimal"},
            {"sa_type", "Numeric"},
            {"nullable", false},
            {"default", "0"},
            {"precision", 10},
            {"scale", 2},
            {"comment", "单价"}});

    // The inactive table gets only its key column.
    key(archive, "archive_id", "编号");

    // View columns hang on meta_view_id; the view has no key column.
    column("meta_view_id", view,
           {{"name", "code"},
            {"py_type", "str"},
            {"nullable", false},
            {"max_length", 32},
            {"comment", "订单号"}});
    column("meta_view_id", view,
           {{"name", "customer_name"},
            {"py_type", "str"},
            {"nullable", true},
            {"max_length", 64},
            {"comment", "客户"}});
    column("meta_view_id", view,
           {{"name", "total"}, {"py_type", "Decimal"}, {"nullable", true}, {"comment", "合计"}});
    column("meta_view_id", view,
           {{"name", "last_time"}, {"py_type", "datetime"}, {"nullable", true}, {"comment", "最后下单"}});

    // A second counter numbers constraints 1 to 10 across all tables: 1 to 3 for customer, 4 to 7
    // for order, 8 to 10 for item.
    int constraint_order = 0;
    // Constraints only hang on tables, so the owner key is always meta_table_id.
    auto constraint = [&](const sql::Value& t, Fields fields) {
        sql::Record r = make(m.MetaConstraint, fields);
        r.set("meta_table_id", t);
        r.set("sort_order", ++constraint_order);
        rows.push_back(std::move(r));
    };
    // constr_columns, referred_columns and constr_options are JSON texts; the converter parses
    // them and requires arrays, or an object for options.
    constraint(customer, {{"constr_type", "primary_key"},
                          {"constr_name", "pk_customer"},
                          {"constr_columns", R"(["customer_id"])"},
                          {"referred_table", "t_customer"}});
    constraint(customer, {{"constr_type", "index_key"},
                          {"constr_name", "idx_customer_email"},
                          {"constr_columns", R"(["email"])"},
                          {"referred_table", "t_customer"}});
    // The reverse side of fk_order_customer. With constr_unique false the relation field becomes
    // List["Order"], and relationship_orderby adds an order_by kwarg.
    constraint(customer, {{"constr_type", "referred_foreign_key"},
                          {"referred_table", "t_order"},
                          {"constr_field", "orders"},
                          {"constr_class", "Order"},
                          {"constr_unique", false},
                          {"relationship_field", "customer"},
                          {"relationship_orderby", "Order.order_id"}});
    constraint(order, {{"constr_type", "primary_key"},
                       {"constr_name", "pk_order"},
                       {"constr_columns", R"(["order_id"])"},
                       {"referred_table", "t_order"}});
    // An inactive index on the inactive legacy_code column.
    constraint(order, {{"constr_type", "index_key"},
                       {"constr_name", "idx_order_legacy"},
                       {"constr_columns", R"(["legacy_code"])"},
                       {"referred_table", "t_order"},
                       {"is_active", false}});
    // Because the options hold "onupdate", the converter writes sa_column_args=[ForeignKey(...)]
    // with both rules and adds ForeignKey to the sqlalchemy import line.
    constraint(order, {{"constr_type", "foreign_key"},
                       {"constr_name", "fk_order_customer"},
                       {"constr_columns", R"(["customer_id"])"},
                       {"referred_table", "t_customer"},
                       {"referred_columns", R"(["customer_id"])"},
                       {"constr_options", R"({"onupdate": "CASCADE", "ondelete": "SET NULL"})"},
                       {"constr_field", "customer"},
                       {"constr_class", "Customer"},
                       {"relationship_field", "orders"}});
    constraint(order, {{"constr_type", "referred_foreign_key"},
                       {"referred_table", "t_order_item"},
                       {"constr_field", "items"},
                       {"constr_class", "OrderItem"},
                       {"constr_unique", false},
                       {"relationship_field", "order"},
                       {"relationship_orderby", "OrderItem.item_id"}});
    constraint(item, {{"constr_type", "primary_key"},
                      {"constr_name", "pk_order_item"},
                      {"constr_columns", R"(["item_id"])"},
                      {"referred_table", "t_order_item"}});
    // A named two-column index, written as Index("idx_item_order_product", "order_id", "product").
    constraint(item, {{"constr_type", "index_key"},
                      {"constr_name", "idx_item_order_product"},
                      {"constr_columns", R"(["order_id", "product"])"},
                      {"constr_unique", true},
                      {"referred_table", "t_order_item"}});
    constraint(item, {{"constr_type", "foreign_key"},
                      {"constr_name", "fk_item_order"},
                      {"constr_columns", R"(["order_id"])"},
                      {"referred_table", "t_order"},
                      {"referred_columns", R"(["order_id"])"},
                      {"constr_options", R"({"onupdate": "CASCADE", "ondelete": "CASCADE"})"},
                      {"constr_field", "order"},
                      {"constr_class", "Order"},
                      {"relationship_field", "items"}});
    return rows;
}

}  // namespace

// The session must be usable for create_all, a select, adds, flushes and a commit; errors
// propagate and nothing here rolls back.
boost::asio::awaitable<void> seed_sample_catalog(taloran_core::AsyncSession& db) {
    const CatalogModels& m = catalog_models();
    // Creates only the catalogue tables that are missing, on the engine bound to the session.
    co_await sql::create_all(db.bind(), m.registry.metadata);
    // Looks for an existing schema of the sample name before adding any row.
    auto existing =
        co_await db.execute(sql::select(m.MetaSchema).where(m.MetaSchema->c("schema_name") == kSampleSchema));
    // Only whether a first record exists matters.
    if (existing.first_record()) refuse_existing();

    sql::Record schema = schema_row();
    // The schema is added alone first, because its key is needed by every owner row.
    db.add(schema);
    // The flush sends the insert so the schema's key can be read back on the next line.
    co_await db.flush();
    // The owner rows take the schema's key as read after the flush.
    std::vector<sql::Record> owners = table_and_view_rows(schema.get("meta_schema_id"));
    for (auto& r : owners) db.add(r);
    co_await db.flush();
    // Reads a key from the flushed owners by index; index 4 is the view and so uses meta_view_id.
    auto key = [&](std::size_t i, const char* name) { return owners[i].get(name); };
    // Columns and constraints need the five owner keys, so they are built only after the second
    // flush.
    std::vector<sql::Record> details =
        detail_rows(key(0, "meta_table_id"), key(1, "meta_table_id"), key(2, "meta_table_id"),
                    key(3, "meta_table_id"), key(4, "meta_view_id"));
    for (auto& r : details) db.add(r);
    // The single commit makes the schema, owners and details durable together.
    co_await db.commit();
}

}  // namespace taloran_meta
