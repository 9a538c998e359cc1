// Modules by dotted name.
//
// A module is a unit of code that registers itself under a dotted name ("taloran_core.logger.logging_")
// with the source file it lives in and an init function. The init function builds the module's
// module-level objects and binds them as named globals, which keep the order in which they were first
// defined. Packages are modules too: any module that has modules below it. A dotted prefix that no
// module registers itself (the "a.b" of a registered "a.b.c") still exists as an implicit package
// without init and without file.
//
// Contracts:
// - `import_module(name)` imports the parent packages first ("a", then "a.b", then "a.b.c") and runs
//   each init at most once to completion, even when several threads import at once: the others wait
//   for the first. A module that imports itself again while its init runs (a cycle, same thread) gets
//   the partly initialised module, as a dynamic language would give it. Inits that import each other
//   in opposite orders from two threads at once would wait for each other: keep import cycles out of
//   module inits.
// - An init that throws leaves its module un-imported with no globals; the error reaches the importer
//   unchanged and the next import runs the init again.
// - An unknown name throws `ModuleNotFoundError` ("module not found: 'a.b'"). Before giving up, the
//   plug-in search path is searched for a shared library named after the missing module
//   ("<dotted name>.so" or "lib<dotted name>.so"); loading it runs its static registrars, and the
//   modules it registers are from then on indistinguishable from compiled-in ones. Plug-ins are never
//   unloaded.
// - `walk_packages(package)` lists every module strictly below a package, at every depth, in pre-order
//   (a sub-package right before its contents) with siblings sorted by name. It imports nothing.
//
// Registration is one line at namespace scope of the module's .cpp:
//
//     TALORAN_MODULE("taloran_core.logger.logging_", [](taloran::rt::Module& m) {
//         m.define("logging", std::make_shared<Logger_>());
//     });
//
// Static linking drops archive members that nothing references, and a file whose only job is to
// register a module is exactly such a member. A library whose files register modules therefore calls
// `taloran_keep_modules(<target>)` (platform/runtime/TaloranModules.cmake) in its CMakeLists.txt; it
// makes every linker that takes the library keep each of its objects that includes this header.
//
// Plug-ins are MODULE libraries built with `taloran_plugin(...)`; they do not link the runtime but bind
// to the host's copy, so the host executable must export its symbols (`taloran_plugin_host(<exe>)`).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

// Defined per source file by taloran_keep_modules(): a symbol the linker is told to keep, which drags
// the object (and with it its static registrar) out of the archive.
#ifdef TALORAN_MODULE_KEEP
extern "C" [[gnu::used]] const char TALORAN_MODULE_KEEP = 0;
#endif

namespace taloran::rt {

// Importing failed for a reason other than a missing module (a plug-in that does not load, a module
// registered twice).
class ImportError : public std::runtime_error {
  public:
    ImportError(const std::string& what, std::string module)
        : std::runtime_error(what), name_(std::move(module)) {}
    const std::string& name() const noexcept { return name_; }

  private:
    std::string name_;
};

// No module of that name is compiled in or found on the plug-in search path.
class ModuleNotFoundError : public ImportError {
  public:
    explicit ModuleNotFoundError(std::string module);
};

// A module-level name that is not bound, or bound to a value of another type.
class AttributeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One module-level binding: a name and a type-erased value that knows its type and the bases it was
// defined with, so `as<Base>()` finds instances of subclasses.
class Global {
  public:
    const std::string& name() const noexcept { return name_; }
    std::type_index type() const noexcept { return views_.front().first; }

    // The value as a T (its own type or one of the bases it was defined with); nullptr otherwise.
    template <typename T>
    std::shared_ptr<T> as() const {
        const std::type_index want(typeid(std::remove_cv_t<T>));
        for (const auto& [type, ptr] : views_)
            if (type == want) return std::static_pointer_cast<T>(ptr);
        return nullptr;
    }

    template <typename T>
    bool is() const {
        return as<T>() != nullptr;
    }

  private:
    friend class Module;
    std::string name_;
    // The value's own type first, then each declared base, each with the pointer adjusted to it.
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> views_;
};

// Information about one module found by `walk_packages`.
struct ModuleInfo {
    std::string name;  // full dotted name
    bool is_package;   // has modules below it
    friend bool operator==(const ModuleInfo&, const ModuleInfo&) = default;
};

class Module;
using ModuleInit = void (*)(Module&);

class Module {
  public:
    Module(std::string name, std::string file, ModuleInit init);
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& name() const noexcept { return name_; }
    // The source file as registered (a path; empty for an implicit package).
    std::string file() const;
    // The source file's name: the part after the last '/' (the whole text when it has none).
    std::string file_name() const;
    // The dotted name of the package this module belongs to; empty for a top-level module.
    std::string package() const;
    bool is_package() const;
    bool is_imported() const;

