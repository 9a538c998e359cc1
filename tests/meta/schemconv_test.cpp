// Naming and type utilities, field builders, table arguments and import lines of MetaConverter.
#include "meta/tools/schemconv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace taloran_meta;
using Strings = std::vector<std::string>;

namespace {

// Renders each column through format_column in list order, so a whole generated column list can be
// compared with the expected source lines in a single EXPECT_EQ.
Strings formatted(const std::vector<TemplateColumn>& columns) {
    Strings out;
    for (auto& c : columns) out.push_back(format_column(c));
    return out;
}

// Builds a foreign_key row from JSON array text for the local and referred columns. Options
// default to empty text, which the cases read as having no ondelete or onupdate, and constr_field,
// constr_class and sort_order stay unset.
ConstraintRow fk(const char* columns, const char* table, const char* referred, const char* options = "") {
    return ConstraintRow{.constr_type = "foreign_key",
                         .constr_columns = columns,
                         .referred_table = table,
                         .referred_columns = referred,
                         .constr_options = options};
}

// A user table: a unique code, an auto-incrementing key, the system and audit columns, a foreign key.
CatalogRow user_table() {
    // Lists code before the primary key id and marks create_at nullable with the integer 1. The
    // constraints mix one primary key, an unnamed two-column index, one outgoing foreign key with
    // sort_order 2, and two incoming referred_foreign_key rows with sort orders 1 and 0. The
    // field-list, relation, table-argument and import tests all read this same row.
    return CatalogRow{
        .table_name = "t_user",
        .comment = "用户",
        .MetaSchema = SchemaRow{.schema_name = "demo"},
        .MetaColumns =
            {
                {.name = "code",
                 .py_type = "str",
                 .sa_type = "",
                 .nullable = false,
                 .is_unique = true,
                 .max_length = 32,
                 .comment = "编码",
                 .model_type = "Edit"},
                {.name = "id",
                 .py_type = "int",
                 .sa_type = "BigInteger",
                 .is_primary = true,
                 .is_increment = true,
                 .comment = "主键",
                 .model_type = "Edit"},
                {.name = "tenant_id", .py_type = "int", .nullable = true, .model_type = "System"},
                {.name = "create_at", .py_type = "datetime", .nullable = 1, .model_type = "ReadOnly"},
                {.name = "dept_id",
                 .py_type = "int",
                 .nullable = true,
                 .is_index = true,
                 .model_type = "Edit"},
            },
        .MetaConstraints =
            std::vector<ConstraintRow>{
                {.constr_type = "primary_key", .constr_columns = R"(["id"])", .referred_table = "t_user"},
                {.constr_type = "index_key",
                 .constr_name = "",
                 .constr_columns = R"(["code", "kind"])",
                 .referred_table = "t_user"},
                {.constr_type = "foreign_key",
                 .constr_columns = R"(["dept_id"])",
                 .referred_table = "t_dept",
                 .referred_columns = R"(["id"])",
                 .constr_options = R"({"ondelete": "CASCADE"})",
                 .constr_field = "dept",
                 .constr_class = "Dept",
                 .relationship_field = "users",
                 .sort_order = 2},
                {.constr_type = "referred_foreign_key",
                 .referred_table = "t_role",
                 .constr_field = "roles",
                 .constr_class = "Role",
                 .constr_unique = false,
                 .relationship_field = "user",
                 .relationship_orderby = "Role.sort_order",
                 .sort_order = 1},
                {.constr_type = "referred_foreign_key",
                 .referred_table = "t_profile",
                 .constr_field = "profile",
                 .constr_class = "Profile",
                 .constr_unique = true,
                 .relationship_field = "user",
                 .sort_order = 0},
            },
    };
}

}  // namespace

