/*
 * Implements the column value types: strict ISO parsing and zero-padded printing of dates and
 * times, the checked conversions between the kinds a Value can hold, and its JSON output. The text
 * writers put characters into a caller's buffer and return its end, and to_string, to_json and
 * write_json all build on them. JSON comes out on one of two paths. For null, booleans, integers,
 * text and the time kinds, json_room gives an upper bound, append_written grows the string by it,
 * write_json fills it, and the string is cut back to what was written. Doubles, bytes, decimals
 * and documents have a room of 0 and go through to_json and boost::json::serialize instead.
 */
#include "platform/sql/value.hpp"
#include "platform/runtime/text.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <sys/time.h>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

namespace taloran::sql {

namespace {

// Always throws, which lets each accessor below end with this call and no return statement.
[[noreturn]] void wrong_kind(Value::Kind have, const char* want) {
    throw ValueError(fmt::format("value of kind {} cannot be read as {}", Value::kind_name(have), want));
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    // On failure `out` is left untouched; n is at most 4 here, so `v` cannot overflow an int.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// `m` must be 1..12 because it indexes the table, which is why parse_date checks the month before
// the day. For example, 2024-02 gives 29 and 1900-02 gives 28, since 1900 is divisible by 100 but
// not by 400.
int days_in(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

bool parse_date(std::string_view s, Date& d) {
    // Exactly ten characters, so a sign, a five-digit year or trailing text is refused.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!digits(s, 0, 4, d.year) || !digits(s, 5, 2, d.month) || !digits(s, 8, 2, d.day)) return false;
    return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= days_in(d.year, d.month);
}

bool parse_time(std::string_view s, TimeOfDay& t) {
    // Reset first, so fields the text leaves out stay zero: "09:30" gives 09:30:00.000000.
    t = {};
    if (s.size() < 5 || s[2] != ':' || !digits(s, 0, 2, t.hour) || !digits(s, 3, 2, t.minute)) return false;
    std::size_t pos = 5;
    if (pos < s.size()) {
        if (s[pos] != ':' || !digits(s, pos + 1, 2, t.second)) return false;
        pos += 3;
        if (pos < s.size()) {
            if (s[pos] != '.') return false;
            ++pos;
            int n = 0, us = 0;
            // Reads at most six fraction digits, so `us` stays below 1000000.
            while (pos < s.size() && n < 6) {
                if (s[pos] < '0' || s[pos] > '9') return false;
                us = us * 10 + (s[pos] - '0');
                ++pos, ++n;
            }
            // Digits beyond microseconds are dropped (PostgreSQL never sends them; others may).
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
            // "12:00:00." (no digits) and anything left after the digits, such as a zone suffix,
            // are refused.
            if (n == 0 || pos != s.size()) return false;
            // Scales a short fraction to microseconds: ".5" gives n=1 and us=5, then 5×10^5 =
            // 500000.
            for (; n < 6; ++n) us *= 10;
            t.microsecond = us;
        }
    }
    // Hour 24 and second 60 are refused; there are no leap seconds.
    return t.hour < 24 && t.minute < 60 && t.second < 60;
}

// Seconds and microseconds come from a single gettimeofday reading, so they agree; localtime_r is
// the reentrant form and fills the caller's own `tm`.
std::tm local_now(int& usec) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm tm{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    usec = static_cast<int>(tv.tv_usec);
    return tm;
}

// Accepts an optional sign, digits and at most one dot, with at least one digit. "-.5" and "7."
// pass; "", ".", "1e3" and "1,5" fail.
bool is_decimal_text(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    bool any = false, dot = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9')
            any = true;
        else if (s[i] == '.' && !dot)
            dot = true;
        else
            return false;
    }
    return any;
}

std::string double_text(double d) {
    // Shortest text that reads back to the same double; whole numbers keep ".0".
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // 3.0 prints as "3", which becomes "3.0"; 1e20 prints as "1e+20" and stays as it is. "inf" and
    // "nan" get no suffix.
    if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with "=" padding; the reserve is exact, e.g. 4 bytes give (4+2)/3×4 = 8
// characters.
std::string base64(const Blob& b) {
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += kB64[v >> 18], out += kB64[(v >> 12) & 63], out += kB64[(v >> 6) & 63], out += kB64[v & 63];
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three and "=", so
    // the output length is always a multiple of four.
    if (i + 1 == b.size()) {
        unsigned v = b[i] << 16;
        out += kB64[v >> 18], out += kB64[(v >> 12) & 63], out += "==";
    } else if (i + 2 == b.size()) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8);
        out += kB64[v >> 18], out += kB64[(v >> 12) & 63], out += kB64[(v >> 6) & 63], out += '=';
    }
    return out;
}

}  // namespace

// The text forms are written digit by digit into a caller's buffer: a page of records formats two or
// three of them per row. Each field is zero-padded to its width, a minus sign counting towards it, and
// a field wider than its width is written whole ("-001", "10000"): the printf-style "%04d" form.
namespace {

// Indexed by width: the fast path in put_padded needs value < 10^width so that the pairs fill the
// field exactly.
constexpr int kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

// "00" to "99", for writing two digits at once.
constexpr auto kPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i)
        t[2 * i] = static_cast<char>('0' + i / 10), t[2 * i + 1] = static_cast<char>('0' + i % 10);
    return t;
}();

