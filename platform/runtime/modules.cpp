/*
 * Keeps a process-wide registry of modules by dotted name, imports them and loads shared-library
 * plug-ins for names that are not registered. Static registrars call `Registry::add`, which also
 * creates an implicit entry for every missing dotted prefix. `import_module` walks the prefixes
 * outermost first: it finds each one, falls back to `load_plugin`, and passes it to
 * `Registry::initialise`. Each module moves from registered to importing to imported under its own
 * mutex and condition variable. The registry's `mutex_` guards only the name map, while the
 * recursive `plugin_mutex_` guards the search path and the set of loaded libraries.
 */
#include "platform/runtime/modules.hpp"

#include <dlfcn.h>
#include <boost/core/demangle.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace taloran::rt {

namespace {

// Checks only that no dot-separated part is empty: "a..b", ".a" and "a.b." fail (the last leaves
// an empty part after the final dot). Characters are not checked.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find('.', start);
        std::string_view part =
            name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

void require_valid(std::string_view name) {
    if (!valid_name(name)) throw std::invalid_argument("invalid module name: '" + std::string(name) + "'");
}

// "a.b.c" -> "a", "a.b", "a.b.c"
std::vector<std::string> prefixes(std::string_view name) {
    std::vector<std::string> out;
    // For "a.b.c" the dots at 1 and 3 yield "a" and "a.b", and the full name is added last.
    for (std::size_t pos = name.find('.'); pos != std::string_view::npos; pos = name.find('.', pos + 1))
        out.emplace_back(name.substr(0, pos));
    out.emplace_back(name);
    return out;
}

// Empty entries are dropped. For "x::y:" this gives "x" and "y", and the empty text gives no
// directories. The `<=` lets the part after the last colon be read.
std::vector<std::filesystem::path> split_path(std::string_view text) {
    std::vector<std::filesystem::path> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) colon = text.size();
        if (colon > start) out.emplace_back(std::string(text.substr(start, colon - start)));
        start = colon + 1;
    }
    return out;
}

}  // namespace

class Registry {
  public:
    static Registry& instance() {
        // Never destroyed: static registrars of plug-ins and late imports may outlive any order of
        // static destruction.
        static Registry* r = new Registry;
        return *r;
    }

    void add(std::string name, std::string file, ModuleInit init) {
        require_valid(name);
        std::lock_guard lock(mutex_);
        for (const auto& p : prefixes(name)) {
            auto it = modules_.find(p);
            if (it == modules_.end())
                it = modules_.emplace(p, std::make_unique<Module>(p, "", nullptr)).first;
            Module& m = *it->second;
            if (p != name) {
                m.has_children_ = true;
                continue;
            }
            std::lock_guard mlock(m.mutex_);
            if (m.explicit_) {
                // The first registration stays in force, and only the first refused file is kept
                // for the error that `initialise` raises.
                if (m.duplicate_.empty()) m.duplicate_ = file;
                continue;
            }
            // An implicit package gets its own code (its children may register first: the order of
            // static initialisation across files is unspecified).
            m.explicit_ = true;
            m.file_ = std::move(file);
            m.init_ = init;
            // An implicit package that was imported before its own code registered has no init, so
            // `initialise` marked it imported. Setting it back to registered makes the next import
            // run the newly registered init.
            if (m.state_ == Module::State::imported && init) m.state_ = Module::State::registered;
        }
    }

    Module* find(std::string_view name) {
        std::lock_guard lock(mutex_);
        auto it = modules_.find(name);
        return it == modules_.end() ? nullptr : it->second.get();
    }

    std::vector<ModuleInfo> below(std::string_view package) {
        const std::string prefix = std::string(package) + ".";
        std::vector<ModuleInfo> out;
        std::lock_guard lock(mutex_);
        // '.' sorts before every character of an identifier, so name order is pre-order.
        for (auto it = modules_.lower_bound(prefix); it != modules_.end() && it->first.starts_with(prefix);
             ++it)
            out.push_back({it->first, it->second->has_children_.load()});
        return out;
    }