// get_camel_name drops a first underscore-separated part of t, v or sys in any case, and only
// once: t_sys_role gives SysRole, while tb_user and user_t keep every part. Each remaining part
// gets only its first letter upper-cased, so USER_NAME gives USERNAME. Empty parts from repeated
// underscores vanish, and a name that is only the prefix, such as t, gives the empty string. The
// lower-case part sqlmodel becomes SQLModel, but SQLMODEL is left as it is.
TEST(MetaConverterNames, CamelNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"t_user_info", "UserInfo"},
        {"T_order", "Order"},
        {"SYS_config", "Config"},
        {"v_sqlmodel_demo", "SQLModelDemo"},
        {"tb_user", "TbUser"},
        {"user_t", "UserT"},
        {"t_sys_role", "SysRole"},
        {"USER_NAME", "USERNAME"},
        {"__user__info__", "UserInfo"},
        {"t", ""},
        {"", ""},
        {"v_SQLMODEL_x", "SQLMODELX"},
        // Every letter has its case: accented first letters are capitalised, and "ß" becomes "SS".
        {"t_\u00e9l\u00e8ve_\u00e2ge", "\u00c9l\u00e8ve\u00c2ge"},
        {"\u00dftra\u00dfe", "SStra\u00dfe"},
        {"\u03c3_\u0444\u0430\u0439\u043b", "\u03a3\u0424\u0430\u0439\u043b"},
    };
    // Streaming the input into the assertion makes a failing case name the text it was given.
    for (auto& [given, expected] : cases) EXPECT_EQ(MetaConverter::get_camel_name(given), expected) << given;
    // get_file_name leaves t_user as it is, keeping the prefix that get_camel_name drops.
    EXPECT_EQ(MetaConverter::get_file_name("t_user"), "t_user");
    // Each name and type helper refuses a Value that is not a string, whether none, an integer or
    // a boolean, with TypeError rather than converting it to text.
    EXPECT_THROW(MetaConverter::get_camel_name(Value()), TypeError);
    EXPECT_THROW(MetaConverter::get_file_name(Value(3)), TypeError);
    EXPECT_THROW(MetaConverter::get_sqlalchemy_type(Value()), TypeError);
    EXPECT_THROW(MetaConverter::get_plural_name(Value(true)), TypeError);
}

// get_plural_name inflects only the text after the last underscore, so earlier parts such as user_
// and a_b_ are kept as given.
TEST(MetaConverterNames, Plurals) {
    // Irregular words match in any case and come back in lower case: user_Child gives
    // user_children and Person gives people. A consonant plus y becomes ies, while a vowel plus y
    // or a lone y takes s. The endings x, ch and sh take es, f and fe become ves though staff
    // takes s, is becomes es, and index gives indexes.
    const std::pair<const char*, const char*> cases[] = {
        {"user_address", "user_addresses"},
        {"order_item_category", "order_item_categories"},
        {"day", "days"},
        {"user_Child", "user_children"},
        {"Person", "people"},
        {"index", "indexes"},
        {"staff", "staffs"},
        {"user_analysis", "user_analyses"},
        {"leaf", "leaves"},
        {"knife", "knives"},
        {"box", "boxes"},
        {"BOX", "BOXs"},
        {"branch", "branches"},
        {"y", "ys"},
        {"order_", "order_s"},
        {"", "s"},
        {"a_b_dish", "a_b_dishes"},
    };
    for (auto& [given, expected] : cases) EXPECT_EQ(MetaConverter::get_plural_name(given), expected) << given;
}

