#include "meta/tools/codegenkit.hpp"

#include "platform/runtime/modules.hpp"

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

std::string MetaTemplate::format_column(const TemplateColumn& column) { return taloran_meta::format_column(column); }

Value MetaTemplate::format_column_filter(const Value& column, const jinja::CallArgs&) {
    return Value(taloran_meta::format_column(column));
}

std::unique_ptr<jinja::Environment> MetaTemplate::make_environment(const fs::path& templates_dir) {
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
        result = n == "table_name" ? row->table_name
                 : n == "view_name" ? row->view_name
                 : n == "comment"   ? row->comment
                                    : Value();
        if (is_set(result)) return result;
    }
    return result;
}

}  // namespace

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

// ---- page-component commenting ------------------------------------------------------------------

namespace {

// Length of the Unicode white-space character at s[p], or 0.
std::size_t space_at(std::string_view s, std::size_t p) {
    auto c = static_cast<unsigned char>(s[p]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    auto next = [&](std::size_t k) { return p + k < s.size() ? static_cast<unsigned char>(s[p + k]) : 0u; };
    if (c == 0xc2 && (next(1) == 0x85 || next(1) == 0xa0)) return 2;
    if (c == 0xe1 && next(1) == 0x9a && next(2) == 0x80) return 3;                     // U+1680
    if (c == 0xe2 && next(1) == 0x80 && (next(2) <= 0x8a || next(2) == 0xa8 || next(2) == 0xa9 || next(2) == 0xaf))
        return 3;                                                                     // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) return 3;                     // U+205F
    if (c == 0xe3 && next(1) == 0x80 && next(2) == 0x80) return 3;                     // U+3000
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

std::string_view rstrip(std::string_view s) {
    // Walk forward so multi-byte spaces are recognised; remember where the last non-space ended.
    std::size_t p = 0, end = 0;
    while (p < s.size()) {
        auto n = space_at(s, p);
        if (n) p += n;
        else {
            auto c = static_cast<unsigned char>(s[p]);
            p += c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            end = std::min(p, s.size());
        }
    }
    return s.substr(0, end);
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (!len || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string MetaTemplate::comment_vue_text(std::string_view input) {
    std::string text;
    text.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\r') {
            text += '\n';
            if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
        } else text += input[i];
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

        if (trimmed.empty() || starts(left, "<script") || ends(trimmed, "</script>") || starts(left, "<style") ||
            ends(trimmed, "</style>")) {
            out += line;
            continue;
        }
        if (starts(left, "<template")) {
            is_template = true;
            ++depth;
        } else if (starts(trimmed, "</template>")) {
            --depth;
        }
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
        if (is_template) {
            if (starts(left, "<!--") && ends(right, "-->")) out += line;
            else if (starts(left, "<!--")) {
                out += line;
                is_template_commet = true;
            } else out += "<!--" + std::string(right) + "-->\n";
        } else {
            if (starts(left, "/*") && ends(right, "*/")) out += line;
            else if (starts(left, "/*")) {
                out += line;
                is_other_commet = true;
            } else out += "// " + std::string(right) + "\n";
        }
    }
    return out;
}

void MetaTemplate::comment_vue_file(const fs::path& file_path) {
    std::ifstream in(file_path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + file_path.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file_path.string());
    in.close();
    std::string text = buf.str();
    if (!valid_utf8(text)) throw std::runtime_error(file_path.string() + ": not UTF-8 text");
    std::string result = comment_vue_text(text);
    std::ofstream out(file_path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file_path.string());
    out << result;
    out.flush();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file_path.string());
}

TALORAN_MODULE("taloran_meta.tools.codegenkit", [](taloran::rt::Module&) {
    taloran::rt::import_module("taloran_meta.tools.schemconv");
    taloran::rt::import_module("taloran_meta.tools.template_clazz");
});

}  // namespace taloran_meta
