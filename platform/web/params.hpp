// Typed handler parameters.
//
// A handler (or a dependency) is a callable whose parameters say what it needs of the request:
//
//     router.get("/items/{item_id}", {.summary = "Read an item", .tags = {"items"}},
//         [](Path<"item_id", int> item_id, Query<"q", std::optional<std::string>> q,
//            Depends<&current_user> user) -> awaitable<json::value> { ... });
//
//   Path<"name", T>     a path parameter, converted and validated as T (422 with loc ["path", name])
//   Query<"name", T>    a query parameter; std::optional<T> when it may be absent, std::vector<T> for repeats
//   Header<"name", T>   a header field (T defaults to std::string; std::optional for an optional one)
//   ... , Rules{...}>   a third argument gives a path, query or header parameter the limits a body field
//                       takes, checked after the conversion, answered 422 like a body's, and shown in the
//                       OpenAPI document:  Query<"limit", int, Rules{.default_ = 20, .ge = 1, .le = 100}>
//   Json<T>             the JSON body validated against T's schema (loc ["body", field, ...])
//   Form<T>             an application/x-www-form-urlencoded body validated against T's schema
//   Request&            the request itself
//   Depends<X>          the value of the dependency X, resolved once per request and shared by every
//                       dependent of that request. X is a function, a pointer to an object with
//                       operator() (a security scheme, say), or a member function of a router class, which
//                       is then bound to the router the route was declared on.
//   Yield<T>            (last parameter of a dependency only) makes the dependency wrap the rest of the
//                       request: it calls `co_await yield(value)` once, which runs every later dependency and
//                       the handler; errors of the handler come out of that call as exceptions, and what the
//                       dependency does after the call is its teardown.
//
// A dependency returns T, awaitable<T>, void or awaitable<void>; with a Yield<T> parameter it returns
// awaitable<void>. Its own parameters follow the same rules.
#pragma once

#include "platform/model/reflect.hpp"
#include "platform/web/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace taloran::web {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// A string usable as a template argument: Query<"limit", int>.
template <std::size_t N>
struct FixedString {
    char data[N]{};
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, data); }
    constexpr std::string_view view() const { return {data, N - 1}; }
};

// A number in a parameter's rules; unset unless given.
struct RuleValue {
    enum class Kind : unsigned char { unset, boolean, integer, real };
    Kind kind = Kind::unset;
    long long integer = 0;
    double real = 0;

    constexpr RuleValue() = default;
    constexpr RuleValue(bool v) : kind(Kind::boolean), integer(v) {}
    constexpr RuleValue(int v) : kind(Kind::integer), integer(v) {}
    constexpr RuleValue(long v) : kind(Kind::integer), integer(v) {}
    constexpr RuleValue(long long v) : kind(Kind::integer), integer(v) {}
    constexpr RuleValue(unsigned v) : kind(Kind::integer), integer(v) {}
    constexpr RuleValue(double v) : kind(Kind::real), real(v) {}
    constexpr bool is_set() const { return kind != Kind::unset; }
};

// The limits of a path, query or header parameter, as model::FieldOptions gives them to a body field:
// bounds for numbers (items of a list), lengths in characters for texts (in items for a list), and a
// default for a number or flag that may be absent. A parameter with a default is not required.
struct Rules {
    RuleValue default_;
    RuleValue gt, ge, lt, le;
    RuleValue min_length, max_length;
};

template <FixedString Name, class T = std::string, Rules R = Rules{}>
struct Path {
    T value;
    static constexpr std::string_view name() { return Name.view(); }
    const T& operator*() const noexcept { return value; }
    const T* operator->() const noexcept { return &value; }
    operator const T&() const noexcept { return value; }
};

template <FixedString Name, class T = std::string, Rules R = Rules{}>
struct Query {
    T value;
    static constexpr std::string_view name() { return Name.view(); }
    const T& operator*() const noexcept { return value; }
    const T* operator->() const noexcept { return &value; }
    operator const T&() const noexcept { return value; }
};

