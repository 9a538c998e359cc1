// Role links of one role relation (`g`, `g2`, ...): who holds which role, optionally per domain.
//
// A link (member, role[, domain]) means the member holds the role. Roles are followed transitively up
// to `max_depth` links (10 by default), so cycles are harmless: a walk never goes deeper than the bound.
// Not synchronised: the enforcer that owns a role manager guards it with its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace taloran::policy {

namespace detail {
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

class RoleManager {
  public:
    explicit RoleManager(int max_depth = 10) : max_depth_(max_depth) {}

    void add_link(std::string_view member, std::string_view role, std::string_view domain = {});
    // Returns false when the link did not exist.
    bool delete_link(std::string_view member, std::string_view role, std::string_view domain = {});
    void clear();

    // True when `member` is `role` or reaches it through at most max_depth links (within `domain`).
    bool has_link(std::string_view member, std::string_view role, std::string_view domain = {}) const;
    // The roles `member` holds directly, in the order the links were added.
    std::vector<std::string> get_roles(std::string_view member, std::string_view domain = {}) const;
    // The members that hold `role` directly.
    std::vector<std::string> get_users(std::string_view role, std::string_view domain = {}) const;
    // Every role `member` reaches within max_depth links, nearest first; `member` itself only when a
    // cycle leads back to it.
    std::vector<std::string> get_implicit_roles(std::string_view member, std::string_view domain = {}) const;

    int max_depth() const { return max_depth_; }

    // For the enforcer's hot path: names are interned per domain as small ids.
    struct Graph {
        std::vector<std::string> names;
        std::vector<std::size_t> hashes;                // std::hash of each name
        std::vector<std::vector<std::uint32_t>> roles;  // id -> ids of its direct roles
        std::unordered_map<std::string, std::uint32_t, detail::StringHash, std::equal_to<>> ids;
        // Every link as (member id << 32 | role id): adding one is a hash look-up, not a scan of the
        // member's roles, so a subject with many roles loads in linear time.
        std::unordered_set<std::uint64_t> links;
        std::uint32_t find(std::string_view name) const;  // or npos
        static constexpr std::uint32_t npos = UINT32_MAX;
    };
    const Graph* graph(std::string_view domain) const;
    // Ids reachable from `start` within max_depth links (not `start` unless a cycle returns to it),
    // appended to `out` in breadth-first order.
    void reachable(const Graph& g, std::uint32_t start, std::vector<std::uint32_t>& out) const;

  private:
    Graph& graph_for(std::string_view domain);
    int max_depth_;
    std::unordered_map<std::string, Graph, detail::StringHash, std::equal_to<>> domains_;
};

}  // namespace taloran::policy
