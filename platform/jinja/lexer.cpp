/*
 * Turns a template source into a flat list of tokens that always ends with an Eof token. The
 * constructor copies the source with line ends made uniform, then run calls root until the input
 * is used up. Each call to root emits the text before the next tag as Data and hands the tag to
 * inside, comment or raw, which move pos_ past it. All of these share pos_, lineno_, tokens_ and
 * line_starting_, which records whether the last tag consumed ended on a newline so lstrip_blocks
 * can tell that following text starts a line. Malformed input is reported as TemplateSyntaxError
 * carrying the line reached so far.
 */
#include "platform/jinja/lexer.hpp"

#include "platform/jinja/template.hpp"
#include "platform/runtime/text.hpp"

#include <algorithm>
#include <cstdint>

namespace taloran::jinja::detail {

namespace {

bool is_space(char c) {
    // The white space of the reference lexer's \s, limited to ASCII.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           (c >= '\x1c' && c <= '\x1f');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || is_digit(c);
}

// Callers add this to lineno_ for every span they consume, including spans that produce no token,
// so line numbers stay exact.
int count_newlines(std::string_view s) {
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// Used for the '-' sign, e.g. "ab \n\t" becomes "ab", which also drops the newlines.
std::string rstrip_ws(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && is_space(s[n - 1])) --n;
    return std::string(s.substr(0, n));
}

// Returns -1 for anything that is not a hex digit; number also uses it to check digits against
// bases 2 and 8 by rejecting values at or above the base.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Backslash escapes of a string literal, as Python's unicode-escape codec reads them.
std::string unescape(std::string_view body) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        // A backslash that is the last character of the body has nothing to escape and is kept as
        // is.
        if (c != '\\' || i + 1 >= body.size()) {
            out += c;
            continue;
        }
        char e = body[++i];
        switch (e) {
            // Backslash followed by a newline is a line continuation: both characters are dropped.
            case '\n':
                break;
            case '\\':
                out += '\\';
                break;
            case '\'':
                out += '\'';
                break;
            case '"':
                out += '"';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x':
            case 'u':
            case 'U': {
                // For example "\x41" reads '4' then '1', giving cp = 4*16+1 = 65, which is
                // appended as "A".
                int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                std::uint32_t cp = 0;
                bool ok = true;
                for (int k = 1; ok && k <= digits; ++k) {
                    if (i + k >= body.size() || hex_value(body[i + k]) < 0)
                        ok = false;
                    else
                        cp = cp * 16 + static_cast<std::uint32_t>(hex_value(body[i + k]));
                }
                // string_literal catches this and rethrows it as a syntax error with the template
                // name and line.
                if (!ok) throw TypeError("truncated \\" + std::string(1, e) + " escape");
                rt::append_utf8(out, cp);
                // Leaves i on the last hex digit; the loop's own ++i then steps past it.
                i += digits;
                break;
            }
            default:
                // Up to three octal digits in all, e.g. "\101" gives 1*64+0*8+1 = 65.
                if (e >= '0' && e <= '7') {
                    std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
                    for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7';
                         ++k)
                        cp = cp * 8 + static_cast<std::uint32_t>(body[++i] - '0');
                    rt::append_utf8(out, cp);
                } else {
                    // Unknown escapes such as "\q" keep both the backslash and the character.
                    out += '\\';
                    out += e;
                }
        }
    }
    return out;
}

// One-shot tokenizer: run moves tokens_ out, so each instance serves a single run. name_ is a
// reference, so the name string must outlive the instance.
class Lexer {
  public:
    Lexer(std::string_view source, const std::string& name, const LexOptions& options)
        : name_(name), opt_(options) {
        // Every line end becomes "\n"; without keep_trailing_newline one final newline goes.
        src_.reserve(source.size());
        for (std::size_t i = 0; i < source.size(); ++i) {
            // Both "\r\n" and a lone "\r" collapse to one "\n", e.g. "a\r\n" becomes "a\n" and,
            // without keep_trailing_newline, then "a".
            if (source[i] == '\r') {
                src_ += '\n';
                if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
            } else
                src_ += source[i];
        }
        if (!opt_.keep_trailing_newline && !src_.empty() && src_.back() == '\n') src_.pop_back();
    }

