/*
 * Turns catalogue rows into generated source files. A view or table is looked up through
 * MetaQuery, turned into a TemplateClazz, rendered by a jinja environment built from the
 * "templates" folder, and written below the workspace root under the schema's output_backend or
 * output_frontend path. render_schema renders every entity module of a schema first so
 * format_ahead sees them together, then passes each name to render_one; render_view and
 * render_table call render_one directly with an empty Prepared. If a hand-kept file already sits
 * at the matching place outside the generate folder, the new text is written commented out.
 * observer_, when set, hears of each file written with a Written kind.
 */
#include "meta/tools/codegenkit.hpp"

#include "core/exception/service_exception.hpp"
#include "core/tools/core_util.hpp"
#include "meta/generate/entity_table/catalog.hpp"
#include "meta/tools/catalogscan.hpp"
#include "meta/tools/source_format.hpp"
#include "platform/runtime/modules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace taloran_meta {

namespace jinja = taloran::jinja;
namespace fs = std::filesystem;

std::string MetaTemplate::format_column(const TemplateColumn& column) {
    return taloran_meta::format_column(column);
}

// Filter adapter: the value piped into format_column in a template is formatted the same way as
// format_column, and any call arguments are ignored.
Value MetaTemplate::format_column_filter(const Value& column, const jinja::CallArgs&) {
    return Value(taloran_meta::format_column(column));
}

std::unique_ptr<jinja::Environment> MetaTemplate::make_environment(const fs::path& templates_dir) {
    // trim_blocks and lstrip_blocks stop block tags from leaving blank lines or indentation in the
    // output, and keep_trailing_newline keeps a template's final newline.
    auto env = std::make_unique<jinja::Environment>(jinja::Environment::Options{
        .loader = std::make_shared<jinja::FileSystemLoader>(templates_dir),
        .trim_blocks = true,
        .lstrip_blocks = true,
        .keep_trailing_newline = true,
    });
    env->filters["format_column"] = format_column_filter;
    return env;
}

namespace {

// The first of the row's attributes that is set; the last one read (or none) otherwise.
Value get_attr(const CatalogRow* row, std::initializer_list<const char*> names) {
    if (!row) return Value();
    Value result;
    for (const char* name : names) {
        std::string_view n = name;
        // Only these three names map to fields; any other name gives an empty Value. So
        // {"table_name", "view_name"} on a row whose table_name is unset yields its view_name.
        result = n == "table_name"  ? row->table_name
                 : n == "view_name" ? row->view_name
                 : n == "comment"   ? row->comment
                                    : Value();
        if (is_set(result)) return result;
    }
    return result;
}

}  // namespace

// Builds the template model from one catalogue row. The name is table_name, falling back to
// view_name, and both file_name and class_name derive from it. The foreign-key columns are
// computed once and shared by every column list. Views get no create, update or relation columns,
// so those keep their defaults.
TemplateClazz MetaTemplate::_get_template_clazz(const CatalogRow& database_model, bool is_view) {
    Value schema_name = database_model.MetaSchema ? database_model.MetaSchema->schema_name : Value();
    Value name = get_attr(&database_model, {"table_name", "view_name"});
    TemplateClazz tmpl_clazz{
        .schema_name = schema_name,
        .table_name = get_attr(&database_model, {"table_name"}),
        .view_name = get_attr(&database_model, {"view_name"}),
        .comment = get_attr(&database_model, {"comment"}),
        .file_name = MetaConverter::get_file_name(name),
        .class_name = MetaConverter::get_camel_name(name),
        .table_args = "",
    };
    tmpl_clazz.from_imports = MetaConverter::get_from_import(database_model, is_view);
    tmpl_clazz.table_args = MetaConverter::get_table_args(database_model, is_view);
    std::vector<Value> foreign_fields = foreign_key_columns(database_model, is_view);
    tmpl_clazz.database_columns = MetaConverter::get_database_columns(database_model, foreign_fields);
    tmpl_clazz.response_columns = MetaConverter::get_response_columns(database_model, foreign_fields);
    if (!is_view) {
        tmpl_clazz.create_columns = MetaConverter::get_create_columns(database_model, foreign_fields);
        tmpl_clazz.update_columns = MetaConverter::get_update_columns(database_model, foreign_fields);
        tmpl_clazz.relation_columns = MetaConverter::get_relation_columns(database_model);
    }
    return tmpl_clazz;
}