    // Binds `name` at module level. A new name goes after the existing ones; rebinding a name keeps
    // its place and replaces its value. `Bases` are the base classes under which the value can be
    // found again (`Global::as<Base>`, `instances_of<Base>`).
    template <typename T, typename... Bases>
    std::shared_ptr<T> define(std::string name, std::shared_ptr<T> value) {
        static_assert((std::is_base_of_v<Bases, T> && ...), "each of Bases must be a base class of T");
        Global g;
        g.name_ = std::move(name);
        auto own = std::const_pointer_cast<std::remove_cv_t<T>>(value);
        g.views_.emplace_back(typeid(std::remove_cv_t<T>), own);
        (g.views_.emplace_back(typeid(std::remove_cv_t<Bases>),
                               std::shared_ptr<std::remove_cv_t<Bases>>(own)),
         ...);
        bind(std::move(g));
        return value;
    }

    // Constructs a T in place and binds it (`m.emplace<Router>("router", "/users")`).
    template <typename T, typename... Bases, typename... Args>
    std::shared_ptr<T> emplace(std::string name, Args&&... args) {
        return define<T, Bases...>(std::move(name), std::make_shared<T>(std::forward<Args>(args)...));
    }

    // A snapshot of the bindings in definition order.
    std::vector<Global> globals() const;
    bool has(std::string_view name) const;

    // The value bound to `name` as a T; throws AttributeError when it is unbound or not a T.
    template <typename T>
    std::shared_ptr<T> get(std::string_view name) const {
        Global g = global(name);
        if (auto v = g.as<T>()) return v;
        throw AttributeError(wrong_type_message(name, typeid(T).name()));
    }

    // The value bound to `name` as a T, or nullptr when it is unbound or not a T.
    template <typename T>
    std::shared_ptr<T> get_if(std::string_view name) const {
        std::lock_guard lock(mutex_);
        for (const auto& g : globals_)
            if (g.name_ == name) return g.as<T>();
        return nullptr;
    }

    // Every bound value that is a T (or was defined with T among its bases), in definition order.
    template <typename T>
    std::vector<std::shared_ptr<T>> instances_of() const {
        std::vector<std::shared_ptr<T>> out;
        for (const auto& g : globals())
            if (auto v = g.as<T>()) out.push_back(std::move(v));
        return out;
    }

  private:
    friend class Registry;
    Global global(std::string_view name) const;
    std::string wrong_type_message(std::string_view name, const char* type) const;
    void bind(Global g);

    enum class State { registered, importing, imported };

    const std::string name_;
    std::atomic<bool> has_children_{false};
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable imported_;
    std::string file_;
    ModuleInit init_ = nullptr;
    bool explicit_ = false;  // registered by its own code rather than implied by a child
    std::string duplicate_;  // set when a second registration under this name was refused
    State state_ = State::registered;
    std::thread::id importer_;  // the thread running the init while importing
    std::vector<Global> globals_;
};

// Adds a module to the process-wide registry. Called by static registrars, also from plug-ins while
// they load; safe at any time from any thread. Registering a name twice keeps the first registration
// and makes importing the name fail with ImportError.
void register_module(std::string name, std::string file, ModuleInit init);

// Imports a module and its parent packages (see the contracts at the top of this file).
Module& import_module(std::string_view name);

// The module if it is registered (imported or not), else nullptr. Does not search for plug-ins.
Module* find_module(std::string_view name);

// Every module strictly below `package`, pre-order, siblings by name. The package itself must exist
// (compiled in or loadable as a plug-in), else ModuleNotFoundError. Plug-in libraries on the search
// path named after sub-packages of `package` ("<package>.<sub>....so") are loaded first so their
// modules are listed too.
std::vector<ModuleInfo> walk_packages(std::string_view package);

// The plug-in search path: directories separated by ':'. Until it is set, the value of the environment
// variable TALORAN_PLUGIN_PATH is used (empty when unset); `reset_plugin_path` goes back to it.
void set_plugin_path(std::string_view path);
void reset_plugin_path();
std::vector<std::filesystem::path> plugin_path();

// Static registrar behind TALORAN_MODULE; usable directly for a file name of your choosing.
struct ModuleRegistrar {
    ModuleRegistrar(const char* name, const char* file, ModuleInit init) {
        register_module(name, file, init);
    }
};

}  // namespace taloran::rt

#define TALORAN_RT_CAT_(a, b) a##b
#define TALORAN_RT_CAT(a, b) TALORAN_RT_CAT_(a, b)

// Registers the module `dotted_name`, defined in this source file, with `init` (a function or a
// capture-less lambda taking `taloran::rt::Module&`; variadic so that commas inside it need no parentheses).
#define TALORAN_MODULE(dotted_name, ...)                                                              \
    static const ::taloran::rt::ModuleRegistrar TALORAN_RT_CAT(taloran_module_registrar_, __LINE__) { \
        dotted_name, __FILE__, __VA_ARGS__                                                            \
    }