    // Each call to root consumes at least the rest of the source or one whole tag, so the loop
    // always ends; Eof gets the final line number.
    std::vector<Token> run() {
        while (pos_ < src_.size()) root();
        tokens_.push_back({Tok::Eof, "", lineno_});
        return std::move(tokens_);
    }

  private:
    // The line reported is lineno_ as counted so far, which callers have not yet advanced past the
    // construct being read.
    [[noreturn]] void fail(const std::string& message) { throw TemplateSyntaxError(message, name_, lineno_); }

    // A match that would run past the end of src_ fails, because compare clamps the length it
    // reads.
    bool at(std::size_t p, std::string_view s) const { return src_.compare(p, s.size(), s) == 0; }

    // Callers emit before advancing lineno_, so each token carries the line on which it starts.
    void emit(Tok type, std::string value) { tokens_.push_back({type, std::move(value), lineno_}); }

    // Applies the '-' sign or lstrip_blocks to the text before a tag; emits it; advances the line.
    void emit_leading_text(std::string_view text, char sign, bool is_variable) {
        std::string data(text);
        if (sign == '-') {
            data = rstrip_ws(text);
        } else if (sign != '+' && opt_.lstrip_blocks && !is_variable) {
            auto nl = text.rfind('\n');
            std::size_t l_pos = nl == std::string_view::npos ? 0 : nl + 1;
            if (l_pos > 0 || line_starting_) {
                bool only_blanks = std::all_of(text.begin() + static_cast<std::ptrdiff_t>(l_pos), text.end(),
                                               [](char c) { return c == ' ' || c == '\t'; });
                if (only_blanks) data = std::string(text.substr(0, l_pos));
            }
        }
        if (!data.empty()) emit(Tok::Data, data);
        // Counts newlines in the original text, so newlines removed by stripping still advance the
        // line.
        lineno_ += count_newlines(text);
    }

    // Length of a block end at p ("+%}", "-%}" with following white space, "%}" with the newline
    // trim_blocks drops), or 0.
    std::size_t block_end_at(std::size_t p) const {
        if (at(p, "+%}")) return 3;
        if (at(p, "-%}")) {
            std::size_t e = p + 3;
            while (e < src_.size() && is_space(src_[e])) ++e;
            return e - p;
        }
        if (at(p, "%}")) return (opt_.trim_blocks && at(p + 2, "\n")) ? 3 : 2;
        return 0;
    }