// The keys every template can use; the column lists are converted with to_value so templates can
// iterate over them.
jinja::Map MetaTemplate::template_context(const TemplateClazz& model) {
    return jinja::Map{
        {"schema_name", model.schema_name},
        {"class_name", model.class_name},
        {"table_name", model.table_name},
        {"view_name", model.view_name},
        {"comment", model.comment},
        {"from_imports", Value(model.from_imports)},
        {"database_columns", to_value(model.database_columns)},
        {"response_columns", to_value(model.response_columns)},
        {"create_columns", to_value(model.create_columns)},
        {"update_columns", to_value(model.update_columns)},
        {"relation_columns", to_value(model.relation_columns)},
        {"table_args", model.table_args},
    };
}

// ---- rendering and file output -------------------------------------------------------------------

namespace {

const std::string& text_of(const Value& v, std::string_view what) {
    // The result refers into v, so v must outlive it; a value that is not a string is a TypeError
    // naming the field.
    if (!v.is_string()) throw TypeError(fmt::format("{} is not set", what));
    return v.as_string();
}

// The text with every line commented for Python: "\r\n" read as "\n", "# " before every line, one
// "\n" at the end.
std::string commented_python(std::string_view content) {
    std::string out = "# ";
    out.reserve(content.size() + content.size() / 16 + 4);
    // Trace "a\r\nb": the '\r' is skipped, the '\n' adds "# ", and the final '\n' closes the text,
    // giving "# a\n# b\n". A lone '\r' is kept. A text ending in "\n" ends in "# \n".
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
        out += content[i];
        if (content[i] == '\n') out += "# ";
    }
    out += '\n';
    return out;
}

// Whether `path` lies strictly below `folder` (both absolute, compared component by component).
bool strictly_below(const fs::path& path, const fs::path& folder) {
    // Examples below /w/out: /w/out/s/generate gives "s/generate", which is true; /w/out itself
    // gives ".", which is false; /w gives "..", which is false. Different roots give an empty
    // path, which is false.
    fs::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && rel != "." && *rel.begin() != "..";
}

[[noreturn]] void no_such_row(bool is_view, const std::string& schema_name, const std::string& name) {
    // The error names the view_name or table_name field, depending on is_view.
    throw taloran_core::ValidError({
        .message = fmt::format("{}: {} 在数据库模式(schema): {} 中不存在",
                               is_view ? "视图(view)" : "数据表(table)", name, schema_name),
        .fields = is_view ? "view_name" : "table_name",
        .errors = "data not found",
    });
}

// The formatter settings of entity modules.
const FileMode entity_format{.line_length = 110, .string_normalization = true, .is_pyi = false};

fs::path workspace_root() {
    // Every output path in the catalogue is taken relative to this folder, the parent of the core
    // root path.
    return taloran_core::CoreUtil::get_root_path().parent_path();
}

}  // namespace

// The environment is built once per instance and reused for every render; every lookup goes
// through the session kept in _db.
MetaTemplate::MetaTemplate(AsyncSession* db)
    : _db(db), _env(make_environment(taloran_core::CoreUtil::get_path("templates"))) {}

void MetaTemplate::check_path_name(std::string_view field, std::string_view name) {
    // The length of 3 makes the NUL byte one of the rejected characters. "a/b", "" and ".." fail;
    // "..x" and "a.b" pass. Any field other than schema_name or view_name is labelled as a table.
    bool bad = name.empty() || name == "." || name == ".." ||
               name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (!bad) return;
    std::string_view label = field == "schema_name" ? "数据库模式(schema)"
                             : field == "view_name" ? "视图(view)"
                                                    : "数据表(table)";
    throw taloran_core::ValidError({
        .message = fmt::format("{}名称不能用作文件夹或文件名: \"{}\"", label, name),
        .fields = std::string(field),
        .errors = "a name must not be empty, \".\" or \"..\", nor hold \"/\" or \"\\\"",
    });
}

