/*
 * Builds the HTTP application and publishes the builder in the module registry.
 * create_init_fastapi creates the App from the webapp name and version, registers the exception
 * handlers, attaches the routers of the configured packages through load_router, mounts the folder
 * "static" under "/static", and adds two handlers that serve the documentation pages. Both pages
 * load their scripts, styles and icon from "/static" and read the schema at "/openapi.json", so
 * they can only render while that mount stays in place.
 */
#include "app/appfactory.hpp"

#include "app/router.hpp"
#include "core/config/app_config.hpp"
#include "core/exception/register_handlers.hpp"
#include "core/logger/logging_.hpp"
#include "platform/runtime/modules.hpp"
#include "platform/web/docs.hpp"
#include "platform/web/staticfiles.hpp"

#include <filesystem>
#include <functional>

namespace taloran_app {

namespace web = taloran::web;
using taloran_core::AppConfig;
using taloran_core::logging;

// 52 lines joined by line feeds: it begins with an empty line and ends with four blanks and no line feed.
const std::string_view REDOC_HTML =
    "\n"
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "    <title>Velmaris Restful API 文档</title>\n"
    "    <!-- 使用本地字体或系统字体 -->\n"
    "    <style>\n"
    "        body {\n"
    "            font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, "
    "Cantarell, sans-serif;\n"
    "            margin: 0;\n"
    "            padding: 0;\n"
    "        }\n"
    "        .hqgvLZ {\n"
    "            width: 20% !important;\n"
    "            top:0 !important;\n"
    "        }\n"
    "        .api-info {\n"
    "            display: none !important;\n"
    "        }\n"
    "        .hutltu{\n"
    "            padding: 0 40px !important;\n"
    "        }\n"
    "        .chOOHy{\n"
    "            padding: 10px 0 0 0 !important;\n"
    "        }\n"
    "        .kzhJjR{\n"
    "            padding: 20px 0 !important;\n"
    "        }\n"
    "\n"
    "    </style>\n"
    "    <meta charset=\"utf-8\"/>\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "    <link rel=\"icon\" type=\"image/png\" href=\"/static/favicon.png\">\n"
    "</head>\n"
    "<body>\n"
    "    <div id=\"redoc-container\"></div>\n"
    "    <script src=\"/static/redoc.standalone.js\"></script>\n"
    "    <script>\n"
    "        Redoc.init(\n"
    "            '/openapi.json',\n"
    "            {\n"
    "                scrollYOffset: 50,\n"
    "                hideDownloadButton: false,\n"
    "                expandResponses: \"200,201\",\n"
    "                pathInMiddlePanel: true\n"
    "            },\n"
    "            document.getElementById('redoc-container')\n"
    "        );\n"
    "    </script>\n"
    "</body>\n"
    "</html>\n"
    "    ";

std::unique_ptr<web::App> create_init_fastapi(web::Lifespan lifespan) {
    logging.debug_line();
    logging.debug("加载: .yaml - routers ");
    logging.debug_line();
    logging.debug(std::string(web::framework_name) + " 初始化...");

    std::string title = AppConfig.webapp().name();
    std::string version = AppConfig.webapp().version();
    // docs_url and redoc_url are left empty here; the pages at "/docs" and "/redoc" come from the
    // two routes registered at the end of this function.
    auto app = std::make_unique<web::App>(web::AppOptions{.title = std::move(title),
                                                          .version = std::move(version),
                                                          .lifespan = std::move(lifespan),
                                                          .docs_url = std::nullopt,
                                                          .redoc_url = std::nullopt});
    // Exception handlers are registered first, then the routers of every enabled package listed in
    // AppConfig.routers(), in that order.
    taloran_core::register_exception_handlers(*app);
    load_router(*app);

    // A missing folder only makes the asset requests fail (404), as a missing file would.
    app->mount("/static",
               std::make_shared<web::StaticFiles>(
                   web::StaticFilesOptions{.directory = "static", .check_dir = false}),
               "static");

    // A capture-free coroutine that rebuilds the Swagger UI page on every request, titled
    // DOCS_TITLE, with every asset URL under "/static" and the schema read from "/openapi.json".
    auto custom_docs = []() -> web::awaitable<web::Response> {
        co_return web::get_swagger_ui_html({.openapi_url = "/openapi.json",
                                            .title = std::string(DOCS_TITLE),
                                            .swagger_js_url = "/static/swagger-ui-bundle.js",
                                            .swagger_css_url = "/static/swagger-ui.css",
                                            .swagger_favicon_url = "/static/favicon.png"});
    };
    // Returns a fresh copy of REDOC_HTML on each call; the text holds nothing taken from the
    // request, so every response is the same.
    auto redoc_docs = []() -> web::awaitable<web::Response> {
        co_return web::HTMLResponse(std::string(REDOC_HTML));
    };
    // include_in_schema false keeps both page routes out of "/openapi.json", the document the
    // pages themselves display.
    app->get("/docs", {.include_in_schema = false, .response_class = web::ResponseClass::HTML}, custom_docs);
    app->get("/redoc", {.include_in_schema = false, .response_class = web::ResponseClass::HTML}, redoc_docs);
    return app;
}

// Publishes the factory as "create_init_fastapi" in the module "taloran_app.appfactory", wrapped
// in a shared std::function so it can be looked up and called by name.
TALORAN_MODULE("taloran_app.appfactory", [](taloran::rt::Module& m) {
    m.define("create_init_fastapi",
             std::make_shared<std::function<std::unique_ptr<web::App>(web::Lifespan)>>(create_init_fastapi));
});

}  // namespace taloran_app