char* put_padded(char* out, int value, int width) {
    // The usual fields (two-digit ones, a four-digit year, six digits of microseconds) by pairs of digits.
    if (value >= 0 && (width == 2 || width == 4 || width == 6) && value < kPowers[width]) {
        // Pairs are written from the right. For 2024 at width 4, i=2 writes "24", value becomes
        // 20, then i=0 writes "20".
        for (int i = width - 2; i >= 0; i -= 2, value /= 100)
            std::memcpy(out + i, &kPairs[2 * (value % 100)], 2);
        return out + width;
    }
    // Negated in unsigned arithmetic, so INT_MIN needs no int negation; ten digits hold any 32-bit
    // magnitude.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    // The sign uses up one place of the width, so -5 at width 2 gives "-5" and 12345 at width 4
    // gives all five digits.
    if (value < 0) *out++ = '-', --width;
    for (int i = n; i < width; ++i) *out++ = '0';
    while (n) *out++ = digits[--n];
    return out;
}

}  // namespace

// Fields are written as stored, with no range check; with the widths used the text fits in
// kTimeTextMax.
char* Date::write(char* out) const {
    out = put_padded(out, year, 4);
    *out++ = '-';
    out = put_padded(out, month, 2);
    *out++ = '-';
    return put_padded(out, day, 2);
}

std::string Date::to_string() const {
    char buf[kTimeTextMax];
    return std::string(buf, write(buf));
}

std::optional<Date> Date::try_parse(std::string_view text) noexcept {
    Date d;
    if (!parse_date(text, d)) return std::nullopt;
    return d;
}

Date Date::parse(std::string_view text) {
    if (auto d = try_parse(text)) return *d;
    throw ValueError(fmt::format("not a date (YYYY-MM-DD): '{}'", text));
}

Date Date::today_local() {
    return DateTime::now_local().date;
}

char* TimeOfDay::write(char* out) const {
    out = put_padded(out, hour, 2);
    *out++ = ':';
    out = put_padded(out, minute, 2);
    *out++ = ':';
    out = put_padded(out, second, 2);
    // A zero fraction is left out, so 12:00:00.000000 prints as "12:00:00", which parses back to
    // the same value.
    if (!microsecond) return out;
    *out++ = '.';
    return put_padded(out, microsecond, 6);
}

std::string TimeOfDay::to_string() const {
    char buf[kTimeTextMax];
    return std::string(buf, write(buf));
}

std::optional<TimeOfDay> TimeOfDay::try_parse(std::string_view text) noexcept {
    TimeOfDay t;
    if (!parse_time(text, t)) return std::nullopt;
    return t;
}

