// Column values of the SQL toolkit.
//
// `Value` is the one dynamic type that travels between records, expressions, bound parameters and
// result rows: null, a truth value, a 64-bit integer, a double, text, bytes, a calendar date, a time of
// day, a date-time (naive, local wall clock), an exact decimal kept as text, or JSON kept as text.
// Values never become SQL text: they are always bound as parameters.
#pragma once

#include <boost/json/fwd.hpp>

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace taloran::sql {

// Room for the text form of any date, time of day or date-time (`write`), whatever its fields hold.
inline constexpr std::size_t kTimeTextMax = 96;

// A calendar date (proleptic Gregorian), no time zone.
struct Date {
    int year = 1970;
    int month = 1;
    int day = 1;
    auto operator<=>(const Date&) const = default;
    // "YYYY-MM-DD"
    std::string to_string() const;
    // The same text into `out` (kTimeTextMax bytes); returns its end.
    char* write(char* out) const;
    // Accepts "YYYY-MM-DD"; throws ValueError otherwise.
    static Date parse(std::string_view text);
    // The same without the exception: nullopt for text `parse` refuses.
    static std::optional<Date> try_parse(std::string_view text) noexcept;
    static Date today_local();
};

// A time of day with microseconds, no time zone.
struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    auto operator<=>(const TimeOfDay&) const = default;
    // "HH:MM:SS" or "HH:MM:SS.ffffff" when microseconds are set.
    std::string to_string() const;
    char* write(char* out) const;
    // Accepts "HH:MM", "HH:MM:SS" and a fraction of up to six digits.
    static TimeOfDay parse(std::string_view text);
    static std::optional<TimeOfDay> try_parse(std::string_view text) noexcept;
    static TimeOfDay now_local();
};

// A naive date and time (the host's local wall clock when taken from `now_local`).
struct DateTime {
    Date date;
    TimeOfDay time;
    auto operator<=>(const DateTime&) const = default;
    // "YYYY-MM-DD HH:MM:SS[.ffffff]"
    std::string to_string() const;
    char* write(char* out) const;
    // Accepts a date, a blank or "T", and a time; a trailing "Z" or numeric offset is refused.
    static DateTime parse(std::string_view text);
    static std::optional<DateTime> try_parse(std::string_view text) noexcept;
    static DateTime now_local();
    DateTime without_microseconds() const {
        DateTime d = *this;
        d.time.microsecond = 0;
        return d;
    }
};

// An exact decimal number, kept as its text ("-12.50").
struct Numeric {
    std::string text;
    bool operator==(const Numeric&) const = default;
};

// A JSON document, kept as its serialised text.
struct Json {
    std::string text;
    bool operator==(const Json&) const = default;
};

using Blob = std::vector<std::uint8_t>;

// A value of the wrong kind was asked for, or text could not be parsed.
class ValueError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

class Value {
  public:
    enum class Kind { Null, Bool, Int, Double, Text, Blob, Date, Time, DateTime, Numeric, Json };
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Blob, Date,
                                 TimeOfDay, DateTime, Numeric, Json>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    Value(bool b) : v_(b) {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
        : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(static_cast<double>(f)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Blob b) : v_(std::move(b)) {}
    Value(Date d) : v_(d) {}
    Value(TimeOfDay t) : v_(t) {}
    Value(DateTime t) : v_(t) {}
    Value(Numeric n) : v_(std::move(n)) {}
    Value(Json j) : v_(std::move(j)) {}
    template <typename T>
    Value(const std::optional<T>& o) {
        if (o) *this = Value(*o);
    }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return v_.index() == 0; }
    const Storage& storage() const noexcept { return v_; }

    // Strict accessors: each accepts its own kind and the loss-free conversions named; anything else
    // throws ValueError naming both kinds.
    bool as_bool() const;                // bool, or an integer 0/1
    std::int64_t as_int() const;         // integer, bool, or a double with no fraction
    double as_double() const;            // double, integer, numeric
    const std::string& as_text() const;  // text only
    const Blob& as_blob() const;         // bytes only
    Date as_date() const;                // date, date-time (its date), or ISO text
    TimeOfDay as_time() const;           // time of day, or ISO text
    DateTime as_datetime() const;        // date-time, date (midnight), or ISO text
    Numeric as_numeric() const;          // numeric, integer, double, or decimal text
    Json as_json() const;                // JSON, or text that holds JSON

    // Typed access: get<std::int64_t>(), get<std::string>(), get<std::optional<int>>() ...
    template <typename T>
    T get() const;

    // The text form for display and logs (null is "None", booleans "True"/"False").
    std::string to_string() const;

    // The system's definition of "empty": null, false, zero, or an empty text.
    bool is_empty() const noexcept;

    static const char* kind_name(Kind k) noexcept;

    // JSON: numbers, strings, booleans and null map directly; dates and times become ISO text,
    // numerics their decimal text, bytes base64 text, JSON values their parsed document.
    boost::json::value to_json() const;
    static Value from_json(const boost::json::value& v);
    // Appends the JSON text of `to_json()` to `out`, as the serializer writes it, without building the
    // document; bytes of text that are not UTF-8 are written as "\ufffd", so the text is valid JSON.
    void write_json(std::string& out) const;
    // The same at `out`, which has room for `json_room()` bytes (never 0 here); returns the end.
    char* write_json(char* out) const noexcept;
    // The most bytes `write_json` writes for this value; 0 when that is not known before writing
    // (doubles, bytes, decimals, documents), and only `write_json(std::string&)` writes it.
    std::size_t json_room() const noexcept;

    friend bool operator==(const Value& a, const Value& b);

  private:
    Storage v_;
};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <typename T>
T Value::get() const {
    if constexpr (std::is_same_v<T, Value>) {
        return *this;
    } else if constexpr (detail::is_optional<T>::value) {
        if (is_null()) return std::nullopt;
        return get<typename T::value_type>();
    } else if constexpr (std::is_same_v<T, bool>) {
        return as_bool();
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(as_int());
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(as_double());
    } else if constexpr (std::is_same_v<T, std::string>) {
        return as_text();
    } else if constexpr (std::is_same_v<T, Blob>) {
        return as_blob();
    } else if constexpr (std::is_same_v<T, Date>) {
        return as_date();
    } else if constexpr (std::is_same_v<T, TimeOfDay>) {
        return as_time();
    } else if constexpr (std::is_same_v<T, DateTime>) {
        return as_datetime();
    } else if constexpr (std::is_same_v<T, Numeric>) {
        return as_numeric();
    } else if constexpr (std::is_same_v<T, Json>) {
        return as_json();
    } else {
        static_assert(sizeof(T) == 0, "no conversion from sql::Value to this type");
    }
}

using Params = std::vector<Value>;

// Appends `text` as a JSON string (quoted and escaped as the serializer does; bytes that are not
// UTF-8 written as "\ufffd").
void write_json_string(std::string& out, std::string_view text);

}  // namespace taloran::sql
