// A hash map keyed by text that is searched with a std::string_view, so a lookup from a request's path
// segment builds no std::string.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace taloran_generic::detail {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StringMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace taloran_generic::detail