TimeOfDay TimeOfDay::parse(std::string_view text) {
    if (auto t = try_parse(text)) return *t;
    throw ValueError(fmt::format("not a time of day (HH:MM[:SS[.ffffff]]): '{}'", text));
}

TimeOfDay TimeOfDay::now_local() {
    return DateTime::now_local().time;
}

char* DateTime::write(char* out) const {
    out = date.write(out);
    *out++ = ' ';
    return time.write(out);
}

std::string DateTime::to_string() const {
    char buf[kTimeTextMax];
    return std::string(buf, write(buf));
}

std::optional<DateTime> DateTime::try_parse(std::string_view text) noexcept {
    DateTime dt;
    // A bare date is accepted as a date-time at midnight.
    if (text.size() == 10 && parse_date(text, dt.date)) return dt;
    // Sixteen characters is the shortest form: a date, a blank or 'T', then "HH:MM", as in
    // "2024-01-05T08:30".
    if (text.size() < 16 || (text[10] != ' ' && text[10] != 'T') ||
        !parse_date(text.substr(0, 10), dt.date) || !parse_time(text.substr(11), dt.time))
        return std::nullopt;
    return dt;
}

DateTime DateTime::parse(std::string_view text) {
    if (auto dt = try_parse(text)) return *dt;
    throw ValueError(fmt::format("not a date-time (YYYY-MM-DD HH:MM[:SS[.ffffff]]): '{}'", text));
}

DateTime DateTime::now_local() {
    int usec = 0;
    std::tm tm = local_now(usec);
    // std::tm counts years from 1900 and months from 0, hence the offsets.
    return DateTime{Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday},
                    TimeOfDay{tm.tm_hour, tm.tm_min, tm.tm_sec, usec}};
}

const char* Value::kind_name(Kind k) noexcept {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return "integer";
        case Kind::Double:
            return "double";
        case Kind::Text:
            return "text";
        case Kind::Blob:
            return "bytes";
        case Kind::Date:
            return "date";
        case Kind::Time:
            return "time";
        case Kind::DateTime:
            return "datetime";
        case Kind::Numeric:
            return "numeric";
        case Kind::Json:
            return "json";
    }
    return "?";
}

bool Value::as_bool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    // Only the integers 0 and 1 convert, so 2 throws instead of becoming true.
    if (auto* i = std::get_if<std::int64_t>(&v_); i && (*i == 0 || *i == 1)) return *i == 1;
    wrong_kind(kind(), "bool");
}

std::int64_t Value::as_int() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (auto* b = std::get_if<bool>(&v_)) return *b ? 1 : 0;
    // The double must have no fraction and a magnitude below about 9.2e18 so the cast fits int64:
    // 3.0 gives 3, while 3.5 and 1e19 throw.
    if (auto* d = std::get_if<double>(&v_); d && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18)
        return static_cast<std::int64_t>(*d);
    if (auto* n = std::get_if<Numeric>(&v_)) {
        std::int64_t out = 0;
        auto& t = n->text;
        // The whole text must be an integer in range. "12" gives 12; "12.50" stops at '.' and
        // throws ValueError, and so does an overflowing value.
        auto r = std::from_chars(t.data(), t.data() + t.size(), out);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return out;
    }
    wrong_kind(kind(), "integer");
}

double Value::as_double() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    // std::stod throws std::invalid_argument or std::out_of_range itself, not ValueError, and it
    // stops reading at the first character it cannot use.
    if (auto* n = std::get_if<Numeric>(&v_)) return std::stod(n->text);
    wrong_kind(kind(), "double");
}

const std::string& Value::as_text() const {
    if (auto* s = std::get_if<std::string>(&v_)) return *s;
    wrong_kind(kind(), "text");
}

const Blob& Value::as_blob() const {
    if (auto* b = std::get_if<Blob>(&v_)) return *b;
    wrong_kind(kind(), "bytes");
}