template <FixedString Name, class T = std::string, Rules R = Rules{}>
struct Header {
    T value;
    static constexpr std::string_view name() { return Name.view(); }
    const T& operator*() const noexcept { return value; }
    const T* operator->() const noexcept { return &value; }
    operator const T&() const noexcept { return value; }
};

template <class T>
struct Json {
    T value;
    T& operator*() noexcept { return value; }
    const T& operator*() const noexcept { return value; }
    T* operator->() noexcept { return &value; }
    const T* operator->() const noexcept { return &value; }
};

template <class T>
struct Form {
    T value;
    T& operator*() noexcept { return value; }
    const T& operator*() const noexcept { return value; }
    T* operator->() noexcept { return &value; }
    const T* operator->() const noexcept { return &value; }
};

// The rest of the request, handed to a wrapping dependency.
template <class T>
class Yield {
  public:
    explicit Yield(std::function<awaitable<void>(T&)> fn) : fn_(std::move(fn)) {}
    awaitable<void> operator()(T& value) const { return fn_(value); }

  private:
    std::function<awaitable<void>(T&)> fn_;
};

namespace detail {

template <class T>
struct awaitable_inner {
    using type = void;
    static constexpr bool is_awaitable = false;
};
template <class T, class E>
struct awaitable_inner<boost::asio::awaitable<T, E>> {
    using type = T;
    static constexpr bool is_awaitable = true;
};

template <class T>
struct is_yield : std::false_type {};
template <class T>
struct is_yield<Yield<T>> : std::true_type {
    using value_type = T;
};

template <class... A>
struct type_list {
    static constexpr std::size_t size = sizeof...(A);
};

template <class R, class... A>
struct signature {
    using result = R;
    using args = type_list<A...>;
};

template <class F>
struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <class R, class... A>
struct callable_traits<R (*)(A...)> : signature<R, A...> {};
template <class R, class... A>
struct callable_traits<R (*)(A...) noexcept> : signature<R, A...> {};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...)> : signature<R, A...> {
    using owner = C;
};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...) const> : signature<R, A...> {
    using owner = C;
};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...) noexcept> : signature<R, A...> {
    using owner = C;
};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...) const noexcept> : signature<R, A...> {
    using owner = C;
};

template <class L>
struct last_arg {
    using type = void;
};
template <class A>
struct last_arg<type_list<A>> {
    using type = A;
};
template <class A, class B, class... R>
struct last_arg<type_list<A, B, R...>> : last_arg<type_list<B, R...>> {};

// What a dependency with result R and arguments Args gives its dependents.
template <class R, class Args>
struct dependency_value {
    using last = std::remove_cvref_t<typename last_arg<Args>::type>;
    static constexpr bool wraps = is_yield<last>::value;
    using inner = std::conditional_t<awaitable_inner<R>::is_awaitable, typename awaitable_inner<R>::type, R>;
    using type = std::conditional_t<wraps, typename is_yield<last>::value_type,
                                    std::conditional_t<std::is_void_v<inner>, std::monostate, inner>>;
};

template <auto X>
struct dependency_target {
    using pointer = decltype(X);
    static constexpr bool is_member = std::is_member_function_pointer_v<pointer>;
    static constexpr bool is_object =
        std::is_pointer_v<pointer> && !std::is_function_v<std::remove_pointer_t<pointer>>;
    using traits =
        std::conditional_t<is_object, callable_traits<std::remove_cv_t<std::remove_pointer_t<pointer>>>,
                           callable_traits<pointer>>;
    using value_type = typename dependency_value<typename traits::result, typename traits::args>::type;
};

}  // namespace detail

template <auto X>
class Depends {
  public:
    using value_type = typename detail::dependency_target<X>::value_type;

    explicit Depends(value_type* value) noexcept : value_(value) {}
    value_type& operator*() const noexcept { return *value_; }
    value_type* operator->() const noexcept { return value_; }
    value_type& get() const noexcept { return *value_; }
    operator value_type&() const noexcept { return *value_; }

  private:
    value_type* value_;
};

}  // namespace taloran::web
