/*
 * Builds and checks HS256 tokens on libsodium's HMAC-SHA256 and Boost.JSON. Encoding appends the
 * base64url of the serialized claims to a header part computed once, then signs that signing
 * input. Decoding splits the token at its two dots and checks the header, skipping the parse when
 * it matches the encoder's text. It then verifies the MAC before it parses the payload, and reads
 * the time claims last. Base64url here is never padded, and the decoder rejects non-canonical
 * text, so each token has one accepted spelling.
 */
#include "auth/services/token_codec.hpp"

#include <sodium.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <climits>
#include <optional>

namespace taloran_auth {

namespace json = boost::json;

namespace {

// A character's position is its sextet value: upper case 0–25, lower case 26–51, digits 52–61, '-'
// 62, '_' 63; `sextet` maps back.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    // -1 marks every other character, '=' padding included.
    return -1;
}

const std::string& header_part() {
    // Built on first call, with thread-safe static initialisation; it is always the same text, so
    // a header can be checked by string comparison.
    static const std::string h = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
    return h;
}

json::object parse_object(std::string_view text, const char* what, json::storage_ptr storage = {}) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec, std::move(storage));
    // A syntax error and valid JSON that is not an object (such as an array) give the same error,
    // naming the part.
    if (ec || !v.is_object()) throw TokenError(std::string(what) + " is not a JSON object");
    return std::move(v.as_object());
}

// Decodes base64url `text` into `out` (room for `room` bytes, at least three quarters of the text's
// length); the number of bytes written. Refuses padding, characters outside the alphabet, impossible
// lengths and set trailing bits, so each byte string has one spelling only.
std::size_t decode_into(std::string_view text, char* out, std::size_t room) {
    // A remainder of one character carries only 6 bits, less than a byte; remainders of two and
    // three characters yield one and two bytes.
    if (text.size() % 4 == 1) throw TokenError("base64url text of impossible length");
    if (room < text.size() * 3 / 4) throw TokenError("base64url text too long");
    std::size_t n = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = sextet(c);
        if (v < 0) throw TokenError("character outside base64url");
        // Older bits wrap off the top of the unsigned 32-bit value; at most the low 13 bits are
        // read afterwards.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Example: "TWE" is 19, 22, 4; after "W" the 12 bits emit 77 ('M'), after "E" the 10
            // bits emit 97 ('a'), and 2 zero bits remain, giving "Ma".
            out[n++] = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The last character's unused bits must be zero: "TWF" leaves the 2 bits 01 and is refused, so
    // "Ma" has only the spelling "TWE".
    if (bits && (acc & ((1u << bits) - 1))) throw TokenError("base64url text with trailing bits");
    return n;
}

// A NumericDate claim as whole seconds; nullopt when absent, TokenError when not a number.
std::optional<std::int64_t> seconds_claim(const json::object& claims, std::string_view name) {
    auto it = claims.find(name);
    if (it == claims.end()) return std::nullopt;
    const json::value& v = it->value();
    if (v.is_int64()) return v.get_int64();
    // Unsigned values are accepted up to INT64_MAX; larger ones fall through to the error.
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get_uint64());
    // Fractional seconds are truncated toward zero; the bounds keep the conversion within the
    // range of int64.
    if (v.is_double() && v.get_double() > -9e18 && v.get_double() < 9e18)
        return static_cast<std::int64_t>(v.get_double());
    throw TokenError("claim " + std::string(name) + " is not a time");
}

}  // namespace

HS256Key::HS256Key(std::string_view secret) {
    // A negative result means that the library could not start; repeated calls after a success are
    // allowed.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    crypto_auth_hmacsha256_init(&keyed_, reinterpret_cast<const unsigned char*>(secret.data()),
                                secret.size());
}

HS256Key::~HS256Key() {
    sodium_memzero(&keyed_, sizeof keyed_);
}