boost::asio::awaitable<void> MetaTemplate::render_schema(std::string schema_name) {
    // The given name is checked before any query, because it becomes a folder name.
    check_path_name("schema_name", schema_name);
    auto [meta_tables, meta_views] =
        co_await MetaQuery::get_tables_views_by_schema_name(_db, schema_name, true);
    // Every name is checked before the first file is written, so a bad catalogue row writes nothing.
    std::vector<std::string> view_names, table_names;
    for (auto& view : meta_views)
        view_names.push_back(text_of(catalog_value(view.get("view_name")), "view_name"));
    for (auto& table : meta_tables)
        table_names.push_back(text_of(catalog_value(table.get("table_name")), "table_name"));
    for (auto& name : view_names) check_path_name("view_name", name);
    for (auto& name : table_names) check_path_name("table_name", name);

    // Each view and table is looked up and its entity module rendered once, up front, so that black
    // can format the whole schema's modules side by side; the files are then written one by one, and
    // an error of the look-up or the render surfaces in its turn, after the files before it.
    std::size_t count = view_names.size() + table_names.size();
    // Entries are ordered with views first and then tables, in the same order as the write loop
    // below. With 2 views and 3 tables, i = 0 and 1 are views and i = 2..4 are tables at index i -
    // 2.
    std::vector<Prepared> prepared(count);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        bool is_view = i < view_names.size();
        const std::string& name = is_view ? view_names[i] : table_names[i - view_names.size()];
        Prepared& p = prepared[i];
        // looked_up tells render_one not to query again. Each break below leaves an entry whose
        // render_one call throws, so entries left unprepared after it are never reached.
        p.looked_up = true;
        try {
            std::optional<taloran::sql::Record> record;
            if (is_view)
                record = co_await MetaQuery::query_metaview(_db, schema_name, name, true);
            else
                record = co_await MetaQuery::query_metatable(_db, schema_name, name, true);
            if (record) p.row = catalog_row(*record);
        } catch (const std::exception&) {
            p.lookup_error = std::current_exception();
            break;  // nothing after it is written
        }
        if (!p.row) break;  // answered "not found" in its turn
        try {
            p.entity_text = _env->get_template(is_view ? "view_entity.txt" : "table_entity.txt")
                                ->render(template_context(_get_template_clazz(*p.row, is_view)));
            // texts holds only successful renders, in write order.
            texts.push_back(*p.entity_text);
        } catch (const std::exception&) {
            p.entity_error = std::current_exception();
            break;
        }
    }
    // format_ahead gets every entity text at once, with the same settings render_one later passes
    // to format_str for each text.
    format_ahead(texts, entity_format);

    // For each name, vue is written before entity, so a failed entity render still leaves that
    // name's vue file on disk.
    const std::vector<std::string> both{"vue", "entity"};
    for (std::size_t i = 0; i < count; ++i) {
        bool is_view = i < view_names.size();
        std::string name = is_view ? view_names[i] : table_names[i - view_names.size()];
        co_await render_one(is_view, schema_name, std::move(name), both, std::move(prepared[i]));
    }
}

// An empty Prepared has looked_up false, so render_one queries the catalogue itself.
boost::asio::awaitable<MetaTemplate::RenderResult> MetaTemplate::render_view(std::string schema_name,
                                                                             std::string view_name,
                                                                             std::vector<std::string> files) {
    Prepared none;  // a named local: g++ 12 destroys a braced temporary argument of a coroutine twice
    return render_one(true, std::move(schema_name), std::move(view_name), std::move(files), std::move(none));
}

// Same as render_view, for a table: the files listed are rendered, and unknown types are skipped.
boost::asio::awaitable<MetaTemplate::RenderResult> MetaTemplate::render_table(
    std::string schema_name, std::string table_name, std::vector<std::string> files) {
    Prepared none;
    return render_one(false, std::move(schema_name), std::move(table_name), std::move(files),
                      std::move(none));
}