    // Looks for a plug-in named after `name` and loads it. Returns whether a library was found.
    bool load_plugin(const std::string& name) {
        std::lock_guard lock(plugin_mutex_);
        // Directories are tried in path order, and in each one "<name>.so" before "lib<name>.so".
        // The first regular file found decides: a library that fails to load throws rather than
        // falling through. True only means a library was loaded, not that it registered `name`.
        for (const auto& dir : search_path()) {
            for (const auto& file : {name + ".so", "lib" + name + ".so"}) {
                std::error_code ec;
                auto path = dir / file;
                if (!std::filesystem::is_regular_file(path, ec)) continue;
                load_library(path, name);
                return true;
            }
        }
        return false;
    }

    // Loads every plug-in on the path whose name says it holds modules below `package`.
    void load_plugins_below(const std::string& package) {
        std::lock_guard lock(plugin_mutex_);
        for (const auto& dir : search_path()) {
            std::error_code ec;
            std::vector<std::filesystem::path> found;
            for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string file = it->path().filename().string();
                if (!file.ends_with(".so")) continue;
                // The prefix includes the dot, so "<package>.so" itself is not matched here.
                // Listing errors end that directory silently.
                if (file.starts_with(package + ".") || file.starts_with("lib" + package + "."))
                    found.push_back(it->path());
            }
            // Sorting by path fixes the load order within one directory.
            std::sort(found.begin(), found.end());
            for (const auto& p : found) {
                std::string stem = p.stem().string();
                if (stem.starts_with("lib")) stem.erase(0, 3);
                load_library(p, stem);
            }
        }
    }

    void set_search_path(std::string_view text) {
        std::lock_guard lock(plugin_mutex_);
        path_ = split_path(text);
        path_set_ = true;
    }

    void reset_search_path() {
        std::lock_guard lock(plugin_mutex_);
        path_.clear();
        path_set_ = false;
    }

    std::vector<std::filesystem::path> search_path() {
        std::lock_guard lock(plugin_mutex_);
        // Without a set path, the environment variable is read again on each call.
        if (path_set_) return path_;
        const char* env = std::getenv("TALORAN_PLUGIN_PATH");
        return split_path(env ? env : "");
    }

  private:
    void load_library(const std::filesystem::path& path, const std::string& name) {
        std::error_code ec;
        // The canonical path is the key, so one file reached through two directories or a link is
        // opened once. A failed load is not recorded, so it is tried again next time.
        auto key = std::filesystem::weakly_canonical(path, ec);
        if (ec) key = path;
        if (loaded_.count(key.string())) return;
        // RTLD_GLOBAL: a sub-package's plug-in may use what its parent package's plug-in defines.
        if (!::dlopen(key.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            const char* err = ::dlerror();
            throw ImportError("cannot load plug-in " + key.string() + " for module '" + name +
                                  "': " + (err ? err : "unknown error"),
                              name);
        }
        loaded_.insert(key.string());
    }

    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Module>, std::less<>> modules_;

    // Recursive: a plug-in's static initialisation may itself look for modules.
    std::recursive_mutex plugin_mutex_;
    bool path_set_ = false;
    std::vector<std::filesystem::path> path_;
    std::set<std::string> loaded_;

  public:
    static void initialise(Module& m) {
        std::unique_lock lock(m.mutex_);
        // A duplicate registration fails every import of the name, even one already imported.
        if (!m.duplicate_.empty())
            throw ImportError(
                "module '" + m.name_ + "' is registered twice (" + m.file_ + ", " + m.duplicate_ + ")",
                m.name_);
        for (;;) {
            if (m.state_ == Module::State::imported) return;
            if (m.state_ == Module::State::registered) break;
            // Importing: a cycle through this thread sees the partial module; others wait for it.
            if (m.importer_ == std::this_thread::get_id()) return;
            // The loop re-checks the state after each wake-up, so spurious wake-ups are harmless.
            m.imported_.wait(lock);
        }
        if (!m.init_) {
            m.state_ = Module::State::imported;
            return;
        }
        m.state_ = Module::State::importing;
        m.importer_ = std::this_thread::get_id();
        ModuleInit init = m.init_;
        // The lock is released while the init runs, because `define` takes the same mutex through
        // `bind` and the init may import other modules.
        lock.unlock();
        try {
            init(m);
        } catch (...) {
            lock.lock();
            m.state_ = Module::State::registered;
            m.importer_ = {};
            // A failed init leaves no globals and the state back at registered. A thread woken
            // here runs the init itself on its next pass through the loop.
            m.globals_.clear();
            m.imported_.notify_all();
            throw;
        }
        lock.lock();
        m.state_ = Module::State::imported;
        m.importer_ = {};
        m.imported_.notify_all();
    }
};

