// Internal: the node types of a parsed template. The parser (parser.cpp) builds them, the scope
// analysis (scope.cpp) annotates loops and set blocks, the evaluator (eval.cpp) runs them.
#pragma once

#include "platform/jinja/ast.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace taloran::jinja::detail {

// Operators are decided once, when parsing; their text is only needed for messages.
enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Concat };
enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };
enum class UnaryOp : std::uint8_t { Neg, Pos, Not };

const char* op_text(BinaryOp op);
const char* op_text(CompareOp op);

// ---- expressions --------------------------------------------------------------------------------

struct Const : Expr {
    Value value;
    Value eval(RenderCtx&) const override { return value; }
};

struct Name : Expr {
    std::string name;
    Value eval(RenderCtx& ctx) const override { return ctx.lookup(name); }
    void names(std::vector<std::string>& out) const override { out.push_back(name); }
};

struct ListLit : Expr {
    std::vector<ExprPtr> items;
    bool tuple = false;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override {
        for (auto& e : items) e->names(out);
    }
};

struct DictLit : Expr {
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override {
        for (auto& [k, v] : items) {
            k->names(out);
            v->names(out);
        }
    }
};

struct Getattr : Expr {
    ExprPtr obj;
    std::string attr;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override { obj->names(out); }
};

struct Getitem : Expr {
    ExprPtr obj;
    ExprPtr key;                // plain subscript
    ExprPtr start, stop, step;  // slice when is_slice
    bool is_slice = false;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override {
        obj->names(out);
        for (auto* e : {&key, &start, &stop, &step})
            if (*e) (*e)->names(out);
    }
};

struct CallArgExprs {
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    CallArgs eval(RenderCtx& ctx) const;
    void names(std::vector<std::string>& out) const {
        for (auto& a : args) a->names(out);
        for (auto& kv : kwargs) kv.second->names(out);
    }
};

struct Call : Expr {
    ExprPtr callee;
    CallArgExprs args;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override {
        callee->names(out);
        args.names(out);
    }
};

struct FilterExpr : Expr {
    ExprPtr value;
    std::string name;
    CallArgExprs args;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override {
        value->names(out);
        args.names(out);
    }
};

struct TestExpr : Expr {
    ExprPtr value;
    std::string name;
    CallArgExprs args;
    bool negated = false;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override {
        value->names(out);
        args.names(out);
    }
};

struct Unary : Expr {
    UnaryOp op;
    ExprPtr operand;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override { operand->names(out); }
};

struct Binary : Expr {
    BinaryOp op;
    ExprPtr left, right;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override {
        left->names(out);
        right->names(out);
    }
};

struct Logic : Expr {
    bool is_and;
    ExprPtr left, right;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override {
        left->names(out);
        right->names(out);
    }
};

struct Compare : Expr {
    ExprPtr first;
    std::vector<std::pair<CompareOp, ExprPtr>> ops;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override {
        first->names(out);
        for (auto& op : ops) op.second->names(out);
    }
};

struct CondExpr : Expr {
    ExprPtr test, then, otherwise;
    Value eval(RenderCtx& ctx) const override;
    void names(std::vector<std::string>& out) const override {
        test->names(out);
        then->names(out);
        if (otherwise) otherwise->names(out);
    }
};

// ---- statements ---------------------------------------------------------------------------------

struct DataStmt : Stmt {
    std::string text;
    void render(RenderCtx&, std::string& out) const override { out += text; }
};

struct PrintStmt : Stmt {
    ExprPtr expr;
    void render(RenderCtx& ctx, std::string& out) const override;
};

struct IfStmt : Stmt {
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body otherwise;
    void render(RenderCtx& ctx, std::string& out) const override;
};

// An assignment target: a name, a tuple of names, or an attribute of a namespace.
struct Target {
    std::vector<std::string> names;  // one name, or several for unpacking
    bool unpack = false;
    std::string ns_attr;  // set when the target is names[0].ns_attr
};

struct SetStmt : Stmt {
    Target target;
    ExprPtr expr;  // or the block body
    Body body;
    std::vector<std::string> body_undefined;
    void render(RenderCtx& ctx, std::string& out) const override;
};

struct ForStmt : Stmt {
    Target target;
    ExprPtr iter;
    ExprPtr filter;
    Body body, otherwise;
    // Names a scope sets before reading them: undefined there until set (see analyze_scope).
    std::vector<std::string> body_undefined, else_undefined;
    void render(RenderCtx& ctx, std::string& out) const override;
};

// The names the top level of `body` sets before it reads them; annotates the loops and set blocks
// nested in it the same way (scope.cpp).
std::vector<std::string> analyze_scopes(const Body& body);

}  // namespace taloran::jinja::detail
