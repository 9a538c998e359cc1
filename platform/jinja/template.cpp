/*
 * Implements the engine's error types, a loader that reads templates from folders, the environment
 * with its built-in globals and template cache, and rendering. get_template asks the loader for
 * the source, compiles it through from_string (tokenize, then parse) and stores the template next
 * to its Source, so that the loader's up_to_date can later decide whether the cached template may
 * be returned again. The cache lock is held only around lookup and insert, never while loading or
 * parsing. render seeds a root frame with an undefined value for each name the compiled template
 * lists as undefined at entry, renders the body, and wraps any non-engine exception as a
 * TemplateRuntimeError carrying the line the render context had reached.
 */
#include "platform/jinja/template.hpp"

#include "platform/jinja/ast.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace taloran::jinja {

namespace detail {
Value make_namespace(const CallArgs& a);
}

namespace fs = std::filesystem;

TemplateNotFound::TemplateNotFound(std::string name)
    : TemplateError("template not found: " + name), name_(std::move(name)) {}

TemplateSyntaxError::TemplateSyntaxError(std::string message, std::string name, int lineno)
    : TemplateError(name + ":" + std::to_string(lineno) + ": " + message),
      message_(std::move(message)),
      name_(std::move(name)),
      lineno_(lineno) {}

TemplateRuntimeError::TemplateRuntimeError(std::string message, std::string name, int lineno)
    : TemplateError(name + ":" + std::to_string(lineno) + ": " + message),
      message_(std::move(message)),
      name_(std::move(name)),
      lineno_(lineno) {}

// ---- loaders ------------------------------------------------------------------------------------

bool Loader::up_to_date(std::string_view, const Source&) const {
    // The base loader reports every earlier source as current, so with a loader that does not
    // override this, get_template keeps returning the first parse of a name.
    return true;
}

FileSystemLoader::FileSystemLoader(fs::path searchpath) : searchpath_{std::move(searchpath)} {}
FileSystemLoader::FileSystemLoader(std::vector<fs::path> searchpath) : searchpath_(std::move(searchpath)) {}

namespace {

// The relative path of a template name, or nullopt when the name may not be used.
std::optional<fs::path> split_template_path(std::string_view name) {
    fs::path rel;
    std::size_t start = 0;
    // Both characters are rejected before splitting, so a backslash can never act as a separator
    // on a platform that treats it as one.
    if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return std::nullopt;
    // The bound is <= so the piece after a final '/' is still visited; for example "a//./b/"
    // yields "a", "", ".", "b", "", and only "a/b" is kept.
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        auto piece = name.substr(start, end - start);
        // A ".." anywhere rejects the whole name instead of being normalised away.
        if (piece == "..") return std::nullopt;
        if (!piece.empty() && piece != ".") rel /= std::string(piece);
        start = end + 1;
    }
    // A name made only of "/" and "." gives an empty path; it is rejected so that the search
    // folder itself is never opened.
    if (rel.empty()) return std::nullopt;
    return rel;
}

// weakly_canonical resolves links in both paths, then every root component must equal the file's
// component at the same position; components are compared, not characters, so root "/t" does not
// contain "/tx/a".
bool inside(const fs::path& root, const fs::path& file) {
    std::error_code ec;
    auto r = fs::weakly_canonical(root, ec);
    // A path that cannot be resolved counts as outside, so get_source skips that folder.
    if (ec) return false;
    auto f = fs::weakly_canonical(file, ec);
    if (ec) return false;
    auto rit = r.begin(), fit = f.begin();
    for (; rit != r.end(); ++rit, ++fit) {
        if (rit->empty()) continue;  // trailing separator of the root
        if (fit == f.end() || *rit != *fit) return false;
    }
    return true;
}

}  // namespace

Loader::Source FileSystemLoader::get_source(std::string_view name) const {
    auto rel = split_template_path(name);
    if (!rel) throw TemplateNotFound(std::string(name));
    // Folders are tried in order and the first readable regular file wins; later folders only fill
    // names the earlier ones lack.
    for (auto& root : searchpath_) {
        fs::path file = root / *rel;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        // A link may not lead a name out of the folder.
        if (!inside(root, file)) continue;
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        Source src;
        src.text = text.str();
        src.filename = file.string();
        // With the error_code overload a failure yields file_time_type::min(), which up_to_date
        // will then not match.
        src.mtime = fs::last_write_time(file, ec);
        return src;
    }
    throw TemplateNotFound(std::string(name));
}

bool FileSystemLoader::up_to_date(std::string_view, const Source& source) const {
    std::error_code ec;
    auto mtime = fs::last_write_time(source.filename, ec);
    // A file that was removed or cannot be inspected counts as changed, so get_template calls
    // get_source again, which then throws TemplateNotFound.
    return !ec && mtime == source.mtime;
}

