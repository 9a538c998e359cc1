#include "platform/web/routing.hpp"

#include <boost/json/parser.hpp>

namespace taloran::web {

void RouteDoc::add_param(ParamDoc p) {
    for (const auto& q : params)
        if (q.in == p.in && q.name == p.name) return;
    params.push_back(std::move(p));
}

std::optional<std::size_t> PlanBuilder::find(const DepKey& key) const {
    for (std::size_t i = 0; i < plan.steps.size(); ++i)
        if (plan.steps[i].key == key && key.id) return i;
    return std::nullopt;
}

std::size_t PlanBuilder::add(Step step) {
    plan.steps.push_back(std::move(step));
    return plan.steps.size() - 1;
}

Scope::Scope(Request& r, const Plan& p)
    : request(r), plan(p), values(p.steps.size()), pointers(p.steps.size()), failed(p.steps.size()) {}

std::size_t Scope::index_of(const DepKey& key) const {
    for (std::size_t i = 0; i < plan.steps.size(); ++i)
        if (plan.steps[i].key == key) return i;
    throw std::logic_error("dependency not planned");
}

void Scope::add_errors(std::vector<model::ErrorRecord> errs) {
    // A parameter shared by several dependencies is reported once.
    for (auto& e : errs) {
        bool seen = false;
        for (const auto& x : errors)
            if (x.loc == e.loc && x.type == e.type) seen = true;
        if (!seen) errors.push_back(std::move(e));
    }
}

const json::value* Scope::json_body() {
    if (!body_parsed_) {
        body_parsed_ = true;
        const std::string& text = request.body;
        if (text.empty()) {
            add_errors({model::ErrorRecord{"missing", {std::string("body")}, "Field required", nullptr, {}}});
        } else {
            boost::system::error_code ec;
            json::parser p;
            std::size_t n = p.write_some(text.data(), text.size(), ec);
            if (!ec && n != text.size()) ec = json::error::extra_data;
            if (ec) {
                add_errors({model::ErrorRecord{"json_invalid",
                                               {std::string("body"), static_cast<std::int64_t>(n)},
                                               "JSON decode error",
                                               json::object(),
                                               {{"error", ec.message()}}}});
            } else {
                body_ = p.release();
            }
        }
    }
    return body_ ? &*body_ : nullptr;
}

const json::object& Scope::form_body() {
    if (!form_parsed_) {
        form_parsed_ = true;
        for (auto& [k, v] : parse_urlencoded(request.body)) form_[k] = json::string(v);
    }
    return form_;
}

PathPattern::PathPattern(std::string_view path) {
    if (path.empty() || path.front() != '/') throw std::invalid_argument("a route path must begin with '/': " + std::string(path));
    std::string_view rest = path.substr(1);
    while (true) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        Segment s;
        if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
            std::string_view inner = seg.substr(1, seg.size() - 2);
            auto colon = inner.find(':');
            s.param = true;
            s.text = std::string(inner.substr(0, colon));
            if (colon != std::string_view::npos) {
                if (inner.substr(colon + 1) != "path")
                    throw std::invalid_argument("unknown path converter in " + std::string(path));
                s.rest = true;
            }
            names_.push_back(s.text);
            openapi_ += "/{" + s.text + "}";
        } else {
            s.text = percent_decode(seg);
            openapi_ += "/" + std::string(seg);
        }
        segments_.push_back(std::move(s));
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
}

bool PathPattern::match(std::string_view raw, std::vector<std::pair<std::string, std::string>>& params) const {
    if (raw.empty() || raw.front() != '/') return false;
    std::string_view rest = raw.substr(1);
    params.clear();
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const auto& s = segments_[i];
        if (s.rest) {
            if (rest.empty()) return false;
            params.emplace_back(s.text, percent_decode(rest));
            return true;
        }
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        bool last = slash == std::string_view::npos;
        if (s.param) {
            if (seg.empty()) return false;
            params.emplace_back(s.text, percent_decode(seg));
        } else if (seg.find('%') == std::string_view::npos ? seg != s.text : percent_decode(seg) != s.text) {
            return false;
        }
        if (i + 1 == segments_.size()) return last;
        if (last) return false;
        rest = rest.substr(slash + 1);
    }
    return false;
}

