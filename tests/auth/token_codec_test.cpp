// HS256 tokens at the edges: the exact moments of expiry and validity, the header the decoder accepts,
// and the one spelling of base64url it reads.
#include "auth/services/token_codec.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace taloran_auth {
namespace {

namespace json = boost::json;

constexpr std::string_view kKey = "unit-test-key-0123456789abcdef0123";
constexpr std::int64_t kNow = 1'800'000'000;

json::object claims(std::int64_t iat, std::int64_t exp) {
    return json::object{{"sub", "ann"}, {"iat", iat}, {"exp", exp}};
}

std::string with_header(std::string_view header, const json::object& c) {
    // Signed with the right key, so only the header is at fault.
    std::string input = base64url_encode(header) + "." + base64url_encode(json::serialize(c));
    return input + "." + base64url_encode(hmac_sha256(kKey, input));
}

TEST(TokenCodec, TimesAreCheckedToTheSecond) {
    struct Case {
        const char* name;
        json::object claims;
        bool accepted;
    };
    json::object not_before = claims(kNow - 10, kNow + 10);
    not_before["nbf"] = kNow + 1;
    json::object no_iat = claims(kNow, kNow + 10);
    no_iat.erase("iat");
    json::object text_exp = claims(kNow, kNow + 10);
    text_exp["exp"] = "tomorrow";
    const Case cases[] = {
        {"live", claims(kNow - 10, kNow + 1), true},
        {"expires this second", claims(kNow - 10, kNow), false},
        {"issued this second", claims(kNow, kNow + 10), true},
        {"issued next second", claims(kNow + 1, kNow + 10), false},
        {"not before next second", not_before, false},
        {"no iat", no_iat, false},
        {"exp as text", text_exp, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string token = encode_hs256(c.claims, kKey);
        if (c.accepted)
            EXPECT_EQ(decode_hs256(token, kKey, kNow).at("sub"), "ann");
        else
            EXPECT_THROW(decode_hs256(token, kKey, kNow), TokenError);
    }
}

TEST(TokenCodec, OnlyTheExactHS256HeaderIsAccepted) {
    json::object c = claims(kNow, kNow + 60);
    EXPECT_NO_THROW(decode_hs256(with_header(R"({"typ":"JWT","alg":"HS256"})", c), kKey, kNow));
    for (std::string_view header :
         {R"({"alg":"hs256"})", R"({"alg":"HS256 "})", R"({"alg":["HS256"]})", R"({"typ":"JWT"})",
          R"({"alg":"HS256","crit":["exp"]})", R"(["HS256"])", "not json"}) {
        SCOPED_TRACE(header);
        EXPECT_THROW(decode_hs256(with_header(header, c), kKey, kNow), TokenError);
    }
    // Another key, and a signature cut short.
    std::string token = encode_hs256(c, kKey);
    EXPECT_THROW(decode_hs256(token, "another-key-0123456789abcdef012345", kNow), TokenError);
    EXPECT_THROW(decode_hs256(token.substr(0, token.size() - 2), kKey, kNow), TokenError);
    EXPECT_THROW(decode_hs256(token + ".", kKey, kNow), TokenError);
}

TEST(TokenCodec, Base64UrlHasOneSpelling) {
    for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00\x01"})
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    for (std::string_view bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zh", "Zm9vY"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(base64url_decode(bad), TokenError);
    }
}

TEST(TokenCodec, HmacMatchesTheStandardVectors) {
    // Short key, a key shorter than the hash and one longer than the block (hashed first).
    struct Case {
        std::string key;
        std::string data;
        const char* hex;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        std::string mac = hmac_sha256(c.key, c.data);
        std::string hex;
        for (unsigned char b : mac) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
        EXPECT_EQ(hex, c.hex);
    }
}

TEST(VerifiedTokens, RememberedTokensStillMeetTheClock) {
    VerifiedTokens<std::string> tokens(kKey);
    int parsed = 0;
    auto subject = [&parsed](const json::object& c) {
        ++parsed;
        return std::string(c.at("sub").as_string());
    };
    json::object later = claims(kNow - 10, kNow + 60);
    later["nbf"] = kNow - 5;
    std::string token = encode_hs256(later, kKey);
    EXPECT_EQ(tokens.verify(token, kNow, subject), "ann");
    EXPECT_EQ(tokens.verify(token, kNow + 59, subject), "ann");
    EXPECT_EQ(parsed, 1) << "the second use is remembered";
    EXPECT_THROW(tokens.verify(token, kNow + 60, subject), TokenError) << "expired since";
    EXPECT_THROW(tokens.verify(token, kNow - 6, subject), TokenError) << "before nbf";
    EXPECT_THROW(tokens.verify(token, kNow - 11, subject), TokenError) << "before iat";

    // Altered in one byte of any part, or signed under another secret: checked in full and refused.
    for (std::size_t at : {std::size_t(3), token.find('.') + 3, token.size() - 3}) {
        std::string altered = token;
        altered[at] = altered[at] == 'A' ? 'B' : 'A';
        SCOPED_TRACE(at);
        EXPECT_THROW(tokens.verify(altered, kNow, subject), TokenError);
    }
    VerifiedTokens<std::string> other_secret("another-key-0123456789abcdef012345");
    EXPECT_THROW(other_secret.verify(token, kNow, subject), TokenError);
    EXPECT_EQ(parsed, 1);
}

TEST(VerifiedTokens, RefusedClaimsAreNotRememberedAndTheCacheIsBounded) {
    VerifiedTokens<int> tokens(kKey, 2);
    int calls = 0;
    auto refuse = [&calls](const json::object&) -> int {
        ++calls;
        throw TokenError("claim missing");
    };
    std::string token = encode_hs256(claims(kNow, kNow + 60), kKey);
    EXPECT_THROW(tokens.verify(token, kNow, refuse), TokenError);
    EXPECT_THROW(tokens.verify(token, kNow, refuse), TokenError);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(tokens.size(), 0u);
    for (int i = 0; i < 5; ++i) {
        json::object c = claims(kNow, kNow + 60 + i);
        EXPECT_EQ(tokens.verify(encode_hs256(c, kKey), kNow, [i](const json::object&) { return i; }), i);
        EXPECT_LE(tokens.size(), 2u);
    }
}

}  // namespace
}  // namespace taloran_auth