    void root() {
        std::size_t tag = pos_;
        while (true) {
            tag = src_.find('{', tag);
            // A '{' that is the last character cannot open a tag. Since run only calls root while
            // pos_ < size, this Data token is never empty.
            if (tag == std::string::npos || tag + 1 >= src_.size()) {
                emit(Tok::Data, src_.substr(pos_));
                lineno_ += count_newlines(std::string_view(src_).substr(pos_));
                pos_ = src_.size();
                return;
            }
            char k = src_[tag + 1];
            if (k == '%' || k == '{' || k == '#') break;
            ++tag;
        }
        std::string_view text = std::string_view(src_).substr(pos_, tag - pos_);
        char kind = src_[tag + 1];
        std::size_t after = tag + 2;
        char sign = 0;
        // The sign sits right after the opener and controls stripping of the text before the tag.
        if (after < src_.size() && (src_[after] == '-' || src_[after] == '+')) sign = src_[after++];

        if (kind == '%') {
            // {% raw %} opens a verbatim block.
            std::size_t p = after;
            while (p < src_.size() && is_space(src_[p])) ++p;
            // Spots "{% raw %}" and "{%- raw -%}"; if no closing "%}" follows "raw", end stays 0
            // and the tag is lexed as an ordinary block.
            if (at(p, "raw")) {
                std::size_t q = p + 3;
                while (q < src_.size() && is_space(src_[q])) ++q;
                std::size_t end = 0;
                if (at(q, "-%}")) {
                    end = q + 3;
                    while (end < src_.size() && is_space(src_[end])) ++end;
                } else if (at(q, "%}")) {
                    end = q + 2;
                }
                if (end) {
                    emit_leading_text(text, sign, false);
                    std::string_view tagtext = std::string_view(src_).substr(tag, end - tag);
                    lineno_ += count_newlines(tagtext);
                    // True when the opening tag ended by consuming a newline, so the raw content
                    // starts a line for lstrip_blocks.
                    line_starting_ = src_[end - 1] == '\n';
                    pos_ = end;
                    raw();
                    return;
                }
            }
            emit_leading_text(text, sign, false);
            emit(Tok::BlockBegin, "");
            line_starting_ = false;
            // Starting after the sign keeps '-' or '+' out of the tag's tokens.
            pos_ = after;
            inside(Tok::BlockEnd);
        } else if (kind == '{') {
            emit_leading_text(text, sign, true);
            emit(Tok::VariableBegin, "");
            line_starting_ = false;
            pos_ = after;
            inside(Tok::VariableEnd);
        } else {
            // Comments produce no token; only the text before them is emitted.
            emit_leading_text(text, sign, false);
            line_starting_ = false;
            pos_ = after;
            comment();
        }
    }

    // Stops at the first "#}" in any of its sign forms; newlines in the comment body and in the
    // consumed white space all advance lineno_.
    void comment() {
        for (std::size_t p = pos_; p < src_.size(); ++p) {
            std::size_t len = 0;
            if (at(p, "+#}"))
                len = 3;
            else if (at(p, "-#}")) {
                std::size_t e = p + 3;
                while (e < src_.size() && is_space(src_[e])) ++e;
                len = e - p;
            } else if (at(p, "#}"))
                len = (opt_.trim_blocks && at(p + 2, "\n")) ? 3 : 2;
            if (len) {
                lineno_ += count_newlines(std::string_view(src_).substr(pos_, p + len - pos_));
                line_starting_ = src_[p + len - 1] == '\n';
                pos_ = p + len;
                return;
            }
        }
        fail("Missing end of comment tag");
    }

