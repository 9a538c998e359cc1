// The application object: routes, mounts, exception handlers, lifespan and the OpenAPI document.
//
//     web::App app({.title = "Shop", .version = "1.0", .lifespan = lifespan});
//     app.get("/hello", [] -> web::awaitable<json::value> { co_return json::object{{"message", "hello"}}; });
//     app.add_exception_handler<ShopError>([](web::Request&, const ShopError& e) { return
//     web::JSONResponse(...); }); web::Server server(app, {.port = 8000}); server.run();  // until SIGINT or
//     SIGTERM
//
// Declare routes, mounts and handlers before serving; the application is read-only while it serves.
#pragma once

#include "platform/web/routing.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace taloran::web {

// The framework's own name, as it introduces itself in logs.
inline constexpr std::string_view framework_name = "TaloranWeb";

class App;

// The serving continuation handed to a lifespan hook: start-up code runs before `co_await serve()`,
// shutdown code after it returns (when the server has stopped taking and finishing requests).
using Continuation = std::function<awaitable<void>()>;
using Lifespan = std::function<awaitable<void>(App&, Continuation serve)>;

struct AppOptions {
    std::string title = std::string(framework_name);
    std::string version = "0.1.0";
    std::string description;
    Lifespan lifespan;
    std::optional<std::string> openapi_url = "/openapi.json";
    std::optional<std::string> docs_url = "/docs";    // built-in Swagger UI page; nullopt switches it off
    std::optional<std::string> redoc_url = "/redoc";  // built-in ReDoc page; nullopt switches it off
    std::vector<Dependency> dependencies;             // run before those of every route
};

class App : public APIRouter {
  public:
    explicit App(AppOptions options = {});
    ~App() override;

    const std::string& title() const noexcept { return options_.title; }
    const std::string& version() const noexcept { return options_.version; }
    const AppOptions& options() const noexcept { return options_; }
    const Lifespan& lifespan() const noexcept { return options_.lifespan; }

    // Serves `target` below `path` ("/static"); `name` identifies the mount for url_path_for.
    void mount(std::string path, std::shared_ptr<Mountable> target, std::string name = {});
    // "/static/favicon.png" for ("static", "/favicon.png"); throws std::out_of_range for an unknown name.
    std::string url_path_for(std::string_view name, std::string_view path = "") const;

    // Answers exceptions of type E (and types derived from it). The most derived registered type wins.
    // `handler`: Response(Request&, const E&) or awaitable<Response>(Request&, const E&).
    template <class E, class H>
    void add_exception_handler(H handler) {
        ExceptionHandler h;
        h.extract = [](const std::exception_ptr& e) -> const void* {
            try {
                std::rethrow_exception(e);
            } catch (const E& x) {
                return &x;  // `e` keeps the object alive
            } catch (...) {
                return nullptr;
            }
        };
        if constexpr (std::is_polymorphic_v<E>)
            h.cast = [](const std::exception& e) -> const void* { return dynamic_cast<const E*>(&e); };
        h.throw_pointer = [] { throw static_cast<E*>(nullptr); };
        h.catches_pointer = [](void (*thrower)()) {
            try {
                thrower();
            } catch (E*) {
                return true;
            } catch (...) {
            }
            return false;
        };
        h.handle = [handler](Request& req, const void* error) -> awaitable<Response> {
            const E& ex = *static_cast<const E*>(error);
            if constexpr (detail::awaitable_inner<std::invoke_result_t<H, Request&, const E&>>::is_awaitable)
                co_return co_await handler(req, ex);
            else
                co_return handler(req, ex);
        };
        h.name = typeid(E).name();
        add_handler(std::move(h));
    }

    // Answers one request: routing, parameters, dependencies, handler, exception handlers. Exceptions that
    // no handler takes and that do not derive from std::exception (cancellation) pass out.
    awaitable<Response> handle(Request& request);

    // The OpenAPI 3.1 document of every route with include_in_schema.
    json::value openapi() const;

  private:
    struct ExceptionHandler {
        const void* (*extract)(const std::exception_ptr&) = nullptr;  // the object as const E*, or nullptr
        const void* (*cast)(const std::exception&) = nullptr;         // the same without a rethrow
        void (*throw_pointer)() = nullptr;
        bool (*catches_pointer)(void (*)()) = nullptr;
        std::function<awaitable<Response>(Request&, const void*)> handle;
        std::string name;
    };
    struct Routing;
    void add_handler(ExceptionHandler h);
    const Routing& routing();
    // Finds what answers the request and gives the task that does it, not yet started: the handler's
    // route, the mount, or the 404 or 405. Separate small tasks keep each coroutine frame small enough
    // for the loop's recycled frame memory.
    awaitable<Response> route(Request& request);
    awaitable<Response> run_route(Request& request, const Route& route);
    awaitable<Response> refuse(Request& request, std::string allow);
    awaitable<Response> handle_exception(Request& request, std::exception_ptr error);
    // Answers a framework error made as a value (404, 405, 422) with the handler its type would reach
    // when thrown.
    template <class E>
    awaitable<Response> answer(Request& request, int handler, E error);
    // What no handler answers: logged, 500; anything not derived from std::exception passes out.
    static Response unhandled(Request& request, std::exception_ptr error);

    AppOptions options_;
    std::vector<ExceptionHandler> handlers_;
    std::vector<std::vector<char>> derives_;  // [i][j]: handler i's type derives from (or is) handler j's
    int http_handler_ = -1;                   // the handler an HTTPException reaches
    int validation_handler_ = -1;             // the handler a RequestValidationError reaches
    std::mutex routing_mutex_;
    std::atomic<const Routing*> routing_ = nullptr;  // the route index, built at the first request
    std::vector<std::unique_ptr<Routing>> routings_;
    mutable std::mutex openapi_mutex_;
    mutable std::optional<json::value> openapi_cache_;
    mutable std::size_t openapi_routes_ = 0;
};

}  // namespace taloran::web