boost::asio::awaitable<MetaTemplate::RenderResult> MetaTemplate::render_one(bool is_view,
                                                                            std::string schema_name,
                                                                            std::string name,
                                                                            std::vector<std::string> files,
                                                                            Prepared prepared) {
    check_path_name("schema_name", schema_name);
    check_path_name(is_view ? "view_name" : "table_name", name);
    std::optional<CatalogRow> result_model;
    // A lookup error from render_schema is rethrown here, in this name's turn. A prepared "not
    // found" leaves result_model empty.
    if (prepared.looked_up) {
        if (prepared.lookup_error) std::rethrow_exception(prepared.lookup_error);
        result_model = std::move(prepared.row);
    } else {
        // (Two awaits in one conditional expression are mis-compiled by g++ 12.)
        std::optional<taloran::sql::Record> record;
        if (is_view)
            record = co_await MetaQuery::query_metaview(_db, schema_name, name, true);
        else
            record = co_await MetaQuery::query_metatable(_db, schema_name, name, true);
        if (record) result_model = catalog_row(*record);
    }
    // "meta_config.py" goes below the catalogue's own spelling of the schema name.
    if (result_model && result_model->MetaSchema && result_model->MetaSchema->schema_name.is_string())
        check_path_name("schema_name", result_model->MetaSchema->schema_name.as_string());
    const char* prefix = is_view ? "view_" : "table_";
    const char* meta_type = is_view ? "view" : "table";
    RenderResult result;
    bool entity = false;
    for (const std::string& file_type : files) {
        // Unknown file types are skipped without error. If none are known, the row is still looked
        // up, but nothing is written and an empty result is returned.
        if (file_type != "vue" && file_type != "entity") continue;
        // "Not found" is raised only when a known file type is asked for.
        if (!result_model) no_such_row(is_view, schema_name, name);
        std::string tmpl_content;
        if (file_type == "entity" && prepared.entity_error) std::rethrow_exception(prepared.entity_error);
        // Prepared entity text is formatted again with format_str. Other files render the template
        // named from the prefix, e.g. "table_" + "vue" + ".txt" gives "table_vue.txt".
        if (file_type == "entity" && prepared.entity_text)
            tmpl_content = format_str(*prepared.entity_text, entity_format);
        else
            tmpl_content = co_await _render_template(*result_model, prefix + file_type + ".txt", is_view);
        co_await _save_template(file_type, *result_model, schema_name, name, tmpl_content, meta_type);
        // A type listed twice is written twice, but the result keeps one entry per type, holding
        // the latest text.
        auto it =
            std::find_if(result.begin(), result.end(), [&](auto& entry) { return entry.first == file_type; });
        if (it == result.end())
            result.emplace_back(file_type, std::move(tmpl_content));
        else
            it->second = std::move(tmpl_content);
        entity = entity || file_type == "entity";
    }
    // meta_config.py is written once, after the loop, and only when an entity was written;
    // result_model is set here because reaching that point passed the check above.
    if (entity) _save_template_config(*result_model);
    co_return result;
}

// Nothing is awaited; only templates ending in "_entity.txt" are formatted with entity_format, and
// others are returned as rendered.
boost::asio::awaitable<std::string> MetaTemplate::_render_template(const CatalogRow& schema_model,
                                                                   std::string template_name, bool is_view) {
    TemplateClazz model = _get_template_clazz(schema_model, is_view);
    auto tmpl = _env->get_template(template_name);
    std::string render_code = tmpl->render(template_context(model));
    if (template_name.ends_with("_entity.txt")) co_return format_str(render_code, entity_format);
    co_return render_code;
}

void MetaTemplate::write_file(const fs::path& path, const std::string& text, std::optional<Written> kind) {
    // The file is truncated and written in binary, so the text's line endings reach the disk
    // unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (out) out.flush();
    if (!out)
        throw std::system_error(errno ? errno : EIO, std::generic_category(),
                                "cannot write " + path.string());
    out.close();
    // observer_ hears of the file only after a successful write and only when kind is given; the
    // page-component path passes nullopt and reports after commenting.
    if (observer_ && kind) observer_(path, *kind);
}

boost::asio::awaitable<void> MetaTemplate::_save_template(std::string file_type,
                                                          const CatalogRow& result_model,
                                                          std::string schema_name, std::string file_name,
                                                          std::string tmpl_content, std::string meta_type) {
    // Both output paths come from the schema row, so a row without one cannot be saved.
    if (!result_model.MetaSchema) throw TypeError("the catalogue row has no MetaSchema");
    const SchemaRow& schema = *result_model.MetaSchema;
    // Matching is by substring, so any type containing "vue" takes this branch. Page components go
    // under output_frontend in "view" or "table"; entities go under output_backend in
    // "entity_view" or "entity_table" with suffix "py".
    if (file_type.find("vue") != std::string::npos)
        co_await _save_template_file(std::move(tmpl_content),
                                     text_of(schema.output_frontend, "output_frontend"), meta_type,
                                     std::move(schema_name), std::move(file_name), "vue");
    else if (file_type.find("entity") != std::string::npos)
        co_await _save_template_file(std::move(tmpl_content),
                                     text_of(schema.output_backend, "output_backend"), "entity_" + meta_type,
                                     std::move(schema_name), std::move(file_name), "py");
}

