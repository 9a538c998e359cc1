// The templates behind routing.hpp: how each kind of handler parameter is documented and extracted,
// how dependencies and handlers become the steps of a route's plan, and how a handler's value becomes a
// response. Included by platform/web/routing.hpp; include that instead.
#pragma once

#include "platform/web/routing.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

namespace taloran::web {

namespace detail {

void check_path_param(const PlanBuilder& b, std::string_view name);
model::Loc loc_of(const char* where, std::string_view name);

// Builds one model type per T on first use (a function-local static) and hands out the same
// pointer after that.
template <class T>
const model::TypePtr& type_for() {
    static const model::TypePtr t = model::type_of<T>();
    return t;
}

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Handler values whose JSON shape is known: described structs and lists of them.
template <class T>
struct is_described_model : std::bool_constant<model::detail::is_described_struct<T>> {};
// A list of described structs also has a known JSON shape.
template <class T, class A>
struct is_described_model<std::vector<T, A>> : is_described_model<T> {};

// Validation errors are added to the Scope instead of being thrown, so every failing parameter of
// a request is reported. The result is nullopt when any error occurs; otherwise the value that
// validate_value returned is converted to T.
template <class T>
std::optional<T> convert(Scope& s, const model::Type& type, const json::value& input, model::Loc loc) {
    std::vector<model::ErrorRecord> errors;
    json::value v = model::validate_value(type, input, loc, errors);
    if (!errors.empty()) {
        s.add_errors(std::move(errors));
        return std::nullopt;
    }
    return model::from_json<T>(v);
}
template <class T>
std::optional<T> convert(Scope& s, const json::value& input, model::Loc loc) {
    return convert<T>(s, *type_for<T>(), input, std::move(loc));
}

// The type of a parameter declared with `rules`: lengths and bounds attached as a body field gets them
// (bounds given narrow the type's own range, never widen it); for a list, lengths count its items and bounds
// apply to each item.
model::TypePtr with_rules(const model::TypePtr& type, const Rules& rules, bool list);
json::value rule_json(const RuleValue& v);

// Strips one std::optional so that rules and fast parsers see the value type.
template <class T>
struct unwrap_optional {
    using type = T;
};
template <class T>
struct unwrap_optional<std::optional<T>> {
    using type = T;
};

// Declaration errors of Rules, caught at compile time.
template <class T, Rules R, bool InPath>
struct rules_check {
    using V = typename unwrap_optional<T>::type;
    using E = typename std::conditional_t<is_vector<V>::value, V, std::vector<V>>::value_type;
    // E is the item type of a list and the value type otherwise, so bounds on a list of numbers
    // apply to its items. bool is not counted as a number.
    static constexpr bool number = std::is_arithmetic_v<E> && !std::is_same_v<E, bool>;
    static constexpr bool bounds = R.gt.is_set() || R.ge.is_set() || R.lt.is_set() || R.le.is_set();
    // Bounds written as true or false are rejected; other kinds pass.
    static constexpr bool numeric_bounds = [] {
        for (const RuleValue& v : {R.gt, R.ge, R.lt, R.le})
            if (v.kind == RuleValue::Kind::boolean) return false;
        return true;
    }();
    static constexpr bool lengths = R.min_length.is_set() || R.max_length.is_set();
    // Unset lengths pass; set ones must be integers of 0 or more.
    static constexpr bool sizes = [] {
        for (const RuleValue& v : {R.min_length, R.max_length})
            if (v.is_set() && (v.kind != RuleValue::Kind::integer || v.integer < 0)) return false;
        return true;
    }();
    static_assert(!bounds || number, "gt, ge, lt and le limit numbers (or the items of a list of numbers)");
    static_assert(numeric_bounds, "gt, ge, lt and le must be numbers");
    static_assert(!lengths || std::is_same_v<V, std::string> || is_vector<V>::value,
                  "min_length and max_length limit texts and lists");
    static_assert(sizes, "min_length and max_length must be non-negative integers");
    static_assert(!R.default_.is_set() || !InPath, "a path parameter is always present: it takes no default");
    static_assert(!R.default_.is_set() || (std::is_arithmetic_v<T> && !is_optional<T>::value),
                  "a default is given to a number or a flag; use std::optional for other absent values");
    static_assert(!R.default_.is_set() ||
                      (std::is_same_v<T, bool> ? R.default_.kind == RuleValue::Kind::boolean
                       : std::is_integral_v<T> ? R.default_.kind == RuleValue::Kind::integer
                                               : R.default_.kind != RuleValue::Kind::boolean),
                  "the default does not have the parameter's type");
    // An integer default must fit T; for example, 300 as the default of a std::uint8_t parameter
    // fails at compile time.
    static constexpr bool default_fits = [] {
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
            return !R.default_.is_set() || std::in_range<T>(R.default_.integer);
        else
            return true;
    }();
    static_assert(default_fits, "the default is outside the range of the parameter's type");
    // Naming `ok` in param_type forces every static_assert above to be instantiated.
    static constexpr bool ok = true;
};

// Checked at compile time, and the constrained type is built once per combination of T, R and
// InPath. is_vector<T> decides whether lengths count list items.
template <class T, Rules R, bool InPath>
const model::TypePtr& param_type() {
    static_assert(rules_check<T, R, InPath>::ok);
    static const model::TypePtr t = with_rules(type_for<T>(), R, is_vector<T>::value);
    return t;
}

// A flag's default is read from the integer field as nonzero; a floating default uses `real` when
// given as one and otherwise converts the integer.
template <class T, Rules R>
T default_value() {
    if constexpr (std::is_same_v<T, bool>)
        return R.default_.integer != 0;
    else if constexpr (std::is_integral_v<T>)
        return static_cast<T>(R.default_.integer);
    else
        return static_cast<T>(R.default_.kind == RuleValue::Kind::real
                                  ? R.default_.real
                                  : static_cast<double>(R.default_.integer));
}

// Required unless the parameter is optional, a list, or has a default. The default is also written
// into the documented schema.
template <class T, Rules R, bool InPath>
ParamDoc param_doc(const char* in, std::string_view name) {
    ParamDoc d{in, std::string(name), !is_optional<T>::value && !is_vector<T>::value && !R.default_.is_set(),
               param_type<T, R, InPath>()};
    if constexpr (R.default_.is_set()) d.default_ = rule_json(R.default_);
    return d;
}

// The fast path of a text parameter: plain texts, flags and numbers that pass their limits convert here
// without JSON values; anything else (a failure to report, an e-mail address, an enumeration) goes
// through the validation layer, which gives the same value or the error records a body would get.
bool fast_text(const model::Type& t, std::string_view text);
bool fast_bool(std::string_view text, bool& out);
bool fast_integer(const model::Type& t, std::string_view text, std::int64_t& out);
bool fast_real(const model::Type& t, std::string_view text, double& out);
bool fast_count(const model::Type& t, std::size_t n);

// Picks the fast parser by the value type. nullopt is not an error: it sends the caller to full
// validation, which either gives the value or records the errors.
template <class U>
std::optional<U> parse_fast(const model::Type& t, std::string_view text) {
    if constexpr (std::is_same_v<U, std::string>) {
        if (fast_text(t, text)) return U(text);
    } else if constexpr (std::is_same_v<U, bool>) {
        bool b;
        if (fast_bool(text, b)) return b;
    } else if constexpr (std::is_integral_v<U>) {
        // The type's range is among its bounds; checked here as well, so a value never wraps.
        std::int64_t n;
        // in_range stops a value like 300 from wrapping into a std::uint8_t; such text falls
        // through to validation.
        if (fast_integer(t, text, n) && std::in_range<U>(n)) return static_cast<U>(n);
    } else if constexpr (std::is_floating_point_v<U>) {
        double d;
        if (fast_real(t, text, d)) return static_cast<U>(d);
    }
    return std::nullopt;
}

// A single path, query or header parameter; `found` is its text when the request has it.
template <class T, Rules R>
std::optional<T> text_param(Scope& s, const model::Type& type, const char* where, std::string_view name,
                            std::optional<std::string_view> found) {
    // An absent parameter takes its default, then an empty optional, and only otherwise records a
    // "missing" error at (where, name).
    if (!found) {
        if constexpr (R.default_.is_set()) {
            return default_value<T, R>();
        } else if constexpr (is_optional<T>::value) {
            return std::optional<T>(std::in_place);  // not T{}: g++ warns of copying its unset value
        } else {
            s.add_errors({model::ErrorRecord{"missing", loc_of(where, name), "Field required", nullptr, {}}});
            return std::nullopt;
        }
    }
    // T(...) wraps the parsed value when T is a std::optional.
    if (auto v = parse_fast<typename unwrap_optional<T>::type>(type, *found)) return T(std::move(*v));
    return convert<T>(s, type, json::string(*found), loc_of(where, name));
}

// A repeated query or header parameter.
template <class T>
std::optional<T> list_param(Scope& s, const model::Type& type, const char* where, std::string_view name,
                            const std::vector<std::string_view>& found) {
    // The fast path is used only when the item count passes and every item parses. One failure
    // sends the whole list, as a JSON array of strings, through validation.
    if (fast_count(type, found.size())) {
        T out;
        out.reserve(found.size());
        for (auto f : found) {
            auto v = parse_fast<typename T::value_type>(*type.items, f);
            if (!v) break;
            out.push_back(std::move(*v));
        }
        if (out.size() == found.size()) return out;
    }
    json::array a;
    for (auto v : found) a.emplace_back(json::string(v));
    return convert<T>(s, type, a, loc_of(where, name));
}

}  // namespace detail

// How each parameter type is planned (documentation, sub-dependencies) and extracted per request.
template <class P>
struct param {
    // sizeof(P) is never 0, but the assertion is evaluated only when an unsupported parameter type
    // instantiates this primary template.
    static_assert(
        sizeof(P) == 0,
        "unsupported handler parameter: use Path, Query, Header, Json, Form, Depends, Request& or Yield");
};

// Needs no planning; the handler receives the request itself through a reference wrapper.
template <>
struct param<Request> {
    using holder = std::reference_wrapper<Request>;
    static void plan(PlanBuilder&) {}
    static std::optional<holder> extract(Scope& s) { return std::ref(s.request); }
};

template <FixedString Name, class T, Rules R>
struct param<Path<Name, T, R>> {
    using holder = Path<Name, T, R>;
    static_assert(!detail::is_vector<T>::value && !detail::is_optional<T>::value,
                  "a path parameter is one value that is always present");
    static void plan(PlanBuilder& b) {
        detail::check_path_param(b, Name.view());
        b.plan.doc.add_param(detail::param_doc<T, R, true>("path", Name.view()));
    }
    static std::optional<holder> extract(Scope& s) {
        auto v = detail::text_param<T, R>(s, *detail::param_type<T, R, true>(), "path", Name.view(),
                                          s.request.path_param(Name.view()));
        if (!v) return std::nullopt;
        return holder{std::move(*v)};
    }
};

template <FixedString Name, class T, Rules R>
struct param<Query<Name, T, R>> {
    using holder = Query<Name, T, R>;
    static void plan(PlanBuilder& b) {
        b.plan.doc.add_param(detail::param_doc<T, R, false>("query", Name.view()));
    }
    // A list parameter reads every occurrence; a single one reads query(name).
    static std::optional<holder> extract(Scope& s) {
        const auto& type = *detail::param_type<T, R, false>();
        std::optional<T> v;
        if constexpr (detail::is_vector<T>::value)
            v = detail::list_param<T>(s, type, "query", Name.view(), s.request.query_all(Name.view()));
        else
            v = detail::text_param<T, R>(s, type, "query", Name.view(), s.request.query(Name.view()));
        if (!v) return std::nullopt;
        return holder{std::move(*v)};
    }
};

template <FixedString Name, class T, Rules R>
struct param<Header<Name, T, R>> {
    using holder = Header<Name, T, R>;
    static void plan(PlanBuilder& b) {
        b.plan.doc.add_param(detail::param_doc<T, R, false>("header", Name.view()));
    }
    // A single header takes the last occurrence when the name repeats.
    static std::optional<holder> extract(Scope& s) {
        const auto& type = *detail::param_type<T, R, false>();
        std::optional<T> v;
        if constexpr (detail::is_vector<T>::value)
            v = detail::list_param<T>(s, type, "header", Name.view(), s.request.headers.get_all(Name.view()));
        else
            v = detail::text_param<T, R>(s, type, "header", Name.view(),
                                         s.request.headers.get_last(Name.view()));
        if (!v) return std::nullopt;
        return holder{std::move(*v)};
    }
};

template <class T>
struct param<Json<T>> {
    using holder = Json<T>;
    static void plan(PlanBuilder& b) {
        b.plan.doc.body = BodyDoc{"application/json", [](json::object& defs) -> json::object {
                                      return model::type_json_schema(*detail::type_for<T>(), defs);
                                  }};
    }
    // Without a JSON body, the parameter fails without adding an error here; a converted body
    // reports errors under location "body".
    static std::optional<holder> extract(Scope& s) {
        const json::value* body = s.json_body();
        if (!body) return std::nullopt;
        auto v = detail::convert<T>(s, *body, {std::string("body")});
        if (!v) return std::nullopt;
        return holder{std::move(*v)};
    }
};

template <class T>
struct param<Form<T>> {
    using holder = Form<T>;
    // Planning sets the documented body, so a handler with both Json and Form documents whichever
    // is planned last.
    static void plan(PlanBuilder& b) {
        b.plan.doc.body =
            BodyDoc{"application/x-www-form-urlencoded", [](json::object& defs) -> json::object {
                        return model::type_json_schema(*detail::type_for<T>(), defs);
                    }};
    }
    static std::optional<holder> extract(Scope& s) {
        // The form body is validated like a JSON body, with errors under "body".
        auto v = detail::convert<T>(s, s.form_body(), {std::string("body")});
        if (!v) return std::nullopt;
        return holder{std::move(*v)};
    }
};

namespace detail {

// Each X gets a distinct variable, and its address serves as the dependency's identity in DepKey.
template <auto X>
inline const char dependency_tag = 0;

// Calls a member function on a fixed object. std::forward<A> moves arguments taken by value.
template <class C, class R, class... A>
struct bound_member {
    C* self;
    R (C::*fn)(A...);
    R operator()(A... a) const { return (self->*fn)(std::forward<A>(a)...); }
};
template <class C, class R, class... A>
struct bound_const_member {
    const C* self;
    R (C::*fn)(A...) const;
    R operator()(A... a) const { return (self->*fn)(std::forward<A>(a)...); }
};
// Calls an object's operator() through a pointer, so the object is used in place.
template <class O, class R, class... A>
struct object_call {
    O* object;
    R operator()(A... a) const { return (*object)(std::forward<A>(a)...); }
};

template <class C, class R, class... A>
auto bind_member(C* self, R (C::*fn)(A...)) {
    return bound_member<C, R, A...>{self, fn};
}
template <class C, class R, class... A>
auto bind_member(C* self, R (C::*fn)(A...) const) {
    return bound_const_member<C, R, A...>{self, fn};
}
template <class O, class R, class... A>
auto call_object(O* o, R (O::*)(A...)) {
    return object_call<O, R, A...>{o};
}
template <class O, class R, class... A>
auto call_object(O* o, R (O::*)(A...) const) {
    return object_call<O, R, A...>{o};
}

// Removes the last type from a pack: <A, B, Y> gives type_list<A, B>.
template <class... A>
struct drop_last;
template <class A>
struct drop_last<A> {
    using type = type_list<>;
};
template <class A, class B, class... R>
struct drop_last<A, B, R...> {
    template <class L>
    struct prepend;
    template <class... X>
    struct prepend<type_list<X...>> {
        using type = type_list<A, X...>;
    };
    using type = typename prepend<typename drop_last<B, R...>::type>::type;
};

// When the last parameter is Yield<T>, marks the callable as wrapping and leaves Yield out of the
// parameters to extract.
template <class F>
struct plain_args;
template <class... A>
struct plain_args<type_list<A...>> {
    static constexpr bool wraps =
        sizeof...(A) > 0 && is_yield<std::remove_cvref_t<typename last_arg<type_list<A...>>::type>>::value;
    using type = std::conditional_t<wraps, typename drop_last<A...>::type, type_list<A...>>;
};
template <>
struct plain_args<type_list<>> {
    static constexpr bool wraps = false;
    using type = type_list<>;
};

// Every extraction runs even after one fails, so all errors of a request are collected. The result
// is nullopt when any extraction failed.
template <class... P>
std::optional<std::tuple<typename param<std::remove_cvref_t<P>>::holder...>> extract_args(Scope& s,
                                                                                          type_list<P...>) {
    // Braced initialisation runs the extractions left to right, so errors come out in parameter order.
    std::tuple<std::optional<typename param<std::remove_cvref_t<P>>::holder>...> parts{
        param<std::remove_cvref_t<P>>::extract(s)...};
    // The trailing `&& true` makes the fold valid for an empty pack, which yields true.
    bool ok = std::apply([](auto&... o) { return (static_cast<bool>(o) && ... && true); }, parts);
    if (!ok) return std::nullopt;
    return std::apply(
        [](auto&... o) {
            return std::tuple<typename param<std::remove_cvref_t<P>>::holder...>{std::move(*o)...};
        },
        parts);
}
template <class... P>
void plan_args(PlanBuilder& b, type_list<P...>) {
    (param<std::remove_cvref_t<P>>::plan(b), ...);
}

// Matches dependency objects that add their own documentation, such as security requirements, to a
// route.
template <class F>
concept Documents = requires(const F& f, RouteDoc& d) {
    f.document(d);
};

// Adds the step of callable `f` (after the steps of what it depends on) unless `key` is already planned.
template <class F>
std::size_t add_dependency_step(PlanBuilder& b, DepKey key, F f) {
    // A key already in the plan returns its step index, so a dependency shared by several
    // parameters runs once per request and each user reads the same value.
    if (auto i = b.find(key)) return *i;
    using traits = callable_traits<F>;
    using R = typename traits::result;
    using args = plain_args<typename traits::args>;
    using Args = typename args::type;
    // The dependency's own parameters are planned first, so their steps get lower indices and run
    // before this one.
    plan_args(b, Args{});
    Step st;
    st.key = key;
    if constexpr (args::wraps) {
        using Y = std::remove_cvref_t<typename last_arg<typename traits::args>::type>;
        using T = typename is_yield<Y>::value_type;
        st.wraps = true;
        // When its parameters fail, the step marks itself failed but still runs the rest, so later
        // extraction sees the failure. Otherwise `f` must call the Yield exactly once. The rest of
        // the request then runs inside that call, with a pointer to the yielded value, which lives
        // in f's frame until the rest returns.
        st.run_wrapped = [f](Scope& s, std::size_t i,
                             std::function<awaitable<void>()> rest) -> awaitable<void> {
            auto a = extract_args(s, Args{});
            if (!a) {
                s.failed[i] = 1;
                co_await rest();
                co_return;
            }
            bool yielded = false;
            Yield<T> y([&s, i, &yielded, &rest](T& value) -> awaitable<void> {
                if (yielded) throw std::logic_error("a dependency yielded twice");
                yielded = true;
                s.pointers[i] = &value;
                co_await rest();
            });
            co_await std::apply([&](auto&&... x) { return f(std::move(x)..., y); }, std::move(*a));
            if (!yielded) throw std::logic_error("a dependency returned without yielding");
        };
    } else {
        // Stores the result under step i; a void result stores std::monostate so the step still
        // holds a value. Failed parameters mark the step and skip the call.
        st.run = [f](Scope& s, std::size_t i) -> awaitable<void> {
            auto a = extract_args(s, Args{});
            if (!a) {
                s.failed[i] = 1;
                co_return;
            }
            if constexpr (awaitable_inner<R>::is_awaitable) {
                using T = typename awaitable_inner<R>::type;
                if constexpr (std::is_void_v<T>) {
                    co_await std::apply(f, std::move(*a));
                    s.store(i, std::monostate{});
                } else {
                    s.store(i, co_await std::apply(f, std::move(*a)));
                }
            } else if constexpr (std::is_void_v<R>) {
                std::apply(f, std::move(*a));
                s.store(i, std::monostate{});
            } else {
                s.store(i, std::apply(f, std::move(*a)));
            }
        };
    }
    return b.add(std::move(st));
}

template <auto X>
std::size_t add_dependency(PlanBuilder& b);

Response to_response_json(json::value v, const RouteOptions& o);
Response to_response_text(std::string s, const RouteOptions& o);

// Choosing by type: a Response passes through, text becomes a text response, void becomes JSON
// null, a json::value is passed on unchanged, and any other value is converted with
// model::to_json.
template <class R>
Response to_response(R&& r, const RouteOptions& o) {
    using U = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<U, Response>) {
        return std::forward<R>(r);
    } else if constexpr (std::is_same_v<U, std::string>) {
        return to_response_text(std::forward<R>(r), o);
    } else if constexpr (std::is_same_v<U, std::monostate>) {
        return to_response_json(nullptr, o);
    } else if constexpr (std::is_same_v<U, json::value>) {
        // Handed on, not converted: a copy of a large answer costs as much as building it.
        return to_response_json(std::forward<R>(r), o);
    } else {
        return to_response_json(model::to_json(r), o);
    }
}

// The handler's parameters failed validation: answered 422 after the steps, or raised where a wrapping
// dependency must see the failure as an error of the rest of the request.
void fail_validation(Scope& s);

// Adds the handler's dependencies and its final step, which stores the response.
template <class H>
void add_handler_step(PlanBuilder& b, const RouteOptions& options, H handler) {
    using traits = callable_traits<H>;
    using R = typename traits::result;
    using Args = typename traits::args;
    // A handler runs last and has no continuation to wrap.
    static_assert(!plain_args<Args>::wraps, "a handler cannot take Yield<T>; only dependencies can");
    plan_args(b, Args{});
    using V = std::remove_cvref_t<
        std::conditional_t<awaitable_inner<R>::is_awaitable, typename awaitable_inner<R>::type, R>>;
    // The success schema is documented only for described structs and lists of them; other results
    // are documented without a schema.
    if constexpr (is_described_model<V>::value)
        b.plan.doc.response = [](json::object& defs) {
            return model::type_json_schema(*type_for<V>(), defs);
        };
    Step st;
    // Errors recorded by earlier steps, or a failed extraction here, skip the handler and go to
    // fail_validation.
    st.run = [handler, options](Scope& s, std::size_t) -> awaitable<void> {
        auto a = extract_args(s, Args{});
        if (!s.errors.empty() || !a) {
            fail_validation(s);
            co_return;
        }
        if constexpr (awaitable_inner<R>::is_awaitable) {
            using T = typename awaitable_inner<R>::type;
            if constexpr (std::is_void_v<T>) {
                co_await std::apply(handler, std::move(*a));
                s.response = to_response(std::monostate{}, options);
            } else {
                s.response = to_response(co_await std::apply(handler, std::move(*a)), options);
            }
        } else if constexpr (std::is_void_v<R>) {
            std::apply(handler, std::move(*a));
            s.response = to_response(std::monostate{}, options);
        } else {
            s.response = to_response(std::apply(handler, std::move(*a)), options);
        }
    };
    b.add(std::move(st));
}

}  // namespace detail