ModuleNotFoundError::ModuleNotFoundError(std::string module)
    : ImportError("module not found: '" + module + "'", module) {}

Module::Module(std::string name, std::string file, ModuleInit init)
    : name_(std::move(name)),
      file_(std::move(file)),
      init_(init),
      explicit_(init != nullptr || !file_.empty()) {}

std::string Module::file() const {
    std::lock_guard lock(mutex_);
    return file_;
}

std::string Module::file_name() const {
    std::string f = file();
    auto slash = f.rfind('/');
    // For "src/net/http.cpp" this returns "http.cpp".
    return slash == std::string::npos ? f : f.substr(slash + 1);
}

std::string Module::package() const {
    auto dot = name_.rfind('.');
    // For "a.b.c" this returns "a.b", and for "a" it returns "".
    return dot == std::string::npos ? std::string() : name_.substr(0, dot);
}

bool Module::is_package() const {
    return has_children_.load();
}

bool Module::is_imported() const {
    std::lock_guard lock(mutex_);
    return state_ == State::imported;
}

std::vector<Global> Module::globals() const {
    std::lock_guard lock(mutex_);
    return globals_;
}

bool Module::has(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& g : globals_)
        if (g.name_ == name) return true;
    return false;
}

Global Module::global(std::string_view name) const {
    {
        std::lock_guard lock(mutex_);
        for (const auto& g : globals_)
            if (g.name_ == name) return g;
    }
    throw AttributeError("module '" + name_ + "' has no attribute '" + std::string(name) + "'");
}

std::string Module::wrong_type_message(std::string_view name, const char* type) const {
    return "attribute '" + std::string(name) + "' of module '" + name_ + "' is not a " +
           boost::core::demangle(type);
}

void Module::bind(Global g) {
    std::lock_guard lock(mutex_);
    for (auto& existing : globals_)
        if (existing.name_ == g.name_) {
            // Rebinding replaces only the value views, so the binding keeps its position in
            // `globals_`.
            existing.views_ = std::move(g.views_);
            return;
        }
    globals_.push_back(std::move(g));
}

void register_module(std::string name, std::string file, ModuleInit init) {
    Registry::instance().add(std::move(name), std::move(file), init);
}

Module* find_module(std::string_view name) {
    return Registry::instance().find(name);
}

Module& import_module(std::string_view name) {
    require_valid(name);
    Registry& reg = Registry::instance();
    Module* m = nullptr;
    for (const auto& p : prefixes(name)) {
        m = reg.find(p);
        // Each missing prefix gets its own plug-in search. The error names the first prefix that
        // stays missing: importing "a.b.c" without "a.b" throws for 'a.b'.
        if (!m && reg.load_plugin(p)) m = reg.find(p);
        if (!m) throw ModuleNotFoundError(p);
        Registry::initialise(*m);
    }
    // `prefixes` always returns the full name last, so `m` is the requested module here.
    return *m;
}

std::vector<ModuleInfo> walk_packages(std::string_view package) {
    require_valid(package);
    Registry& reg = Registry::instance();
    const std::string name(package);
    // The package must be registered, or be registered by a plug-in named after it. Plug-ins below
    // it are then loaded and listed, but nothing is initialised.
    if (!reg.find(name) && !(reg.load_plugin(name) && reg.find(name))) throw ModuleNotFoundError(name);
    reg.load_plugins_below(name);
    return reg.below(name);
}

void set_plugin_path(std::string_view path) {
    Registry::instance().set_search_path(path);
}

void reset_plugin_path() {
    Registry::instance().reset_search_path();
}

std::vector<std::filesystem::path> plugin_path() {
    return Registry::instance().search_path();
}

}  // namespace taloran::rt
