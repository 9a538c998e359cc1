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

// Reading an undefined value's attribute, calling it, computing with it.
class UndefinedError : public TypeError {
public:
    using TypeError::TypeError;
};

struct Expr {
    int lineno = 0;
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
std::vector<Value> iterate(const Value& v);        // list items, text characters, mapping keys
std::int64_t length_of(const Value& v);
int compare_values(const Value& a, const Value& b, const char* op);  // <0, 0, >0; TypeError if unordered
bool contains(const Value& container, const Value& item);
Value python_format(const std::string& fmt, const Value& args);    // "%s" % args
std::string lower_text(std::string s);
std::string upper_text(std::string s);
Value getattr_or_item(const Value& obj, const std::string& name);

}  // namespace taloran::jinja::detail
