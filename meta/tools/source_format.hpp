// The source formatter for generated entity modules: the `black` program, run as a child process.
//
// The text goes to black's standard input and the formatted text comes back from its standard output;
// nothing is written to disk. Black is found on PATH and runs with the given line length, string
// normalisation as asked (black's default is on), stub-file mode as asked, and no configuration file,
// so every other setting is black's default.
//
// Starting black costs about a second, far more than formatting one module, so the first call starts
// one black (black's own interpreter running black.format_str in a loop) and every later call of the
// process hands its text to that one; calls are serialised. When it cannot be kept running (a `black`
// that is no script, or TALORAN_BLACK_ONCE=1 in the environment) each call runs `black --fast -` once.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace taloran_meta {

struct FileMode {
    int line_length = 88;
    bool string_normalization = true;
    bool is_pyi = false;
};

// Black could not format the text (it does not parse) or could not be run. what() carries black's
// own message, such as "error: cannot format -: Cannot parse: 1:4: def (:".
class FormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The formatted text. Throws FormatError. A black that runs longer than `timeout` is killed.
std::string format_str(std::string_view text, const FileMode& mode,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Formats `texts` now, on up to `jobs` black processes side by side (0: one per core, at most 8;
// never more than one per 16 texts, as starting one costs about as much as formatting a dozen), and
// keeps the results: a later format_str of the same text and mode answers with its result at once (once).
// A text black refuses is not kept, so its error comes from that format_str call. A new call forgets
// the results of the one before. For a caller that knows which texts it is about to format one by one.
void format_ahead(const std::vector<std::string>& texts, const FileMode& mode, unsigned jobs = 0);

}  // namespace taloran_meta
