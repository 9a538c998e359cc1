/*
 * Exercises the model layer, which validates JSON against schemas drawn from Boost.Describe
 * structs, built in code or read from JSON data, then serialises values and emits JSON Schema.
 * Validation does not stop at the first failure: every problem becomes an ErrorRecord with a
 * location path, a type code, a message, the offending input and a context object, all thrown
 * together in one ValidationError. validate_value checks a single value against a Type, appending
 * to a caller-owned error list and returning the normalised value. Scalars are coerced from
 * strings and whole floats, while integers beyond the target range are refused rather than
 * truncated.
 */
#include "platform/model/model.hpp"

#include <gtest/gtest.h>
#include <boost/describe/class.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace model = taloran::model;
namespace json = boost::json;
using model::Type;

namespace demo {
// The enumerator names are the accepted strings, and an enum error lists all three in its message
// and context.
enum class Role { admin, user, guest };
BOOST_DESCRIBE_ENUM(Role, admin, user, guest)

struct Address {
    std::string city;
    std::optional<std::string> street;
};
BOOST_DESCRIBE_STRUCT(Address, (), (city, street))

struct User {
    std::string username;
    model::Email email;
    int age = 0;
    double score = 0;
    bool active = true;
    Role role = Role::user;
    std::vector<Address> addresses;
    std::optional<model::Url> homepage;

    // Rules attach to fields by name: username must be 3 to 8 lower-case letters, and age must be
    // above 0 and at most 150. active gets a default, which lets it be omitted. The member
    // initialisers of age, score and role do not do that, as the JSON Schema's required list
    // shows.
    static model::FieldRules model_fields() {
        return {{"username", {.min_length = 3, .max_length = 8, .pattern = "^[a-z]+$"}},
                {"age", {.gt = 0, .le = 150}},
                {"active", {.default_ = true}}};
    }
};
// The described member order fixes the key order of to_json output, the order errors are reported
// in and the order of the required list.
BOOST_DESCRIBE_STRUCT(User, (), (username, email, age, score, active, role, addresses, homepage))
}  // namespace demo

namespace {
// Returns the errors of a failed validation, or an empty list when the input passes. Other
// exceptions propagate.
std::vector<model::ErrorRecord> errors_of(const model::Schema& s, std::string_view input) {
    try {
        s.validate(json::parse(input));
    } catch (const model::ValidationError& e) {
        return e.errors();
    }
    return {};
}
}  // namespace