template <auto X>
struct param<Depends<X>> {
    using holder = Depends<X>;
    using value_type = typename Depends<X>::value_type;
    static void plan(PlanBuilder& b) { detail::add_dependency<X>(b); }
    static std::optional<holder> extract(Scope& s);
};

// Only the holder type is given: plain_args removes Yield from the parameters that are planned and
// extracted.
template <class T>
struct param<Yield<T>> {
    using holder = Yield<T>;
};

namespace detail {

// A member function is bound to the router the plan is built for, and that router is part of its
// key. An object dependency documents itself the first time its key is planned. A free function is
// planned as it is.
template <auto X>
std::size_t add_dependency(PlanBuilder& b) {
    using target = dependency_target<X>;
    if constexpr (target::is_member) {
        using traits = callable_traits<decltype(X)>;
        using C = typename traits::owner;
        auto* self = dynamic_cast<C*>(b.router);
        if (!self)
            throw std::logic_error(
                "a route uses a dependency of another router class than the one it is declared on");
        return add_dependency_step(b, DepKey{&dependency_tag<X>, self}, bind_member(self, X));
    } else if constexpr (target::is_object) {
        using O = std::remove_pointer_t<decltype(X)>;
        DepKey key{&dependency_tag<X>, nullptr};
        if constexpr (Documents<O>) {
            if (!b.find(key)) X->document(b.plan.doc);
        }
        return add_dependency_step(b, key, call_object(X, &O::operator()));
    } else {
        return add_dependency_step(b, DepKey{&dependency_tag<X>, nullptr}, X);
    }
}

}  // namespace detail

template <auto X>
std::optional<Depends<X>> param<Depends<X>>::extract(Scope& s) {
    // A member dependency's key also holds its router, so its step is found by tag alone. Other
    // dependencies are looked up by their full key.
    DepKey key{&detail::dependency_tag<X>, nullptr};
    if constexpr (detail::dependency_target<X>::is_member) {
        // Bound to the route's router; the plan holds exactly one step with this tag.
        for (std::size_t i = 0; i < s.plan.steps.size(); ++i)
            if (s.plan.steps[i].key.id == key.id) {
                // A failed dependency fails this parameter without a new error; the errors were
                // recorded by the dependency's own parameters.
                if (s.failed[i]) return std::nullopt;
                return Depends<X>(static_cast<value_type*>(s.pointers[i]));
            }
        throw std::logic_error("dependency not planned");
    } else {
        std::size_t i = s.index_of(key);
        if (s.failed[i]) return std::nullopt;
        return Depends<X>(static_cast<value_type*>(s.pointers[i]));
    }
}

}  // namespace taloran::web
