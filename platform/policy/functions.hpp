// The matching functions a matcher may call besides the role functions.
#pragma once

#include <string_view>

namespace taloran::policy {

// keyMatch: `pattern` may hold one `*`; everything before it must equal the start of `key`
// ("/alice/*" matches "/alice/data"). Without `*`, the two must be equal.
bool key_match(std::string_view key, std::string_view pattern);

// keyMatch2: `*` matches any run of characters, and `:name` one or more characters other than "/"
// ("/resource/:id" matches "/resource/42" but not "/resource/42/x"). Every other character of the
// pattern stands for itself.
bool key_match2(std::string_view key, std::string_view pattern);

// regexMatch: whether the regular expression `pattern` (RE2 syntax, as the reference engine's) finds a match
// anywhere in `key`, in time linear in the length of `key`. Compiled patterns are cached process-wide;
// an invalid pattern throws PolicyError.
bool regex_match(std::string_view key, std::string_view pattern);

}  // namespace taloran::policy
