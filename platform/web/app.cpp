#include "platform/web/app.hpp"

#include "platform/web/docs.hpp"

#include <boost/json/serialize.hpp>

#include <cstdio>

namespace taloran::web {

namespace {

awaitable<void> run_steps(Scope& s, std::size_t i) {
    const auto& steps = s.plan.steps;
    for (; i < steps.size(); ++i) {
        const Step& st = steps[i];
        if (st.wraps) {
            // The rest of the request runs inside the wrapping dependency.
            co_await st.run_wrapped(s, i, [&s, i]() -> awaitable<void> { return run_steps(s, i + 1); });
            co_return;
        }
        co_await st.run(s, i);
    }
}

void log_unhandled(const Request& req, const char* what) {
    std::fprintf(stderr, "%s: unhandled error while serving %s %s: %s\n", std::string(framework_name).c_str(),
                 req.method.c_str(), req.path.c_str(), what);
}

}  // namespace

App::App(AppOptions options) : options_(std::move(options)) {
    add_exception_handler<HTTPException>([](Request&, const HTTPException& e) {
        Response r = JSONResponse(json::object{{"detail", e.detail}}, e.status_code);
        for (const auto& [k, v] : e.headers) r.headers.set(k, v);
        return r;
    });
    add_exception_handler<RequestValidationError>([](Request&, const RequestValidationError& e) {
        return JSONResponse(json::object{{"detail", e.errors_json()}}, 422);
    });
    if (options_.openapi_url) {
        get(*options_.openapi_url, {.include_in_schema = false},
            [](Request& req) -> Response { return JSONResponse(req.app->openapi()); });
        if (options_.docs_url)
            get(*options_.docs_url, {.include_in_schema = false, .response_class = ResponseClass::HTML},
                [url = *options_.openapi_url](Request& req) -> Response {
                    return get_swagger_ui_html({.openapi_url = url, .title = req.app->title() + " - Swagger UI"});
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

std::string App::url_path_for(std::string_view name, std::string_view path) const {
    for (const auto& r : routes_)
        if (r->mount && r->mount_name == name) return r->path + std::string(path);
    throw std::out_of_range("no mount named '" + std::string(name) + "'");
}

void App::add_handler(ExceptionHandler h) {
    for (auto& existing : handlers_)
        if (existing.name == h.name) {
            existing = std::move(h);
            return;
        }
    handlers_.push_back(std::move(h));
}

awaitable<Response> App::handle(Request& req) {
    req.app = this;
    std::exception_ptr error;
    try {
        co_return co_await dispatch(req);
    } catch (...) {
        error = std::current_exception();
    }
    co_return co_await handle_exception(req, error);
}

awaitable<Response> App::dispatch(Request& req) {
    std::string allow;
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& r : routes_) {
        if (r->mount) {
            const std::string& p = r->path;
            std::string_view raw = req.raw_path;
            if (raw == p || (raw.size() > p.size() && raw.compare(0, p.size(), p) == 0 && raw[p.size()] == '/') ||
                p == "/") {
                req.root_path = p == "/" ? std::string() : p;
                co_return co_await r->mount->handle(req, p == "/" ? raw : raw.substr(p.size()));
            }
            continue;
        }
        if (!r->pattern.match(req.raw_path, params)) continue;
        if (!r->allows(req.method)) {
            for (const auto& m : r->methods)
                if (allow.find(m) == std::string::npos) allow += (allow.empty() ? "" : ", ") + m;
            continue;
        }
        req.path_params = std::move(params);
        Scope s(req, r->plan);
        co_await run_steps(s, 0);
        if (!s.response) throw std::logic_error("a route finished without a response");
        co_return std::move(*s.response);
    }
    if (!allow.empty()) {
        Headers h;
        h.set("allow", allow);
        throw HTTPException(405, "Method Not Allowed", std::move(h));
    }
    throw HTTPException(404, "Not Found");
}

awaitable<Response> App::handle_exception(Request& req, std::exception_ptr error) {
    const ExceptionHandler* best = nullptr;
    for (const auto& h : handlers_)
        if (h.matches(error) && (!best || best->catches_pointer(h.throw_pointer))) best = &h;
    if (best) {
        std::exception_ptr failed;
        try {
            co_return co_await best->handle(req, error);
        } catch (...) {
            failed = std::current_exception();
        }
        error = failed;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log_unhandled(req, e.what());
    }
    // Anything else (cancellation) passes out: the connection is closed without an answer.
    co_return PlainTextResponse("Internal Server Error", 500);
}

namespace {

std::string operation_id(const Route& r, const std::string& method) {
    std::string base = r.options.name.empty() ? r.path : r.options.name + r.path;
    std::string id;
    for (char c : base) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    std::string m = method;
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id + "_" + m;
}

json::object validation_error_schemas() {
    json::object loc_items{{"anyOf", json::array{json::object{{"type", "string"}}, json::object{{"type", "integer"}}}}};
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
         json::object{{"detail", json::object{{"items", json::object{{"$ref", "#/components/schemas/ValidationError"}}},
                                              {"type", "array"},
                                              {"title", "Detail"}}}}},
        {"type", "object"},
        {"title", "HTTPValidationError"}};
    return json::object{{"HTTPValidationError", http_validation_error}, {"ValidationError", validation_error}};
}

}  // namespace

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
                    params.push_back(json::object{{"name", p.name}, {"in", p.in}, {"required", p.required}, {"schema", schema}});
                }
                op["parameters"] = std::move(params);
            }
            if (doc.body) {
                op["requestBody"] = json::object{
                    {"content", json::object{{doc.body->media_type, json::object{{"schema", doc.body->schema(defs)}}}}},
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
            responses[std::to_string(o.status_code)] =
                json::object{{"description", o.response_description}, {"content", ok_content}};
            if (!doc.params.empty() || doc.body) {
                uses_validation = true;
                responses["422"] = json::object{
                    {"description", "Validation Error"},
                    {"content", json::object{{"application/json",
                                              json::object{{"schema", json::object{{"$ref",
                                                                                     "#/components/schemas/HTTPValidationError"}}}}}}}};
            }
            op["responses"] = std::move(responses);
            if (!doc.security.empty()) {
                json::array sec;
                for (const auto& s : doc.security) {
                    sec.push_back(json::object{{s.name, json::array()}});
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
