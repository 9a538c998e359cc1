/*
 * Answers each request: handle() runs route(), which looks the path up in a route index (Routing)
 * and picks either a mount or a route. A picked route has its plan of steps run through run_steps.
 * Any failure is turned into a response by the registered exception handlers, chosen with a
 * derivation table that add_handler fills. The constructor registers default handlers for
 * HTTPException and RequestValidationError and the document and documentation pages. The route
 * index and the cached OpenAPI document are rebuilt only when the number of routes changes, so
 * routes and handlers are declared before serving.
 */
#include "platform/web/app.hpp"

#include "platform/web/docs.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>

namespace taloran::web {

namespace {

// Runs the plan's steps from index i in order. A wrapping step gets a continuation that runs steps
// i+1 onward, so the later steps and the handler all run inside that dependency's call. For
// example, with steps [auth, session(wraps), handler], auth runs, then session runs with a
// continuation that starts at index 2.
awaitable<void> run_steps(Scope& s, std::size_t i) {
    const auto& steps = s.plan.steps;
    for (; i < steps.size(); ++i) {
        const Step& st = steps[i];
        if (st.wraps) {
            // The rest of the request runs inside the wrapping dependency.
            s.wrapped = true;
            // `s` is captured by reference; the Scope is owned by run_route and outlives every
            // step, including those run from the continuation.
            co_await st.run_wrapped(s, i, [&s, i]() -> awaitable<void> { return run_steps(s, i + 1); });
            // The remaining steps already ran inside the continuation; going on with the loop
            // would run them a second time.
            co_return;
        }
        co_await st.run(s, i);
    }
}

// Throws a null E*, which lets a handler's catches_pointer test whether its type is E or a public
// base of E without making an E object.
template <class E>
void throw_pointer() {
    throw static_cast<E*>(nullptr);
}

// Writes one line to stderr, naming the request's method and path and the error text.
void log_unhandled(const Request& req, const char* what) {
    std::fprintf(stderr, "%s: unhandled error while serving %s %s: %s\n", std::string(framework_name).c_str(),
                 req.method.c_str(), req.path.c_str(), what);
}

}  // namespace

// Handlers registered here are replaced by a later add_exception_handler for the same type,
// because add_handler matches entries by their typeid name.
App::App(AppOptions options) : options_(std::move(options)) {
    // An HTTPException becomes {"detail": ...} with its status code, and each of its headers is
    // copied onto the response.
    add_exception_handler<HTTPException>([](Request&, const HTTPException& e) {
        Response r = JSONResponse(json::object{{"detail", e.detail}}, e.status_code);
        for (const auto& [k, v] : e.headers) r.headers.set(k, v);
        return r;
    });
    // Validation failures always answer 422, with the error records as the detail.
    add_exception_handler<RequestValidationError>([](Request&, const RequestValidationError& e) {
        return JSONResponse(json::object{{"detail", e.errors_json()}}, 422);
    });
    // The Swagger UI and ReDoc pages are added only together with the document, since each page
    // loads the document from openapi_url.
    if (options_.openapi_url) {
        get(*options_.openapi_url, {.include_in_schema = false},
            [](Request& req) -> Response { return JSONResponse(req.app->openapi()); });
        if (options_.docs_url)
            get(*options_.docs_url, {.include_in_schema = false, .response_class = ResponseClass::HTML},
                [url = *options_.openapi_url](Request& req) -> Response {
                    return get_swagger_ui_html(
                        {.openapi_url = url, .title = req.app->title() + " - Swagger UI"});
                });
        if (options_.redoc_url)
            get(*options_.redoc_url, {.include_in_schema = false, .response_class = ResponseClass::HTML},
                [url = *options_.openapi_url](Request& req) -> Response {
                    return get_redoc_html({.openapi_url = url, .title = req.app->title() + " - ReDoc"});
                });
    }
    // The document and the built-in pages are declared first, so the application's dependencies (a login,
    // say) do not guard them.
    dependencies = options_.dependencies;
}

App::~App() = default;

// Accepts "/" or a path such as "/static"; "/static/" and "static" throw. The mount is appended to
// routes_, so its declaration order relative to routes decides which one wins a request. It is
// kept out of the schema.
void App::mount(std::string path, std::shared_ptr<Mountable> target, std::string name) {
    if (path.empty() || path.front() != '/' || (path.size() > 1 && path.back() == '/'))
        throw std::invalid_argument("a mount path must start with '/' and must not end with '/': " + path);
    if (!target) throw std::invalid_argument("nothing to mount at " + path);
    auto r = std::make_shared<Route>();
    r->path = std::move(path);
    r->mount = std::move(target);
    r->mount_name = std::move(name);
    r->options.include_in_schema = false;
    routes_.push_back(std::move(r));
}

// The first mount with a matching name wins, and `path` is appended verbatim: ("static", "/a.png")
// gives "/static/a.png" when "static" is mounted at "/static".
std::string App::url_path_for(std::string_view name, std::string_view path) const {
    for (const auto& r : routes_)
        if (r->mount && r->mount_name == name) return r->path + std::string(path);
    throw std::out_of_range("no mount named '" + std::string(name) + "'");
}

// Registering a second handler for a type replaces the first in place, keeping its position. The
// whole derivation table is then rebuilt, which costs n² pointer throws for n handlers.
void App::add_handler(ExceptionHandler h) {
    bool replaced = false;
    for (auto& existing : handlers_)
        if (existing.name == h.name) {
            existing = std::move(h);
            replaced = true;
        }
    if (!replaced) handlers_.push_back(std::move(h));
    // Which registered type derives from which, decided here once: choosing a handler per error then
    // takes one rethrow and no more.
    std::size_t n = handlers_.size();
    // Entry [i][j] is set when handler j's type catches the null pointer thrown for handler i's
    // type, that is, when i's type is j's type or derives from it.
    derives_.assign(n, std::vector<char>(n, 0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            derives_[i][j] = handlers_[j].catches_pointer(handlers_[i].throw_pointer);
    // Among the handlers that catch `thrower`, keeps the most derived one: a candidate replaces
    // `best` only when its type derives from best's. For example, with a handler for a base B at 0
    // and one for HTTPException (derived from B) at 1, an HTTPException selects 1.
    auto reached_by = [this](void (*thrower)()) {
        int best = -1;
        for (std::size_t i = 0; i < handlers_.size(); ++i)
            if (handlers_[i].catches_pointer(thrower) && (best < 0 || derives_[i][best]))
                best = static_cast<int>(i);
        return best;
    };
    // The value is -1 when no handler catches the type; answer() then throws logic_error.
    http_handler_ = reached_by(&throw_pointer<HTTPException>);
    validation_handler_ = reached_by(&throw_pointer<RequestValidationError>);
}

// Candidate routes of a path, in declaration order: those under the path's first segment and those that
// can match any first segment (a leading parameter, a mount at "/").
struct App::Routing {
    // Kept sorted by segment so that find can binary-search it; each bucket lists route indices in
    // ascending order.
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> by_first;  // sorted by segment
    // Indices of routes with no fixed first segment, in ascending order.
    std::vector<std::uint32_t> any;
    // Compared with routes_.size() to tell whether the index is out of date.
    std::size_t routes = 0;  // how many routes it covers

    // Binary search for the bucket of one first segment; nullptr when no route starts with it.
    const std::vector<std::uint32_t>* find(std::string_view first) const {
        auto it = std::lower_bound(by_first.begin(), by_first.end(), first,
                                   [](const auto& e, std::string_view k) { return e.first < k; });
        return it != by_first.end() && it->first == first ? &it->second : nullptr;
    }

    // Calls f(index) for each candidate in declaration order until it returns true.
    template <class F>
    void each(const PathSegments& path, F&& f) const {
        static const std::vector<std::uint32_t> none;
        // A path with no segments has no bucket, so only the `any` routes are tried.
        const auto* bucket = path.size() ? find(path[0]) : nullptr;
        const auto& a = bucket ? *bucket : none;
        std::size_t i = 0, j = 0;
        while (i < a.size() || j < any.size()) {
            // Merges the two ascending lists so that candidates come out in declaration order:
            // bucket [1, 4] and any [0, 3] give 0, 1, 3, 4.
            std::uint32_t k = j == any.size() || (i < a.size() && a[i] < any[j]) ? a[i++] : any[j++];
            if (f(k)) return;
        }
    }
};

// Double-checked build. Readers take the published index with an acquire load; a stale or missing
// index is rebuilt under the mutex, and the second check there stops two threads from both
// building it.
const App::Routing& App::routing() {
    std::size_t n = routes_.size();
    const Routing* current = routing_.load(std::memory_order_acquire);
    if (current && current->routes == n) return *current;
    std::lock_guard lock(routing_mutex_);
    current = routing_.load(std::memory_order_relaxed);
    if (current && current->routes == n) return *current;
    auto r = std::make_unique<Routing>();
    for (std::uint32_t i = 0; i < n; ++i) {
        const Route& route = *routes_[i];
        std::optional<std::string> first;
        if (route.mount) {
            // A mount at "/static/css" is keyed under "static"; a mount at "/" has no first
            // segment and goes into `any`.
            std::string_view p = std::string_view(route.path).substr(1);
            if (!p.empty()) first = percent_decode(p.substr(0, p.find('/')));
        } else if (auto lit = route.pattern.first_literal()) {
            first = std::string(*lit);
        }
        if (!first) {
            r->any.push_back(i);
            continue;
        }
        auto it = std::lower_bound(r->by_first.begin(), r->by_first.end(), *first,
                                   [](const auto& e, const std::string& k) { return e.first < k; });
        // Inserting at the lower_bound position keeps by_first sorted.
        if (it == r->by_first.end() || it->first != *first) it = r->by_first.insert(it, {*first, {}});
        it->second.push_back(i);
    }
    r->routes = n;
    // An index built before the last routes were added stays alive: a request may still be reading it.
    routing_.store(r.get(), std::memory_order_release);
    routings_.push_back(std::move(r));
    return *routing_.load(std::memory_order_relaxed);
}

// The first pass runs the route. If it throws, the exception is kept and the second pass answers
// it through handle_exception. The loop runs at most twice.
awaitable<Response> App::handle(Request& req) {
    req.app = this;
    // One await for both the answer and the answer to its failure keeps the frame small.
    std::exception_ptr error;
    for (;;) {
        try {
            // Named: g++ 12 destroys a temporary chosen by ?: twice across the await.
            awaitable<Response> next = error ? handle_exception(req, error) : route(req);
            co_return co_await std::move(next);
        } catch (...) {
            if (error) throw;  // not from the route: what no handler takes (cancellation) passes out
            error = std::current_exception();
        }
    }
}

// Takes the first candidate that matches. A mount matches its exact path or its path followed by
// '/', and a mount at "/" matches everything. "/static" therefore takes "/static" and
// "/static/a.css" but not "/staticx". A route must accept the method and match the pattern.
awaitable<Response> App::route(Request& req) {
    const Routing& index = routing();
    PathSegments path(req.raw_path);
    const Route* found = nullptr;
    index.each(path, [&](std::uint32_t i) {
        const Route& r = *routes_[i];
        if (r.mount) {
            const std::string& p = r.path;
            std::string_view raw = req.raw_path;
            if (raw == p ||
                (raw.size() > p.size() && raw.compare(0, p.size(), p) == 0 && raw[p.size()] == '/') ||
                p == "/") {
                found = &r;
                return true;
            }
            return false;
        }
        // Returning true ends the walk, so a route declared earlier beats a later one that also
        // matches.
        if (r.allows(req.method) && r.pattern.match(path)) found = &r;
        return found != nullptr;
    });
    if (found && found->mount) {
        const std::string& p = found->path;
        std::string_view raw = req.raw_path;
        // The mount sees the rest of the raw path: "/static/a.css" under "/static" gives "/a.css",
        // and "/static" alone gives "". A root mount gets the whole path and an empty root_path.
        req.root_path = p == "/" ? std::string() : p;
        return found->mount->handle(req, p == "/" ? raw : raw.substr(p.size()));
    }
    if (found) {
        // Path parameters are bound only for the chosen route, after matching succeeds.
        found->pattern.bind(path, req.path_params);
        return run_route(req, *found);
    }
    // No route takes this method here: 405 when one takes another, else 404.
    std::string allow;
    // A second walk collects, without repeats and in declaration order, the methods of every route
    // whose pattern matches. GET and POST routes on the path give "GET, POST".
    index.each(path, [&](std::uint32_t i) {
        const Route& r = *routes_[i];
        if (!r.mount && r.pattern.match(path))
            for (const auto& m : r.methods)
                if (allow.find(m) == std::string::npos) allow += (allow.empty() ? "" : ", ") + m;
        return false;
    });
    return refuse(req, std::move(allow));
}

// The Scope carries the per-request state of the plan: stored dependency values, failure flags,
// validation errors and the response. If validation failed during the steps, the errors are
// answered through the handler a RequestValidationError reaches.
awaitable<Response> App::run_route(Request& req, const Route& route) {
    auto s = std::make_unique<Scope>(req, route.plan);
    co_await run_steps(*s, 0);
    if (!s->invalid) {
        if (!s->response) throw std::logic_error("a route finished without a response");
        Response out = std::move(*s->response);
        // `finish` is cleared before it is called, so the callback runs once and the returned
        // response no longer carries it.
        if (out.finish) std::exchange(out.finish, nullptr)(out);
        co_return out;
    }
    co_return co_await answer(req, validation_handler_, RequestValidationError(std::move(s->errors)));
}

// An empty Allow list means no route matched the path at all (404). Otherwise the path exists for
// other methods, which gives 405 with an Allow header.
awaitable<Response> App::refuse(Request& req, std::string allow) {
    if (allow.empty()) return answer(req, http_handler_, HTTPException(404, "Not Found"));
    Headers h;
    h.set("allow", allow);
    return answer(req, http_handler_, HTTPException(405, "Method Not Allowed", std::move(h)));
}

// The error is made as a value, not thrown. It is turned into the handler's type with `cast` (a
// dynamic_cast), so a handler without `cast` is refused. If the handler itself throws, the request
// is answered by unhandled().
template <class E>
awaitable<Response> App::answer(Request& req, int handler, E error) {
    if (handler < 0) throw std::logic_error("no exception handler for a framework error");
    const ExceptionHandler& h = handlers_[static_cast<std::size_t>(handler)];
    const void* object = h.cast ? h.cast(error) : nullptr;
    if (!object) throw std::logic_error("exception handler of an unrelated type");
    std::exception_ptr failed;
    try {
        co_return co_await h.handle(req, object);
    } catch (...) {
        failed = std::current_exception();
    }
    co_return unhandled(req, failed);
}

// One rethrow finds the std::exception, if any, so that polymorphic handlers can test it with
// dynamic_cast. Handlers without `cast`, and errors not derived from std::exception, go through
// `extract`, which rethrows. The most derived matching handler is kept, using the table built in
// add_handler.
awaitable<Response> App::handle_exception(Request& req, std::exception_ptr error) {
    const std::exception* std_error = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std_error = &e;  // `error` keeps it alive
    } catch (...) {
    }
    int best = -1;
    const void* object = nullptr;
    for (std::size_t i = 0; i < handlers_.size(); ++i) {
        const auto& h = handlers_[i];
        const void* p = std_error && h.cast ? h.cast(*std_error) : h.extract(error);
        if (p && (best < 0 || derives_[i][static_cast<std::size_t>(best)]))
            best = static_cast<int>(i), object = p;
    }
    if (best < 0) co_return unhandled(req, error);
    std::exception_ptr failed;
    try {
        co_return co_await handlers_[static_cast<std::size_t>(best)].handle(req, object);
    } catch (...) {
        failed = std::current_exception();
    }
    co_return unhandled(req, failed);
}

// Only std::exception is caught here. Anything else propagates out of rethrow_exception, through
// handle and out of the request.
Response App::unhandled(Request& req, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log_unhandled(req, e.what());
    }
    // Anything else (cancellation) passed out above: the connection is closed without an answer.
    return PlainTextResponse("Internal Server Error", 500);
}

namespace {

// Builds the operation id from the route name and path, with non-alphanumerics turned into '_'. An
// unnamed route "/items/{id}" with GET gives "_items__id__get".
std::string operation_id(const Route& r, const std::string& method) {
    std::string base = r.options.name.empty() ? r.path : r.options.name + r.path;
    std::string id;
    for (char c : base) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    std::string m = method;
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id + "_" + m;
}

// The component schemas that every 422 response refers to through $ref.
json::object validation_error_schemas() {
    json::object loc_items{
        {"anyOf", json::array{json::object{{"type", "string"}}, json::object{{"type", "integer"}}}}};
    json::object validation_error{
        {"properties",
         json::object{{"loc", json::object{{"items", loc_items}, {"type", "array"}, {"title", "Location"}}},
                      {"msg", json::object{{"type", "string"}, {"title", "Message"}}},
                      {"type", json::object{{"type", "string"}, {"title", "Error Type"}}}}},
        {"type", "object"},
        {"required", json::array{"loc", "msg", "type"}},
        {"title", "ValidationError"}};
    json::object http_validation_error{
        {"properties",
         json::object{{"detail",
                       json::object{{"items", json::object{{"$ref", "#/components/schemas/ValidationError"}}},
                                    {"type", "array"},
                                    {"title", "Detail"}}}}},
        {"type", "object"},
        {"title", "HTTPValidationError"}};
    return json::object{{"HTTPValidationError", http_validation_error},
                        {"ValidationError", validation_error}};
}

}  // namespace

// The method is const but fills a cache, hence the mutex; the cache is valid while the number of
// routes is unchanged. Routes sharing an OpenAPI path share one path item, and each method gets
// its own operation under its lower-case name. `defs` gathers the model schemas that every
// operation refers to.
json::value App::openapi() const {
    std::lock_guard lock(openapi_mutex_);
    if (openapi_cache_ && openapi_routes_ == routes_.size()) return *openapi_cache_;
    json::object defs;
    json::object security_schemes;
    json::object paths;
    bool uses_validation = false;
    for (const auto& r : routes_) {
        if (r->mount || !r->options.include_in_schema) continue;
        const auto& doc = r->plan.doc;
        const auto& o = r->options;
        // operator[] inserts a null value for a new path; it is made an object the first time that
        // path is seen.
        json::value& slot = paths[r->pattern.openapi_path()];
        if (!slot.is_object()) slot.emplace_object();
        json::object& item = slot.get_object();
        for (const auto& m : r->methods) {
            json::object op;
            if (!o.tags.empty()) op["tags"] = json::array(o.tags.begin(), o.tags.end());
            if (!o.summary.empty()) op["summary"] = o.summary;
            if (!o.description.empty()) op["description"] = o.description;
            op["operationId"] = operation_id(*r, m);
            if (!doc.params.empty()) {
                json::array params;
                for (const auto& p : doc.params) {
                    json::object schema = model::type_json_schema(*p.type, defs);
                    schema["title"] = model::title_case(p.name);
                    if (p.default_) schema["default"] = *p.default_;
                    params.push_back(json::object{
                        {"name", p.name}, {"in", p.in}, {"required", p.required}, {"schema", schema}});
                }
                op["parameters"] = std::move(params);
            }
            if (doc.body) {
                op["requestBody"] = json::object{
                    {"content",
                     json::object{{doc.body->media_type, json::object{{"schema", doc.body->schema(defs)}}}}},
                    {"required", true}};
            }
            json::object responses;
            json::object ok_content;
            if (o.response_class == ResponseClass::HTML)
                ok_content["text/html"] = json::object{{"schema", json::object{{"type", "string"}}}};
            else if (o.response_class == ResponseClass::PlainText)
                ok_content["text/plain"] = json::object{{"schema", json::object{{"type", "string"}}}};
            else
                ok_content["application/json"] =
                    json::object{{"schema", doc.response ? doc.response(defs) : json::object()}};
            // The success response is keyed by the route's status code as text, such as "200".
            responses[std::to_string(o.status_code)] =
                json::object{{"description", o.response_description}, {"content", ok_content}};
            // Only an operation that reads parameters or a body can fail validation, so only it
            // documents a 422 response.
            if (!doc.params.empty() || doc.body) {
                uses_validation = true;
                responses["422"] = json::object{
                    {"description", "Validation Error"},
                    {"content",
                     json::object{
                         {"application/json",
                          json::object{
                              {"schema",
                               json::object{{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
            }
            op["responses"] = std::move(responses);
            if (!doc.security.empty()) {
                json::array sec;
                for (const auto& s : doc.security) {
                    sec.push_back(json::object{{s.name, json::array()}});
                    // Schemes are gathered by name across all routes; a later route's scheme with
                    // the same name overwrites an earlier one.
                    security_schemes[s.name] = s.scheme;
                }
                op["security"] = std::move(sec);
            }
            if (o.deprecated) op["deprecated"] = true;
            std::string method = m;
            for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            item[method] = std::move(op);
        }
    }
    json::object info{{"title", options_.title}, {"version", options_.version}};
    if (!options_.description.empty()) info["description"] = options_.description;
    json::object doc{{"openapi", "3.1.0"}, {"info", info}, {"paths", paths}};
    if (uses_validation)
        for (auto& kv : validation_error_schemas()) defs[kv.key()] = kv.value();
    json::object components;
    if (!defs.empty()) components["schemas"] = defs;
    if (!security_schemes.empty()) components["securitySchemes"] = security_schemes;
    if (!components.empty()) doc["components"] = components;
    openapi_cache_ = json::value(std::move(doc));
    openapi_routes_ = routes_.size();
    return *openapi_cache_;
}

}  // namespace taloran::web
