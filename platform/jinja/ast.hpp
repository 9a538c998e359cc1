// Internal: the parsed form of a template and the state of one render.
#pragma once

#include "platform/jinja/lexer.hpp"
#include "platform/jinja/template.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace taloran::jinja::detail {

// Variables of one scope: the template's top level, or one iteration of a loop.
struct Frame {
    std::unordered_map<std::string, Value> vars;
    const Frame* parent = nullptr;
};

struct RenderCtx {
    const Environment& env;
    const std::string& name;
    const Map& context;
    Frame* frame;
    int lineno = 1;

    Value lookup(const std::string& name) const;
};

// A scope of its own (a loop iteration, a loop's else, a set block) for as long as it lives: the
// enclosing scope is current again however the scope is left, an error included.
class Scope {
  public:
    Scope(RenderCtx& ctx, const std::vector<std::string>& undefined_names) : ctx_(ctx), outer_(ctx.frame) {
        frame_.parent = outer_;
        for (auto& n : undefined_names) frame_.vars[n] = Value::undefined(n);
        ctx.frame = &frame_;
    }
    ~Scope() { ctx_.frame = outer_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    RenderCtx& ctx_;
    Frame* outer_;
    Frame frame_;
};

// How deep templates may nest. Blocks, brackets and prefix operators nest the parser's own calls;
// every operand of an expression nests evaluation, scope analysis and freeing of the parsed form.
// Both are bounded so that a hostile template gets a syntax error, not an exhausted stack.
inline constexpr int kMaxNesting = 100;
inline constexpr int kMaxExpressionDepth = 400;

// Reading an undefined value's attribute, calling it, computing with it.
class UndefinedError : public TypeError {
  public:
    using TypeError::TypeError;
};

struct Expr {
    int lineno = 0;
    int depth = 1;  // levels of operands below and including this node
    virtual ~Expr() = default;
    virtual Value eval(RenderCtx& ctx) const = 0;
    // Appends the variable names the expression reads.
    virtual void names(std::vector<std::string>& out) const { (void)out; }
};
using ExprPtr = std::unique_ptr<Expr>;

struct Stmt {
    int lineno = 0;
    virtual ~Stmt() = default;
    virtual void render(RenderCtx& ctx, std::string& out) const = 0;
};
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

void render_body(const Body& body, RenderCtx& ctx, std::string& out);

struct TemplateImpl {
    std::string name;
    Body body;
    // Names the top level sets before it reads them: undefined until set, also for loops before.
    std::vector<std::string> undefined_at_entry;
};

std::shared_ptr<TemplateImpl> parse(std::vector<Token> tokens, std::string name, const Environment& env);

// Built-in filters and tests (filters.cpp).
using BuiltinFilter = Value (*)(RenderCtx& ctx, const Value& value, const CallArgs& args);
using BuiltinTest = bool (*)(RenderCtx& ctx, const Value& value, const CallArgs& args);
BuiltinFilter find_builtin_filter(std::string_view name);
BuiltinTest find_builtin_test(std::string_view name);

// Applies a filter by name (custom first, then built-in); throws TypeError when there is none.
Value apply_filter(RenderCtx& ctx, std::string_view name, const Value& value, const CallArgs& args);
bool apply_test(RenderCtx& ctx, std::string_view name, const Value& value, const CallArgs& args);

// Shared helpers of evaluation.
std::vector<Value> iterate(const Value& v);  // list items, text characters, mapping keys
std::int64_t length_of(const Value& v);
int compare_values(const Value& a, const Value& b, const char* op);  // <0, 0, >0; TypeError if unordered
bool contains(const Value& container, const Value& item);
Value python_format(const std::string& fmt, const Value& args);  // "%s" % args
std::string lower_text(std::string s);
std::string upper_text(std::string s);
// White space as the reference language's str.isspace() knows it (Unicode blanks included).
bool is_blank(std::uint32_t cp);
// str.strip(chars) / lstrip / rstrip: `chars` none or undefined strips blanks, else its characters.
std::string strip_text(const std::string& s, const Value& chars, bool left, bool right);
// Reads `path` ("a.b.0") from `obj` part by part, as `obj.a.b.0` would; a part of digits is an index.
// With `fallback`, a part that gives undefined gives the fallback instead.
Value attribute_path(const Value& obj, const std::string& path, const Value* fallback = nullptr);

// Repetition (`'ab' * n`) and widths (`center`, `indent`) make at most this many characters or items.
inline constexpr std::int64_t kMaxRepetition = 100'000'000;
Value getattr_or_item(const Value& obj, const std::string& name);

}  // namespace taloran::jinja::detail
