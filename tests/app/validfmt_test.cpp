/*
 * Tests the validation-error formatter, which turns error records holding loc, type, ctx and msg
 * into field and message pairs in two styles. Request style names the field by the last loc
 * element; pydantic style joins every element with " -> ". Messages come from a table of templates
 * by type, filled from ctx by fill_template. Records the table lacks keep their msg, and anything
 * else falls back to a generic text. Both the JSON form and the typed ErrorRecord form of records
 * are checked, and they must give the same output.
 */
#include "core/exception/validfmt.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace json = boost::json;
using namespace taloran_core;
using validfmt_detail::Style;

namespace {

// Parses test text into the array of records. Text that is not a JSON array throws.
json::array records(std::string_view text) {
    return json::parse(text).as_array();
}

// Formats the same records in both styles and joins the two serialised results with " | ", so one
// expected string covers both styles.
std::string both(std::string_view text) {
    return json::serialize(validfmt_detail::format_records(records(text), Style::request)) + " | " +
           json::serialize(validfmt_detail::format_records(records(text), Style::pydantic));
}

}  // namespace

// The size, the first and last type names and the fourteenth row together pin the table's order.
// Each row pairs a type with a template that names ctx keys in braces.
TEST(Validfmt, TableHasTheTwentyRowsInOrder) {
    ASSERT_EQ(ERROR_MESSAGES.size(), 20u);
    EXPECT_EQ(ERROR_MESSAGES.front().first, "string_too_short");
    EXPECT_EQ(ERROR_MESSAGES[13],
              (std::pair<std::string, std::string>{"enum", "值不在允许范围内: {expected}"}));
    EXPECT_EQ(ERROR_MESSAGES.back().first, "union_tag_not_found");
}

