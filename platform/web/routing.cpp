/*
 * Turns route paths such as "/items/{item_id}/{rest:path}" into patterns, splits request paths
 * into decoded segments, matches them against the patterns and binds the path parameters. It also
 * holds each request's dependency Scope, whose memory is recycled through a per-thread free list,
 * and which parses the JSON or form body at most once while gathering validation errors. The
 * detail helpers apply a parameter's Rules to its type, run quick checks on text, numbers and
 * counts, and turn handler results into responses. APIRouter builds each route's plan when the
 * route is added, and include_router copies another router's routes with joined prefixes, tags and
 * dependencies.
 */
#include "platform/web/routing.hpp"
#include "platform/web/bump.hpp"

#include <boost/json/parser.hpp>

#include <charconv>
#include <cmath>

namespace taloran::web {

// A parameter with the same location and name as one already listed is dropped, so the first
// declaration wins and a parameter used by several dependencies is documented once.
void RouteDoc::add_param(ParamDoc p) {
    for (const auto& q : params)
        if (q.in == p.in && q.name == p.name) return;
    params.push_back(std::move(p));
}

// A key whose id tests false never matches here, so every step with such a key is added anew
// instead of being shared.
std::optional<std::size_t> PlanBuilder::find(const DepKey& key) const {
    for (std::size_t i = 0; i < plan.steps.size(); ++i)
        if (plan.steps[i].key == key && key.id) return i;
    return std::nullopt;
}

// Steps are only ever appended, so an index returned here stays valid while the plan is built.
std::size_t PlanBuilder::add(Step step) {
    plan.steps.push_back(std::move(step));
    return plan.steps.size() - 1;
}

// pointers and failed hold one slot per plan step, indexed by the step's position.
Scope::Scope(Request& r, const Plan& p)
    : request(r), plan(p), pointers(p.steps.size()), failed(p.steps.size()) {}

Scope::~Scope() {
    // Latest first: a value may refer to one resolved before it.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        // A nonzero heap_align marks an object that went to the heap with that alignment; objects
        // placed in the arena are only destroyed.
        it->destroy(it->object);
        if (it->heap_align) ::operator delete(it->object, std::align_val_t(it->heap_align));
    }
}

namespace {
// Freed scopes' memory, per thread. The pointers are plain data: a scope freed while its thread ends,
// after the list is gone, finds none and goes back to the heap.
struct FreeScopes {
    std::vector<void*> blocks;
    FreeScopes();
    ~FreeScopes();
};
thread_local FreeScopes* free_scopes = nullptr;
thread_local bool free_scopes_gone = false;
FreeScopes::FreeScopes() {
    // The capacity also caps the list: operator delete pushes only while size is below capacity,
    // so at most 32 blocks are kept and push_back never reallocates.
    blocks.reserve(32);
    free_scopes = this;
}
FreeScopes::~FreeScopes() {
    free_scopes = nullptr;
    free_scopes_gone = true;
    // The blocks came from the global operator new in Scope::operator new, so they go back to the
    // global delete.
    for (void* p : blocks) ::operator delete(p);
}
// After the thread's list has been destroyed, free_scopes_gone stops a new one from being created
// and this returns null.
FreeScopes* free_scopes_here() {
    if (!free_scopes && !free_scopes_gone) thread_local FreeScopes list;  // makes itself known
    return free_scopes;
}
}  // namespace

void* Scope::operator new(std::size_t size) {
    FreeScopes* list = free_scopes_here();
    // Only a block of exactly sizeof(Scope) is reused; an allocation of any other size goes to the
    // heap.
    if (list && size == sizeof(Scope) && !list->blocks.empty()) {
        void* p = list->blocks.back();
        list->blocks.pop_back();
        return p;
    }
    return ::operator new(size);
}

void Scope::operator delete(void* p, std::size_t size) noexcept {
    // Reads free_scopes directly instead of calling free_scopes_here, so a delete during thread
    // exit never creates a list; a block that finds no room is freed.
    FreeScopes* list = free_scopes;
    if (list && size == sizeof(Scope) && list->blocks.size() < list->blocks.capacity()) {
        list->blocks.push_back(p);
        return;
    }
    ::operator delete(p);
}

void* Scope::room(std::size_t size, std::size_t align) {
    return detail::bump_allocate(arena_, sizeof arena_, used_, size, align);
}

