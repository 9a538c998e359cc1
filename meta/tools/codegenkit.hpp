// The code generator: `MetaTemplate`.
//
// Built with a session on the catalogue data source, it reads a schema, table or view of the catalogue
// (MetaQuery), turns each into a view-model (MetaConverter), renders the templates of the application's
// "templates" folder into entity modules (formatted by black) and page components, and writes them
// below the schema's output folders, relative to the workspace root (the parent of the application
// root):
//
//   <output_frontend>/<schema>/generate/<table|view>/<name>.vue         page component
//   <output_backend>/<schema>/generate/entity_<table|view>/<name>.py    entity module
//   __init__.py in that entity folder, in generate/ and in <schema>/     created when missing, never
//   rewritten <output_backend>/<schema>/meta_config.py                            rewritten with every entity
//   module
//
// A hand-kept file at the same place without "generate/" is never touched; while it exists the
// generated file is written as a commented copy. Schema, table and view names that would not stay one
// folder or file name (empty, ".", "..", holding "/" or "\") are refused with ValidError before
// anything is written.
//
//     MetaTemplate generator(&db);
//     co_await generator.render_schema("sample");
//     auto texts = co_await generator.render_table("sample", "t_order", {"entity", "vue"});
//
// Nothing is caught, logged or retried: errors of the catalogue, the templates, black or the file system
// reach the caller, and files written before stay.
#pragma once

#include "core/services/sessionhub.hpp"
#include "meta/tools/catalog_row.hpp"
#include "meta/tools/schemconv.hpp"
#include "meta/tools/template_clazz.hpp"
#include "platform/jinja/template.hpp"
#include "platform/sql/record.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taloran_meta {

class MetaTemplate {
  public:
    template <class T>
    using awaitable = boost::asio::awaitable<T>;
    using AsyncSession = taloran_core::AsyncSession;
    // The generated texts of one table or view by file type, in the order the types were first asked.
    using RenderResult = std::vector<std::pair<std::string, std::string>>;

    // What a write was, for whoever reports the files (the generator command).
    enum class Written { Generated, CommentedCopy, PackageMarker, Config };
    using WriteObserver = std::function<void(const std::filesystem::path&, Written)>;

    // `db` may be null: the first lookup then fails with ValidError. The templates folder is
    // CoreUtil::get_path("templates").
    explicit MetaTemplate(AsyncSession* db = nullptr);

    // Every active view of the schema, then every active table, each as page then entity module.
    awaitable<void> render_schema(std::string schema_name);
    // One view or table; `files` holds "vue" and/or "entity" (other values are passed over).
    awaitable<RenderResult> render_view(std::string schema_name, std::string view_name,
                                        std::vector<std::string> files);
    awaitable<RenderResult> render_table(std::string schema_name, std::string table_name,
                                         std::vector<std::string> files);

    // The schema's "meta_config.py", from "model_config.txt"; its folder must exist.
    void _save_template_config(const CatalogRow& model);
    awaitable<void> _save_template(std::string file_type, const CatalogRow& result_model,
                                   std::string schema_name, std::string file_name, std::string tmpl_content,
                                   std::string meta_type);
    awaitable<void> _save_template_file(std::string content, std::string output_path, std::string child_path,
                                        std::string schema_name, std::string file_name,
                                        std::string file_suffix);
    // Creates the missing "__init__.py" from `save_path` up to the folder named `schema_name`, never in
    // `stop_at` (the backend folder) or above it.
    awaitable<void> _save_package_init_file(std::filesystem::path save_path, std::string schema_name,
                                            std::filesystem::path stop_at);
    awaitable<std::string> _render_template(const CatalogRow& schema_model, std::string template_name,
                                            bool is_view = true);

    // Called after each file written.
    void set_write_observer(WriteObserver observer) { observer_ = std::move(observer); }

    // Refuses a name that is not one plain folder or file name (see above) with ValidError; `field`
    // is "schema_name", "table_name" or "view_name".
    static void check_path_name(std::string_view field, std::string_view name);

    // The declaration text of a generated field ("name: type = Field(params)"); see format_column.
    static std::string format_column(const TemplateColumn& column);
    // The template filter "format_column": the same for a column value of a template.
    static Value format_column_filter(const Value& column, const taloran::jinja::CallArgs& args);

    // The environment the generator renders with: a file-system loader over `templates_dir`,
    // trim_blocks, lstrip_blocks and keep_trailing_newline on, and the filter "format_column".
    static std::unique_ptr<taloran::jinja::Environment> make_environment(
        const std::filesystem::path& templates_dir);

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

  private:
    // What render_schema found ahead for one view or table: its catalogue row and its entity module's
    // unformatted text, or the error the look-up or the render raised, kept for its turn.
    struct Prepared {
        bool looked_up = false;  // false: render_one looks the row up itself
        std::optional<CatalogRow> row;
        std::exception_ptr lookup_error;
        std::optional<std::string> entity_text;
        std::exception_ptr entity_error;
    };
    awaitable<RenderResult> render_one(bool is_view, std::string schema_name, std::string name,
                                       std::vector<std::string> files, Prepared prepared);
    // Writes the whole file; reports it to the observer as `kind` when given.
    void write_file(const std::filesystem::path& path, const std::string& text, std::optional<Written> kind);

    AsyncSession* _db;
    std::unique_ptr<taloran::jinja::Environment> _env;
    WriteObserver observer_;
};

}  // namespace taloran_meta
