/*
 * Reads and writes the comma-separated policy text and keeps its rows in a file.
 * `parse_csv_values` splits a line into values, `parse_policy_line` turns those values into a
 * `Rule` whose first value is the type, and `format_policy_line` writes a rule back as a line. The
 * `FileAdapter` helpers `read_locked` and `write_locked` expect `mutex_` to be held already, so
 * each public method takes the lock and then calls them. Adding and removing a row both read the
 * whole file, change the list, and rewrite it through a temporary file that is renamed into place.
 */
#include "platform/policy/adapter.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace taloran::policy {

namespace {
// Only space, tab, CR and LF count as blanks; the CR matters because getline on a binary stream
// leaves the '\r' of a CRLF line in place.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
}  // namespace

// Each pass reads one value and stops either at the end or on a comma, so a value is always
// pushed: "" gives [""] and "a," gives ["a", ""].
std::vector<std::string> parse_csv_values(std::string_view line) {
    std::size_t i = 0;
    std::vector<std::string> fields;
    while (true) {
        while (i < line.size() && blank(line[i])) ++i;
        std::string value;
        if (i < line.size() && line[i] == '"') {
            ++i;
            while (true) {
                if (i >= line.size()) throw PolicyError("unclosed quote");
                if (line[i] == '"') {
                    // Inside quotes, a doubled quote stands for one quote character and does not
                    // close the value.
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        value += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value += line[i++];
            }
            while (i < line.size() && blank(line[i])) ++i;
            // After a closing quote and any blanks, only a comma or the end of the line may
            // follow: "\"a\" b" throws.
            if (i < line.size() && line[i] != ',') throw PolicyError("text after a closing quote");
        } else {
            // An unquoted value runs to the next comma, and any quotes inside it are kept as they
            // are. Leading blanks were skipped above and trailing ones are trimmed here.
            auto end = line.find(',', i);
            if (end == std::string_view::npos) end = line.size();
            std::string_view raw = line.substr(i, end - i);
            while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
            value = std::string(raw);
            i = end;
        }
        fields.push_back(std::move(value));
        if (i >= line.size()) break;
        ++i;  // the comma
    }
    return fields;
}

// Only the first non-blank character decides whether a line is a comment. For example, "p, a, b"
// gives type "p" and values ["a", "b"], and a bare "p" gives a rule with no values.
std::optional<Rule> parse_policy_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') return std::nullopt;
    auto fields = parse_csv_values(line);
    // front() is always present because parse_csv_values pushes at least one value. A quoted "" as
    // the type is refused here as well.
    if (fields.front().empty()) throw PolicyError("a row needs a type (p, g, ...) first");
    Rule rule{std::move(fields.front()), {}};
    rule.values.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    return rule;
}

// The type is written unquoted. A value is quoted when it is empty, holds a comma, quote or '#',
// or starts or ends with a blank, and any quotes inside it are doubled: a"b becomes "a""b".
std::string format_policy_line(const Rule& rule) {
    std::string out = rule.ptype;
    for (const auto& v : rule.values) {
        out += ", ";
        const bool quote =
            v.empty() || v.find_first_of(",\"#") != std::string::npos || blank(v.front()) || blank(v.back());
        if (!quote) {
            out += v;
            continue;
        }
        out += '"';
        for (char c : v) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

std::vector<Rule> FileAdapter::read_locked() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw PolicyError("cannot read policy file " + path_.string());
    std::vector<Rule> rules;
    int line_no = 0;
    // line_no counts every line, comments and blanks included, so the "path:line: " prefix matches
    // the line number in an editor.
    for (std::string line; std::getline(in, line);) {
        ++line_no;
        try {
            if (auto rule = parse_policy_line(line)) rules.push_back(std::move(*rule));
        } catch (const PolicyError& e) {
            throw PolicyError(path_.string() + ":" + std::to_string(line_no) + ": " + e.what());
        }
    }
    return rules;
}

// The rows are written to "<path>.tmp", and that file then replaces the real one by rename. If the
// rename fails, the temporary file is removed and the old file stays as it was.
void FileAdapter::write_locked(const std::vector<Rule>& rules) const {
    auto tmp = path_;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw PolicyError("cannot write policy file " + tmp.string());
        for (const auto& r : rules) out << format_policy_line(r) << '\n';
        out.flush();
        if (!out) throw PolicyError("cannot write policy file " + tmp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path_, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw PolicyError("cannot replace policy file " + path_.string());
    }
}

std::vector<Rule> FileAdapter::load_policy() {
    std::lock_guard lock(mutex_);
    return read_locked();
}

void FileAdapter::save_policy(const std::vector<Rule>& rules) {
    std::lock_guard lock(mutex_);
    write_locked(rules);
}

void FileAdapter::add_policy(const Rule& rule) {
    std::lock_guard lock(mutex_);
    std::vector<Rule> rules;
    // A missing file counts as an empty policy, while a file that exists but cannot be read
    // throws. The row is appended even if an equal row is already stored.
    if (std::filesystem::exists(path_)) rules = read_locked();
    rules.push_back(rule);
    write_locked(rules);
}

void FileAdapter::remove_policy(const Rule& rule) {
    std::lock_guard lock(mutex_);
    // Unlike add_policy, a missing file throws here. Only the first equal row is removed, and the
    // file is rewritten only when such a row was found.
    auto rules = read_locked();
    if (auto it = std::find(rules.begin(), rules.end(), rule); it != rules.end()) {
        rules.erase(it);
        write_locked(rules);
    }
}

}  // namespace taloran::policy
