// Internal: splits template text into tokens, applying the whitespace rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace taloran::jinja::detail {

enum class Tok {
    Data,           // literal text (also the body of a raw block)
    VariableBegin,  // {{
    VariableEnd,    // }}
    BlockBegin,     // {%
    BlockEnd,       // %}
    Name,
    String,   // value is unescaped
    Integer,  // value is the literal without underscores
    Float,
    Operator,
    Eof,
};

struct Token {
    Tok type;
    std::string value;
    int lineno;
};

struct LexOptions {
    bool trim_blocks = false;
    bool lstrip_blocks = false;
    bool keep_trailing_newline = false;
};

// Throws TemplateSyntaxError (with `name`) for unterminated comments and raw blocks, unexpected
// characters and unbalanced brackets.
std::vector<Token> tokenize(std::string_view source, const std::string& name, const LexOptions& options);

}  // namespace taloran::jinja::detail