TEST(Validfmt, FieldsAndMessages) {
    struct Case {
        const char* records;
        const char* want;
    };
    // Request style keeps the JSON type of the last loc element, so 0 stays a number. A
    // one-element loc gives that element as a string in both styles, and an empty loc gives
    // "unknown". A template whose ctx key is absent, as with greater_than and an empty ctx, falls
    // back to the generic text. Extra ctx keys are ignored, and 0.5 prints as 0.5.
    const Case cases[] = {
        {"[]", "[] | []"},
        {R"([{"loc": ["body", "name"], "type": "string_too_short", "ctx": {"min_length": 3}, "msg": "x"}])",
         R"([{"field":"name","message":"长度不能少于 3 个字符"}] | [{"field":"body -> name","message":"长度不能少于 3 个字符"}])"},
        {R"([{"loc": ["body", "user", "email"], "type": "value_error", "msg": "value is not a valid email"}])",
         R"([{"field":"email","message":"value is not a valid email"}] | [{"field":"body -> user -> email","message":"value is not a valid email"}])"},
        {R"([{"loc": ["body", "items", 0], "type": "int_type", "msg": "m"}])",
         R"([{"field":0,"message":"必须是整数"}] | [{"field":"body -> items -> 0","message":"必须是整数"}])"},
        {R"([{"loc": ["body"], "type": "missing"}])",
         R"([{"field":"body","message":"该字段为必填项"}] | [{"field":"body","message":"该字段为必填项"}])"},
        {R"([{"loc": [], "type": "no_such_type", "msg": "own text"}])",
         R"([{"field":"unknown","message":"own text"}] | [{"field":"unknown","message":"own text"}])"},
        {R"([{"loc": [5], "type": "greater_than", "ctx": {}}])",
         R"([{"field":"5","message":"输入格式不正确"}] | [{"field":"5","message":"输入格式不正确"}])"},
        {R"([{"loc": ["a"], "type": "no_such_type"}, {"loc": ["b"], "type": "enum", "ctx": {"expected": "'x' or 'y'", "extra": 1}}])",
         R"([{"field":"a","message":"输入格式不正确"},{"field":"b","message":"值不在允许范围内: 'x' or 'y'"}] | )"
         R"([{"field":"a","message":"输入格式不正确"},{"field":"b","message":"值不在允许范围内: 'x' or 'y'"}])"},
        {R"([{"loc": ["p"], "type": "greater_than", "ctx": {"gt": 0.5}}])",
         R"([{"field":"p","message":"值必须大于 0.5"}] | [{"field":"p","message":"值必须大于 0.5"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        EXPECT_EQ(both(c.records), c.want);
    }
}

// "{a}" is replaced from ctx, and "{{" and "}}" become single braces. An unknown name throws
// KeyError. "{0}" and "{}" throw IndexError because ctx holds only names. A lone "}" or an
// unclosed "{" throws ValueError.
TEST(Validfmt, TemplateFailures) {
    json::object ctx{{"a", 1}};
    EXPECT_EQ(validfmt_detail::fill_template("x {a} {{y}}", ctx), "x 1 {y}");
    EXPECT_THROW(validfmt_detail::fill_template("{b}", ctx), validfmt_detail::KeyError);
    EXPECT_THROW(validfmt_detail::fill_template("{0}", ctx), validfmt_detail::IndexError);
    EXPECT_THROW(validfmt_detail::fill_template("{}", ctx), validfmt_detail::IndexError);
    EXPECT_THROW(validfmt_detail::fill_template("a } b", ctx), validfmt_detail::ValueError);
    EXPECT_THROW(validfmt_detail::fill_template("{a", ctx), validfmt_detail::ValueError);
}

// A table passed by the caller replaces ERROR_MESSAGES. Its malformed template makes request style
// throw ValueError. Pydantic style puts in the generic text and goes on, and "missing", absent
// from this table, keeps its msg "m".
TEST(Validfmt, MalformedTemplateEndsOnlyTheRequestStyle) {
    std::vector<std::pair<std::string, std::string>> table = {{"odd", "值 {gt"}};
    auto recs = records(
        R"([{"loc": ["a"], "type": "odd", "ctx": {"gt": 1}}, {"loc": ["b"], "type": "missing", "msg": "m"}])");
    EXPECT_THROW(validfmt_detail::format_records(recs, Style::request, table), validfmt_detail::ValueError);
    EXPECT_EQ(json::serialize(validfmt_detail::format_records(recs, Style::pydantic, table)),
              R"([{"field":"a","message":"输入格式不正确"},{"field":"b","message":"m"}])");
}

// The records lack loc or type, have loc as a string, or have a null ctx. Both styles throw rather
// than skip such a record.
TEST(Validfmt, BrokenRecordsFailTheCall) {
    for (const char* bad :
         {R"([{"type": "missing"}])", R"([{"loc": ["a"]}])", R"([{"loc": "a", "type": "missing"}])",
          R"([{"loc": ["a"], "type": "missing", "ctx": null}])"}) {
        SCOPED_TRACE(bad);
        EXPECT_ANY_THROW(validfmt_detail::format_records(records(bad), Style::request));
        EXPECT_ANY_THROW(validfmt_detail::format_records(records(bad), Style::pydantic));
    }
}

// One string_too_long record with max_length 5 goes through both public entry points. The
// request-layer error gives field "name", the model-layer error gives "body -> name", and the
// message is the same.
TEST(Validfmt, ErrorObjectsOfBothLayers) {
    taloran::model::ErrorRecord r{"string_too_long",
                                  {std::string("body"), std::string("name")},
                                  "too long",
                                  "abcdef",
                                  {{"max_length", 5}}};
    taloran::web::RequestValidationError req({r});
    EXPECT_EQ(json::serialize(format_request_validation_error(req)),
              R"([{"field":"name","message":"长度不能超过 5 个字符"}])");
    taloran::model::ValidationError model("User", {r});
    EXPECT_EQ(json::serialize(format_pydantic_validation_error(model)),
              R"([{"field":"body -> name","message":"长度不能超过 5 个字符"}])");
}

// The typed records cover text, null and number inputs and an integer loc element. For each style,
// formatting them directly must equal formatting their errors_json() form.
TEST(Validfmt, RecordsGiveWhatTheirJsonFormGives) {
    using taloran::model::ErrorRecord;
    using taloran::model::Loc;
    std::vector<ErrorRecord> recs = {
        {"string_too_short", Loc{std::string("body"), std::string("name")}, "short", "", {{"min_length", 3}}},
        {"int_type", Loc{std::string("body"), std::string("items"), std::int64_t{2}}, "m", "x", {}},
        {"value_error", Loc{std::string("query"), std::string("q")}, "own \"text\"", nullptr, {}},
        {"no_such_type", Loc{}, "", nullptr, {}},
        {"greater_than", Loc{std::int64_t{7}}, "g", 0, {{"gt", 0.5}}},
        {"enum", Loc{std::string("body")}, "e", "z", {{"expected", "'x' or 'y'"}}},
        {"less_than", Loc{std::string("path"), std::string("id")}, "l", 9, {}},
    };
    taloran::web::RequestValidationError error(recs);
    for (Style style : {Style::request, Style::pydantic}) {
        SCOPED_TRACE(style == Style::request ? "request" : "pydantic");
        EXPECT_EQ(json::serialize(validfmt_detail::format_errors(recs, style)),
                  json::serialize(validfmt_detail::format_records(error.errors_json(), style)));
    }
}