Date Value::as_date() const {
    if (auto* d = std::get_if<Date>(&v_)) return *d;
    if (auto* dt = std::get_if<DateTime>(&v_)) return dt->date;
    // Text is parsed strictly; text that is not a date throws ValueError from Date::parse.
    if (auto* s = std::get_if<std::string>(&v_)) return Date::parse(*s);
    wrong_kind(kind(), "date");
}

TimeOfDay Value::as_time() const {
    if (auto* t = std::get_if<TimeOfDay>(&v_)) return *t;
    if (auto* s = std::get_if<std::string>(&v_)) return TimeOfDay::parse(*s);
    wrong_kind(kind(), "time");
}

DateTime Value::as_datetime() const {
    if (auto* dt = std::get_if<DateTime>(&v_)) return *dt;
    // The default TimeOfDay makes this midnight.
    if (auto* d = std::get_if<Date>(&v_)) return DateTime{*d, {}};
    if (auto* s = std::get_if<std::string>(&v_)) return DateTime::parse(*s);
    wrong_kind(kind(), "datetime");
}

Numeric Value::as_numeric() const {
    if (auto* n = std::get_if<Numeric>(&v_)) return *n;
    if (auto* i = std::get_if<std::int64_t>(&v_)) return Numeric{std::to_string(*i)};
    if (auto* d = std::get_if<double>(&v_)) return Numeric{double_text(*d)};
    // Text is accepted only in the plain decimal form that is_decimal_text checks, and it is kept
    // exactly as written.
    if (auto* s = std::get_if<std::string>(&v_); s && is_decimal_text(*s)) return Numeric{*s};
    wrong_kind(kind(), "numeric");
}

Json Value::as_json() const {
    if (auto* j = std::get_if<Json>(&v_)) return *j;
    if (auto* s = std::get_if<std::string>(&v_)) {
        boost::system::error_code ec;
        (void)boost::json::parse(*s, ec);
        if (!ec) return Json{*s};
        throw ValueError("text is not valid JSON");
    }
    wrong_kind(kind(), "json");
}

std::string Value::to_string() const {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "None";
            else if constexpr (std::is_same_v<T, bool>)
                return x ? "True" : "False";
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return std::to_string(x);
            else if constexpr (std::is_same_v<T, double>)
                return double_text(x);
            else if constexpr (std::is_same_v<T, std::string>)
                return x;
            else if constexpr (std::is_same_v<T, Blob>)
                return base64(x);
            else if constexpr (std::is_same_v<T, Numeric> || std::is_same_v<T, Json>)
                return x.text;
            else
                return x.to_string();
        },
        v_);
}

// Only null, bool, int, double and text can be empty, so a zero Numeric, an empty Blob or an empty
// JSON array never is.
bool Value::is_empty() const noexcept {
    switch (kind()) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return !std::get<bool>(v_);
        case Kind::Int:
            return std::get<std::int64_t>(v_) == 0;
        case Kind::Double:
            return std::get<double>(v_) == 0.0;
        case Kind::Text:
            return std::get<std::string>(v_).empty();
        default:
            return false;
    }
}

boost::json::value Value::to_json() const {
    return std::visit(
        [](const auto& x) -> boost::json::value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return nullptr;
            else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, double>)
                return x;
            else if constexpr (std::is_same_v<T, std::string>)
                return boost::json::string(x);
            else if constexpr (std::is_same_v<T, Blob>)
                return boost::json::string(base64(x));
            else if constexpr (std::is_same_v<T, Numeric>)
                return boost::json::string(x.text);
            else if constexpr (std::is_same_v<T, Json>)
                return boost::json::parse(x.text);
            else {
                // Dates and times straight into the JSON string, no text of their own in between.
                char buf[kTimeTextMax];
                // write returns the end of the text, so the length is end minus start, with no
                // intermediate std::string.
                return boost::json::string(std::string_view(buf, x.write(buf) - buf));
            }
        },
        v_);
}