std::array<unsigned char, crypto_auth_hmacsha256_BYTES> HS256Key::mac(std::string_view data) const {
    // The MAC works on a copy of the keyed state, so `keyed_` is never changed and one key can
    // sign any number of inputs.
    crypto_auth_hmacsha256_state state = keyed_;
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> out;
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(&state, sizeof state);
    return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    // A temporary key: its schedule is computed, used once and wiped by the destructor.
    auto mac = HS256Key(key).mac(data);
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                          (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                          static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // One leftover byte gives two characters and two give three; no '=' is written.
    if (std::size_t rest = bytes.size() - i) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        if (rest == 2) out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

std::string base64url_decode(std::string_view text) {
    // Three quarters of the text length fits every accepted length: 4k+2 characters give 3k+1
    // bytes and 4k+3 give 3k+2. The string is then cut to the bytes written.
    std::string out(text.size() * 3 / 4, '\0');
    out.resize(decode_into(text, out.data(), out.size()));
    return out;
}

std::string encode_hs256(const json::object& claims, std::string_view secret) {
    std::string signing_input = header_part() + "." + base64url_encode(json::serialize(claims));
    auto mac = HS256Key(secret).mac(signing_input);
    std::string signature =
        base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    return signing_input + "." + signature;
}

void check_token_times(const TokenTimes& times, std::int64_t now) {
    // An "exp" equal to `now` is already expired; an "iat" or "nbf" equal to `now` is accepted.
    if (times.expires_at <= now) throw TokenError("expired");
    if (times.issued_at > now) throw TokenError("issued in the future");
    if (times.not_before && *times.not_before > now) throw TokenError("not yet valid");
}

json::object decode_hs256(std::string_view token, const HS256Key& key, std::int64_t now, TokenTimes& times,
                          json::storage_ptr storage) {
    auto first = token.find('.');
    // npos carries through when there is no first dot, so such a token reaches the same error.
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        throw TokenError("not three parts");
    std::string_view header_b64 = token.substr(0, first);
    std::string_view payload_b64 = token.substr(first + 1, second - first - 1);
    std::string_view signature_b64 = token.substr(second + 1);

    // The header this codec writes is the usual one: it needs no parse to say that it pins HS256.
    if (header_b64 != header_part()) {
        // Other header spellings are parsed. Only "alg" and "crit" are read, so extra fields such
        // as "kid" are ignored.
        json::object header = parse_object(base64url_decode(header_b64), "header", storage);
        auto alg = header.find("alg");
        if (alg == header.end() || !alg->value().is_string() || alg->value().get_string() != "HS256")
            throw TokenError("algorithm is not HS256");
        if (header.contains("crit")) throw TokenError("critical header extensions are not supported");
    }

    // The MAC covers the header and payload text as sent, up to the second dot.
    auto expected = key.mac(token.substr(0, second));
    // Longer than a signature can be: refused before decoding, so the buffer below always holds it.
    if (signature_b64.size() > 64) throw TokenError("bad signature");
    char given[48];
    // A valid signature is 43 characters and decodes to 32 bytes; any other decoded size fails the
    // comparison below.
    std::size_t given_size = decode_into(signature_b64, given, sizeof given);
    if (given_size != expected.size() || sodium_memcmp(given, expected.data(), expected.size()) != 0)
        throw TokenError("bad signature");

    // The payload is parsed only after the signature matched; `storage` is moved because this is
    // its last use.
    json::object claims = parse_object(base64url_decode(payload_b64), "payload", std::move(storage));
    auto exp = seconds_claim(claims, "exp");
    auto iat = seconds_claim(claims, "iat");
    auto nbf = seconds_claim(claims, "nbf");
    // The specific missing-claim errors come first; `check_token_times` then checks "exp" again
    // along with "iat" and "nbf".
    if (!exp) throw TokenError("no exp");
    if (*exp <= now) throw TokenError("expired");
    if (!iat) throw TokenError("no iat");
    times = TokenTimes{.expires_at = *exp, .issued_at = *iat, .not_before = nbf};
    check_token_times(times, now);
    return claims;
}

json::object decode_hs256(std::string_view token, std::string_view secret, std::int64_t now) {
    TokenTimes times;
    // The times are discarded, and the key schedule is computed again on each call.
    return decode_hs256(token, HS256Key(secret), now, times);
}

std::string random_token_id(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char c : raw) {
        // High nibble first, so 16 random bytes give 32 hex characters.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace taloran_auth