TEST(MetaConverterNames, TypesAndFlags) {
    // The lookup ignores case, so any spelling of tinyint(1) is Boolean, but only at that exact
    // width. Plain TINYINT, INT, VARCHAR(255) and decimal(10,2) map to the empty string, which the
    // field builders treat as writing no sa_type fragment.
    const std::pair<const char*, const char*> types[] = {
        {"tinyint(1)", "Boolean"},
        {"TinyInt(1)", "Boolean"},
        {"TINYINT", ""},
        {"INT", ""},
        {"VARCHAR(255)", ""},
        {"decimal(10,2)", ""},
        {"bigint", "BigInteger"},
        {"nvarchar", "Unicode"},
        {"blob", "LargeBinary"},
        {"json", "JSON"},
        // Upper-cased as the reference language does: the dotless "\u0131" and the long "\u017f" become I and
        // S.
        {"t\u0131ny\u0131nt(1)", "Boolean"},
        {"\u017fmallint", "SmallInteger"},
    };
    for (auto& [given, expected] : types)
        EXPECT_EQ(MetaConverter::get_sqlalchemy_type(given), expected) << given;

    // Roles come from exact, case-sensitive name matches: tenant_id is System and update_at is
    // ReadOnly, while Tenant_Id and ordinary names fall back to Edit.
    EXPECT_EQ(MetaConverter::set_column_type("tenant_id"), "System");
    EXPECT_EQ(MetaConverter::set_column_type("update_at"), "ReadOnly");
    EXPECT_EQ(MetaConverter::set_column_type("Tenant_Id"), "Edit");
    EXPECT_EQ(MetaConverter::set_column_type("name"), "Edit");

    // is_primary parses the key column list as JSON and checks membership. An empty array is
    // simply false, but malformed text throws JSONDecodeError instead of counting as no key.
    EXPECT_TRUE(MetaConverter::is_primary("id", R"(["tenant_id", "id"])"));
    EXPECT_FALSE(MetaConverter::is_primary("id", "[]"));
    EXPECT_THROW(MetaConverter::is_primary("id", "[id"), JSONDecodeError);

    // A column counts as unique only if some index marked unique lists that one column alone. A
    // non-unique index, or a unique index over several columns, does not count, and unique accepts
    // the integer 1 as true.
    EXPECT_FALSE(MetaConverter::is_unique("code", {}));
    EXPECT_FALSE(MetaConverter::is_unique("code", {{.column_names = R"(["code"])", .unique = false}}));
    EXPECT_FALSE(MetaConverter::is_unique("code", {{.column_names = R"(["code", "kind"])", .unique = true}}));
    EXPECT_TRUE(MetaConverter::is_unique("code", {{.column_names = R"(["code"])", .unique = 1}}));
    // A unique index on another column first does not hide the column's own.
    EXPECT_TRUE(MetaConverter::is_unique("code", {{.column_names = R"(["name"])", .unique = true},
                                                  {.column_names = R"(["code"])", .unique = true}}));
    // Malformed column text throws even though this index is not unique, so the column list is
    // parsed before the unique flag can decide anything.
    EXPECT_THROW(MetaConverter::is_unique("code", {{.column_names = "oops", .unique = false}}),
                 JSONDecodeError);

    // dump_json puts a space after each comma and colon, keeps keys in insertion order and writes
    // none as null. It leaves non-ASCII text and apostrophes unescaped.
    EXPECT_EQ(MetaConverter::dump_json(Value{"id", "tenant_id"}), R"(["id", "tenant_id"])");
    EXPECT_EQ(MetaConverter::dump_json(
                  Value(taloran::jinja::Map{{"ondelete", "级联"}, {"n", 1.5}, {"b", Value()}})),
              R"({"ondelete": "级联", "n": 1.5, "b": null})");
    EXPECT_EQ(MetaConverter::dump_json(Value("it's")), R"("it's")");
}

namespace {

// Stands in for a stored record. It lists two model fields, but only meta_table_id has a value, 7,
// and every other name yields nullopt.
class Record : public ModelRecord {
  public:
    std::vector<std::string> model_fields() const override { return {"meta_table_id", "table_name"}; }
    std::optional<Value> attribute(std::string_view name) const override {
        if (name == "meta_table_id") return Value(7);
        return std::nullopt;
    }
};

// Update payload kept in a Map. get copies the stored value or returns nullopt, and set inserts a
// key or overwrites it.
class Payload : public UpdatePayload {
  public:
    taloran::jinja::Map values;
    std::optional<Value> get(std::string_view name) const override {
        if (auto* v = values.find(name)) return *v;
        return std::nullopt;
    }
    void set(std::string_view name, Value value) override { values.set(std::string(name), std::move(value)); }
};

}  // namespace

// set_update_property returns the record's meta_table_id, 7, whatever the target holds. A map
// without sort_order or is_active is left untouched, while a map that has them loses both keys and
// keeps the rest.
TEST(MetaConverterNames, SetUpdateProperty) {
    taloran::jinja::Map untouched{{"name", "x"}};
    EXPECT_EQ(MetaConverter::set_update_property(untouched, Record()), Value(7));
    EXPECT_EQ(Value(untouched), Value(taloran::jinja::Map{{"name", "x"}}));

    taloran::jinja::Map dict{{"sort_order", 3}, {"name", "x"}, {"is_active", true}};
    MetaConverter::set_update_property(dict, Record());
    EXPECT_EQ(Value(dict), Value(taloran::jinja::Map{{"name", "x"}}));

    // Through the payload interface no key disappears: is_active is overwritten with none, and
    // sort_order keeps its value 0.
    Payload object;
    object.values = {{"sort_order", 0}, {"is_active", true}};
    EXPECT_EQ(MetaConverter::set_update_property(object, Record()), Value(7));
    EXPECT_EQ(*object.get("sort_order"), Value(0));
    EXPECT_TRUE(object.get("is_active")->is_none());
}

// _get_params_from_column returns the keyword fragments of one Field call. An auto-increment key
// gets default=None plus an autoincrement kwarg, and any other key gets
// default_factory=get_primary_id, even when nullable and given a default. A nullable column gets
// default=None when its default is none or zero. A text default is copied verbatim as source, a
// number is printed, and an empty default on a non-nullable column adds nothing.
TEST(MetaConverterFields, EntityFragments) {
    // what labels the case in the trace, constraints stand for the table's constraint rows and are
    // passed by pointer, and expected lists the fragments in emitted order.
    struct Case {
        const char* what;
        ColumnRow column;
        std::vector<ConstraintRow> constraints;
        Strings expected;
    };
    // In these cases default leads and description ends. In between, primary_key and its
    // autoincrement kwarg precede sa_type, and foreign key fragments precede nullable. nullable,
    // max_length, unique, index, max_digits and decimal_places follow in that order.
    const Case cases[] = {
        {"auto-increment key",
         {.name = "id",
          .py_type = "int",
          .sa_type = "BigInteger",
          .is_primary = true,
          .is_increment = true,
          .comment = "主键"},
         {},
         {"default=None", "primary_key=True", R"(sa_column_kwargs={"autoincrement": True})",
          "sa_type=BigInteger", R"(description="主键")"}},
        {"key from the id factory",
         {.name = "id", .py_type = "str", .is_primary = 1},
         {},
         {"default_factory=get_primary_id", "primary_key=True"}},
        {"nullable key ignores its default",
         {.name = "id", .nullable = true, .is_primary = true, .default_ = "5"},
         {},
         {"default_factory=get_primary_id", "primary_key=True", "nullable=True"}},
        {"zero default counts as none",
         {.name = "n", .nullable = true, .default_ = 0},
         {},
         {"default=None", "nullable=True"}},
        {"empty default, not nullable", {.name = "n", .default_ = ""}, {}, {}},
        {"source-text default", {.name = "n", .default_ = "'draft'"}, {}, {"default='draft'"}},
        {"number default", {.name = "n", .default_ = 1.5}, {}, {"default=1.5"}},
        {"unique and indexed",
         {.name = "code", .is_unique = true, .is_index = true},
         {},
         {"unique=True", "index=True"}},
        {"indexed only", {.name = "code", .is_index = true}, {}, {"index=True"}},
        {"every optional fragment in order",
         {.name = "price",
          .sa_type = "Numeric",
          .nullable = true,
          .is_index = true,
          .max_length = 64,
          .precision = 10,
          .scale = 2,
          .comment = "价格"},
         {},
         {"default=None", "sa_type=Numeric", "nullable=True", "max_length=64", "index=True", "max_digits=10",
          "decimal_places=2", R"(description="价格")"}},
        {"foreign key without options",
         {.name = "dept_id"},
         {fk(R"(["dept_id"])", "t_dept", R"(["id"])")},
         {R"(foreign_key=f"{MetaConfig.SchemaForeignKey}t_dept.id")"}},
        {"foreign key with ondelete",
         {.name = "dept_id"},
         {fk(R"(["dept_id"])", "t_dept", R"(["id"])", R"({"ondelete": "CASCADE"})")},
         {R"(foreign_key=f"{MetaConfig.SchemaForeignKey}t_dept.id")", R"(ondelete="CASCADE")"}},
        {"foreign key with onupdate",
         {.name = "dept_id"},
         {fk(R"(["dept_id"])", "t_dept", R"(["id"])", R"({"ondelete": "SET NULL", "onupdate": "CASCADE"})")},
         {R"(sa_column_args=[ForeignKey(f"{MetaConfig.SchemaForeignKey}t_dept.id", onupdate="CASCADE", ondelete="SET NULL")])"}},
        {"foreign key with onupdate alone",
         {.name = "dept_id"},
         {fk(R"(["dept_id"])", "t_dept", R"(["id"])", R"({"onupdate": "CASCADE"})")},
         {R"(sa_column_args=[ForeignKey(f"{MetaConfig.SchemaForeignKey}t_dept.id", onupdate="CASCADE")])"}},
        {"empty referred columns",
         {.name = "dept_id"},
         {fk(R"(["dept_id"])", "t_dept", "[]")},
         {R"(foreign_key=f"{MetaConfig.SchemaForeignKey}t_dept.None")"}},
        {"two-column foreign key gives nothing",
         {.name = "a"},
         {fk(R"(["a", "b"])", "t_x", R"(["a", "b"])")},
         {}},
        {"another column's key gives nothing", {.name = "b"}, {fk(R"(["a"])", "t_x", R"(["id"])")}, {}},
        {"two keys on one column, in row order",
         {.name = "a", .nullable = true},
         {fk(R"(["a"])", "t_x", R"(["id"])"),
          {.constr_type = "index_key"},
          fk(R"(["a"])", "t_y", R"(["code"])", R"({"ondelete": "RESTRICT"})")},
         {"default=None", R"(foreign_key=f"{MetaConfig.SchemaForeignKey}t_x.id")",
          R"(foreign_key=f"{MetaConfig.SchemaForeignKey}t_y.code")", R"(ondelete="RESTRICT")",
          "nullable=True"}},
        // Catalogue texts cannot leave their string literal.
        {"comment with a quote and a line break",
         {.name = "n", .comment = "say \"hi\"\nthen\\go"},
         {},
         {R"(description="say \"hi\"\nthen\\go")"}},
        {"table name with braces and quotes",
         {.name = "a"},
         {fk(R"(["a"])", "t_{x}\"", R"(["id"])")},
         {R"(foreign_key=f"{MetaConfig.SchemaForeignKey}t_{{x}}\".id")"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A single-column foreign key on this column becomes foreign_key text prefixed by
        // MetaConfig.SchemaForeignKey, with ondelete as its own fragment. Once onupdate is
        // present, the key is written as an sa_column_args ForeignKey instead, with onupdate
        // before ondelete. Composite keys and keys on other columns give nothing, and several keys
        // on one column appear in row order. Text placed in literals has quotes, backslashes and
        // line breaks escaped, and f-string braces doubled.
        EXPECT_EQ(MetaConverter::_get_params_from_column(c.column, &c.constraints), c.expected);
    }
    // Malformed local column text on a foreign key row throws JSONDecodeError, so each such row's
    // column list is parsed while the column is checked.
    const std::vector<ConstraintRow> broken{fk("[a", "t", "[]")};
    EXPECT_THROW(MetaConverter::_get_params_from_column({.name = "a"}, &broken), JSONDecodeError);
}

// The four column lists come from the same catalogue row and the same foreign-key column list,
// each filtering and reshaping the columns differently.
TEST(MetaConverterFields, FourColumnLists) {
    CatalogRow table = user_table();
    // With false the row is read as a table, and only dept_id is listed, the local column of the
    // one outgoing foreign key, not anything from the referred_foreign_key rows.
    std::vector<Value> foreign_fields = foreign_key_columns(table, false);
    ASSERT_EQ(foreign_fields, std::vector<Value>{"dept_id"});

    // The entity list keeps every column, System and ReadOnly ones included, but moves the primary
    // key id ahead of code. Nullable columns are typed Optional with default=None.
    auto entity = MetaConverter::get_database_columns(table, foreign_fields);
    EXPECT_EQ(
        formatted(entity),
        (Strings{
            R"(id: int = Field(default=None, primary_key=True, sa_column_kwargs={"autoincrement": True}, sa_type=BigInteger, description="主键"))",
            R"(code: str = Field(max_length=32, unique=True, index=True, description="编码"))",
            "tenant_id: Optional[int] = Field(default=None, nullable=True)",
            "create_at: Optional[datetime] = Field(default=None, nullable=True)",
            R"(dept_id: Optional[int] = Field(default=None, foreign_key=f"{MetaConfig.SchemaForeignKey}t_dept.id", ondelete="CASCADE", nullable=True, index=True))",
        }));
    // Besides the text, each TemplateColumn carries metadata: the primary key flag, the column's
    // model_type and comment, and whether the column is in the foreign-key list.
    EXPECT_EQ(entity[0].is_primary_key, Value(true));
    EXPECT_EQ(entity[0].model_type, Value("Edit"));
    EXPECT_EQ(entity[0].comment, Value("主键"));
    EXPECT_EQ(entity[4].is_foreign_key, Value(true));
    EXPECT_EQ(entity[1].is_foreign_key, Value(false));

    // Response fields drop the System column tenant_id and keep catalogue order, with code before
    // id. They drop key, length, unique and index fragments, and write id's description before its
    // sa_type.
    EXPECT_EQ(formatted(MetaConverter::get_response_columns(table, foreign_fields)),
              (Strings{
                  R"(code: str = Field(description="编码"))",
                  R"(id: int = Field(description="主键", sa_type=BigInteger))",
                  "create_at: Optional[datetime] = Field(default=None)",
                  "dept_id: Optional[int] = Field(default=None)",
              }));
    // Create fields keep only Edit columns that are not the primary key: here code, with its
    // max_length, and dept_id.
    EXPECT_EQ(formatted(MetaConverter::get_create_columns(table, foreign_fields)),
              (Strings{
                  R"(code: str = Field(max_length=32, description="编码"))",
                  "dept_id: Optional[int] = Field(default=None)",
              }));
    // Update fields keep the Edit columns, the key included, and make every one of them Optional
    // with default=None.
    EXPECT_EQ(formatted(MetaConverter::get_update_columns(table, foreign_fields)),
              (Strings{
                  R"(code: Optional[str] = Field(default=None, max_length=32, description="编码"))",
                  R"(id: Optional[int] = Field(default=None, sa_type=BigInteger, description="主键"))",
                  "dept_id: Optional[int] = Field(default=None)",
              }));
}

// foreign_key_columns lists every local column of every foreign key, composite ones included. So b
// and c are flagged as foreign keys, even though only the single-column key on a produces a
// foreign_key fragment.
TEST(MetaConverterFields, CompositeForeignKeysAndViews) {
    CatalogRow table{
        .table_name = "t_link",
        .MetaColumns = {{.name = "a", .py_type = "int"},
                        {.name = "b", .py_type = "int"},
                        {.name = "c", .py_type = "int"}},
        .MetaConstraints =
            std::vector<ConstraintRow>{fk(R"(["a"])", "t_x", R"(["id"])"),
                                       {.constr_type = "index_key", .constr_columns = R"(["c"])"},
                                       fk(R"(["b", "c"])", "t_y", R"(["k1", "k2"])")},
    };
    auto foreign_fields = foreign_key_columns(table, false);
    EXPECT_EQ(foreign_fields, (std::vector<Value>{"a", "b", "c"}));
    auto entity = MetaConverter::get_database_columns(table, foreign_fields);
    EXPECT_EQ(formatted(entity),
              (Strings{R"(a: int = Field(foreign_key=f"{MetaConfig.SchemaForeignKey}t_x.id"))",
                       "b: int = Field()", "c: int = Field()"}));
    for (auto& c : entity) EXPECT_EQ(c.is_foreign_key, Value(true));

    // For a view, foreign_key_columns returns nothing and the entity field is plain.
    // get_relation_columns throws TypeError on this row, which sets no constraint list, instead of
    // returning an empty list.
    CatalogRow view{.view_name = "v_user",
                    .MetaColumns = {{.name = "a", .py_type = "int", .nullable = true}}};
    auto view_fields = foreign_key_columns(view, true);
    EXPECT_TRUE(view_fields.empty());
    auto view_entity = MetaConverter::get_database_columns(view, view_fields);
    EXPECT_EQ(formatted(view_entity), Strings{"a: Optional[int] = Field(default=None, nullable=True)"});
    EXPECT_EQ(view_entity[0].is_foreign_key, Value(false));
    EXPECT_THROW(MetaConverter::get_relation_columns(view), TypeError);
}

// Relation fields come out as dept, profile, roles. An outgoing foreign key, or a referred key
// with constr_unique true, gives a single quoted class, while constr_unique false gives a List
// annotation. relationship_orderby becomes an order_by entry in sa_relationship_kwargs, written
// over indented lines.
TEST(MetaConverterFields, Relations) {
    auto relations = MetaConverter::get_relation_columns(user_table());
    EXPECT_EQ(formatted(relations), (Strings{
                                        R"(dept: "Dept" = Relationship(back_populates="users"))",
                                        R"(profile: "Profile" = Relationship(back_populates="user"))",
                                        "roles: List[\"Role\"] = Relationship(\n        "
                                        "back_populates=\"user\", sa_relationship_kwargs={\n"
                                        "            \"order_by\": \"Role.sort_order\"\n        })",
                                    }));
    // Relation columns carry the constraint type as model_type, an empty comment and no primary
    // key flag.
    EXPECT_EQ(relations[0].model_type, Value("foreign_key"));
    EXPECT_EQ(relations[2].comment, Value(""));
    EXPECT_EQ(relations[2].is_primary_key, Value(false));

    CatalogRow no_relations{
        .table_name = "t",
        .MetaConstraints = std::vector<ConstraintRow>{{.constr_type = "primary_key", .sort_order = 1},
                                                      {.constr_type = "index_key", .sort_order = 2}}};
    // Primary and index rows yield no relation fields, so a table without foreign keys gets an
    // empty list rather than an error.
    EXPECT_TRUE(MetaConverter::get_relation_columns(no_relations).empty());

    CatalogRow unordered{
        .table_name = "t",
        .MetaConstraints = std::vector<ConstraintRow>{{.constr_type = "foreign_key", .sort_order = 1},
                                                      {.constr_type = "foreign_key", .sort_order = Value()}}};
    // When one of two foreign_key rows has none as sort_order, the call throws TypeError.
    EXPECT_THROW(MetaConverter::get_relation_columns(unordered), TypeError);
}

TEST(MetaConverterModule, TableArguments) {
    // When key or index rows exist, the result is a Python tuple ending with the options dict;
    // otherwise it is the dict alone. An unnamed index is called idx_ plus its columns joined by
    // underscores, so code and kind give idx_code_kind. Foreign key rows add nothing here.
    EXPECT_EQ(
        MetaConverter::get_table_args(user_table()),
        R"((PrimaryKeyConstraint("id"), Index("idx_code_kind", "code", "kind"), {"schema": MetaConfig.SchemaTable, "comment": "用户"}))");

    struct Case {
        const char* what;
        CatalogRow row;
        bool is_view;
        const char* expected;
    };
    // Every primary key comes before every index whatever the row order, and names given in the
    // catalogue are kept. The comment appears in the dict only when non-empty, with its quotes
    // escaped, and an unnamed index with no columns is named just idx_.
    const Case cases[] = {
        {"view with comment",
         {.view_name = "v", .comment = "视图"},
         true,
         R"({"schema": MetaConfig.SchemaTable, "comment": "视图"})"},
        {"view without comment",
         {.view_name = "v", .comment = ""},
         true,
         R"({"schema": MetaConfig.SchemaTable})"},
        {"table without key rows",
         {.table_name = "t", .MetaConstraints = std::vector<ConstraintRow>{fk(R"(["a"])", "t_x", "[]")}},
         false,
         R"({"schema": MetaConfig.SchemaTable})"},
        {"keys before indexes, names as given",
         {.table_name = "t",
          .MetaConstraints =
              std::vector<ConstraintRow>{
                  {.constr_type = "index_key", .constr_name = "ix_name", .constr_columns = R"(["name"])"},
                  {.constr_type = "primary_key", .constr_columns = R"(["id", "tenant_id"])"},
                  {.constr_type = "primary_key", .constr_columns = R"(["code"])"},
              }},
         false,
         R"((PrimaryKeyConstraint("id", "tenant_id"), PrimaryKeyConstraint("code"), Index("ix_name", "name"), {"schema": MetaConfig.SchemaTable}))"},
        {"an unnamed index without columns is named idx_",
         {.table_name = "t",
          .MetaConstraints =
              std::vector<ConstraintRow>{{.constr_type = "index_key", .constr_columns = "[]"}}},
         false,
         R"((Index("idx_"), {"schema": MetaConfig.SchemaTable}))"},
        {"comment with a quote",
         {.view_name = "v", .comment = "a \"b\""},
         true,
         R"({"schema": MetaConfig.SchemaTable, "comment": "a \"b\""})"},
    };
    for (auto& c : cases) EXPECT_EQ(MetaConverter::get_table_args(c.row, c.is_view), c.expected) << c.what;
}

// get_from_import returns the import block as lines, with empty strings between groups. For the
// user table, the datetime column brings in datetime, and BigInteger plus the key and index
// constructors fill the sqlalchemy line. The relations add Relationship and a TYPE_CHECKING block,
// and the primary key adds get_primary_id.
TEST(MetaConverterModule, ImportLines) {
    // The TYPE_CHECKING block imports one class per distinct referred table in module-name order.
    // It includes t_user itself, because the key and index rows name it as referred_table.
    EXPECT_EQ(MetaConverter::get_from_import(user_table()),
              (Strings{
                  "from datetime import datetime",
                  "from typing import Optional, TYPE_CHECKING",
                  "",
                  "from sqlalchemy import BigInteger, PrimaryKeyConstraint, Index",
                  "",
                  "from taloran_core import SQLModel, BaseResponse, Field, Relationship, get_primary_id",
                  "from ...meta_config import MetaConfig",
                  "",
                  "if TYPE_CHECKING:",
                  "    from .t_dept import Dept",
                  "    from .t_profile import Profile",
                  "    from .t_role import Role",
                  "    from .t_user import User",
              }));

    struct Case {
        const char* what;
        CatalogRow row;
        bool is_view;
        Strings expected;
    };
    // A view imports Optional only when some column is nullable, with 1 counted as true, while a
    // table imports it even without one. date and time share one sorted line, Decimal gets its
    // own, and a repeated sa_type is imported once. Enum types join the core line, and an onupdate
    // option asks for ForeignKey. Class names follow get_camel_name, so sys_a gives A and
    // t_order_item gives OrderItem.
    const Case cases[] = {
        {"view without nullable columns",
         {.view_name = "v", .MetaColumns = {{.name = "a", .py_type = "str"}}},
         true,
         {"", "from taloran_core import SQLModel, BaseResponse, Field",
          "from ...meta_config import MetaConfig"}},
        {"view with a nullable column stored as 1 and every special type",
         {.view_name = "v",
          .MetaColumns = {{.name = "a", .py_type = "time", .nullable = 1},
                          {.name = "b", .py_type = "date"},
                          {.name = "c", .py_type = "Decimal", .sa_type = "Numeric"},
                          {.name = "d", .py_type = "EnumStr"},
                          {.name = "e", .py_type = "EnumInt", .sa_type = "Numeric"}}},
         true,
         {"from datetime import date, time", "from decimal import Decimal", "from typing import Optional", "",
          "from sqlalchemy import Numeric", "",
          "from taloran_core import SQLModel, BaseResponse, Field, EnumInt, EnumStr",
          "from ...meta_config import MetaConfig"}},
        {"table without nullable columns still imports Optional",
         {.table_name = "t",
          .MetaColumns = {{.name = "a", .py_type = "str"}},
          .MetaConstraints = std::vector<ConstraintRow>{}},
         false,
         {"from typing import Optional", "", "from taloran_core import SQLModel, BaseResponse, Field",
          "from ...meta_config import MetaConfig"}},
        {"only a referred foreign key",
         {.table_name = "t",
          .MetaColumns = {{.name = "id", .py_type = "int", .is_primary = true}},
          .MetaConstraints = std::vector<ConstraintRow>{{.constr_type = "referred_foreign_key",
                                                         .referred_table = "t_order_item"}}},
         false,
         {"from typing import Optional, TYPE_CHECKING", "",
          "from taloran_core import SQLModel, BaseResponse, Field, Relationship, get_primary_id",
          "from ...meta_config import MetaConfig", "",
          "if TYPE_CHECKING:", "    from .t_order_item import OrderItem"}},
        {"onupdate asks for ForeignKey; two keys to one table give one line",
         {.table_name = "t",
          .MetaColumns = {{.name = "a", .py_type = "int"}},
          .MetaConstraints =
              std::vector<ConstraintRow>{fk(R"(["a"])", "t_x", R"(["id"])", ""),
                                         fk(R"(["b"])", "t_x", R"(["id"])", R"({"onupdate": "CASCADE"})"),
                                         fk(R"(["c"])", "sys_a", R"(["id"])", "not json, never read")}},
         false,
         {"from typing import Optional, TYPE_CHECKING", "", "from sqlalchemy import ForeignKey", "",
          "from taloran_core import SQLModel, BaseResponse, Field, Relationship",
          "from ...meta_config import MetaConfig", "", "if TYPE_CHECKING:", "    from .sys_a import A",
          "    from .t_x import X"}},
    };
    for (auto& c : cases) EXPECT_EQ(MetaConverter::get_from_import(c.row, c.is_view), c.expected) << c.what;

    // A foreign_key row whose referred_table is none throws TypeError, like the name helpers do
    // for non-string values.
    CatalogRow bad_referred{.table_name = "t",
                            .MetaConstraints = std::vector<ConstraintRow>{
                                {.constr_type = "foreign_key", .referred_table = Value()}}};
    EXPECT_THROW(MetaConverter::get_from_import(bad_referred), TypeError);
}