namespace {

// Whether any of the eight bytes of `w` needs more than a copy in a JSON string: a control character,
// a quote, a backslash, or a byte of a multi-byte sequence (which is checked for being UTF-8).
constexpr bool needs_escape(std::uint64_t w) noexcept {
    // Tests all eight bytes at once. w&highs finds bytes ≥0x80, the subtraction of 0x20 in each
    // byte finds bytes below 0x20, and XOR turns quotes and backslashes into zero bytes for
    // has_zero. A borrow between bytes starts only at a byte that really matches, so a false
    // result means all eight can be copied as they are.
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    return ((w & highs) | ((w - ones * 0x20) & ~w & highs) | has_zero(w ^ (ones * '"')) |
            has_zero(w ^ (ones * '\\'))) != 0;
}

// Printable ASCII other than the quote and backslash, the byte-by-byte form of needs_escape.
constexpr bool is_plain(unsigned c) noexcept {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// How many bytes of `text` from its start go into a JSON string as they are: eight at a time while
// none of them needs a look of its own.
std::size_t plain_prefix(std::string_view text) noexcept {
    // memcpy loads each word without any alignment needed; the loop stops at the first word
    // holding a byte to look at.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    for (std::uint64_t w; i + 8 <= n; i += 8) {
        std::memcpy(&w, p + i, 8);
        if (needs_escape(w)) break;
    }
    // Reached only when the loop ran out of full words, not when it broke on one. The tail is
    // padded with spaces (0x20, plain) so one test covers it.
    if (i < n && n - i < 8) {
        // The last few bytes as one word too, filled up with plain ones.
        std::uint64_t w = 0x2020202020202020ull;
        std::memcpy(&w, p + i, n - i);
        if (!needs_escape(w)) return n;
    }
    while (i < n && is_plain(p[i])) ++i;
    return i;
}

// Room for `text` as a JSON string: its plain start as it is, six bytes ("\u001f", "\ufffd") for each
// byte after it at most, and the quotes.
std::size_t json_string_room(std::string_view text, std::size_t plain) noexcept {
    // Six bytes per byte is the worst case, because valid UTF-8 sequences are copied at their own
    // length. Ten bytes with plain=4 give 4+36+2 = 42.
    return plain + 6 * (text.size() - plain) + 2;
}

// Writes `text` as a JSON string at `d` (see json_string_room); `plain` bytes of it need no escape.
char* put_json_string(char* d, std::string_view text, std::size_t plain) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    *d++ = '"';
    std::memcpy(d, text.data(), plain);
    d += plain;
    auto put = [&d](std::string_view s) {
        std::memcpy(d, s.data(), s.size());
        d += s.size();
    };
    for (std::size_t i = plain; i < n;) {
        const unsigned c = p[i];
        if (is_plain(c)) {
            *d++ = static_cast<char>(c);
            ++i;
        } else if (c >= 0x80) {
            if (std::size_t len = rt::utf8_sequence(text.substr(i))) {
                put(text.substr(i, len));
                i += len;
            } else {
                put("\\ufffd");
                ++i;
            }
        } else {
            switch (c) {
                case '"':
                    put("\\\"");
                    break;
                case '\\':
                    put("\\\\");
                    break;
                case '\b':
                    put("\\b");
                    break;
                case '\f':
                    put("\\f");
                    break;
                case '\n':
                    put("\\n");
                    break;
                case '\r':
                    put("\\r");
                    break;
                case '\t':
                    put("\\t");
                    break;
                default: {
                    const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                    put(std::string_view(u, sizeof u));
                }
            }
            ++i;
        }
    }
    *d++ = '"';
    return d;
}

// Writes through `write(char*) -> char*` into `out`, which grows by `room` bytes for it and keeps
// what was written.
template <typename Write>
void append_written(std::string& out, std::size_t room, Write write) {
    // `write` must stay within `room`; the final resize cuts the unused part of the reservation
    // back off.
    std::size_t at = out.size();
    out.resize(at + room);
    char* end = write(out.data() + at);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
    std::size_t plain = plain_prefix(text);
    append_written(out, json_string_room(text, plain),
                   [&](char* d) { return put_json_string(d, text, plain); });
}

