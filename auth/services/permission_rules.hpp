// The default-policy table: role name -> object name -> list of action names, each level kept in the
// order its keys were first added (the permission service seeds rows in that order).
//
//     PermissionRules rules;
//     rules["editor"]["note"].push_back("write");
//     PermissionRules literal{{"viewer", {{"note", {"read"}}}}};
//     for (const auto& [role, objects] : rules)
//         for (const auto& [obj, acts] : objects) ...
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taloran_auth {

// A small map from text keys to values that iterates in insertion order. Look-ups are linear: these
// tables hold a handful of roles and, per role, the objects of its routes.
template <class V>
class InsertionOrderedMap {
  public:
    using value_type = std::pair<std::string, V>;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using iterator = typename std::vector<value_type>::iterator;

    InsertionOrderedMap() = default;
    // A repeated key keeps its first place and takes the later value.
    InsertionOrderedMap(std::initializer_list<value_type> items) {
        for (const auto& [key, value] : items) (*this)[key] = value;
    }

    // The value of `key`, added (default-constructed, at the end) when missing.
    V& operator[](std::string_view key) {
        if (V* v = find(key)) return *v;
        return items_.emplace_back(std::string(key), V{}).second;
    }
    V* find(std::string_view key) {
        auto it =
            std::find_if(items_.begin(), items_.end(), [&](const value_type& i) { return i.first == key; });
        return it == items_.end() ? nullptr : &it->second;
    }
    const V* find(std::string_view key) const { return const_cast<InsertionOrderedMap*>(this)->find(key); }
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    void clear() noexcept { items_.clear(); }

    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }

    friend bool operator==(const InsertionOrderedMap&, const InsertionOrderedMap&) = default;

  private:
    std::vector<value_type> items_;
};

using ActionList = std::vector<std::string>;
using ObjectActions = InsertionOrderedMap<ActionList>;
using PermissionRules = InsertionOrderedMap<ObjectActions>;

}  // namespace taloran_auth
