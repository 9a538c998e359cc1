// The template side of the code generator: `MetaTemplate`.
//
// This header holds the parts that work on view-models and files alone: the "format_column" filter
// the entity templates use, the builder of a table's or view's view-model from its catalogue row, the
// template context, the template environment the generator renders with, and the commenting of a
// generated page component that has a hand-kept counterpart.
#pragma once

#include "meta/tools/catalog_row.hpp"
#include "meta/tools/schemconv.hpp"
#include "meta/tools/template_clazz.hpp"
#include "platform/jinja/template.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace taloran_meta {

class MetaTemplate {
public:
    // The declaration text of a generated field ("name: type = Field(params)"); see format_column.
    static std::string format_column(const TemplateColumn& column);
    // The template filter "format_column": the same for a column value of a template.
    static Value format_column_filter(const Value& column, const taloran::jinja::CallArgs& args);

    // The environment the generator renders with: a file-system loader over `templates_dir`,
    // trim_blocks, lstrip_blocks and keep_trailing_newline on, and the filter "format_column".
    static std::unique_ptr<taloran::jinja::Environment> make_environment(const std::filesystem::path& templates_dir);

    // The view-model of a table row (`is_view` false) or view row, filled from MetaConverter.
    // Throws TypeError when the row has neither a table nor a view name.
    static TemplateClazz _get_template_clazz(const CatalogRow& database_model, bool is_view);
    // The template context: the 12 keys schema_name, class_name, table_name, view_name, comment,
    // from_imports, database_columns, response_columns, create_columns, update_columns,
    // relation_columns and table_args, in this order.
    static taloran::jinja::Map template_context(const TemplateClazz& model);

    // Comments out a page component in place: template lines wrapped in "<!--" "-->", script and
    // style lines prefixed "// ", blank lines, script and style tag lines and existing comments kept;
    // every line keeps its place. Throws std::system_error when the file cannot be read or written,
    // std::runtime_error when it is not UTF-8 text (the file is then left as it was).
    static void comment_vue_file(const std::filesystem::path& file_path);
    // The commenting itself, on text (line ends "\r\n" and "\r" are read as "\n").
    static std::string comment_vue_text(std::string_view text);
};

}  // namespace taloran_meta
