// The application factory: the HTTP application with its exception handlers, its routers, the static
// assets under "/static" and the self-hosted documentation pages "/docs" (Swagger UI) and "/redoc" (ReDoc).
//
//     auto app = taloran_app::create_init_fastapi(lifespan);
//     web::Server(*app, {...}).run();
//
// Every asset of the two pages comes from "/static" (the folder "static" of the working directory); both
// read "/openapi.json". Neither page route is listed in the OpenAPI document. Errors of any step reach the
// caller; the factory catches nothing.
#pragma once

#include "platform/web/app.hpp"

#include <memory>
#include <string_view>

namespace taloran_app {

// Title of both documentation pages.
inline constexpr std::string_view DOCS_TITLE = "Velmaris Restful API 文档";

// The ReDoc page, a fixed text served as it stands.
extern const std::string_view REDOC_HTML;

// Builds a new application named and versioned from AppConfig.webapp, with `lifespan` as its lifespan hook.
std::unique_ptr<taloran::web::App> create_init_fastapi(taloran::web::Lifespan lifespan);

}  // namespace taloran_app
