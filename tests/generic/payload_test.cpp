// Payloads into model instances: a table model's validation schema, and GenericService's walk over a
// payload.
#include "generic/services/crudsvc.hpp"

#include "generic/meta/entity_class.hpp"
#include "platform/model/errors.hpp"
#include "platform/sql/sql.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace taloran_generic {
namespace {

namespace json = boost::json;
namespace model = taloran::model;

sql::Model items_table() {
    auto t = std::make_shared<sql::TableModel>("t_item");
    t->add_column({.name = "item_id",
                   .type = sql::types::BigInteger(),
                   .primary_key = true,
                   .autoincrement = true,
                   .nullable = false})
        .add_column({.name = "name", .type = sql::types::String(8), .nullable = false})
        .add_column({.name = "price", .type = sql::types::Numeric(10, 2)})
        .add_column({.name = "qty", .type = sql::types::Integer(), .nullable = false, .default_ = 1})
        .add_column({.name = "made_on", .type = sql::types::Date()})
        .add_column({.name = "tenant_id", .type = sql::types::BigInteger(), .nullable = false})
        .add_column({.name = "create_by", .type = sql::types::String(32), .nullable = false});
    return t;
}

// The failures of a payload as "loc:type" texts; empty when it validates.
std::vector<std::string> failures(const ModelClass& items, std::string_view payload) {
    std::vector<std::string> out;
    try {
        items.model_validate(json::parse(payload));
    } catch (const model::ValidationError& e) {
        for (const auto& r : e.errors())
            out.push_back(json::serialize(model::loc_to_json(r.loc)) + ":" + r.type);
    }
    return out;
}

TEST(ModelClass, TheSchemaFollowsTheColumns) {
    ModelClass items(items_table(), "shop.t_item");
    using V = std::vector<std::string>;
    struct Case {
        const char* payload;
        V failures;
    };
    for (const Case& c : {
             Case{R"({"name": "pen"})", {}},  // key, default, stamped and nullable columns may be left out
             Case{R"({})", {R"(["name"]:missing)"}},
             Case{R"({"name": null})", {R"(["name"]:string_type)"}},
             Case{R"({"name": "ninechars"})", {R"(["name"]:string_too_long)"}},
             Case{R"({"name": "pen", "qty": "x", "price": "cheap"})",
                  {R"(["price"]:float_parsing)", R"(["qty"]:int_parsing)"}},
             Case{R"({"name": "pen", "made_on": "2024-13"})", {R"(["made_on"]:string_pattern_mismatch)"}},
             Case{R"({"name": "pen", "qty": null, "item_id": null, "tenant_id": null, "unknown": 1})", {}},
             Case{R"([{"name": "pen"}])", {R"([]:model_type)"}},
         }) {
        SCOPED_TRACE(c.payload);
        V got = failures(items, c.payload);
        // The order of the errors is not checked, so only the received list is sorted, and each
        // expected list must already be written in sorted order: in the price/qty case, ["price"]
        // comes before ["qty"].
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.failures);
    }
}

TEST(ModelClass, AnInstanceKeepsTheDefaultsOfWhatThePayloadLeavesOut) {
    ModelClass items(items_table(), "shop.t_item");
    // qty is sent as null but keeps its default of 1, the price 2.5 comes back as a Numeric value,
    // the date as a Date, and item_id, which is not sent, stays null.
    sql::Record r = items.model_validate(
        json::parse(R"({"name": "pen", "price": 2.5, "qty": null, "made_on": "2024-02-29"})"));
    EXPECT_EQ(r.get("name"), sql::Value("pen"));
    EXPECT_EQ(r.get("qty"), sql::Value(1));  // null where the column takes none: the default stays
    EXPECT_TRUE(r.get("item_id").is_null());
    EXPECT_EQ(r.get("price").kind(), sql::Value::Kind::Numeric);
    EXPECT_EQ(r.get("made_on").kind(), sql::Value::Kind::Date);
    // The record is returned in the Transient state.
    EXPECT_EQ(r.state(), sql::Record::State::Transient);
}

// Counts the calls and records what each was given.
struct CountingModel {
    // The vector is mutable so that the const model_validate can record each payload it receives.
    mutable std::vector<json::value> seen;
    int model_validate(const json::value& payload) const {
        seen.push_back(payload);
        // Any object with a "bad" key throws a ValidationError. Otherwise the call returns how
        // many calls have been made so far, so three elements give the result 1, 2, 3.
        if (payload.is_object() && payload.as_object().contains("bad"))
            throw model::ValidationError("Item",
                                         {{.type = "missing", .loc = {"name"}, .msg = "Field required"}});
        return static_cast<int>(seen.size());
    }
};

TEST(GenericService, OneValidationPerElementOfAListOrOneForAnythingElse) {
    struct Case {
        const char* payload;
        std::vector<int> result;
        std::size_t calls;
    };
    // An empty array makes no call and gives an empty result. A JSON value that is not an array,
    // null and a string included, is validated once and gives a result of one element.
    for (const Case& c : {
             Case{"[]", {}, 0},
             Case{R"([{"a": 1}, {"a": 2}, {"a": 3}])", {1, 2, 3}, 3},
             Case{R"({"a": 1})", {1}, 1},
             Case{"null", {1}, 1},
             Case{R"("text")", {1}, 1},
         }) {
        SCOPED_TRACE(c.payload);
        CountingModel m;
        json::value payload = json::parse(c.payload);
        EXPECT_EQ(GenericService::get_model_list(payload, m), c.result);
        ASSERT_EQ(m.seen.size(), c.calls);
        // This check runs only for a value that is not an array and was seen in exactly one call:
        // that call must have been given the whole parsed payload, compared by value.
        if (!payload.is_array() && c.calls == 1) {
            EXPECT_EQ(m.seen.front(), payload);  // handed over whole
        }
    }
}

TEST(GenericService, TheFirstInvalidElementStopsTheConversion) {
    CountingModel m;
    // The second element throws, so only two payloads are seen and the third is never validated.
    // The ValidationError then leaves get_model_list without being caught.
    EXPECT_THROW(GenericService::get_model_list(json::parse(R"([{"a": 1}, {"bad": 1}, {"a": 3}])"), m),
                 model::ValidationError);
    EXPECT_EQ(m.seen.size(), 2u);

    // With a real ModelClass, get_model_list returns one Record per element, in the order of the
    // payload.
    ModelClass items(items_table(), "shop.t_item");
    auto rows = GenericService::get_model_list(json::parse(R"([{"name": "a"}, {"name": "b"}])"), items);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].get("name"), sql::Value("b"));
}

TEST(GenericService, FormatLabelsInTheirOrder) {
    std::vector<std::string> codes, labels;
    // format_mapping is walked in its own order, and the codes and labels are checked in that
    // order: tree, list, page.
    for (const auto& f : GenericService::format_mapping) {
        codes.emplace_back(f.code);
        labels.emplace_back(f.label);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"tree", "list", "page"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"树型", "列表", "分页"}));
    EXPECT_EQ(GenericService::format_label("page"), "分页");
    // A code that is not in format_mapping, such as "grid", gets an empty label rather than an
    // error.
    EXPECT_EQ(GenericService::format_label("grid"), "");
}

}  // namespace
}  // namespace taloran_generic