// Unlike PlanBuilder::find, this matches on the key alone, returns the first equal step, and
// treats an absent key as a logic error.
std::size_t Scope::index_of(const DepKey& key) const {
    for (std::size_t i = 0; i < plan.steps.size(); ++i)
        if (plan.steps[i].key == key) return i;
    throw std::logic_error("dependency not planned");
}

// Two errors count as the same when both loc and type are equal.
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
    // The body is parsed on the first call only; later calls return the cached value, or null
    // after an empty or invalid body, whose error is already recorded.
    if (!body_parsed_) {
        body_parsed_ = true;
        const std::string& text = request.body;
        if (text.empty()) {
            add_errors({model::ErrorRecord{"missing", {std::string("body")}, "Field required", nullptr, {}}});
        } else {
            boost::system::error_code ec;
            json::parser p;
            std::size_t n = p.write_some(text.data(), text.size(), ec);
            // write_some stops after the first complete value, so fewer bytes read than given
            // means text follows it; the error's loc carries that offset.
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
        // Assigning by key means a repeated field keeps its last value: "a=1&a=2" gives {"a":"2"}.
        for (auto& [k, v] : parse_urlencoded(request.body)) form_[k] = json::string(v);
    }
    return form_;
}

// For "/items/{item_id}/{rest:path}" this gives the literal "items", the parameter item_id and the
// rest parameter rest, with openapi_ "/items/{item_id}/{rest}". Literals are stored decoded for
// comparison, while the OpenAPI path keeps them raw. A trailing slash gives a final empty literal.
PathPattern::PathPattern(std::string_view path) {
    if (path.empty() || path.front() != '/')
        throw std::invalid_argument("a route path must begin with '/': " + std::string(path));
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

PathSegments::PathSegments(std::string_view raw) : raw_(raw) {
    if (raw.empty() || raw.front() != '/') return;
    // The decoded text is never longer than the raw path, so this reservation keeps decoded_ from
    // reallocating and the views taken into it stay valid.
    if (raw.find('%') != std::string_view::npos) decoded_.reserve(raw.size());
    std::size_t start = 1;
    for (;;) {
        std::size_t slash = raw.find('/', start);
        std::string_view seg =
            raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.find('%') != std::string_view::npos) {
            std::size_t at = decoded_.size();
            decoded_ += percent_decode(seg);
            seg = std::string_view(decoded_).substr(at);
        }
        segments_.push_back(seg);
        // The raw start of each segment is kept so that rest() can decode from it, slashes
        // included.
        starts_.push_back(static_cast<std::uint32_t>(start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
}

// The rest of the path from segment i is decoded as one piece: for "/files/a%2Fb/c", rest(1) is
// "a/b/c".
std::string PathSegments::rest(std::size_t i) const {
    return percent_decode(raw_.substr(starts_[i]));
}

// A rest parameter accepts everything that follows it. For "/files/{p:path}", "/files/" fails
// because its last segment is empty, while "/files//x" matches. Without a rest parameter the
// segment counts must be equal, so "/items/1/" does not match "/items/{id}".
bool PathPattern::match(const PathSegments& path) const {
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const auto& s = segments_[i];
        if (i >= path.size()) return false;
        // A rest parameter takes at least one character.
        if (s.rest) return i + 1 < path.size() || !path[i].empty();
        if (s.param ? path[i].empty() : path[i] != s.text) return false;
    }
    return path.size() == segments_.size();
}

// Call only after match succeeded on the same segments; params is cleared and refilled in path
// order.
void PathPattern::bind(const PathSegments& path,
                       std::vector<std::pair<std::string, std::string>>& params) const {
    params.clear();
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const auto& s = segments_[i];
        if (s.rest)
            params.emplace_back(s.text, path.rest(i));
        else if (s.param)
            params.emplace_back(s.text, std::string(path[i]));
    }
}

std::optional<std::string_view> PathPattern::first_literal() const {
    if (segments_.empty() || segments_.front().param) return std::nullopt;
    return std::string_view(segments_.front().text);
}

bool PathPattern::match(std::string_view raw,
                        std::vector<std::pair<std::string, std::string>>& params) const {
    PathSegments path(raw);
    if (!match(path)) return false;
    bind(path, params);
    return true;
}

// The pattern is built before the plan so that check_path_param can see the path's names; the
// route's own dependencies go into the plan before the handler's parameters.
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
    // A GET route also answers HEAD.
    for (const auto& m : methods)
        if (m == method || (method == "HEAD" && m == "GET")) return true;
    return false;
}

