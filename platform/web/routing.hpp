// Routes, routers and the per-request resolution of handler parameters and dependencies.
//
//     web::APIRouter items({.prefix = "/items", .tags = {"items"}});
//     items.get("/{item_id}", {.summary = "Read an item"},
//               [](web::Path<"item_id", int> id) -> web::awaitable<json::value> { co_return
//               json::object{{"id", *id}}; });
//     app.include_router(items);
//
// Routes are declared before serving starts; afterwards routers are only read. A router whose routes use
// member-function dependencies (Depends<&MyRouter::session>) must outlive the applications that include it.
#pragma once

#include "platform/model/reflect.hpp"
#include "platform/web/exceptions.hpp"
#include "platform/web/http.hpp"
#include "platform/web/params.hpp"

#include <boost/container/small_vector.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace taloran::web {

class APIRouter;
class Scope;

// Identity of a dependency within one request: the same key is resolved once.
struct DepKey {
    const void* id = nullptr;
    const void* self = nullptr;
    bool operator==(const DepKey&) const = default;
};

// What the OpenAPI document says of a route, collected from its parameters and dependencies.
struct ParamDoc {
    std::string in;  // "path", "query", "header"
    std::string name;
    bool required = true;
    model::TypePtr type;
    std::optional<json::value> default_;
};
struct BodyDoc {
    std::string media_type;
    std::function<json::object(json::object& defs)> schema;
};
struct SecurityDoc {
    std::string name;
    json::object scheme;
};
struct RouteDoc {
    std::vector<ParamDoc> params;
    std::optional<BodyDoc> body;
    std::function<json::object(json::object& defs)> response;  // schema of the handler's value, when typed
    std::vector<SecurityDoc> security;
    void add_param(ParamDoc p);
};

// One resolution step: a dependency or, last, the handler.
struct Step {
    DepKey key;
    bool wraps = false;
    std::function<awaitable<void>(Scope&, std::size_t)> run;
    std::function<awaitable<void>(Scope&, std::size_t, std::function<awaitable<void>()>)> run_wrapped;
};

// The steps of a route in resolution order: every dependency after the ones it uses, the handler last.
struct Plan {
    std::vector<Step> steps;
    RouteDoc doc;
};

class PlanBuilder {
  public:
    explicit PlanBuilder(APIRouter* router) : router(router) {}
    APIRouter* router;
    std::vector<std::string> path_names;  // of the route being planned
    Plan plan;
    std::optional<std::size_t> find(const DepKey& key) const;
    std::size_t add(Step step);
};

// The state of one request's resolution.
class Scope {
  public:
    Scope(Request& request, const Plan& plan);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // One is made per request: the memory of a freed one is kept for reuse by the thread that freed it.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;

    Request& request;
    const Plan& plan;
    boost::container::small_vector<void*, 8> pointers;  // the value of each step, once resolved
    boost::container::small_vector<char, 8> failed;
    std::vector<model::ErrorRecord> errors;
    std::optional<Response> response;
    bool wrapped = false;  // the steps run inside a dependency that wraps the rest of the request
    bool invalid = false;  // the handler's parameters failed validation: `errors` says why

    std::size_t index_of(const DepKey& key) const;
    // Keeps step i's value for the rest of the request.
    template <class T>
    void store(std::size_t i, T&& value) {
        using U = std::remove_cvref_t<T>;
        held_.reserve(held_.size() + 1);
        void* at = room(sizeof(U), alignof(U));
        U* object;
        try {
            object = ::new (at) U(std::forward<T>(value));
        } catch (...) {
            if (!in_arena(at)) ::operator delete(at, std::align_val_t(alignof(U)));
            throw;
        }
        held_.push_back({object, [](void* p) { static_cast<U*>(p)->~U(); }, in_arena(at) ? 0 : alignof(U)});
        pointers[i] = object;
    }
    void add_errors(std::vector<model::ErrorRecord> errs);

    // The body parsed as JSON once; nullopt after recording why it could not be.
    const json::value* json_body();
    // The body parsed as a form once.
    const json::object& form_body();