// ---- environment --------------------------------------------------------------------------------

Environment::Environment() : Environment(Options{}) {}

Environment::Environment(Options options) : options_(std::move(options)) {
    globals.set("range", Value::callable(
                             [](const CallArgs& a) -> Value {
                                 // Argument forms: range(5) gives 0..4, range(2, 8, 3) gives 2 and
                                 // 5; a negative step counts down while i > stop.
                                 std::int64_t start = 0, stop, step = 1;
                                 if (a.args.size() == 1)
                                     stop = a.args[0].as_int();
                                 else if (a.args.size() >= 2) {
                                     start = a.args[0].as_int();
                                     stop = a.args[1].as_int();
                                     if (a.args.size() >= 3) step = a.args[2].as_int();
                                 } else
                                     throw TypeError("range expected at least 1 argument, got 0");
                                 if (step == 0) throw TypeError("range() arg 3 must not be zero");
                                 Value::List out;
                                 // Stepping stops before it could pass the 64-bit range.
                                 for (auto i = start; step > 0 ? i < stop : i > stop;) {
                                     // At most one million items are produced, so a huge range
                                     // fails with TypeError instead of exhausting memory.
                                     if (out.size() >= 1'000'000) throw TypeError("range too big");
                                     out.emplace_back(static_cast<long long>(i));
                                     // For example, start INT64_MAX - 1 with step 5 emits one item
                                     // and then stops, because the next addition would overflow.
                                     if (__builtin_add_overflow(i, step, &i)) break;
                                 }
                                 return Value(std::move(out));
                             },
                             "range"));
    globals.set("namespace", Value::callable(detail::make_namespace, "namespace"));
    globals.set("dict", Value::callable(
                            [](const CallArgs& a) -> Value {
                                Map m;
                                // Map::set keeps the first position of a key, so the result
                                // follows the order of the keyword arguments.
                                for (auto& [k, v] : a.kwargs) m.set(k, v);
                                return Value(std::move(m));
                            },
                            "dict"));
}

const Filter* Environment::find_filter(std::string_view name) const {
    auto it = filters.find(name);
    return it == filters.end() ? nullptr : &it->second;
}

std::shared_ptr<const Template> Environment::from_string(std::string_view source, std::string name) const {
    detail::LexOptions lex{options_.trim_blocks, options_.lstrip_blocks, options_.keep_trailing_newline};
    auto tokens = detail::tokenize(source, name, lex);
    auto impl = detail::parse(std::move(tokens), name, *this);
    // The template keeps a raw pointer to this environment, which is why the environment must
    // outlive its templates.
    return std::make_shared<const Template>(std::move(impl), this);
}

std::shared_ptr<const Template> Environment::get_template(std::string_view name) const {
    // Without a loader every name is reported as not found.
    if (!options_.loader) throw TemplateNotFound(std::string(name));
    std::string key(name);
    {
        std::lock_guard lock(cache_mutex_);
        auto it = cache_.find(key);
        // up_to_date runs while the lock is held, so a file-time check in the loader blocks other
        // lookups.
        if (it != cache_.end() && options_.loader->up_to_date(name, it->second.source))
            return it->second.tmpl;
    }
    // Loading and parsing run unlocked; two threads missing the same name may both parse it, and
    // the later insert replaces the earlier one while both templates stay usable.
    auto source = options_.loader->get_source(name);
    auto tmpl = from_string(source.text, key);
    std::lock_guard lock(cache_mutex_);
    // The Source is kept so that a later call can pass it to up_to_date.
    cache_[key] = CacheEntry{std::move(source), tmpl};
    return tmpl;
}

// ---- template -----------------------------------------------------------------------------------

Template::Template(std::shared_ptr<const detail::TemplateImpl> impl, const Environment* env)
    : impl_(std::move(impl)), env_(env) {}

const std::string& Template::name() const noexcept {
    return impl_->name;
}

std::string Template::render(const Map& context) const {
    detail::Frame root;
    // These names read as undefined until the template sets them, rather than falling through to
    // the context or globals.
    for (auto& n : impl_->undefined_at_entry) root.vars[n] = Value::undefined(n);
    detail::RenderCtx ctx{*env_, impl_->name, context, &root, 1};
    std::string out;
    try {
        detail::render_body(impl_->body, ctx, out);
    } catch (const TemplateError&) {
        // Engine errors already carry their own name and line and pass through unchanged.
        throw;
    } catch (const std::exception& e) {
        // Any other exception is reported at ctx.lineno, the line rendering had reached when it
        // was thrown.
        throw TemplateRuntimeError(e.what(), impl_->name, ctx.lineno);
    }
    return out;
}

}  // namespace taloran::jinja
