#include "platform/policy/functions.hpp"

#include "platform/policy/model.hpp"
#include "platform/policy/role_manager.hpp"

#include <memory>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace taloran::policy {

bool key_match(std::string_view key, std::string_view pattern) {
    auto star = pattern.find('*');
    if (star == std::string_view::npos) return key == pattern;
    return key.substr(0, star) == pattern.substr(0, star);
}

namespace {
bool match2(std::string_view key, std::string_view pat) {
    while (!pat.empty()) {
        const char c = pat.front();
        if (c == '*') {
            pat.remove_prefix(1);
            while (!pat.empty() && pat.front() == '*') pat.remove_prefix(1);
            if (pat.empty()) return true;
            for (std::size_t i = 0; i <= key.size(); ++i)
                if (match2(key.substr(i), pat)) return true;
            return false;
        }
        if (c == ':' && pat.size() > 1 && pat[1] != '/') {
            auto end = pat.find('/', 1);
            std::string_view rest = end == std::string_view::npos ? std::string_view{} : pat.substr(end);
            // One or more characters of the key, none of them a slash.
            for (std::size_t n = 1; n <= key.size() && key[n - 1] != '/'; ++n)
                if (match2(key.substr(n), rest)) return true;
            return false;
        }
        if (key.empty() || key.front() != c) return false;
        key.remove_prefix(1);
        pat.remove_prefix(1);
    }
    return key.empty();
}

// Patterns usually come from policy rows, so there are few of them; the bound keeps a stream of
// distinct patterns (for instance taken from requests) from growing the cache without end.
class RegexCache {
public:
    std::shared_ptr<const std::regex> get(std::string_view pattern) {
        {
            std::shared_lock lock(mutex_);
            if (auto it = cache_.find(pattern); it != cache_.end()) return it->second;
        }
        std::shared_ptr<const std::regex> re;
        try {
            re = std::make_shared<const std::regex>(pattern.begin(), pattern.end(), std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            throw PolicyError("regexMatch: invalid pattern `" + std::string(pattern) + "`: " + e.what());
        }
        std::unique_lock lock(mutex_);
        if (cache_.size() < kMaxEntries) cache_.emplace(std::string(pattern), re);
        return re;
    }

private:
    static constexpr std::size_t kMaxEntries = 4096;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const std::regex>, detail::StringHash, std::equal_to<>> cache_;
};
}  // namespace

bool key_match2(std::string_view key, std::string_view pattern) { return match2(key, pattern); }

bool regex_match(std::string_view key, std::string_view pattern) {
    static RegexCache cache;
    auto re = cache.get(pattern);
    return std::regex_search(key.begin(), key.end(), *re);
}

}  // namespace taloran::policy
