/*
 * Keeps role links per domain, each domain a separate Graph that interns names to dense ids, holds
 * each member's direct roles as an adjacency list, and keeps a set of packed (member, role) keys
 * that rejects duplicate links. Queries find the domain's graph without creating it, then walk
 * breadth-first at most max_depth_ levels, marking visits in thread-local storage so const queries
 * on different threads keep separate scratch data.
 */
#include "platform/policy/role_manager.hpp"

#include <algorithm>

namespace taloran::policy {

namespace {
// Visit marks reused across walks on this thread: a generation number instead of clearing.
struct Marks {
    // Indexed by node id; grows to the largest graph walked on this thread and never shrinks.
    std::vector<std::uint32_t> seen;
    std::uint32_t generation = 0;
    void start(std::size_t n) {
        if (seen.size() < n) seen.resize(n, 0);
        // When the generation wraps to 0, every mark is cleared and counting restarts at 1, so no
        // mark left from an earlier walk can equal the current generation.
        if (++generation == 0) {
            std::fill(seen.begin(), seen.end(), 0);
            generation = 1;
        }
    }
    bool visit(std::uint32_t id) {
        if (seen[id] == generation) return false;
        seen[id] = generation;
        return true;
    }
};
thread_local Marks marks;

// Member id in the high 32 bits, role id in the low: member 1 and role 2 give 4294967298.
std::uint64_t link_key(std::uint32_t member, std::uint32_t role) {
    return (static_cast<std::uint64_t>(member) << 32) | role;
}
}  // namespace

std::uint32_t RoleManager::Graph::find(std::string_view name) const {
    auto it = ids.find(name);
    return it == ids.end() ? npos : it->second;
}

// Creates an empty graph on the first use of a domain; the empty domain is an ordinary key.
RoleManager::Graph& RoleManager::graph_for(std::string_view domain) {
    auto it = domains_.find(domain);
    if (it == domains_.end()) it = domains_.emplace(std::string(domain), Graph{}).first;
    return it->second;
}

// Never creates a graph, so queries never add domains.
const RoleManager::Graph* RoleManager::graph(std::string_view domain) const {
    auto it = domains_.find(domain);
    return it == domains_.end() ? nullptr : &it->second;
}

// names, hashes, roles and ids grow together, so an id indexes each of them. A repeated link
// leaves the role list unchanged.
void RoleManager::add_link(std::string_view member, std::string_view role, std::string_view domain) {
    Graph& g = graph_for(domain);
    auto intern = [&g](std::string_view name) {
        auto it = g.ids.find(name);
        if (it != g.ids.end()) return it->second;
        auto id = static_cast<std::uint32_t>(g.names.size());
        g.names.emplace_back(name);
        g.hashes.push_back(std::hash<std::string_view>{}(name));
        g.roles.emplace_back();
        g.ids.emplace(std::string(name), id);
        return id;
    };
    auto m = intern(member);
    auto r = intern(role);
    if (g.links.insert(link_key(m, r)).second) g.roles[m].push_back(r);
}

// Names stay interned, and the domain graph stays, after its last link is removed.
bool RoleManager::delete_link(std::string_view member, std::string_view role, std::string_view domain) {
    auto it = domains_.find(domain);
    if (it == domains_.end()) return false;
    Graph& g = it->second;
    auto m = g.find(member), r = g.find(role);
    if (m == Graph::npos || r == Graph::npos) return false;
    if (g.links.erase(link_key(m, r)) == 0) return false;
    auto& list = g.roles[m];
    // The link was in links, and add_link pushed r to this list along with it, so the find hits.
    list.erase(std::find(list.begin(), list.end(), r));
    return true;
}

void RoleManager::clear() {
    domains_.clear();
}

// Appends to out without clearing it. The start node is not marked, so a cycle back to it lists it
// as a role.
void RoleManager::reachable(const Graph& g, std::uint32_t start, std::vector<std::uint32_t>& out) const {
    marks.start(g.names.size());
    const std::size_t base = out.size();
    // Level by level so that the depth bound is exact: links followed from `start` count from 1.
    std::size_t level_begin = base;
    for (std::uint32_t r : g.roles[start])
        if (marks.visit(r)) out.push_back(r);
    // Direct roles are always listed, even when max_depth_ is 1 or less; with max_depth_ 2, roles
    // of roles are added too. The walk stops early once a level adds nothing.
    for (int depth = 1; depth < max_depth_ && level_begin < out.size(); ++depth) {
        const std::size_t level_end = out.size();
        for (std::size_t i = level_begin; i < level_end; ++i)
            for (std::uint32_t r : g.roles[out[i]])
                if (marks.visit(r)) out.push_back(r);
        level_begin = level_end;
    }
}

bool RoleManager::has_link(std::string_view member, std::string_view role, std::string_view domain) const {
    // True for equal names even in an unknown domain or for unknown names.
    if (member == role) return true;
    const Graph* g = graph(domain);
    if (!g) return false;
    auto m = g->find(member), r = g->find(role);
    if (m == Graph::npos || r == Graph::npos) return false;
    // Cleared rather than recreated, so it keeps its capacity between calls on this thread.
    thread_local std::vector<std::uint32_t> found;
    found.clear();
    reachable(*g, m, found);
    return std::find(found.begin(), found.end(), r) != found.end();
}

// Direct roles only, in the order their links were added.
std::vector<std::string> RoleManager::get_roles(std::string_view member, std::string_view domain) const {
    std::vector<std::string> out;
    if (const Graph* g = graph(domain); g)
        if (auto m = g->find(member); m != Graph::npos)
            for (auto r : g->roles[m]) out.push_back(g->names[r]);
    return out;
}

// Direct members only; scans every node's list, in id order.
std::vector<std::string> RoleManager::get_users(std::string_view role, std::string_view domain) const {
    std::vector<std::string> out;
    const Graph* g = graph(domain);
    if (!g) return out;
    auto r = g->find(role);
    if (r == Graph::npos) return out;
    for (std::uint32_t m = 0; m < g->roles.size(); ++m)
        if (std::find(g->roles[m].begin(), g->roles[m].end(), r) != g->roles[m].end())
            out.push_back(g->names[m]);
    return out;
}

// Every role reachable within max_depth_, in breadth-first order.
std::vector<std::string> RoleManager::get_implicit_roles(std::string_view member,
                                                         std::string_view domain) const {
    std::vector<std::string> out;
    const Graph* g = graph(domain);
    if (!g) return out;
    auto m = g->find(member);
    if (m == Graph::npos) return out;
    std::vector<std::uint32_t> ids;
    reachable(*g, m, ids);
    out.reserve(ids.size());
    for (auto id : ids) out.push_back(g->names[id]);
    return out;
}

}  // namespace taloran::policy