void Route::build() {
    if (mount) return;
    pattern = PathPattern(path);
    PlanBuilder b(owner);
    b.path_names = pattern.param_names();
    for (const auto& d : dependencies) d.add_to(b);
    add_handler(b, options);
    plan = std::move(b.plan);
}

bool Route::allows(std::string_view method) const {
    for (const auto& m : methods)
        if (m == method || (method == "HEAD" && m == "GET")) return true;
    return false;
}

namespace detail {

void check_path_param(const PlanBuilder& b, std::string_view name) {
    const auto& names = b.path_names;
    if (std::find(names.begin(), names.end(), name) == names.end())
        throw std::logic_error("Path<\"" + std::string(name) + "\"> names no parameter of the route's path");
}

model::Loc loc_of(const char* where, std::string_view name) { return {std::string(where), std::string(name)}; }

Response to_response_json(json::value v, const RouteOptions& o) {
    if (o.response_class == ResponseClass::HTML && v.is_string()) return HTMLResponse(std::string(v.get_string()), o.status_code);
    if (o.response_class == ResponseClass::PlainText && v.is_string())
        return PlainTextResponse(std::string(v.get_string()), o.status_code);
    return JSONResponse(v, o.status_code);
}

Response to_response_text(std::string s, const RouteOptions& o) {
    switch (o.response_class) {
        case ResponseClass::HTML: return HTMLResponse(std::move(s), o.status_code);
        case ResponseClass::PlainText: return PlainTextResponse(std::move(s), o.status_code);
        default: return JSONResponse(json::string(s), o.status_code);
    }
}

void raise_validation_errors(Scope& s) {
    json::value body = nullptr;
    throw RequestValidationError(std::move(s.errors), std::move(body));
}

}  // namespace detail

APIRouter::APIRouter(RouterOptions o)
    : prefix(std::move(o.prefix)), tags(std::move(o.tags)), dependencies(std::move(o.dependencies)) {
    if (!prefix.empty() && (prefix.front() != '/' || prefix.back() == '/'))
        throw std::invalid_argument("a router prefix must start with '/' and must not end with '/': " + prefix);
}

APIRouter::~APIRouter() = default;

Route& APIRouter::add_route(std::shared_ptr<Route> route) {
    route->build();
    routes_.push_back(std::move(route));
    return *routes_.back();
}

void APIRouter::include_router(const APIRouter& other, IncludeOptions o) {
    if (&other == this) throw std::invalid_argument("a router cannot include itself");
    if (!o.prefix.empty() && (o.prefix.front() != '/' || o.prefix.back() == '/'))
        throw std::invalid_argument("an include prefix must start with '/' and must not end with '/': " + o.prefix);
    for (const auto& r : other.routes_) {
        auto copy = std::make_shared<Route>(*r);
        copy->path = prefix + o.prefix + r->path;
        std::vector<std::string> t = tags;
        for (auto& x : o.tags) t.push_back(x);
        for (auto& x : r->options.tags)
            if (std::find(t.begin(), t.end(), x) == t.end()) t.push_back(x);
        copy->options.tags = std::move(t);
        std::vector<Dependency> deps = dependencies;
        for (auto& d : o.dependencies) deps.push_back(d);
        for (auto& d : r->dependencies) deps.push_back(d);
        copy->dependencies = std::move(deps);
        if (o.include_in_schema && !*o.include_in_schema) copy->options.include_in_schema = false;
        if (copy->mount) {
            copy->path = prefix + o.prefix + r->path;
            routes_.push_back(std::move(copy));
        } else {
            add_route(std::move(copy));
        }
    }
}

}  // namespace taloran::web