    // Candidates such as "{% endrawx %}" or an "{% endraw" without a valid block end are skipped
    // and the scan continues. Everything up to the real closing tag becomes one Data token,
    // stripped according to the endraw tag's sign.
    void raw() {
        for (std::size_t p = pos_; p < src_.size(); ++p) {
            if (!at(p, "{%")) continue;
            std::size_t q = p + 2;
            char sign = 0;
            if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) sign = src_[q++];
            while (q < src_.size() && is_space(src_[q])) ++q;
            if (!at(q, "endraw")) continue;
            q += 6;
            while (q < src_.size() && is_space(src_[q])) ++q;
            std::size_t len = block_end_at(q);
            if (!len) continue;
            std::string_view text = std::string_view(src_).substr(pos_, p - pos_);
            emit_leading_text(text, sign, false);
            std::size_t end = q + len;
            lineno_ += count_newlines(std::string_view(src_).substr(p, end - p));
            line_starting_ = src_[end - 1] == '\n';
            pos_ = end;
            return;
        }
        fail("Missing end of raw directive");
    }

    // Tokens of an expression or statement up to its closing tag.
    void inside(Tok end_type) {
        // Stack of expected closers; the end tag is recognised only when it is empty. For "{{
        // {'a':1}}}" the first '}' closes the dict and the remaining "}}" ends the variable.
        std::vector<char> balance;
        while (true) {
            // Returns without an end token, leaving the unterminated tag for the parser to report.
            if (pos_ >= src_.size()) return;  // the parser reports the missing end
            if (balance.empty()) {
                std::size_t len = 0;
                if (end_type == Tok::BlockEnd)
                    len = block_end_at(pos_);
                else if (at(pos_, "-}}")) {
                    std::size_t e = pos_ + 3;
                    while (e < src_.size() && is_space(src_[e])) ++e;
                    len = e - pos_;
                } else if (at(pos_, "}}"))
                    len = 2;
                if (len) {
                    emit(end_type, "");
                    // Counts newlines only within the end tag span, i.e. those swallowed by '-' or
                    // trim_blocks.
                    lineno_ += count_newlines(std::string_view(src_).substr(pos_, len));
                    line_starting_ = src_[pos_ + len - 1] == '\n';
                    pos_ += len;
                    return;
                }
            }
            char c = src_[pos_];
            // White space separates tokens but emits none.
            if (is_space(c)) {
                std::size_t e = pos_;
                while (e < src_.size() && is_space(src_[e])) ++e;
                lineno_ += count_newlines(std::string_view(src_).substr(pos_, e - pos_));
                pos_ = e;
                continue;
            }
            if (is_digit(c)) {
                number();
                continue;
            }
            if (is_name_start(c)) {
                std::size_t e = pos_;
                while (e < src_.size() && is_name_char(src_[e])) ++e;
                emit(Tok::Name, src_.substr(pos_, e - pos_));
                pos_ = e;
                continue;
            }
            if (c == '\'' || c == '"') {
                string_literal();
                continue;
            }
            // Two-character operators are tried first so "**" is not lexed as two '*'; a lone '!'
            // matches nothing and fails.
            static constexpr std::string_view two[] = {"//", "**", "==", "!=", ">=", "<="};
            std::string op;
            for (auto t : two)
                if (at(pos_, t)) op = std::string(t);
            if (op.empty() && std::string_view("+-/*%~[](){}><=.:|,;").find(c) != std::string_view::npos)
                op = std::string(1, c);
            // The offset is into the normalised source, not the original text.
            if (op.empty()) fail(std::string("unexpected char '") + c + "' at " + std::to_string(pos_));
            if (op == "{")
                balance.push_back('}');
            else if (op == "(")
                balance.push_back(')');
            else if (op == "[")
                balance.push_back(']');
            else if (op == "}" || op == ")" || op == "]") {
                if (balance.empty()) fail("unexpected '" + op + "'");
                char expected = balance.back();
                balance.pop_back();
                if (expected != op[0])
                    fail("unexpected '" + op + "', expected '" + std::string(1, expected) + "'");
            }
            emit(Tok::Operator, op);
            pos_ += op.size();
        }
    }

    // Digits with single underscores between them; returns the end or `p` when there are none.
    std::size_t digits(std::size_t p) const {
        if (p >= src_.size() || !is_digit(src_[p])) return p;
        std::size_t e = p;
        while (e < src_.size()) {
            if (is_digit(src_[e]))
                ++e;
            else if (src_[e] == '_' && e + 1 < src_.size() && is_digit(src_[e + 1]) && e > p)
                ++e;
            else
                break;
        }
        return e;
    }

    void number() {
        auto clean = [](std::string_view s) {
            std::string out;
            for (char ch : s)
                if (ch != '_') out += ch;
            return out;
        };
        // A float: digits then a fraction and/or an exponent (not right after a '.').
        bool after_dot = pos_ > 0 && src_[pos_ - 1] == '.';
        std::size_t ip = digits(pos_);
        if (!after_dot) {
            std::size_t e = ip;
            bool has_frac = false;
            // The fraction needs a digit after '.', so "1." gives Integer 1 then Operator '.'.
            // Likewise "1e" gives Integer 1 then Name "e", while "1e5" is a Float.
            if (e < src_.size() && src_[e] == '.' && digits(e + 1) > e + 1) {
                e = digits(e + 1);
                has_frac = true;
            }
            std::size_t x = e;
            bool has_exp = false;
            if (x < src_.size() && (src_[x] == 'e' || src_[x] == 'E')) {
                std::size_t y = x + 1;
                if (y < src_.size() && (src_[y] == '+' || src_[y] == '-')) ++y;
                if (digits(y) > y) {
                    e = digits(y);
                    has_exp = true;
                }
            }
            if (has_frac || has_exp) {
                // Underscores are removed, e.g. "1_0.5" is emitted as "10.5".
                emit(Tok::Float, clean(std::string_view(src_).substr(pos_, e - pos_)));
                pos_ = e;
                return;
            }
        }
        // Integers: 0b, 0o, 0x prefixes or decimal.
        if (src_[pos_] == '0' && pos_ + 1 < src_.size()) {
            // OR-ing 0x20 lowercases an ASCII letter, so "0X1F" is accepted like "0x1f".
            char p = static_cast<char>(src_[pos_ + 1] | 0x20);
            int base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 0;
            if (base) {
                std::size_t e = pos_ + 2;
                auto ok = [&](char ch) {
                    int v = hex_value(ch);
                    return v >= 0 && v < base;
                };
                while (e < src_.size() &&
                       (ok(src_[e]) || (src_[e] == '_' && e + 1 < src_.size() && ok(src_[e + 1]))))
                    ++e;
                // With no valid digit after the prefix, e.g. "0x", this falls through and emits
                // Integer "0"; "x" is then lexed as a Name.
                if (e > pos_ + 2) {
                    auto text = clean(std::string_view(src_).substr(pos_ + 2, e - pos_ - 2));
                    // Prefixed integers are emitted in decimal, e.g. "0x1F" gives "31", while
                    // plain decimal integers keep their own digits.
                    emit(Tok::Integer, std::to_string(std::stoll(text, nullptr, base)));
                    pos_ = e;
                    return;
                }
            }
        }
        std::size_t e = ip;
        // For example "012" yields Integer "0" and then, on the next call, Integer "12".
        if (src_[pos_] == '0') {
            // "0", "00", "0_0": a leading zero takes only zeros.
            e = pos_ + 1;
            while (e < src_.size() &&
                   (src_[e] == '0' || (src_[e] == '_' && e + 1 < src_.size() && src_[e + 1] == '0')))
                ++e;
        }
        emit(Tok::Integer, clean(std::string_view(src_).substr(pos_, e - pos_)));
        pos_ = e;
    }

    void string_literal() {
        char quote = src_[pos_];
        std::size_t e = pos_ + 1;
        // A backslash skips the character after it, so an escaped quote does not end the literal.
        while (e < src_.size() && src_[e] != quote) {
            if (src_[e] == '\\') ++e;
            ++e;
        }
        // Reached when no closing quote exists before the end of the source.
        if (e >= src_.size())
            fail("unexpected char '" + std::string(1, quote) + "' at " + std::to_string(pos_));
        std::string_view body = std::string_view(src_).substr(pos_ + 1, e - pos_ - 1);
        try {
            emit(Tok::String, unescape(body));
        } catch (const TypeError& err) {
            fail(err.what());
        }
        // Newlines are counted after emitting, so the String token keeps the line where the
        // literal begins.
        lineno_ += count_newlines(body);
        pos_ = e + 1;
    }

    // Normalised copy of the source; all positions and offsets refer to it.
    std::string src_;
    const std::string& name_;
    LexOptions opt_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    int lineno_ = 1;
    // True at the start of the source, so leading text counts as starting a line.
    bool line_starting_ = true;
};

}  // namespace

// The Lexer is a temporary that lives until the end of this full expression, so its reference to
// name stays valid while run executes.
std::vector<Token> tokenize(std::string_view source, const std::string& name, const LexOptions& options) {
    return Lexer(source, name, options).run();
}

}  // namespace taloran::jinja::detail
