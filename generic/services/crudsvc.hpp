// `GenericService`: what the application's generic data routes need besides the directory: the labels
// of the output formats, and the conversion of a request payload into validated model instances.
//
//     auto rows = GenericService::get_model_list(body, entity.model_class());   // vector<sql::Record>
//     for (auto& [code, label] : GenericService::format_mapping) ...           // "tree" "树型", ...
//
// A payload that is a JSON array gives one instance per element, in order; anything else (an object,
// null, a text) is validated whole and gives a list of one. The first element that does not validate
// stops the conversion: its validation error reaches the caller unchanged and no list is returned.
#pragma once

#include <boost/json/value.hpp>

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace taloran_generic {

class GenericService {
  public:
    struct FormatLabel {
        std::string_view code;
        std::string_view label;
    };

    // Output-format code -> display label, in this order. Nothing here reads it; it is for callers.
    static constexpr std::array<FormatLabel, 3> format_mapping{{
        {"tree", "树型"},
        {"list", "列表"},
        {"page", "分页"},
    }};

    // The label of a format code, or an empty view for a code that is not in the table.
    static constexpr std::string_view format_label(std::string_view code) {
        for (const auto& f : format_mapping)
            if (f.code == code) return f.label;
        return {};
    }

    // One `model_class.model_validate(payload)` call per element of an array, or one for the whole
    // payload otherwise. `ModelClass` is any class with that operation (the directory's ModelClass gives
    // sql::Record instances).
    template <class ModelClass>
    static auto get_model_list(const boost::json::value& request_models, const ModelClass& model_class)
        -> std::vector<std::decay_t<decltype(model_class.model_validate(request_models))>> {
        std::vector<std::decay_t<decltype(model_class.model_validate(request_models))>> model_list;
        if (const auto* items = request_models.if_array()) {
            model_list.reserve(items->size());
            for (const auto& request_model : *items)
                model_list.push_back(model_class.model_validate(request_model));
        } else {
            model_list.push_back(model_class.model_validate(request_models));
        }
        return model_list;
    }
};

}  // namespace taloran_generic
