/*
 * Builds the Swagger UI and Redoc pages as complete HTML strings and returns each one as an HTML
 * response. Every option placed in element text or an attribute goes through html_escape. Values
 * placed inside the inline script are serialised as JSON and then passed through script_json, so
 * no string can end the script element early.
 */
#include "platform/web/docs.hpp"

#include <boost/json/serialize.hpp>

namespace taloran::web {

// Replaces the five characters that carry meaning in HTML text or quoted attributes and copies
// every other byte. For example, a<b & "c" becomes a&lt;b &amp; &quot;c&quot;.
std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {
// JSON placed inside a <script> element: "</" must not close the element early.
std::string script_json(const json::value& v) {
    // JSON puts '<' only inside strings, and there "<\/" reads back as "</". A title such as
    // "</script>" therefore keeps its value while the page stays intact.
    std::string s = json::serialize(v);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/')
            out += "<\\/", ++i;
        else
            out += s[i];
    }
    return out;
}
}  // namespace

Response get_swagger_ui_html(const SwaggerUIOptions& o) {
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
    html += "  <meta charset=\"utf-8\">\n";
    html += "  <title>" + html_escape(o.title) + "</title>\n";
    html += "  <link rel=\"stylesheet\" type=\"text/css\" href=\"" + html_escape(o.swagger_css_url) + "\">\n";
    html += "  <link rel=\"icon\" href=\"" + html_escape(o.swagger_favicon_url) + "\">\n";
    html += "</head>\n<body>\n  <div id=\"swagger-ui\"></div>\n";
    html += "  <script src=\"" + html_escape(o.swagger_js_url) + "\"></script>\n";
    // settings.url and settings.presets are assigned after the parameter object, so they override
    // any keys of the same name in swagger_ui_parameters.
    html += "  <script>\n    const settings = " + script_json(o.swagger_ui_parameters) + ";\n";
    html += "    settings.url = " + script_json(json::string(o.openapi_url)) + ";\n";
    // The browser appends this option to the page's origin, so it is given as a path.
    if (!o.oauth2_redirect_url.empty())
        html += "    settings.oauth2RedirectUrl = window.location.origin + " +
                script_json(json::string(o.oauth2_redirect_url)) + ";\n";
    html +=
        "    settings.presets = [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset];\n";
    html += "    window.ui = SwaggerUIBundle(settings);\n  </script>\n</body>\n</html>\n";
    return HTMLResponse(std::move(html));
}

Response get_redoc_html(const RedocOptions& o) {
    std::string html;
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n";
    html +=
        "  <meta charset=\"utf-8\">\n  <meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\">\n";
    html += "  <title>" + html_escape(o.title) + "</title>\n";
    html += "  <link rel=\"icon\" href=\"" + html_escape(o.redoc_favicon_url) + "\">\n";
    html += "  <style>body { margin: 0; padding: 0; }</style>\n</head>\n<body>\n";
    html += "  <redoc spec-url=\"" + html_escape(o.openapi_url) + "\"></redoc>\n";
    html += "  <script src=\"" + html_escape(o.redoc_js_url) + "\"></script>\n</body>\n</html>\n";
    return HTMLResponse(std::move(html));
}

}  // namespace taloran::web