boost::asio::awaitable<void> MetaTemplate::_save_template_file(std::string content, std::string output_path,
                                                               std::string child_path,
                                                               std::string schema_name, std::string file_name,
                                                               std::string file_suffix) {
    // Example: output "app", schema "s", child "entity_table", file "t_order" writes
    // <root>/app/s/generate/entity_table/t_order.py, and it is hand-kept if
    // <root>/app/s/entity_table/t_order.py exists. schema_name here is the caller's spelling.
    fs::path output = workspace_root() / output_path;
    fs::path base = output / schema_name;
    std::string leaf = file_name + "." + file_suffix;
    bool hand_kept = fs::exists(base / child_path / leaf);
    fs::path target_dir = base / "generate" / child_path;
    fs::create_directories(target_dir);
    fs::path target = target_dir / leaf;
    if (file_suffix == "py") {
        if (hand_kept)
            write_file(target, commented_python(content), Written::CommentedCopy);
        else
            write_file(target, content, Written::Generated);
        // Package markers are added after every Python file, so each folder from the target up to
        // the schema folder is a package.
        co_await _save_package_init_file(target_dir, schema_name, output);
    } else if (file_suffix == "vue" && hand_kept) {
        // The plain text is written first and then commented in place; the observer hears only
        // once, as CommentedCopy.
        write_file(target, content, std::nullopt);
        comment_vue_file(target);
        if (observer_) observer_(target, Written::CommentedCopy);
    } else {
        write_file(target, content, Written::Generated);
    }
}

boost::asio::awaitable<void> MetaTemplate::_save_package_init_file(fs::path save_path,
                                                                   std::string schema_name,
                                                                   fs::path stop_at) {
    // Walks upward from save_path, writing __init__.py where missing. It stops after the folder
    // named schema_name, or once a folder is no longer strictly below stop_at. For
    // out/s/generate/entity_table, markers go in entity_table, generate and s; out itself never
    // gets one.
    for (fs::path current = save_path; strictly_below(current, stop_at); current = current.parent_path()) {
        fs::path marker = current / "__init__.py";
        if (!fs::exists(marker))
            write_file(marker, _env->get_template("package_init.txt")->render(), Written::PackageMarker);
        if (current.filename() == schema_name) break;
    }
    co_return;
}

void MetaTemplate::_save_template_config(const CatalogRow& model) {
    if (!model.MetaSchema) throw TypeError("the catalogue row has no MetaSchema");
    const SchemaRow& schema = *model.MetaSchema;
    auto tmpl = _env->get_template("model_config.txt");
    // router_name falls back to the schema name, and router_tags falls back to an empty string.
    Value router_name = is_set(schema.router_name) ? schema.router_name : schema.schema_name;
    Value router_tags = is_set(schema.router_tags) ? schema.router_tags : Value("");
    std::string text = tmpl->render(taloran::jinja::Map{
        {"engine_name", schema.engine_name},
        {"schema_name", schema.schema_name},
        {"router_name", router_name},
        {"router_tags", router_tags},
    });
    const std::string& schema_name = text_of(schema.schema_name, "schema_name");
    // The catalogue's schema name becomes a folder here, so it gets the same check as the caller's
    // name.
    check_path_name("schema_name", schema_name);
    write_file(
        workspace_root() / text_of(schema.output_backend, "output_backend") / schema_name / "meta_config.py",
        text, Written::Config);
}

// ---- page-component commenting ------------------------------------------------------------------

