// Storage of policy rows, and the policy text format.
//
// An `Adapter` loads and stores the rows of an enforcer. `FileAdapter` keeps them in a text file of
// comma-separated lines, the format the command-line tool reads:
//
//   # comment
//   p, role::admin, note, read
//   g, user::alice, role::admin
//
// Blanks around values are ignored; a value holding a comma or a quote is written in double quotes
// ("a, b"; a quote inside is doubled).
#pragma once

#include "platform/policy/model.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taloran::policy {

// The comma-separated values of one line, blanks around each dropped, quotes honoured. Throws
// PolicyError for an unclosed quote or text after a closing quote.
std::vector<std::string> parse_csv_values(std::string_view line);
// One line of the text format as a row; nullopt for a blank or comment line. Throws PolicyError for a
// malformed line (an unclosed quote, no type).
std::optional<Rule> parse_policy_line(std::string_view line);
// The line that parse_policy_line reads back as `rule`.
std::string format_policy_line(const Rule& rule);

class Adapter {
  public:
    virtual ~Adapter() = default;
    virtual std::vector<Rule> load_policy() = 0;
    // Replaces everything stored with `rules`.
    virtual void save_policy(const std::vector<Rule>& rules) = 0;
    // Single-row writes, used when the enforcer saves every change as it happens.
    virtual void add_policy(const Rule& rule) = 0;
    virtual void remove_policy(const Rule& rule) = 0;
};

// Rows in a text file. Saving writes a new file next to the old one and renames it over it, so a
// failed save leaves the previous file whole. Safe to share between threads.
class FileAdapter final : public Adapter {
  public:
    explicit FileAdapter(std::filesystem::path path) : path_(std::move(path)) {}
    std::vector<Rule> load_policy() override;  // throws PolicyError naming file and line
    void save_policy(const std::vector<Rule>& rules) override;
    void add_policy(const Rule& rule) override;
    void remove_policy(const Rule& rule) override;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::vector<Rule> read_locked() const;
    void write_locked(const std::vector<Rule>& rules) const;
    std::filesystem::path path_;
    std::mutex mutex_;
};

}  // namespace taloran::policy
