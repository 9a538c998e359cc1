/*
 * Parses and checks a model text in two passes. The first splits lines into sections of key/value
 * pairs, joining backslash continuations and skipping comments; the second takes each section's
 * one allowed key through the `single` helper, builds the request and policy field lists and the
 * role definitions, recognizes the effect by exact comparison with blanks removed, and keeps the
 * matcher text for Matcher::compile.
 */
#include "platform/policy/model.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

namespace taloran::policy {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Splits on commas and trims each piece; any empty piece throws, so "sub, , act", a trailing comma
// and an empty value are all refused.
std::vector<std::string> split_tokens(std::string_view value, std::string_view where) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto comma = value.find(',', start);
        auto tok = trim(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
        if (tok.empty()) throw PolicyError("model: empty field in " + std::string(where));
        out.emplace_back(tok);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Unlike matcher identifiers, no dots are allowed.
bool is_identifier(std::string_view s) {
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Removes every whitespace character, so `some(where (p.eft == allow))` compares equal to its
// compact spelling.
std::string without_blanks(std::string_view s) {
    std::string out;
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) out += c;
    return out;
}

}  // namespace

Model Model::from_text(std::string_view text) {
    // section -> key -> value, continuation lines joined first.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> sections;
    std::string section;
    std::string pending;  // a line that ended in a backslash
    int line_no = 0;
    std::istringstream in{std::string(text)};
    for (std::string raw; std::getline(in, raw);) {
        ++line_no;
        // trim also strips the carriage return that std::getline leaves at the end of CRLF lines.
        std::string_view line = trim(raw);
        // Comment and blank lines are skipped only when no continuation is pending; after a
        // backslash a `#` line is joined as text.
        if (pending.empty() && (line.empty() || line.front() == '#' || line.front() == ';')) continue;
        // The line is trimmed before the backslash goes, so blanks before it survive while the
        // next line's leading blanks do not: "a && \" then "  b" gives "a && b", but "a &&\" gives
        // "a &&b".
        if (!line.empty() && line.back() == '\\') {
            line.remove_suffix(1);
            pending += std::string(line);
            continue;
        }
        std::string full = pending + std::string(line);
        pending.clear();
        std::string_view l = trim(full);
        if (l.empty()) continue;
        // A repeated header continues the same section, since entries are appended to the existing
        // one.
        if (l.front() == '[') {
            if (l.back() != ']')
                throw PolicyError("model: line " + std::to_string(line_no) + ": unclosed section header");
            section = std::string(trim(l.substr(1, l.size() - 2)));
            // Creates the entry even for a header without keys, so `single` then reports the
            // missing key rather than a missing section.
            sections[section];
            continue;
        }
        // Split at the first `=`, so the value may contain more: `m = r.a == p.a` gives key m and
        // value "r.a == p.a".
        auto eq = l.find('=');
        if (eq == std::string_view::npos)
            throw PolicyError("model: line " + std::to_string(line_no) + ": expected `key = value`");
        if (section.empty())
            throw PolicyError("model: line " + std::to_string(line_no) + ": key outside of a section");
        auto key = std::string(trim(l.substr(0, eq)));
        auto value = std::string(trim(l.substr(eq + 1)));
        if (!is_identifier(key))
            throw PolicyError("model: line " + std::to_string(line_no) + ": bad key `" + key + "`");
        sections[section].emplace_back(key, value);
    }
    if (!pending.empty()) throw PolicyError("model: the last line ends in a continuation backslash");

    // Every key of the section must be `key`, at most once. The returned pointer refers into
    // sections; it is non-null whenever required is true, which the dereferences below rely on.
    auto single = [&](std::string_view sec, std::string_view key, bool required) -> const std::string* {
        auto it = sections.find(sec);
        if (it == sections.end()) {
            if (required) throw PolicyError("model: missing section [" + std::string(sec) + "]");
            return nullptr;
        }
        const std::string* found = nullptr;
        for (const auto& [k, v] : it->second) {
            if (k != key)
                throw PolicyError("model: [" + std::string(sec) + "]: unsupported key `" + k +
                                  "` (expected `" + std::string(key) + "`)");
            if (found) throw PolicyError("model: [" + std::string(sec) + "]: `" + k + "` given twice");
            found = &v;
        }
        if (!found && required)
            throw PolicyError("model: [" + std::string(sec) + "] has no `" + std::string(key) + "`");
        return found;
    };

    Model m;
    m.request_ = split_tokens(*single("request_definition", "r", true), "[request_definition]");
    m.policy_ = split_tokens(*single("policy_definition", "p", true), "[policy_definition]");
    // Each name must be an identifier and differ from the ones before it in its own list; a
    // request and a policy field may share a name.
    for (const auto* tokens : {&m.request_, &m.policy_})
        for (std::size_t i = 0; i < tokens->size(); ++i) {
            if (!is_identifier((*tokens)[i]))
                throw PolicyError("model: bad field name `" + (*tokens)[i] + "`");
            if (std::find(tokens->begin(), tokens->begin() + i, (*tokens)[i]) != tokens->begin() + i)
                throw PolicyError("model: field `" + (*tokens)[i] + "` defined twice");
        }

    if (auto it = sections.find("role_definition"); it != sections.end()) {
        for (const auto& [k, v] : it->second) {
            // k is never empty here, since keys passed is_identifier when read.
            if (k.empty() || k[0] != 'g')
                throw PolicyError("model: [role_definition]: key `" + k + "` must start with g");
            if (m.role(k)) throw PolicyError("model: [role_definition]: `" + k + "` given twice");
            auto parts = split_tokens(v, "[role_definition]");
            // The value must be two or three `_`; `_, _, _` gives arity 3.
            if (!std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "_"; }) ||
                parts.size() < 2 || parts.size() > 3)
                throw PolicyError("model: [role_definition]: `" + k + "` must be `_, _` or `_, _, _`");
            m.roles_.push_back({k, parts.size()});
        }
    }

    // Any other spelling, such as extra parentheses, is refused; the message repeats the text as
    // written.
    const std::string effect = without_blanks(*single("policy_effect", "e", true));
    if (effect == "some(where(p.eft==allow))")
        m.effect_ = Effect::SomeAllow;
    else if (effect == "!some(where(p.eft==deny))")
        m.effect_ = Effect::NoDeny;
    else if (effect == "some(where(p.eft==allow))&&!some(where(p.eft==deny))")
        m.effect_ = Effect::AllowAndNoDeny;
    else
        throw PolicyError("model: unsupported policy effect `" + *single("policy_effect", "e", true) + "`");

    // Only checked for being non-empty here.
    m.matcher_ = *single("matchers", "m", true);
    if (trim(m.matcher_).empty()) throw PolicyError("model: the matcher is empty");
    return m;
}

// Reads the whole file in binary mode; any PolicyError from parsing is rethrown with the path in
// front.
Model Model::from_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw PolicyError("model: cannot read " + path.string());
    std::ostringstream ss;
    ss << f.rdbuf();
    try {
        return from_text(ss.str());
    } catch (const PolicyError& e) {
        throw PolicyError(path.string() + ": " + e.what());
    }
}

// Linear search in definition order; the pointer stays valid while the model's role list is
// unchanged.
const RoleDefinition* Model::role(std::string_view name) const {
    for (const auto& r : roles_)
        if (r.name == name) return &r;
    return nullptr;
}

// Positions index the request values and policy rows; -1 when the name is absent.
int Model::request_index(std::string_view name) const {
    auto it = std::find(request_.begin(), request_.end(), name);
    return it == request_.end() ? -1 : static_cast<int>(it - request_.begin());
}

int Model::policy_index(std::string_view name) const {
    auto it = std::find(policy_.begin(), policy_.end(), name);
    return it == policy_.end() ? -1 : static_cast<int>(it - policy_.begin());
}

}  // namespace taloran::policy