// The string "42" is coerced to int, active is left out and comes back true, the double score
// serialises as 1E0, and the missing optional street comes back as null.
TEST(Model, DescribedStructRoundTrip) {
    auto u =
        model::model_validate<demo::User>(json::parse(R"({"username": "ann", "email": "a@b.io", "age": "42",
        "score": 1, "role": "admin", "addresses": [{"city": "Oslo"}], "homepage": "https://x.org/p"})"));
    EXPECT_EQ(u.username, "ann");
    EXPECT_EQ(u.age, 42);
    EXPECT_TRUE(u.active);
    EXPECT_EQ(u.role, demo::Role::admin);
    ASSERT_EQ(u.addresses.size(), 1u);
    EXPECT_FALSE(u.addresses[0].street);
    EXPECT_EQ(*u.homepage, "https://x.org/p");
    EXPECT_EQ(json::serialize(model::to_json(u)),
              R"({"username":"ann","email":"a@b.io","age":42,"score":1E0,"active":true,"role":"admin",)"
              R"("addresses":[{"city":"Oslo","street":null}],"homepage":"https://x.org/p"})");
}

// Validation keeps going after a failure, so all nine problems arrive in one ValidationError, in
// field order. Each has a path that includes array indexes for nested objects.
TEST(Model, EveryFailureIsReportedWithLocationAndContext) {
    try {
        model::model_validate<demo::User>(json::parse(R"({"username": "Ab", "email": "nope", "age": 0,
            "score": "x", "active": "maybe", "role": "root", "addresses": [{"street": 5}], "homepage": "ftp"})"));
        FAIL() << "validation passed";
    } catch (const model::ValidationError& e) {
        EXPECT_EQ(e.title(), "User");
        std::vector<std::string> got;
        for (const auto& r : e.errors())
            got.push_back(json::serialize(model::loc_to_json(r.loc)) + " " + r.type);
        std::vector<std::string> want = {
            R"(["username"] string_too_short)",  R"(["email"] value_error)",
            R"(["age"] greater_than)",           R"(["score"] float_parsing)",
            R"(["active"] bool_parsing)",        R"(["role"] enum)",
            R"(["addresses",0,"city"] missing)", R"(["addresses",0,"street"] string_type)",
            R"(["homepage"] url_parsing)"};
        EXPECT_EQ(got, want);
        // Each record carries a readable message, a context object holding the limit that failed,
        // and the offending input. The enum message lists the allowed names.
        const auto& short_name = e.errors()[0];
        EXPECT_EQ(short_name.msg, "String should have at least 3 characters");
        EXPECT_EQ(json::serialize(short_name.ctx), R"({"min_length":3})");
        EXPECT_EQ(short_name.input, "Ab");
        EXPECT_EQ(json::serialize(e.errors()[2].ctx), R"({"gt":0})");
        EXPECT_EQ(e.errors()[2].msg, "Input should be greater than 0");
        EXPECT_EQ(e.errors()[5].msg, "Input should be 'admin', 'user' or 'guest'");
        EXPECT_EQ(json::serialize(e.errors()[5].ctx), R"({"expected":"'admin', 'user' or 'guest'"})");
        // A missing field reports the enclosing object as its input.
        EXPECT_EQ(json::serialize(e.errors()[6].input), R"({"street":5})");
        // to_json writes its keys in the order type, loc, msg, input, ctx.
        EXPECT_EQ(
            json::serialize(e.errors()[0].to_json()),
            R"({"type":"string_too_short","loc":["username"],"msg":"String should have at least 3 characters",)"
            R"("input":"Ab","ctx":{"min_length":3}})");
    }
}

TEST(Model, ScalarConversionsAndTheirErrorCodes) {
    struct Case {
        model::TypePtr type;
        const char* input;
        const char* want;  // normalised value, or the error type
    };
    // A copy of the integer type, so the ge and lt bounds apply only to bounded.
    auto bounded = std::make_shared<Type>(*Type::integer());
    bounded->constraints.ge = 1;
    bounded->constraints.lt = 10;
    auto lit = Type::literal({json::value("a"), json::value(2)});
    // Integers accept padded digit strings and whole floats, but not fractions, booleans, or null
    // unless wrapped as optional. Booleans accept yes and 0 but not 2, and strings do not take
    // numbers. A literal coerces "2" to its integer member, and url refuses a relative path.
    const Case cases[] = {
        {Type::integer(), "7", "7"},
        {Type::integer(), "\" 7 \"", "7"},
        {Type::integer(), "7.0", "7"},
        {Type::integer(), "7.5", "int_from_float"},
        {Type::integer(), "\"7x\"", "int_parsing"},
        {Type::integer(), "true", "int_type"},
        {Type::integer(), "null", "int_type"},
        {Type::optional(Type::integer()), "null", "null"},
        {bounded, "0", "greater_than_equal"},
        {bounded, "10", "less_than"},
        {Type::number(), "\"1.5\"", "1.5E0"},
        {Type::number(), "[]", "float_type"},
        {Type::boolean(), "\"yes\"", "true"},
        {Type::boolean(), "0", "false"},
        {Type::boolean(), "2", "bool_type"},
        {Type::string(), "5", "string_type"},
        {lit, "\"a\"", "\"a\""},
        {lit, "\"2\"", "2"},
        {lit, "\"b\"", "literal_error"},
        {Type::url(), "\"/rel\"", "url_parsing"},
        {Type::array(Type::integer()), "{}", "list_type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<model::ErrorRecord> errors;
        model::Loc loc;
        // validate_value appends to the caller's list instead of throwing. So each case checks the
        // value only when no error was added, and otherwise checks the first error's type.
        json::value v = model::validate_value(*c.type, json::parse(c.input), loc, errors);
        if (errors.empty())
            EXPECT_EQ(json::serialize(v), c.want);
        else
            EXPECT_EQ(errors.front().type, c.want);
    }
}

TEST(Model, NarrowIntegersAreRefusedNotTruncated) {
    struct Small {
        std::int16_t n;
    };
    auto s = model::Schema("Small").field("n", model::type_of<std::int16_t>());
    // 70000 does not fit in int16, and type_of gives the type that range, so the error is the
    // upper bound rather than a wrapped value.
    auto errors = errors_of(s, R"({"n": 70000})");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].type, "less_than_equal");
}