namespace detail {

// Raised while the plan is built, that is when the route is added, not when a request arrives.
void check_path_param(const PlanBuilder& b, std::string_view name) {
    const auto& names = b.path_names;
    if (std::find(names.begin(), names.end(), name) == names.end())
        throw std::logic_error("Path<\"" + std::string(name) + "\"> names no parameter of the route's path");
}

model::Loc loc_of(const char* where, std::string_view name) {
    return {std::string(where), std::string(name)};
}

json::value rule_json(const RuleValue& v) {
    switch (v.kind) {
        case RuleValue::Kind::boolean:
            return v.integer != 0;
        case RuleValue::Kind::integer:
            return static_cast<std::int64_t>(v.integer);
        case RuleValue::Kind::real:
            return v.real;
        case RuleValue::Kind::unset:
            break;
    }
    return nullptr;
}

// For a list, the bounds go to the item type and the lengths to the list itself, where they count
// items. The types are copied before any change, never altered in place. For Query<"limit", int,
// Rules{.ge = 1, .le = 100}> the int type is copied with bounds 1 and 100.
model::TypePtr with_rules(const model::TypePtr& type, const Rules& r, bool list) {
    auto bounded = [&r](const model::TypePtr& t) -> model::TypePtr {
        if (!r.gt.is_set() && !r.ge.is_set() && !r.lt.is_set() && !r.le.is_set()) return t;
        auto out = std::make_shared<model::Type>(*t);
        auto& c = out->constraints;
        auto opt = [](const RuleValue& v) {
            return v.is_set() ? std::optional<json::value>(rule_json(v)) : std::nullopt;
        };
        model::narrow_bounds(c, opt(r.gt), opt(r.ge), opt(r.lt), opt(r.le));
        return out;
    };
    model::TypePtr t = type;
    if (list && t->items) {
        auto items = bounded(t->items);
        if (items != t->items) {
            auto copy = std::make_shared<model::Type>(*t);
            copy->items = std::move(items);
            t = std::move(copy);
        }
    } else {
        t = bounded(t);
    }
    if (r.min_length.is_set() || r.max_length.is_set()) {
        auto copy = std::make_shared<model::Type>(*t);
        if (r.min_length.is_set())
            copy->constraints.min_length = static_cast<std::size_t>(r.min_length.integer);
        if (r.max_length.is_set())
            copy->constraints.max_length = static_cast<std::size_t>(r.max_length.integer);
        t = std::move(copy);
    }
    return t;
}

namespace {

// Whether `v` passes the bounds; a bound that is not a number lets the general validation decide.
template <class N>
bool within(const model::Constraints& c, N v) {
    // Gives -1, 0 or 1 for v against the bound. Two integers are compared exactly; any other pair
    // is compared as doubles.
    auto cmp = [v](const json::value& b) -> std::optional<int> {
        if (b.is_int64()) {
            if constexpr (std::is_integral_v<N>) {
                auto x = b.get_int64();
                return v < x ? -1 : (v > x);
            } else {
                auto x = static_cast<double>(b.get_int64());
                return v < x ? -1 : (v > x);
            }
        }
        if (b.is_double()) {
            double x = b.get_double(), y = static_cast<double>(v);
            return y < x ? -1 : (y > x);
        }
        return std::nullopt;
    };
    auto holds = [&](const std::optional<json::value>& bound, auto pred) {
        if (!bound) return true;
        auto r = cmp(*bound);
        return r && pred(*r);
    };
    // With gt 0 and v = 0, cmp gives 0, which fails r > 0.
    return holds(c.gt, [](int r) { return r > 0; }) && holds(c.ge, [](int r) { return r >= 0; }) &&
           holds(c.lt, [](int r) { return r < 0; }) && holds(c.le, [](int r) { return r <= 0; });
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so "é" (two
    // bytes) counts as one.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

// Accepts only a string type without a pattern; false for other types, for a pattern, and for a
// length out of range.
bool fast_text(const model::Type& t, std::string_view text) {
    if (t.kind != model::Kind::String || t.constraints.pattern) return false;
    const auto& c = t.constraints;
    if (!c.min_length && !c.max_length) return true;
    std::size_t n = char_count(text);
    return (!c.min_length || n >= *c.min_length) && (!c.max_length || n <= *c.max_length);
}

bool fast_bool(std::string_view text, bool& out) {
    // Only these four exact spellings are accepted; "True" or "yes" give false.
    if (text == "true" || text == "1") return out = true, true;
    if (text == "false" || text == "0") return out = false, true;
    return false;
}

bool fast_integer(const model::Type& t, std::string_view text, std::int64_t& out) {
    if (t.kind != model::Kind::Integer || text.empty()) return false;
    // from_chars accepts no leading "+" or whitespace, and the whole text must be read: "12a" and
    // an out-of-range number both fail.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && within(t.constraints, out);
}

bool fast_real(const model::Type& t, std::string_view text, double& out) {
    if (t.kind != model::Kind::Number || text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars reads "inf" and "nan"; the isfinite check rejects them.
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out) &&
           within(t.constraints, out);
}

bool fast_count(const model::Type& t, std::size_t n) {
    const auto& c = t.constraints;
    return t.kind == model::Kind::Array && t.items && (!c.min_length || n >= *c.min_length) &&
           (!c.max_length || n <= *c.max_length);
}

Response to_response_json(json::value v, const RouteOptions& o) {
    // A non-string value is answered as JSON even when the route asks for HTML or plain text.
    if (o.response_class == ResponseClass::HTML && v.is_string())
        return HTMLResponse(std::string(v.get_string()), o.status_code);
    if (o.response_class == ResponseClass::PlainText && v.is_string())
        return PlainTextResponse(std::string(v.get_string()), o.status_code);
    return JSONResponse(v, o.status_code);
}

Response to_response_text(std::string s, const RouteOptions& o) {
    switch (o.response_class) {
        case ResponseClass::HTML:
            return HTMLResponse(std::move(s), o.status_code);
        case ResponseClass::PlainText:
            return PlainTextResponse(std::move(s), o.status_code);
        default:
            // The text becomes a JSON string, so hi is sent as "hi" with quotes.
            return JSONResponse(json::string(s), o.status_code);
    }
}

void fail_validation(Scope& s) {
    // The errors are moved into the thrown exception; otherwise they stay in the scope and the
    // scope is marked invalid.
    if (s.wrapped) throw RequestValidationError(std::move(s.errors));
    s.invalid = true;
}

}  // namespace detail

APIRouter::APIRouter(RouterOptions o)
    : prefix(std::move(o.prefix)), tags(std::move(o.tags)), dependencies(std::move(o.dependencies)) {
    // An empty prefix is allowed; "/api" passes, while "api" and "/api/" are rejected.
    if (!prefix.empty() && (prefix.front() != '/' || prefix.back() == '/'))
        throw std::invalid_argument("a router prefix must start with '/' and must not end with '/': " +
                                    prefix);
}

APIRouter::~APIRouter() = default;

Route& APIRouter::add_route(std::shared_ptr<Route> route) {
    // Building first means a bad path or Path parameter throws before the route is stored.
    route->build();
    routes_.push_back(std::move(route));
    return *routes_.back();
}

// Each route is copied with the path this router's prefix + the include prefix + its path, so
// "/api" + "/v1" + "/items" gives "/api/v1/items". Tags are this router's, then the include's
// (kept even when repeated), then the route's own tags not yet present. Dependencies follow the
// same order, so the outer ones run first.
void APIRouter::include_router(const APIRouter& other, IncludeOptions o) {
    if (&other == this) throw std::invalid_argument("a router cannot include itself");
    if (!o.prefix.empty() && (o.prefix.front() != '/' || o.prefix.back() == '/'))
        throw std::invalid_argument("an include prefix must start with '/' and must not end with '/': " +
                                    o.prefix);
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
        // The include can only turn schema listing off, never back on.
        if (o.include_in_schema && !*o.include_in_schema) copy->options.include_in_schema = false;
        // Mounted routes are stored unbuilt; the others are built again through add_route with
        // their new path.
        if (copy->mount) {
            copy->path = prefix + o.prefix + r->path;
            routes_.push_back(std::move(copy));
        } else {
            add_route(std::move(copy));
        }
    }
}

}  // namespace taloran::web
