#include "platform/policy/functions.hpp"

#include "platform/policy/model.hpp"
#include "platform/policy/role_manager.hpp"

#include <re2/re2.h>

#include <memory>
#include <mutex>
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
// `:name` always runs to the next "/" of the pattern, so it matches deterministically: every
// character of the key up to the next "/" (at least one). Only `*` needs a choice, and as with
// ordinary wildcards it is enough to retry from the most recent `*`: the work stays within
// key length x pattern length whatever the pattern.
bool match2(std::string_view key, std::string_view pat) {
    std::size_t k = 0, p = 0;
    std::size_t star_p = std::string_view::npos, star_k = 0;
    while (k < key.size() || p < pat.size()) {
        if (p < pat.size()) {
            const char c = pat[p];
            if (c == '*') {
                star_p = ++p;
                star_k = k;
                continue;
            }
            if (c == ':' && p + 1 < pat.size() && pat[p + 1] != '/') {
                std::size_t end = pat.find('/', p + 1);
                if (end == std::string_view::npos) end = pat.size();
                std::size_t n = 0;
                while (k + n < key.size() && key[k + n] != '/') ++n;
                if (n > 0) {
                    k += n;
                    p = end;
                    continue;
                }
            } else if (k < key.size() && key[k] == c) {
                ++k;
                ++p;
                continue;
            }
        }
        if (star_p != std::string_view::npos && star_k < key.size()) {
            k = ++star_k;
            p = star_p;
            continue;
        }
        return false;
    }
    return true;
}

// Patterns usually come from policy rows, so there are few of them; the bound keeps a stream of
// distinct patterns (for instance taken from requests) from growing the cache without end.
// RE2 decides a match in time linear in the text, without backtracking and without recursing on it,
// so a long or crafted request costs no more than its length; its syntax is that of the reference
// engine's regexMatch (no back-references, no look-around).
class RegexCache {
  public:
    std::shared_ptr<const re2::RE2> get(std::string_view pattern) {
        {
            std::shared_lock lock(mutex_);
            if (auto it = cache_.find(pattern); it != cache_.end()) return it->second;
        }
        re2::RE2::Options options;
        options.set_log_errors(false);
        auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
        if (!re->ok())
            throw PolicyError("regexMatch: invalid pattern `" + std::string(pattern) + "`: " + re->error());
        std::unique_lock lock(mutex_);
        if (cache_.size() < kMaxEntries) cache_.emplace(std::string(pattern), re);
        return re;
    }

  private:
    static constexpr std::size_t kMaxEntries = 4096;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const re2::RE2>, detail::StringHash, std::equal_to<>>
        cache_;
};
}  // namespace

bool key_match2(std::string_view key, std::string_view pattern) {
    return match2(key, pattern);
}

bool regex_match(std::string_view key, std::string_view pattern) {
    static RegexCache cache;
    auto re = cache.get(pattern);
    return re2::RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *re);
}

}  // namespace taloran::policy
