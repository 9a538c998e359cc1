/*
 * Turns a catalogue row (a table or view with its columns and, for tables, its constraints) into
 * the text pieces of a generated Python entity module. These are class, file and plural names, the
 * import lines, the table arguments, and the field declarations of the database, response, create,
 * update and relationship models. Catalogue text reaches generated source only through
 * py_string_body escaping, with braces also doubled inside f-strings. Constraint JSON columns go
 * through parse_catalog_json, which reports bad input as JSONDecodeError naming the column. The
 * field builders share the _get_params_* helpers, whose push order fixes the order of keyword
 * arguments in the output.
 */
#include "meta/tools/schemconv.hpp"

#include "platform/runtime/modules.hpp"
#include "platform/runtime/text.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

namespace taloran_meta {

namespace jinja = taloran::jinja;
namespace rt = taloran::rt;

// Keyed by the lowercased last word of a name; "staff" is listed so it becomes "staffs" rather
// than falling to the "f" to "ves" rule.
const MetaConverter::Table MetaConverter::irregular_plurals = {
    {"man", "men"},           {"woman", "women"},        {"person", "people"},        {"child", "children"},
    {"foot", "feet"},         {"tooth", "teeth"},        {"mouse", "mice"},           {"goose", "geese"},
    {"ox", "oxen"},           {"criterion", "criteria"}, {"phenomenon", "phenomena"}, {"datum", "data"},
    {"analysis", "analyses"}, {"thesis", "theses"},      {"crisis", "crises"},        {"index", "indexes"},
    {"matrix", "matrices"},   {"vertex", "vertices"},    {"focus", "foci"},           {"staff", "staffs"},
};

// get_plural_name reads only the keys: a word ending in any of them gains "es", so "box" becomes
// "boxes".
const MetaConverter::Table MetaConverter::special_endings = {
    {"s", "ses"}, {"x", "xes"}, {"z", "zes"}, {"sh", "shes"}, {"ch", "ches"},
};

// Applied to each underscore piece before it is capitalised, so the piece "sqlmodel" yields
// "SQLModel".
const MetaConverter::Table MetaConverter::case_mapping = {{"sqlmodel", "SQLModel"}};

// Column names that set_column_type maps to a fixed model type; any other name gets "Edit".
const MetaConverter::Table MetaConverter::model_type_mapping = {
    {"tenant_id", "System"},   {"create_by", "ReadOnly"}, {"create_at", "ReadOnly"},
    {"update_by", "ReadOnly"}, {"update_at", "ReadOnly"},
};

namespace {

// Linear scan returning the first matching entry's value, or null when the key is absent.
const std::string* lookup(const MetaConverter::Table& table, std::string_view key) {
    for (auto& [k, v] : table)
        if (k == key) return &v;
    return nullptr;
}

// Returns a reference into `v`, so `v` must outlive the use; a non-text value throws TypeError
// naming the function and parameter.
const std::string& require_text(const Value& v, const char* function, const char* parameter) {
    if (!v.is_string())
        throw TypeError(std::string(function) + "() argument '" + parameter + "' must be text, not " +
                        v.type_name());
    return v.as_string();
}

// An empty suffix always matches.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The text form of a catalogue value, as `str()` gives it.
std::string text(const Value& v) {
    return v.str();
}

// A double-quoted literal of a catalogue text.
std::string quoted(const Value& v) {
    // str() of the value, escaped by py_string_body, between double quotes; for example a comment
    // holding a quote becomes "a\"b".
    return "\"" + py_string_body(text(v)) + "\"";
}

// The inside of an f-string: escaped like a string, with braces doubled so that catalogue text is
// never read as an expression.
std::string fstring_body(std::string_view s) {
    // Braces are doubled after escaping, so "a{b}" becomes "a{{b}}" and prints literally inside
    // f"...".
    std::string out;
    for (char c : py_string_body(s)) {
        out += c;
        if (c == '{' || c == '}') out += c;
    }
    return out;
}

bool equals_text(const Value& v, std::string_view s) {
    return v.is_string() && v.as_string() == s;
}

// Only a value equal to true under Value's == counts, which is narrower than is_set.
bool equals_true(const Value& v) {
    return v == Value(true);
}

// View rows carry no constraints, so any table-only path reached with a view row throws TypeError
// here.
const std::vector<ConstraintRow>& constraints_of(const CatalogRow& row) {
    if (!row.MetaConstraints)
        throw TypeError("the catalogue row has no attribute 'MetaConstraints' (a view?)");
    return *row.MetaConstraints;
}

// Parses through parse_catalog_json, then throws JSONDecodeError if the result is not a JSON
// array.
Value json_list(const Value& text_value, std::string_view what) {
    Value v = parse_catalog_json(text_value, what);
    if (!v.is_list()) throw JSONDecodeError(std::string(what) + " must be a JSON array");
    return v;
}

bool contains_value(const std::vector<Value>& items, const Value& v) {
    return std::any_of(items.begin(), items.end(), [&](const Value& e) { return e == v; });
}

// `always` forces Optional, as the update fields need; otherwise only nullable columns get it, so
// a nullable str column yields "Optional[str]".
Value optional_type(const ColumnRow& column, bool always) {
    if (always || is_set(column.nullable)) return Value("Optional[" + text(column.py_type) + "]");
    return column.py_type;
}

// A column is a foreign key when its name appears among the foreign key column names collected
// from the constraints.
TemplateColumn field_column(const ColumnRow& column, Value type, std::vector<std::string> params,
                            const std::vector<Value>& foreign_fields) {
    return TemplateColumn{
        .name = column.name,
        .type = std::move(type),
        .clazz = "Field",
        .params = std::move(params),
        .model_type = column.model_type,
        .comment = column.comment,
        .is_primary_key = column.is_primary,
        .is_foreign_key = contains_value(foreign_fields, column.name),
    };
}

std::string description(const ColumnRow& column) {
    return "description=" + quoted(column.comment);
}

// Only an explicit "BigInteger" sa_type counts; response, create and update fields repeat only
// that sa_type.
bool big_integer(const ColumnRow& column) {
    return is_set(column.sa_type) && equals_text(column.sa_type, "BigInteger");
}

// Python's ordering of the sort keys (constr_type, sort_order): < 0, 0, > 0.
int compare_keys(const ConstraintRow& a, const ConstraintRow& b) {
    // Mirrors Python's ordering. Equal values give 0, numbers compare as floats, and texts compare
    // by bytes; any other pair, such as a number against text, throws TypeError.
    auto cmp = [](const Value& x, const Value& y) -> int {
        if (x == y) return 0;
        if (x.is_number() && y.is_number()) return x.as_float() < y.as_float() ? -1 : 1;
        if (x.is_string() && y.is_string()) return x.as_string() < y.as_string() ? -1 : 1;
        throw TypeError("'<' not supported between instances of '" + x.type_name() + "' and '" +
                        y.type_name() + "'");
    };
    // When either type is not text, equal types fall through to sort_order and unequal ones go
    // through cmp, which throws unless both are numbers. With text types, "foreign_key" sorts
    // before "referred_foreign_key", and sort_order breaks ties.
    if (!a.constr_type.is_string() || !b.constr_type.is_string()) {
        if (!(a.constr_type == b.constr_type)) return cmp(a.constr_type, b.constr_type);
    } else if (int c = cmp(a.constr_type, b.constr_type)) {
        return c;
    }
    return cmp(a.sort_order, b.sort_order);
}

}  // namespace

// Escapes bytes one at a time; bytes from 0x80 up pass through unchanged, so UTF-8 text survives
// intact.
std::string py_string_body(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Other control bytes and DEL become a hex escape: byte 0x01 is written as \x01;
                // the four characters and the terminator fit the 8-byte buffer.
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// Non-text input, and any library parse error, are both reported as JSONDecodeError prefixed with
// `what`; the parse error message also quotes the offending text.
Value parse_catalog_json(const Value& text_value, std::string_view what) {
    if (!text_value.is_string())
        throw JSONDecodeError(std::string(what) + ": the JSON object must be text, not " +
                              text_value.type_name());
    try {
        return jinja::parse_json(text_value.as_string());
    } catch (const jinja::TypeError& e) {
        throw JSONDecodeError(std::string(what) + ": " + e.what() + " in '" + text_value.as_string() + "'");
    }
}

// For tables, the column names of every foreign_key row in catalogue order, duplicates kept; a
// view yields an empty list without touching constraints.
std::vector<Value> foreign_key_columns(const CatalogRow& meta_model, bool is_view) {
    std::vector<Value> out;
    if (is_view) return out;
    for (auto& row : constraints_of(meta_model)) {
        if (!equals_text(row.constr_type, "foreign_key")) continue;
        Value columns = json_list(row.constr_columns, "constr_columns");
        for (auto& name : columns.as_list()) out.push_back(name);
    }
    return out;
}

// ---- naming and type utilities ------------------------------------------------------------------

Value MetaConverter::set_update_property(jinja::Map& data_model, const ModelRecord& meta_model) {
    // Returns the value of the record's first declared field; a record with no fields, or no such
    // attribute, throws TypeError before the map is changed.
    auto fields = meta_model.model_fields();
    if (fields.empty()) throw TypeError("set_update_property: the record declares no fields");
    auto first = meta_model.attribute(fields.front());
    if (!first) throw TypeError("set_update_property: the record has no attribute '" + fields.front() + "'");
    // Erasing a key that is absent does nothing, so the two keys may be missing.
    data_model.erase("sort_order");
    data_model.erase("is_active");
    return *first;
}

Value MetaConverter::set_update_property(UpdatePayload& data_model, const ModelRecord& meta_model) {
    // Same checks as the map overload, but the payload keeps its keys.
    auto fields = meta_model.model_fields();
    if (fields.empty()) throw TypeError("set_update_property: the record declares no fields");
    auto first = meta_model.attribute(fields.front());
    if (!first) throw TypeError("set_update_property: the record has no attribute '" + fields.front() + "'");
    // Each of the two fields is cleared to an empty Value only where it is present and set.
    for (const char* name : {"sort_order", "is_active"}) {
        auto v = data_model.get(name);
        if (v && is_set(*v)) data_model.set(name, Value());
    }
    return *first;
}

std::string MetaConverter::get_file_name(const Value& table_or_view_name) {
    return require_text(table_or_view_name, "get_file_name", "table_or_view_name");
}

// Splits on underscores, drops a leading "t", "v" or "sys" piece (compared case-insensitively),
// maps and capitalises each piece, and joins them. For example "t_order_item" gives "OrderItem"
// and "sys_sqlmodel_x" gives "SQLModelX".
std::string MetaConverter::get_camel_name(const Value& table_or_view_name) {
    require_text(table_or_view_name, "get_camel_name", "table_or_view_name");
    std::string name = get_file_name(table_or_view_name);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Runs until start passes the end; empty pieces from doubled or edge underscores are skipped,
    // so "a__b" yields the pieces a and b, and "" yields "".
    while (start <= name.size()) {
        auto end = name.find('_', start);
        if (end == std::string::npos) end = name.size();
        if (end > start) pieces.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    // Only the first piece is tested, so "order_t" keeps its "t".
    if (!pieces.empty()) {
        auto first = rt::to_lower(pieces.front());
        if (first == "t" || first == "v" || first == "sys") pieces.erase(pieces.begin());
    }
    std::string out;
    for (auto& piece : pieces) {
        std::string p = piece;
        if (auto* mapped = lookup(case_mapping, p)) p = *mapped;
        out += rt::upper_first(p);
    }
    return out;
}

// Compact JSON; the library's TypeError is rethrown as this namespace's TypeError with the same
// message.
std::string MetaConverter::dump_json(const Value& data) {
    try {
        return jinja::to_json(data, false, false);
    } catch (const jinja::TypeError& e) {
        throw TypeError(e.what());
    }
}

// Exact, case-sensitive match on the whole column name.
std::string MetaConverter::set_column_type(std::string_view column_name) {
    if (auto* v = lookup(model_type_mapping, column_name)) return *v;
    return "Edit";
}

// `constrained_columns` is JSON array text; true when one element equals the column name as text.
bool MetaConverter::is_primary(std::string_view column_name, const Value& constrained_columns) {
    auto columns = json_list(constrained_columns, "constrained_columns");
    return contains_value(columns.as_list(), Value(column_name));
}

// Only a unique index over exactly this one column counts. Every record is still parsed, so bad
// JSON in any record throws even after a match.
bool MetaConverter::is_unique(std::string_view column_name, const std::vector<IndexRecord>& meta_indexes) {
    bool found = false;
    for (auto& record : meta_indexes) {
        auto columns = json_list(record.column_names, "column_names");
        if (is_set(record.unique) && columns.as_list().size() == 1 &&
            columns.as_list()[0] == Value(column_name))
            found = true;
    }
    return found;
}

// Only the part after the last underscore is pluralised: "order_item" gives "order_items",
// "sub_category" gives "sub_categories", and "key" gives "keys" because a vowel precedes the y.
std::string MetaConverter::get_plural_name(const Value& column_name) {
    const std::string& name = require_text(column_name, "get_plural_name", "column_name");
    auto pos = name.rfind('_');
    std::string head, sep, word;
    if (pos == std::string::npos)
        word = name;
    else {
        head = name.substr(0, pos);
        sep = "_";
        word = name.substr(pos + 1);
    }
    // An irregular match returns the table's lowercase form, whatever the case of the input.
    if (auto* plural = lookup(irregular_plurals, rt::to_lower(word))) return head + sep + *plural;
    // Checked before the y and f rules, so "status" becomes "statuses" and "box" becomes "boxes".
    for (auto& [ending, _] : special_endings)
        if (ends_with(word, ending)) return head + sep + word + "es";
    // A one-letter "y" falls through to the plain "s".
    if (word.size() > 1 && word.back() == 'y' &&
        std::string_view("aeiou").find(word[word.size() - 2]) == std::string_view::npos)
        return head + sep + word.substr(0, word.size() - 1) + "ies";
    // "leaf" becomes "leaves"; the "fe" rule after it turns "knife" into "knives".
    if (ends_with(word, "f")) return head + sep + word.substr(0, word.size() - 1) + "ves";
    if (ends_with(word, "fe")) return head + sep + word.substr(0, word.size() - 2) + "ves";
    return head + sep + word + "s";
}

// Matches the whole type text, uppercased, against a fixed list: "bigint" gives "BigInteger",
// while "varchar(20)" or any unlisted type gives "".
std::string MetaConverter::get_sqlalchemy_type(const Value& db_type) {
    const std::string& type = require_text(db_type, "get_sqlalchemy_type", "db_type");
    const Table type_mapping = {
        {"BIGINT", "BigInteger"}, {"SMALLINT", "SmallInteger"},
        {"TEXT", "Text"},         {"NVARCHAR", "Unicode"},
        {"DOUBLE", "Double"},     {"TINYINT(1)", "Boolean"},
        {"BOOLEAN", "Boolean"},   {"NUMERIC", "Numeric"},
        {"CHAR", "CHAR"},         {"FLOAT", "Float"},
        {"DECIMAL", "DECIMAL"},   {"BINARY", "LargeBinary"},
        {"BLOB", "LargeBinary"},  {"JSON", "JSON"},
    };
    // "TINYINT(1)" must match exactly, including the width, to give Boolean.
    if (auto* v = lookup(type_mapping, rt::to_upper(type))) return *v;
    return "";
}

// ---- import lines and table arguments -----------------------------------------------------------

std::vector<std::string> MetaConverter::get_from_import(const CatalogRow& meta_model, bool is_view) {
    // Collects the distinct Python types and the distinct sa_types in first-seen order; the
    // sqlalchemy import lists the sa_types in that order.
    std::vector<Value> py_types;
    std::vector<std::string> sa_types;
    bool nullable_present = false, primary_present = false;
    for (auto& column : meta_model.MetaColumns) {
        if (!contains_value(py_types, column.py_type)) py_types.push_back(column.py_type);
        if (is_set(column.sa_type)) {
            std::string t = text(column.sa_type);
            if (std::find(sa_types.begin(), sa_types.end(), t) == sa_types.end()) sa_types.push_back(t);
        }
        nullable_present = nullable_present || equals_true(column.nullable);
        primary_present = primary_present || equals_true(column.is_primary);
    }
    auto has_py = [&](const char* t) { return contains_value(py_types, Value(t)); };

    // Distinct constraint types of a table decide the extra imports; a view leaves this list
    // empty, so none of the has_constr tests can pass.
    std::vector<Value> constr_types;
    const std::vector<ConstraintRow>* constraints = nullptr;
    if (!is_view) {
        constraints = &constraints_of(meta_model);
        for (auto& row : *constraints)
            if (!contains_value(constr_types, row.constr_type)) constr_types.push_back(row.constr_type);
    }
    auto has_constr = [&](const char* t) { return contains_value(constr_types, Value(t)); };
    // Relationship fields, TYPE_CHECKING and the guarded imports appear only when the table has a
    // foreign key in either direction.
    bool type_checking = !is_view && (has_constr("foreign_key") || has_constr("referred_foreign_key"));

    auto join = [](const std::vector<std::string>& names) {
        std::string out;
        for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
        return out;
    };

    std::vector<std::string> lines;
    std::vector<std::string> dt;
    for (const char* n : {"datetime", "date", "time"})
        if (has_py(n)) dt.emplace_back(n);
    if (!dt.empty()) lines.push_back("from datetime import " + join(dt));
    if (has_py("Decimal")) lines.push_back("from decimal import Decimal");

    std::vector<std::string> typing;
    // A table always imports Optional; a view imports it only when some column's nullable equals
    // true.
    if (!is_view) {
        typing.emplace_back("Optional");
        if (type_checking) typing.emplace_back("TYPE_CHECKING");
    } else if (nullable_present) {
        typing.emplace_back("Optional");
    }
    if (!typing.empty()) lines.push_back("from typing import " + join(typing));

    std::vector<std::string> toolkit = sa_types;
    if (has_constr("primary_key")) toolkit.emplace_back("PrimaryKeyConstraint");
    if (has_constr("index_key")) toolkit.emplace_back("Index");
    // ForeignKey is imported only when some foreign_key row's options object has "onupdate", the
    // same case in which _get_params_from_column writes ForeignKey(...).
    if (has_constr("foreign_key")) {
        for (auto& row : *constraints) {
            if (!equals_text(row.constr_type, "foreign_key") || !is_set(row.constr_options)) continue;
            Value options = parse_catalog_json(row.constr_options, "constr_options");
            if (options.is_map() && options.as_map().contains("onupdate")) {
                toolkit.emplace_back("ForeignKey");
                break;
            }
        }
    }
    if (!toolkit.empty()) {
        lines.emplace_back("");
        lines.push_back("from sqlalchemy import " + join(toolkit));
    }
    lines.emplace_back("");

    std::vector<std::string> core = {"SQLModel", "BaseResponse", "Field"};
    if (type_checking) core.emplace_back("Relationship");
    if (has_py("EnumInt")) core.emplace_back("EnumInt");
    if (has_py("EnumStr")) core.emplace_back("EnumStr");
    if (primary_present) core.emplace_back("get_primary_id");
    lines.push_back("from taloran_core import " + join(core));
    lines.emplace_back("from ...meta_config import MetaConfig");

    if (type_checking) {
        // Every constraint row contributes an import of its referred_table; the set both sorts the
        // lines and drops duplicates.
        std::set<std::string> relation_imports;
        for (auto& row : *constraints)
            relation_imports.insert("    from ." + text(row.referred_table) + " import " +
                                    get_camel_name(row.referred_table));
        lines.emplace_back("");
        lines.emplace_back("if TYPE_CHECKING:");
        lines.insert(lines.end(), relation_imports.begin(), relation_imports.end());
    }
    return lines;
}

// For tables, one PrimaryKeyConstraint per primary_key row, then one Index per index_key row, then
// the schema dict. With only the dict, it is returned bare; otherwise all entries are joined
// inside one pair of parentheses.
std::string MetaConverter::get_table_args(const CatalogRow& meta_model, bool is_view) {
    std::vector<std::string> entries;
    if (!is_view) {
        const auto& constraints = constraints_of(meta_model);
        auto quoted_list = [](const std::vector<Value>& names) {
            std::string out;
            for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quoted(names[i]);
            return out;
        };
        for (auto& row : constraints) {
            if (!equals_text(row.constr_type, "primary_key")) continue;
            auto columns = json_list(row.constr_columns, "constr_columns");
            entries.push_back("PrimaryKeyConstraint(" + quoted_list(columns.as_list()) + ")");
        }
        for (auto& row : constraints) {
            if (!equals_text(row.constr_type, "index_key")) continue;
            auto columns = json_list(row.constr_columns, "constr_columns");
            std::string index_name;
            if (is_set(row.constr_name)) {
                index_name = text(row.constr_name);
            } else {
                // Without a constr_name the index is named from its columns: ["order_id",
                // "product"] gives "idx_order_id_product".
                index_name = "idx_";
                const auto& names = columns.as_list();
                for (std::size_t i = 0; i < names.size(); ++i) index_name += (i ? "_" : "") + text(names[i]);
            }
            std::vector<Value> args{Value(index_name)};
            args.insert(args.end(), columns.as_list().begin(), columns.as_list().end());
            entries.push_back("Index(" + quoted_list(args) + ")");
        }
    }
    std::string dict = "{\"schema\": MetaConfig.SchemaTable";
    if (is_set(meta_model.comment)) dict += ", \"comment\": " + quoted(meta_model.comment);
    dict += "}";
    entries.push_back(dict);
    // No other entries means a view or a table without such constraints, so the bare dict is
    // returned.
    if (entries.size() == 1) return entries.front();
    std::string out = "(";
    for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
    return out + ")";
}

// ---- field builders -----------------------------------------------------------------------------

std::vector<TemplateColumn> MetaConverter::get_database_columns(const CatalogRow& meta_model,
                                                                const std::vector<Value>& foreign_fields) {
    // Primary columns come first, then the rest, each group keeping catalogue order.
    std::vector<ColumnRow> primary_columns, not_primary_columns;
    for (auto& c : meta_model.MetaColumns)
        if (is_set(c.is_primary)) primary_columns.push_back(c);
    for (auto& c : meta_model.MetaColumns)
        if (!is_set(c.is_primary)) not_primary_columns.push_back(c);
    std::vector<TemplateColumn> tmpl_columns;
    _get_database_columns(foreign_fields, meta_model, primary_columns, tmpl_columns);
    _get_database_columns(foreign_fields, meta_model, not_primary_columns, tmpl_columns);
    return tmpl_columns;
}

// Builds one Field declaration per column of the list passed in, whatever that list holds, with
// constraints taken from the row, or an empty list for a view.
void MetaConverter::_get_database_columns(const std::vector<Value>& foreign_fields,
                                          const CatalogRow& meta_model,
                                          const std::vector<ColumnRow>& primary_columns,
                                          std::vector<TemplateColumn>& tmpl_columns) {
    static const std::vector<ConstraintRow> none;
    const std::vector<ConstraintRow>& constraints =
        meta_model.MetaConstraints ? *meta_model.MetaConstraints : none;
    for (auto& column : primary_columns)
        tmpl_columns.push_back(field_column(column, optional_type(column, false),
                                            _get_params_from_column(column, &constraints), foreign_fields));
}

// Keyword order is: default or primary key, foreign key, sa_type, nullable, max_length, unique and
// index, digits, description. For example, the sample's nullable, indexed order.customer_id gives
// default=None, sa_column_args=[ForeignKey(f"{MetaConfig.SchemaForeignKey}t_customer.customer_id",
// onupdate="CASCADE", ondelete="SET NULL")], sa_type=BigInteger, nullable=True, index=True, and a
// description.
std::vector<std::string> MetaConverter::_get_params_from_column(
    const ColumnRow& column, const std::vector<ConstraintRow>* constraints) {
    std::vector<std::string> params;
    // A primary key without autoincrement gets its value from get_primary_id, which
    // get_from_import imports whenever some column's is_primary equals true.
    if (is_set(column.is_primary)) {
        if (is_set(column.is_increment)) {
            params.emplace_back("default=None");
            params.emplace_back("primary_key=True");
            params.emplace_back("sa_column_kwargs={\"autoincrement\": True}");
        } else {
            params.emplace_back("default_factory=get_primary_id");
            params.emplace_back("primary_key=True");
        }
    } else if (is_set(column.default_)) {
        params.push_back("default=" + text(column.default_));
    } else if (is_set(column.nullable)) {
        params.emplace_back("default=None");
    }

    // A null or empty constraint list skips foreign key handling.
    if (constraints && !constraints->empty()) {
        for (auto& row : *constraints) {
            if (!equals_text(row.constr_type, "foreign_key")) continue;
            auto columns = json_list(row.constr_columns, "constr_columns");
            // Only a single-column foreign key on exactly this column applies here.
            if (columns.as_list().size() != 1 || !(columns.as_list()[0] == column.name)) continue;

            // The target is the referred table and the first referred column, escaped for an
            // f-string whose prefix is MetaConfig.SchemaForeignKey.
            auto referred = json_list(row.referred_columns, "referred_columns");
            Value first_referred = referred.as_list().empty() ? Value() : referred.as_list()[0];
            std::string target = "{MetaConfig.SchemaForeignKey}" + fstring_body(text(row.referred_table)) +
                                 "." + fstring_body(text(first_referred));
            Value options = Value(jinja::Map{});
            if (is_set(row.constr_options)) {
                options = parse_catalog_json(row.constr_options, "constr_options");
                if (!options.is_map()) throw JSONDecodeError("constr_options must be a JSON object");
            }
            const auto& opts = options.as_map();
            const Value* onupdate = opts.find("onupdate");
            const Value* ondelete = opts.find("ondelete");
            // With an onupdate rule the column needs sa_column_args with a ForeignKey carrying
            // both rules.
            if (is_set(row.constr_options) && onupdate) {
                std::string args = "f\"" + target + "\", onupdate=" + quoted(*onupdate);
                if (ondelete) args += ", ondelete=" + quoted(*ondelete);
                params.push_back("sa_column_args=[ForeignKey(" + args + ")]");
            } else {
                params.push_back("foreign_key=f\"" + target + "\"");
                if (ondelete) params.push_back("ondelete=" + quoted(*ondelete));
            }
        }
    }

    if (is_set(column.sa_type)) params.push_back("sa_type=" + text(column.sa_type));
    if (is_set(column.nullable)) params.emplace_back("nullable=True");
    if (is_set(column.max_length)) params.push_back("max_length=" + text(column.max_length));
    // A unique column is always indexed as well.
    if (is_set(column.is_unique)) {
        params.emplace_back("unique=True");
        params.emplace_back("index=True");
    } else if (is_set(column.is_index)) {
        params.emplace_back("index=True");
    }
    if (is_set(column.precision)) params.push_back("max_digits=" + text(column.precision));
    if (is_set(column.scale)) params.push_back("decimal_places=" + text(column.scale));
    if (is_set(column.comment)) params.push_back(description(column));
    return params;
}

// All columns except System ones, with description first, then default=None when nullable, then
// sa_type only for BigInteger.
std::vector<TemplateColumn> MetaConverter::get_response_columns(const CatalogRow& meta_model,
                                                                const std::vector<Value>& foreign_fields) {
    std::vector<TemplateColumn> out;
    for (auto& column : meta_model.MetaColumns) {
        if (equals_text(column.model_type, "System")) continue;
        out.push_back(field_column(column, optional_type(column, false),
                                   _get_params_from_response_column(column), foreign_fields));
    }
    return out;
}

std::vector<std::string> MetaConverter::_get_params_from_response_column(const ColumnRow& column) {
    std::vector<std::string> params;
    if (is_set(column.comment)) params.push_back(description(column));
    if (is_set(column.nullable)) params.emplace_back("default=None");
    if (big_integer(column)) params.push_back("sa_type=" + text(column.sa_type));
    return params;
}

// Leaves out primary, System and ReadOnly columns, because these are not given on create.
std::vector<TemplateColumn> MetaConverter::get_create_columns(const CatalogRow& meta_model,
                                                              const std::vector<Value>& foreign_fields) {
    std::vector<TemplateColumn> out;
    for (auto& column : meta_model.MetaColumns) {
        if (is_set(column.is_primary) || equals_text(column.model_type, "System") ||
            equals_text(column.model_type, "ReadOnly"))
            continue;
        out.push_back(field_column(column, optional_type(column, false),
                                   _get_params_from_create_column(column), foreign_fields));
    }
    return out;
}

std::vector<std::string> MetaConverter::_get_params_from_create_column(const ColumnRow& column) {
    std::vector<std::string> params;
    if (is_set(column.default_))
        params.push_back("default=" + text(column.default_));
    else if (is_set(column.nullable))
        params.emplace_back("default=None");
    if (big_integer(column)) params.push_back("sa_type=" + text(column.sa_type));
    if (is_set(column.precision)) params.push_back("max_digits=" + text(column.precision));
    if (is_set(column.scale)) params.push_back("decimal_places=" + text(column.scale));
    if (is_set(column.max_length)) params.push_back("max_length=" + text(column.max_length));
    if (is_set(column.comment)) params.push_back(description(column));
    return params;
}

// Every field is Optional with default=None, so an update may send any subset; System and ReadOnly
// columns are left out.
std::vector<TemplateColumn> MetaConverter::get_update_columns(const CatalogRow& meta_model,
                                                              const std::vector<Value>& foreign_fields) {
    std::vector<TemplateColumn> out;
    for (auto& column : meta_model.MetaColumns) {
        if (equals_text(column.model_type, "System") || equals_text(column.model_type, "ReadOnly")) continue;
        out.push_back(field_column(column, optional_type(column, true),
                                   _get_params_from_update_column(column), foreign_fields));
    }
    return out;
}

std::vector<std::string> MetaConverter::_get_params_from_update_column(const ColumnRow& column) {
    // default=None always comes first, before the size and digit limits.
    std::vector<std::string> params{"default=None"};
    if (is_set(column.precision)) params.push_back("max_digits=" + text(column.precision));
    if (is_set(column.scale)) params.push_back("decimal_places=" + text(column.scale));
    if (is_set(column.max_length)) params.push_back("max_length=" + text(column.max_length));
    if (big_integer(column)) params.push_back("sa_type=" + text(column.sa_type));
    if (is_set(column.comment)) params.push_back(description(column));
    return params;
}

std::vector<TemplateColumn> MetaConverter::get_relation_columns(const CatalogRow& meta_model) {
    // Sorts a copy, so the row's own constraint order is untouched; the stable sort keeps
    // catalogue order among equal keys.
    std::vector<ConstraintRow> rows = constraints_of(meta_model);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ConstraintRow& a, const ConstraintRow& b) { return compare_keys(a, b) < 0; });
    std::vector<TemplateColumn> out;
    for (auto& row : rows) {
        if (!equals_text(row.constr_type, "referred_foreign_key") &&
            !equals_text(row.constr_type, "foreign_key"))
            continue;
        out.push_back(TemplateColumn{
            .name = row.constr_field,
            .type = _get_relation_columns_type(row),
            .clazz = "Relationship",
            .params = _get_params_from_relation_column(row),
            .model_type = row.constr_type,
            .comment = "",
            .is_primary_key = false,
            .is_foreign_key = false,
        });
    }
    return out;
}

// A referred side that is not unique is a list: the sample's "orders" relation gets List["Order"],
// while the owning side gets "Customer".
std::string MetaConverter::_get_relation_columns_type(const ConstraintRow& constr) {
    bool referred = constr.constr_type.is_string() &&
                    constr.constr_type.as_string().find("referred_foreign_key") != std::string::npos;
    if (referred && !is_set(constr.constr_unique)) return "List[" + quoted(constr.constr_class) + "]";
    return quoted(constr.constr_class);
}

std::vector<std::string> MetaConverter::_get_params_from_relation_column(const ConstraintRow& constr) {
    // With an order_by, back_populates starts on its own indented line and the kwargs dict spans
    // several lines inside the Relationship call.
    bool ordered = is_set(constr.relationship_orderby);
    std::string new_line = ordered ? "\n        " : "";
    std::vector<std::string> params{new_line + "back_populates=" + quoted(constr.relationship_field)};
    if (ordered)
        params.push_back("sa_relationship_kwargs={\n            \"order_by\": " +
                         quoted(constr.relationship_orderby) + "\n        }");
    return params;
}

// Registers this module under its dotted name; loading it first imports the template_clazz module.
TALORAN_MODULE("taloran_meta.tools.schemconv", [](taloran::rt::Module& m) {
    taloran::rt::import_module("taloran_meta.tools.template_clazz");
    (void)m;
});

}  // namespace taloran_meta