namespace {
// Strings up to this length skip plain_prefix in json_room and reserve the worst case.
constexpr std::size_t kShortText = 64;
}  // namespace

std::size_t Value::json_room() const noexcept {
    return std::visit(
        [](const auto& x) -> std::size_t {
            using T = std::decay_t<decltype(x)>;
            // 5 bytes fit "false" and "null"; 20 fit INT64_MIN, "-9223372036854775808".
            if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, bool>)
                return 5;
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return 20;
            // A short text gets room for the worst case rather than a look at its bytes: they are
            // looked at once more as it is written.
            else if constexpr (std::is_same_v<T, std::string>)
                return json_string_room(x, x.size() <= kShortText ? 0 : plain_prefix(x));
            else if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, TimeOfDay> ||
                               std::is_same_v<T, DateTime>)
                return kTimeTextMax + 2;
            else
                return 0;
        },
        v_);
}

// The caller guarantees json_room() bytes at `d`; nothing here checks the space.
char* Value::write_json(char* d) const noexcept {
    return std::visit(
        [d](const auto& x) mutable -> char* {
            using T = std::decay_t<decltype(x)>;
            auto put = [&d](std::string_view s) {
                std::memcpy(d, s.data(), s.size());
                return d + s.size();
            };
            if constexpr (std::is_same_v<T, std::monostate>) {
                return put("null");
            } else if constexpr (std::is_same_v<T, bool>) {
                return put(x ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // The 20 bytes match the room promised for integers.
                return std::to_chars(d, d + 20, x).ptr;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return put_json_string(d, x, plain_prefix(x));
            } else if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, TimeOfDay> ||
                                 std::is_same_v<T, DateTime>) {
                *d = '"';
                // The quote is written before the text and after its returned end.
                char* end = x.write(d + 1);
                *end++ = '"';
                return end;
            } else {
                return d;  // no room was promised (json_room() is 0)
            }
        },
        v_);
}

// A nonzero room selects the direct writer; otherwise the value is serialized through to_json.
void Value::write_json(std::string& out) const {
    if (std::size_t room = json_room()) {
        append_written(out, room, [this](char* d) { return write_json(d); });
        return;
    }
    // Doubles, bytes, decimals and documents: rare in pages, written by the serializer itself.
    out += boost::json::serialize(to_json());
}

// Objects and arrays become Json holding their serialized text. An unsigned value above INT64_MAX,
// such as 18446744073709551615, is kept as Numeric text rather than wrapped.
Value Value::from_json(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return {};
        case boost::json::kind::bool_:
            return v.get_bool();
        case boost::json::kind::int64:
            return v.get_int64();
        case boost::json::kind::uint64: {
            auto u = v.get_uint64();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return Numeric{std::to_string(u)};
            return static_cast<std::int64_t>(u);
        }
        case boost::json::kind::double_:
            return v.get_double();
        case boost::json::kind::string:
            return std::string(v.get_string());
        default:
            return Json{boost::json::serialize(v)};
    }
}

bool operator==(const Value& a, const Value& b) {
    // Values of the same kind compare with variant equality, so Numeric "1.0" and the integer 1
    // differ, as do true and 1, since only integers and doubles are compared across kinds below.
    if (a.v_.index() == b.v_.index()) return a.v_ == b.v_;
    // Numbers compare by value across integer and double, as the database would.
    auto num = [](const Value& v) -> std::optional<double> {
        if (auto* i = std::get_if<std::int64_t>(&v.v_)) return static_cast<double>(*i);
        if (auto* d = std::get_if<double>(&v.v_)) return *d;
        return std::nullopt;
    };
    auto x = num(a), y = num(b);
    return x && y && *x == *y;
}

}  // namespace taloran::sql