namespace {

// Length of the Unicode white-space character at s[p], or 0.
std::size_t space_at(std::string_view s, std::size_t p) {
    auto c = static_cast<unsigned char>(s[p]);
    // Single-byte white space: space, the control range 0x09..0x0d, and 0x1c..0x1f.
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    // next yields 0 past the end, so a multi-byte sequence cut off by the end of s is never taken
    // as a space.
    auto next = [&](std::size_t k) { return p + k < s.size() ? static_cast<unsigned char>(s[p + k]) : 0u; };
    if (c == 0xc2 && (next(1) == 0x85 || next(1) == 0xa0)) return 2;
    if (c == 0xe1 && next(1) == 0x9a && next(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && next(1) == 0x80 &&
        (next(2) <= 0x8a || next(2) == 0xa8 || next(2) == 0xa9 || next(2) == 0xaf))
        return 3;                                                   // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view lstrip(std::string_view s) {
    std::size_t p = 0;
    while (p < s.size()) {
        auto n = space_at(s, p);
        if (!n) break;
        p += n;
    }
    return s.substr(p);
}

// Example: "x  " takes 'x' (end = 1) and then two spaces, so it returns "x". A stray continuation
// byte advances one byte, and a lead byte near the end is clamped by min.
std::string_view rstrip(std::string_view s) {
    // Walk forward so multi-byte spaces are recognised; remember where the last non-space ended.
    std::size_t p = 0, end = 0;
    while (p < s.size()) {
        auto n = space_at(s, p);
        if (n)
            p += n;
        else {
            auto c = static_cast<unsigned char>(s[p]);
            p += c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            end = std::min(p, s.size());
        }
    }
    return s.substr(0, end);
}

bool starts(std::string_view s, std::string_view prefix) {
    // substr clamps, so an s shorter than prefix simply compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}
bool ends(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // A stray continuation byte or a lead byte of 0xf8 and above gives len 0, which is
        // rejected.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (!len || i + len > s.size()) return false;
        // The lead-byte mask is 0x7f >> len: 0x1f for 2 bytes, 0x0f for 3 and 0x07 for 4.
        std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Rejects overlong forms, surrogates and values past 0x10ffff. Example: 0xc0 0x80 decodes
        // to 0, which is below 0x80 for a 2-byte form, so it is false.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string MetaTemplate::comment_vue_text(std::string_view input) {
    std::string text;
    text.reserve(input.size());
    // Both "\r\n" and a lone "\r" become "\n" before the lines are split.
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\r') {
            text += '\n';
            if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
        } else
            text += input[i];
    }

    int depth = 0;
    bool is_template = false, is_template_commet = false, is_other_commet = false;
    std::string out;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
        rest.remove_prefix(line.size());
        std::string_view left = lstrip(line), right = rstrip(line), trimmed = rstrip(left);

        // Blank lines and lines that open or close script or style are copied unchanged.
        if (trimmed.empty() || starts(left, "<script") || ends(trimmed, "</script>") ||
            starts(left, "<style") || ends(trimmed, "</style>")) {
            out += line;
            continue;
        }
        if (starts(left, "<template")) {
            is_template = true;
            ++depth;
        } else if (starts(trimmed, "</template>")) {
            --depth;
        }
        // Any line seen while depth is 0 is wrapped as an HTML comment, and depth then drops to
        // -1. Trace "<template>", "  <div/>", "</template>", "const a = 1;": the first three
        // become "<!--<template>-->", "<!--  <div/>-->" and "<!--</template>-->", and the last
        // becomes "// const a = 1;".
        if (depth == 0) {
            out += "<!--" + std::string(right) + "-->\n";
            depth = -1;
            is_template = false;
            continue;
        }
        if (is_template_commet) {
            out += line;
            if (ends(right, "-->")) is_template_commet = false;
            continue;
        }
        if (is_other_commet) {
            out += line;
            if (ends(right, "*/")) is_other_commet = false;
            continue;
        }
        // Inside a template, lines are wrapped in "<!-- -->"; elsewhere they get "// ". right
        // keeps leading indentation, and a final line without '\n' gains one.
        if (is_template) {
            if (starts(left, "<!--") && ends(right, "-->"))
                out += line;
            else if (starts(left, "<!--")) {
                out += line;
                is_template_commet = true;
            } else
                out += "<!--" + std::string(right) + "-->\n";
        } else {
            if (starts(left, "/*") && ends(right, "*/"))
                out += line;
            else if (starts(left, "/*")) {
                out += line;
                is_other_commet = true;
            } else
                out += "// " + std::string(right) + "\n";
        }
    }
    return out;
}

void MetaTemplate::comment_vue_file(const fs::path& file_path) {
    // The whole file is read before it is rewritten, so the truncating open below cannot lose
    // unread text.
    std::ifstream in(file_path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + file_path.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad())
        throw std::system_error(errno, std::generic_category(), "cannot read " + file_path.string());
    in.close();
    std::string text = buf.str();
    // Text that is not UTF-8 is refused before the rewrite, and the file stays as write_file left
    // it.
    if (!valid_utf8(text)) throw std::runtime_error(file_path.string() + ": not UTF-8 text");
    std::string result = comment_vue_text(text);
    std::ofstream out(file_path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file_path.string());
    out << result;
    out.flush();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file_path.string());
}

// When this module is set up, it imports the three modules listed below.
TALORAN_MODULE("taloran_meta.tools.codegenkit", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_meta.tools.catalogscan");
    taloran::rt::import_module("taloran_meta.tools.schemconv");
    taloran::rt::import_module("taloran_meta.tools.template_clazz");
});

}  // namespace taloran_meta
