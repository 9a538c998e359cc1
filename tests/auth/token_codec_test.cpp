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

json::object claims(std::int64_t iat, std::int64_t exp) { return json::object{{"sub", "ann"}, {"iat", iat}, {"exp", exp}}; }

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
    for (std::string_view header : {R"({"alg":"hs256"})", R"({"alg":"HS256 "})", R"({"alg":["HS256"]})", R"({"typ":"JWT"})",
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

}  // namespace
}  // namespace taloran_auth