  private:
    // Room for a value: in the scope's own arena while it lasts (the values of one request are few and
    // small), else from the heap.
    void* room(std::size_t size, std::size_t align);
    bool in_arena(const void* p) const noexcept {
        return !std::less<const void*>{}(p, arena_) && std::less<const void*>{}(p, arena_ + sizeof arena_);
    }
    struct Held {
        void* object;
        void (*destroy)(void*);
        std::size_t heap_align;  // 0: in the arena
    };
    boost::container::small_vector<Held, 8> held_;
    alignas(std::max_align_t) unsigned char arena_[768];
    std::size_t used_ = 0;

    bool body_parsed_ = false;
    std::optional<json::value> body_;
    bool form_parsed_ = false;
    json::object form_;
};

enum class ResponseClass { JSON, HTML, PlainText };

class Dependency;

struct RouteOptions {
    std::string summary;
    std::string description;
    std::vector<std::string> tags;
    std::vector<Dependency> dependencies;  // resolved before the handler, their values unused
    bool include_in_schema = true;
    int status_code = 200;
    ResponseClass response_class = ResponseClass::JSON;
    std::string name;  // operationId; derived from method and path when empty
    bool deprecated = false;
    std::string response_description = "Successful Response";
};

// A dependency as a value, for the `dependencies` lists of routes and routers.
class Dependency {
  public:
    explicit Dependency(std::function<std::size_t(PlanBuilder&)> add) : add_(std::move(add)) {}
    std::size_t add_to(PlanBuilder& b) const { return add_(b); }

  private:
    std::function<std::size_t(PlanBuilder&)> add_;
};

// A request's path split at "/" into percent-decoded segments, once per request, so that matching it
// against many routes decodes nothing more. Views into the raw path or into its own storage: keep it in
// place while it is used.
class PathSegments {
  public:
    explicit PathSegments(std::string_view raw_path);  // a path not beginning with "/" has no segments
    PathSegments(const PathSegments&) = delete;
    PathSegments& operator=(const PathSegments&) = delete;

    std::size_t size() const noexcept { return segments_.size(); }
    std::string_view operator[](std::size_t i) const noexcept { return segments_[i]; }
    // The decoded path from segment i to the end, slashes included.
    std::string rest(std::size_t i) const;

  private:
    std::string_view raw_;
    boost::container::small_vector<std::string_view, 8> segments_;
    boost::container::small_vector<std::uint32_t, 8> starts_;  // of each segment in raw_
    std::string decoded_;  // reserved up front, so views into it stay valid
};

// A path template: "/items/{item_id}", "/files/{rest:path}".
class PathPattern {
  public:
    explicit PathPattern(std::string_view path = "/");
    bool match(const PathSegments& path) const;
    // The parameters of a path that matches.
    void bind(const PathSegments& path, std::vector<std::pair<std::string, std::string>>& params) const;
    bool match(std::string_view raw_path, std::vector<std::pair<std::string, std::string>>& params) const;
    const std::vector<std::string>& param_names() const noexcept { return names_; }
    const std::string& openapi_path() const noexcept { return openapi_; }
    // The decoded first segment when it is literal ("items" for "/items/{id}"), for the route index.
    std::optional<std::string_view> first_literal() const;

  private:
    struct Segment {
        std::string text;
        bool param = false;
        bool rest = false;
    };
    std::vector<Segment> segments_;
    std::vector<std::string> names_;
    std::string openapi_;
};

class Mountable {
  public:
    virtual ~Mountable() = default;
    // `subpath` is the raw path below the mount point, beginning with "/" (or empty).
    virtual awaitable<Response> handle(Request& request, std::string_view subpath) = 0;
};

struct Route {
    std::string path;
    std::vector<std::string> methods;
    RouteOptions options;
    APIRouter* owner = nullptr;  // where the handler was declared: member-function dependencies bind to it
    std::vector<Dependency> dependencies;  // including those of routers and includes, outermost first
    std::function<void(PlanBuilder&, const RouteOptions&)> add_handler;
    PathPattern pattern;
    Plan plan;

    std::shared_ptr<Mountable> mount;  // set for a mount point instead of a handler
    std::string mount_name;