TEST(Model, IntegersPastTheTargetRangeAreOutOfRange) {
    // Whole numbers too large for the target are out of range, whatever form they arrive in; never "a number
    // with a fractional part", never wrapped.
    struct Case {
        model::TypePtr type;
        const char* input;
        const char* want;  // normalised value, or the error type
    };
    // The int64 bounds pass exactly, and one past the maximum fails. A huge float or a long digit
    // string reports the side it overshoots, and only a fractional value such as 2.5 is
    // int_from_float. For uint64 the full maximum passes as a number or a string, the double
    // written here is just above it, and -1 fails the lower bound.
    const Case cases[] = {
        {Type::integer(), "9223372036854775807", "9223372036854775807"},
        {Type::integer(), "-9223372036854775808", "-9223372036854775808"},
        {Type::integer(), "9223372036854775808", "less_than_equal"},
        {Type::integer(), "1e19", "less_than_equal"},
        {Type::integer(), "1e300", "less_than_equal"},
        {Type::integer(), "-1e300", "greater_than_equal"},
        {Type::integer(), "\"99999999999999999999\"", "less_than_equal"},
        {Type::integer(), "\"-99999999999999999999\"", "greater_than_equal"},
        {Type::integer(), "1.5e300", "less_than_equal"},
        {Type::integer(), "2.5", "int_from_float"},
        {model::type_of<std::uint64_t>(), "18446744073709551615", "18446744073709551615"},
        {model::type_of<std::uint64_t>(), "\"18446744073709551615\"", "18446744073709551615"},
        {model::type_of<std::uint64_t>(), "1.8446744073709552e19", "less_than_equal"},
        {model::type_of<std::uint64_t>(), "-1", "greater_than_equal"},
        {model::type_of<std::int64_t>(), "18446744073709551615", "less_than_equal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<model::ErrorRecord> errors;
        model::Loc loc;
        json::value v = model::validate_value(*c.type, json::parse(c.input), loc, errors);
        if (errors.empty())
            EXPECT_EQ(json::serialize(v), c.want);
        else
            EXPECT_EQ(errors.front().type, c.want);
    }
}

TEST(Model, RuntimeSchemaFromData) {
    // A default fills the missing qty, and a field that is nullable and not required is filled
    // with null. extra forbid turns an unknown key into extra_forbidden, reported after the field
    // errors.
    auto s = model::Schema::from_json(json::parse(R"({"name": "Item", "extra": "forbid", "fields": [
        {"name": "code", "type": "string", "max_length": 4},
        {"name": "kind", "type": "enum", "choices": ["a", "b"]},
        {"name": "qty", "type": "integer", "gt": 0, "default": 1},
        {"name": "tags", "type": "array", "items": {"type": "string"}, "nullable": true, "required": false}]})"));
    EXPECT_EQ(json::serialize(s.validate(json::parse(R"({"code": "ab", "kind": "a"})"))),
              R"({"code":"ab","kind":"a","qty":1,"tags":null})");
    auto errors = errors_of(s, R"({"code": "abcde", "kind": "c", "tags": [1], "x": 1})");
    std::vector<std::string> types;
    for (auto& e : errors) types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<std::string>{"string_too_long", "enum", "string_type", "extra_forbidden"}));
    // An unknown type name or an uncompilable pattern throws invalid_argument when the schema is
    // built, not later at validation.
    EXPECT_THROW(model::Schema::from_json(json::parse(R"({"fields": [{"name": "x", "type": "blob"}]})")),
                 std::invalid_argument);
    EXPECT_THROW(model::Schema::from_json(
                     json::parse(R"({"fields": [{"name": "x", "type": "string", "pattern": "("}]})")),
                 std::invalid_argument);
}

