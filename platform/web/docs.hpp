// Documentation pages over the OpenAPI document.
#pragma once

#include "platform/web/http.hpp"

#include <string>

namespace taloran::web {

struct SwaggerUIOptions {
    std::string openapi_url;
    std::string title;
    std::string swagger_js_url = "https://cdn.jsdelivr.net/npm/swagger-ui-dist@5/swagger-ui-bundle.js";
    std::string swagger_css_url = "https://cdn.jsdelivr.net/npm/swagger-ui-dist@5/swagger-ui.css";
    std::string swagger_favicon_url = "/favicon.ico";
    std::string oauth2_redirect_url;  // empty: none
    // Settings handed to SwaggerUIBundle besides the document URL, as JSON.
    json::object swagger_ui_parameters = {{"dom_id", "#swagger-ui"},
                                          {"layout", "BaseLayout"},
                                          {"deepLinking", true},
                                          {"showExtensions", true},
                                          {"showCommonExtensions", true}};
};

// The Swagger UI page: loads the script and style sheet, shows the icon and reads `openapi_url`.
Response get_swagger_ui_html(const SwaggerUIOptions& options);

struct RedocOptions {
    std::string openapi_url;
    std::string title;
    std::string redoc_js_url = "https://cdn.jsdelivr.net/npm/redoc@2/bundles/redoc.standalone.js";
    std::string redoc_favicon_url = "/favicon.ico";
};
Response get_redoc_html(const RedocOptions& options);

// Escapes text for HTML content and attribute values.
std::string html_escape(std::string_view s);

}  // namespace taloran::web