    void build();
    bool allows(std::string_view method) const;
};

// How parameters and dependencies are planned and resolved: platform/web/detail/routing_impl.hpp,
// included at the end.
namespace detail {
template <auto X>
std::size_t add_dependency(PlanBuilder& b);
template <class F>
std::size_t add_dependency_step(PlanBuilder& b, DepKey key, F f);
template <class H>
void add_handler_step(PlanBuilder& b, const RouteOptions& options, H handler);
}  // namespace detail

// The dependency X as a value for `dependencies` lists.
template <auto X>
Dependency depends() {
    return Dependency([](PlanBuilder& b) { return detail::add_dependency<X>(b); });
}

// A dependency made of a callable object (a lambda with typed parameters); every copy of the returned
// value is the same dependency.
template <class F>
Dependency dependency(F f) {
    auto shared = std::make_shared<F>(std::move(f));
    return Dependency([shared](PlanBuilder& b) {
        return detail::add_dependency_step(b, DepKey{shared.get(), nullptr}, *shared);
    });
}

struct RouterOptions {
    std::string prefix;
    std::vector<std::string> tags;
    std::vector<Dependency> dependencies;
};

struct IncludeOptions {
    std::string prefix;
    std::vector<std::string> tags;
    std::vector<Dependency> dependencies;
    std::optional<bool> include_in_schema;
};

class APIRouter {
  public:
    explicit APIRouter(RouterOptions options = {});
    virtual ~APIRouter();
    APIRouter(const APIRouter&) = delete;
    APIRouter& operator=(const APIRouter&) = delete;

    std::string prefix;
    std::vector<std::string> tags;
    std::vector<Dependency> dependencies;

    template <class H>
    Route& api_route(std::string path, std::vector<std::string> methods, RouteOptions options, H handler) {
        auto route = std::make_shared<Route>();
        route->path = prefix + path;
        route->methods = std::move(methods);
        std::vector<std::string> all_tags = tags;
        for (auto& t : options.tags)
            if (std::find(all_tags.begin(), all_tags.end(), t) == all_tags.end()) all_tags.push_back(t);
        options.tags = std::move(all_tags);
        route->dependencies = dependencies;
        for (auto& d : options.dependencies) route->dependencies.push_back(d);
        route->options = std::move(options);
        route->owner = this;
        route->add_handler = [handler](PlanBuilder& b, const RouteOptions& o) {
            detail::add_handler_step(b, o, handler);
        };
        return add_route(std::move(route));
    }

    template <class H>
    Route& get(std::string path, RouteOptions options, H handler) {
        return api_route(std::move(path), {"GET"}, std::move(options), std::move(handler));
    }
    template <class H>
    Route& post(std::string path, RouteOptions options, H handler) {
        return api_route(std::move(path), {"POST"}, std::move(options), std::move(handler));
    }
    template <class H>
    Route& put(std::string path, RouteOptions options, H handler) {
        return api_route(std::move(path), {"PUT"}, std::move(options), std::move(handler));
    }
    template <class H>
    Route& patch(std::string path, RouteOptions options, H handler) {
        return api_route(std::move(path), {"PATCH"}, std::move(options), std::move(handler));
    }
    template <class H>
    Route& delete_(std::string path, RouteOptions options, H handler) {
        return api_route(std::move(path), {"DELETE"}, std::move(options), std::move(handler));
    }
    template <class H>
    Route& get(std::string path, H handler) {
        return get(std::move(path), RouteOptions{}, std::move(handler));
    }
    template <class H>
    Route& post(std::string path, H handler) {
        return post(std::move(path), RouteOptions{}, std::move(handler));
    }

    // Copies the routes of `other` declared so far, below `options.prefix`, with the extra tags and
    // dependencies (which run before the router's own).
    void include_router(const APIRouter& other, IncludeOptions options = {});

    const std::vector<std::shared_ptr<Route>>& routes() const noexcept { return routes_; }

  protected:
    Route& add_route(std::shared_ptr<Route> route);
    std::vector<std::shared_ptr<Route>> routes_;
};

}  // namespace taloran::web

#include "platform/web/detail/routing_impl.hpp"
