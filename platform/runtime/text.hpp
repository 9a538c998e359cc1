// Unicode text helpers shared by every layer: UTF-8 encoding and decoding, and the case mapping of
// whole texts that names follow (data-source names, generated class names, template filters).
//
// Case mapping covers every letter, not ASCII only: the simple mapping of each code point comes from
// the C library's "C.UTF-8" character tables, and the mappings that turn one character into several
// ("\u00DF" upper-cases to "SS", "\u0130" lower-cases to "i" and a combining dot) come from the table
// below, so that the results are those of the reference language's str.upper() and str.lower()
// (context rules such as the final sigma aside). Header-only: the template engine uses it without
// linking the runtime.
#pragma once

#include <locale.h>
#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <string>
#include <string_view>

namespace taloran::rt {

// Length of the UTF-8 sequence starting at `p`, from its first byte, cut short at the end of `s`.
inline std::size_t utf8_length(std::string_view s, std::size_t p) {
    // The caller must pass `p` less than `s.size()`: `s[p]` is read before any check.
    auto c = static_cast<unsigned char>(s[p]);
    // The count comes from the lead byte alone: 0xF0 and above reads as 4, 0xE0 as 3, 0xC0 as 2,
    // and anything lower (ASCII or a continuation byte 0x80–0xBF) as 1. For "é" (C3 A9) it gives
    // 2. The following bytes are not looked at.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // A lead byte whose sequence runs past the end is cut to what is left. For E2 with only one
    // byte after it, the result is 2, not 3.
    return std::min(len, s.size() - p);
}

// Length of the well-formed UTF-8 sequence that `s` starts with (1 for ASCII), or 0: overlong forms,
// surrogates, code points past U+10FFFF and sequences cut short are not well-formed.
inline std::size_t utf8_sequence(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n;
    // These are the allowed bounds of the second byte. Every other continuation byte keeps the
    // plain 0x80–0xBF range.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms. For an E0 lead, a
    // second byte of at least A0 rules out overlong three-byte forms, and for ED at most 9F rules
    // out the surrogates (ED A0 80 would be U+D800). For F0, at least 90 rules out overlong
    // four-byte forms, and for F4 at most 8F stops at U+10FFFF. Bytes 80–BF and F5–FF start
    // nothing and return 0.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else
        return 0;
    // A sequence cut short fails here before any continuation byte is read: "E2 82" has size 2,
    // less than 3.
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

// Decodes the code point at `p` and moves `p` past it. A byte that starts no complete sequence is
// taken as the code point of its own value.
inline std::uint32_t decode_utf8(std::string_view s, std::size_t& p) {
    // As in `utf8_length`, the caller must pass `p` less than `s.size()`.
    auto c = static_cast<unsigned char>(s[p]);
    int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // A lone continuation byte, or a lead whose sequence runs past the end, advances `p` by one.
    // `map_case` tells this case apart from a real code point by that one-byte step.
    if (len == 1 || p + static_cast<std::size_t>(len) > s.size()) {
        ++p;
        return c;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for 2 bytes, 0x0F for 3 and 0x07 for
    // 4. For C3 A9: 0xC3 & 0x1F = 3, then (3 << 6) | (0xA9 & 0x3F) = 0xE9.
    std::uint32_t cp = c & (0xff >> (len + 1));
    // Each continuation byte adds its low six bits. Their high bits are masked off, not checked.
    for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[p + i]) & 0x3f);
    p += static_cast<std::size_t>(len);
    return cp;
}

// Encodes `cp` as UTF-8, choosing the byte count by range alone. For example, 0xE9 becomes 0xC0 |
// 3 = C3, then 0x80 | 0x29 = A9.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        // For U+20AC: 0x20AC >> 12 = 2 gives E2, (0x20AC >> 6) & 0x3F = 0x02 gives 82, and 0x20AC
        // & 0x3F = 0x2C gives AC.
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

namespace text_detail {

// One multi-character mapping: a code point and the UTF-8 text it becomes. `text` points at a
// string literal of static storage.
struct Expansion {
    std::uint32_t cp;
    const char* text;
};

// Upper-case forms longer than one character (Unicode's SpecialCasing), ordered by code point.
inline constexpr Expansion kUpperExpansions[] = {{0x00DF, "SS"},
                                                 {0x0149, "\u02BCN"},
                                                 {0x01F0, "J\u030C"},
                                                 {0x0390, "\u0399\u0308\u0301"},
                                                 {0x03B0, "\u03A5\u0308\u0301"},
                                                 {0x0587, "\u0535\u0552"},
                                                 {0x1E96, "H\u0331"},
                                                 {0x1E97, "T\u0308"},
                                                 {0x1E98, "W\u030A"},
                                                 {0x1E99, "Y\u030A"},
                                                 {0x1E9A, "A\u02BE"},
                                                 {0x1F50, "\u03A5\u0313"},
                                                 {0x1F52, "\u03A5\u0313\u0300"},
                                                 {0x1F54, "\u03A5\u0313\u0301"},
                                                 {0x1F56, "\u03A5\u0313\u0342"},
                                                 {0x1F80, "\u1F08\u0399"},
                                                 {0x1F81, "\u1F09\u0399"},
                                                 {0x1F82, "\u1F0A\u0399"},
                                                 {0x1F83, "\u1F0B\u0399"},
                                                 {0x1F84, "\u1F0C\u0399"},
                                                 {0x1F85, "\u1F0D\u0399"},
                                                 {0x1F86, "\u1F0E\u0399"},
                                                 {0x1F87, "\u1F0F\u0399"},
                                                 {0x1F88, "\u1F08\u0399"},
                                                 {0x1F89, "\u1F09\u0399"},
                                                 {0x1F8A, "\u1F0A\u0399"},
                                                 {0x1F8B, "\u1F0B\u0399"},
                                                 {0x1F8C, "\u1F0C\u0399"},
                                                 {0x1F8D, "\u1F0D\u0399"},
                                                 {0x1F8E, "\u1F0E\u0399"},
                                                 {0x1F8F, "\u1F0F\u0399"},
                                                 {0x1F90, "\u1F28\u0399"},
                                                 {0x1F91, "\u1F29\u0399"},
                                                 {0x1F92, "\u1F2A\u0399"},
                                                 {0x1F93, "\u1F2B\u0399"},
                                                 {0x1F94, "\u1F2C\u0399"},
                                                 {0x1F95, "\u1F2D\u0399"},
                                                 {0x1F96, "\u1F2E\u0399"},
                                                 {0x1F97, "\u1F2F\u0399"},
                                                 {0x1F98, "\u1F28\u0399"},
                                                 {0x1F99, "\u1F29\u0399"},
                                                 {0x1F9A, "\u1F2A\u0399"},
                                                 {0x1F9B, "\u1F2B\u0399"},
                                                 {0x1F9C, "\u1F2C\u0399"},
                                                 {0x1F9D, "\u1F2D\u0399"},
                                                 {0x1F9E, "\u1F2E\u0399"},
                                                 {0x1F9F, "\u1F2F\u0399"},
                                                 {0x1FA0, "\u1F68\u0399"},
                                                 {0x1FA1, "\u1F69\u0399"},
                                                 {0x1FA2, "\u1F6A\u0399"},
                                                 {0x1FA3, "\u1F6B\u0399"},
                                                 {0x1FA4, "\u1F6C\u0399"},
                                                 {0x1FA5, "\u1F6D\u0399"},
                                                 {0x1FA6, "\u1F6E\u0399"},
                                                 {0x1FA7, "\u1F6F\u0399"},
                                                 {0x1FA8, "\u1F68\u0399"},
                                                 {0x1FA9, "\u1F69\u0399"},
                                                 {0x1FAA, "\u1F6A\u0399"},
                                                 {0x1FAB, "\u1F6B\u0399"},
                                                 {0x1FAC, "\u1F6C\u0399"},
                                                 {0x1FAD, "\u1F6D\u0399"},
                                                 {0x1FAE, "\u1F6E\u0399"},
                                                 {0x1FAF, "\u1F6F\u0399"},
                                                 {0x1FB2, "\u1FBA\u0399"},
                                                 {0x1FB3, "\u0391\u0399"},
                                                 {0x1FB4, "\u0386\u0399"},
                                                 {0x1FB6, "\u0391\u0342"},
                                                 {0x1FB7, "\u0391\u0342\u0399"},
                                                 {0x1FBC, "\u0391\u0399"},
                                                 {0x1FC2, "\u1FCA\u0399"},
                                                 {0x1FC3, "\u0397\u0399"},
                                                 {0x1FC4, "\u0389\u0399"},
                                                 {0x1FC6, "\u0397\u0342"},
                                                 {0x1FC7, "\u0397\u0342\u0399"},
                                                 {0x1FCC, "\u0397\u0399"},
                                                 {0x1FD2, "\u0399\u0308\u0300"},
                                                 {0x1FD3, "\u0399\u0308\u0301"},
                                                 {0x1FD6, "\u0399\u0342"},
                                                 {0x1FD7, "\u0399\u0308\u0342"},
                                                 {0x1FE2, "\u03A5\u0308\u0300"},
                                                 {0x1FE3, "\u03A5\u0308\u0301"},
                                                 {0x1FE4, "\u03A1\u0313"},
                                                 {0x1FE6, "\u03A5\u0342"},
                                                 {0x1FE7, "\u03A5\u0308\u0342"},
                                                 {0x1FF2, "\u1FFA\u0399"},
                                                 {0x1FF3, "\u03A9\u0399"},
                                                 {0x1FF4, "\u038F\u0399"},
                                                 {0x1FF6, "\u03A9\u0342"},
                                                 {0x1FF7, "\u03A9\u0342\u0399"},
                                                 {0x1FFC, "\u03A9\u0399"},
                                                 {0xFB00, "FF"},
                                                 {0xFB01, "FI"},
                                                 {0xFB02, "FL"},
                                                 {0xFB03, "FFI"},
                                                 {0xFB04, "FFL"},
                                                 {0xFB05, "ST"},
                                                 {0xFB06, "ST"},
                                                 {0xFB13, "\u0544\u0546"},
                                                 {0xFB14, "\u0544\u0535"},
                                                 {0xFB15, "\u0544\u053B"},
                                                 {0xFB16, "\u054E\u0546"},
                                                 {0xFB17, "\u0544\u053D"}};

inline locale_t utf8_locale() {
    // The function-local static is created once, and its initialisation is thread-safe. If
    // "C.UTF-8" cannot be loaded, `newlocale` yields (locale_t)0 for the life of the process, and
    // `map_case` then copies every non-ASCII character unchanged. The locale is never freed.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return loc;
}

// Appends to `out` without clearing it. For each code point, the first applicable case wins:
// ASCII, stray byte, expansion, then the simple mapping from the locale.
inline void map_case(std::string_view s, bool upper, std::string& out) {
    const locale_t loc = utf8_locale();
    for (std::size_t p = 0; p < s.size();) {
        const std::size_t start = p;
        const std::uint32_t cp = decode_utf8(s, p);
        // ASCII is mapped by arithmetic, so it needs no locale and still works when `loc` is null.
        if (cp < 0x80) {
            char c = static_cast<char>(cp);
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            out += c;
            continue;
        }
        // A code point of 0x80 or above that took one byte is a stray byte. Re-encoding it would
        // change the text: a lone C3 would become C3 83, so its bytes are copied as they are.
        if (p - start == 1 || !loc) {  // a stray byte, or no character tables: left as it is
            out.append(s, start, p - start);
            continue;
        }
        if (upper) {
            auto it = std::lower_bound(std::begin(kUpperExpansions), std::end(kUpperExpansions), cp,
                                       [](const Expansion& e, std::uint32_t v) { return e.cp < v; });
            if (it != std::end(kUpperExpansions) && it->cp == cp) {
                out += it->text;
                continue;
            }
        } else if (cp == 0x130) {
            out += "i\u0307";
            continue;
        }
        // A character with no mapping comes back unchanged from `towupper_l`/`towlower_l`, and it
        // is then re-encoded with `append_utf8`.
        const wint_t mapped =
            upper ? towupper_l(static_cast<wint_t>(cp), loc) : towlower_l(static_cast<wint_t>(cp), loc);
        append_utf8(out, static_cast<std::uint32_t>(mapped));
    }
}

}  // namespace text_detail

inline std::string to_lower(std::string_view s) {
    std::string out;
    // The reserve is only a starting size, because expansions can grow the text. U+0390 takes two
    // bytes but upper-cases to three characters of two bytes each, six in all.
    out.reserve(s.size());
    text_detail::map_case(s, false, out);
    return out;
}

inline std::string to_upper(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    text_detail::map_case(s, true, out);
    return out;
}

// The first character upper-cased, the rest left as it is.
inline std::string upper_first(std::string_view s) {
    // Empty input gives empty output, so `utf8_length` is never called at an offset of 0 in an
    // empty view.
    if (s.empty()) return {};
    // The first character's length comes from its lead byte only. A cut-short sequence at the
    // start goes to `to_upper` whole, and `to_upper` copies its stray bytes unchanged.
    const std::size_t n = utf8_length(s, 0);
    // Only the first character is mapped: "éte" gives "É" followed by the unchanged "te". An
    // expansion can lengthen it, so "ßa" becomes "SSa".
    return to_upper(s.substr(0, n)).append(s.substr(n));
}

}  // namespace taloran::rt
