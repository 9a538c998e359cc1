// Template engine for the Jinja template language, as code-generation templates use it.
//
//   jinja::Environment env({.loader = std::make_shared<jinja::FileSystemLoader>("templates"),
//                           .trim_blocks = true, .lstrip_blocks = true, .keep_trailing_newline = true});
//   env.filters["shout"] = [](const jinja::Value& v, const jinja::CallArgs&) { return v.str() + "!"; };
//   std::string text = env.get_template("page.txt")->render({{"title", "Users"}});
//
// The language: `{{ expr }}` with attribute and item access, literals, arithmetic, `~`, comparisons,
// `and`/`or`/`not`, `in`, conditional expressions, filters with arguments and chains, tests (`is
// defined`, `is none`, ...); `{% if %}`/`elif`/`else`, `{% for %}` with `loop` and `else`, `{% set %}`
// (also the block form and `namespace()` attributes), `{% raw %}`, comments and the `-`/`+` whitespace
// controls, with the whitespace rules of trim_blocks, lstrip_blocks and keep_trailing_newline exactly as
// the reference implementation applies them. Output is not escaped. An undefined variable prints as the
// empty text; reading an attribute of one is an error.
//
// Variables follow the reference language's scoping: a loop body, a loop's else and a set block are
// scopes of their own (what they set stays inside), an if is not.
//
// Thread safety: an Environment may be shared between threads once its filters are installed;
// templates are immutable and may be rendered concurrently. A template refers to its environment:
// keep the environment alive while its templates are used.
#pragma once

#include "platform/jinja/value.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace taloran::jinja {

// Base of every error of the engine.
class TemplateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The loader found no template of that name (also for names that would leave the loader's folder).
class TemplateNotFound : public TemplateError {
  public:
    explicit TemplateNotFound(std::string name);
    const std::string& name() const noexcept { return name_; }

  private:
    std::string name_;
};

// The template text is not valid template language. what() reads "NAME:LINE: MESSAGE".
class TemplateSyntaxError : public TemplateError {
  public:
    TemplateSyntaxError(std::string message, std::string name, int lineno);
    const std::string& message() const noexcept { return message_; }
    const std::string& name() const noexcept { return name_; }
    int lineno() const noexcept { return lineno_; }

  private:
    std::string message_;
    std::string name_;
    int lineno_;
};

// Rendering failed (an undefined value used where a value is needed, a type error in a filter...).
// what() reads "NAME:LINE: MESSAGE".
class TemplateRuntimeError : public TemplateError {
  public:
    TemplateRuntimeError(std::string message, std::string name, int lineno);
    const std::string& message() const noexcept { return message_; }
    const std::string& name() const noexcept { return name_; }
    int lineno() const noexcept { return lineno_; }

  private:
    std::string message_;
    std::string name_;
    int lineno_;
};

// Where templates come from.
class Loader {
  public:
    struct Source {
        std::string text;
        std::string filename;  // for messages
        std::filesystem::file_time_type mtime{};
    };
    virtual ~Loader() = default;
    // Throws TemplateNotFound.
    virtual Source get_source(std::string_view name) const = 0;
    // Whether a source returned earlier is still current (for the environment's cache).
    virtual bool up_to_date(std::string_view name, const Source& source) const;
};

// Loads templates from files below one or more folders. A name is a path relative to the folder,
// with "/" between components; a name with a ".." component or a backslash, or one that resolves
// (through links) outside the folder, is not found.
class FileSystemLoader : public Loader {
  public:
    explicit FileSystemLoader(std::filesystem::path searchpath);
    explicit FileSystemLoader(std::vector<std::filesystem::path> searchpath);
    Source get_source(std::string_view name) const override;
    bool up_to_date(std::string_view name, const Source& source) const override;

  private:
    std::vector<std::filesystem::path> searchpath_;
};

// A custom filter: receives the value left of the bar and the arguments in parentheses.
using Filter = std::function<Value(const Value& value, const CallArgs& args)>;

namespace detail {
struct TemplateImpl;
}

class Environment;

class Template {
  public:
    // Renders with the context's keys as the template's variables.
    std::string render(const Map& context = {}) const;
    std::string render(std::initializer_list<std::pair<std::string, Value>> context) const {
        return render(Map(context));
    }
    const std::string& name() const noexcept;

    // Built by Environment only.
    Template(std::shared_ptr<const detail::TemplateImpl> impl, const Environment* env);

  private:
    std::shared_ptr<const detail::TemplateImpl> impl_;
    const Environment* env_;
};

class Environment {
  public:
    struct Options {
        std::shared_ptr<const Loader> loader{};
        // Drop the first newline after a block tag.
        bool trim_blocks = false;
        // Drop spaces and tabs from the start of a line up to a block tag or comment.
        bool lstrip_blocks = false;
        // Keep the final newline of a template (otherwise one trailing newline is dropped).
        bool keep_trailing_newline = false;
    };

    Environment();
    explicit Environment(Options options);
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    const Options& options() const noexcept { return options_; }

    // Custom filters by name; they take precedence over the built-in ones of the same name.
    std::map<std::string, Filter, std::less<>> filters;
    // Variables every template sees (the context of a render call overrides them).
    Map globals;

    // The template of that name from the loader, parsed once and cached while its file is unchanged.
    // Throws TemplateNotFound, TemplateSyntaxError.
    std::shared_ptr<const Template> get_template(std::string_view name) const;
    // A template from text, not cached. Throws TemplateSyntaxError.
    std::shared_ptr<const Template> from_string(std::string_view source,
                                                std::string name = "<template>") const;

    // The custom filter of that name, or nullptr (built-in filters are looked up after these).
    const Filter* find_filter(std::string_view name) const;

  private:
    struct CacheEntry {
        Loader::Source source;
        std::shared_ptr<const Template> tmpl;
    };
    Options options_;
    mutable std::mutex cache_mutex_;
    mutable std::unordered_map<std::string, CacheEntry> cache_;
};

}  // namespace taloran::jinja