TEST(Model, CustomValidatorBecomesValueError) {
    // A ValueError thrown by a custom validator becomes a value_error record whose message is
    // prefixed with "Value error, ". A non-object input is reported as model_type.
    auto s = model::Schema("P").field("pw", Type::string(), {.validator = [](json::value v) -> json::value {
                                          if (v.as_string().size() < 4) throw model::ValueError("too weak");
                                          return v;
                                      }});
    auto errors = errors_of(s, R"({"pw": "abc"})");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].type, "value_error");
    EXPECT_EQ(errors[0].msg, "Value error, too weak");
    EXPECT_EQ(errors_of(s, "[1]")[0].type, "model_type");
}

TEST(Model, JsonSchemaForOpenApi) {
    json::object defs;
    // json_schema_ref returns a reference and fills defs with User and the nested Address and Role
    // under component names. Titles come from field names, constraints map to JSON Schema
    // keywords, and an optional url becomes anyOf with null plus a null default.
    auto ref = model::schema_of<demo::User>()->json_schema_ref(defs);
    EXPECT_EQ(json::serialize(ref), R"({"$ref":"#/components/schemas/User"})");
    ASSERT_TRUE(defs.contains("User") && defs.contains("Address") && defs.contains("Role"));
    const auto& user = defs["User"].as_object();
    EXPECT_EQ(json::serialize(user.at("required")),
              R"(["username","email","age","score","role","addresses"])");
    EXPECT_EQ(json::serialize(user.at("properties").at("username")),
              R"({"type":"string","maxLength":8,"minLength":3,"pattern":"^[a-z]+$","title":"Username"})");
    EXPECT_EQ(json::serialize(user.at("properties").at("age")),
              R"({"type":"integer","exclusiveMinimum":0,"maximum":150,"title":"Age"})");
    EXPECT_EQ(json::serialize(user.at("properties").at("role")),
              R"({"$ref":"#/components/schemas/Role","title":"Role"})");
    EXPECT_EQ(json::serialize(user.at("properties").at("homepage")),
              R"({"anyOf":[{"type":"string","maxLength":2083,"minLength":1,"format":"uri"},{"type":"null"}],)"
              R"("title":"Homepage","default":null})");
    EXPECT_EQ(json::serialize(defs["Role"]),
              R"({"enum":["admin","user","guest"],"type":"string","title":"Role"})");
}

TEST(Model, LongInputAgainstAPatternIsDecidedWithoutExhaustingTheStack) {
    auto s = model::Schema("Code").field("code", Type::string(), {.pattern = "^[a-z]+$"});
    // Two million letters must be matched without exhausting the stack. Turning the last letter
    // into a digit then makes the match fail with string_pattern_mismatch.
    std::string long_text(2'000'000, 'a');
    EXPECT_NO_THROW(s.validate(json::object{{"code", long_text}}));
    long_text.back() = '1';
    auto errors = errors_of(s, json::serialize(json::object{{"code", long_text}}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].type, "string_pattern_mismatch");
}

TEST(Model, InvalidJsonTextIsAValidationError) {
    try {
        // Malformed JSON text is reported as a json_invalid ValidationError rather than as a
        // parser exception.
        model::model_validate_json<demo::Address>("{nope");
        FAIL();
    } catch (const model::ValidationError& e) {
        EXPECT_EQ(e.errors().at(0).type, "json_invalid");
    }
}
