// Parser of the template language: tokens to the node tree of nodes.hpp.
#include "platform/jinja/lexer.hpp"
#include "platform/jinja/nodes.hpp"

#include <algorithm>
#include <initializer_list>

namespace taloran::jinja::detail {

namespace {

class Parser {
  public:
    // Takes ownership of the token stream, which must be non-empty; reading never moves past its
    // last token, so the parse relies on that token being the one that ends it. `env` is only
    // borrowed and must outlive the parser.
    Parser(std::vector<Token> tokens, std::string name, const Environment& env)
        : toks_(std::move(tokens)), name_(std::move(name)), env_(env) {}

    // Parses the whole stream into one top-level body and then runs the scope analysis over it.
    // The analysis needs the finished tree, because loops and set blocks are annotated only once
    // their bodies are complete.
    std::shared_ptr<TemplateImpl> run() {
        auto impl = std::make_shared<TemplateImpl>();
        impl->name = name_;
        // With no end tags, subparse treats every block tag as a statement and returns only at end
        // of input.
        impl->body = subparse({});
        if (cur().type != Tok::Eof) fail("unexpected token");
        // Records the names the top level sets before it reads them, so the evaluator can treat
        // them as undefined until they are set.
        impl->undefined_at_entry = analyze_scopes(impl->body);
        return impl;
    }

  private:
    const Token& cur() const { return toks_[i_]; }
    // Peeks one token ahead, clamped to the last token, so lookahead at the end of input sees that
    // token again instead of running out of range.
    const Token& look() const { return toks_[std::min(i_ + 1, toks_.size() - 1)]; }
    // Returns a copy of the current token and advances, except on the last token, where the index
    // stays put. Repeated calls at end of input therefore keep returning the same token.
    Token next() { return toks_[i_ < toks_.size() - 1 ? i_++ : i_]; }

    // A line number of 0 means "use the current token's line"; callers pass an explicit line when
    // the error belongs to an earlier token.
    [[noreturn]] void fail(const std::string& msg, int lineno = 0) {
        throw TemplateSyntaxError(msg, name_, lineno ? lineno : cur().lineno);
    }

    // Gives the wording used in "expected ..., got ..." messages. Structural tokens get a fixed
    // phrase; names, literals and operators show their own text.
    static std::string describe(const Token& t) {
        switch (t.type) {
            case Tok::Eof:
                return "end of template";
            case Tok::BlockEnd:
                return "end of statement block";
            case Tok::VariableEnd:
                return "end of print statement";
            case Tok::BlockBegin:
                return "begin of statement block";
            case Tok::VariableBegin:
                return "begin of print statement";
            case Tok::Data:
                return "template data / text";
            default:
                return t.value;
        }
    }

    bool is_op(const char* op) const { return cur().type == Tok::Operator && cur().value == op; }
    bool is_name(const char* n) const { return cur().type == Tok::Name && cur().value == n; }
    // Consumes the operator only when it matches, so callers can test for optional syntax and
    // consume it in one step.
    bool skip_op(const char* op) {
        if (!is_op(op)) return false;
        next();
        return true;
    }
    bool skip_name(const char* n) {
        if (!is_name(n)) return false;
        next();
        return true;
    }
    // Used where the grammar needs a given operator; the message quotes both the expected operator
    // and the token actually found.
    void expect_op(const char* op) {
        if (!skip_op(op)) fail(std::string("expected token '") + op + "', got '" + describe(cur()) + "'");
    }
    void expect_block_end() {
        if (cur().type != Tok::BlockEnd)
            fail("expected token 'end of statement block', got '" + describe(cur()) + "'");
        next();
    }
    // Returns the name's text and consumes the name token.
    std::string expect_name() {
        if (cur().type != Tok::Name) fail("expected token 'name', got '" + describe(cur()) + "'");
        return next().value;
    }

    // Builds a node already stamped with the line it is reported against in errors.
    template <class T>
    std::unique_ptr<T> node(int lineno) {
        auto n = std::make_unique<T>();
        n->lineno = lineno;
        return n;
    }

    // One level of the parser's own recursion (a block, a bracket, a prefix operator).
    class Nested {
      public:
        // Counts one more level of recursion. The counter is decremented before failing because a
        // constructor that throws never runs its destructor, so without this the count would stay
        // too high.
        explicit Nested(Parser& p) : p_(p) {
            if (++p_.nesting_ > kMaxNesting) {
                --p_.nesting_;
                p_.fail("template nested too deeply (more than " + std::to_string(kMaxNesting) + " levels)");
            }
        }
        // Unwinds the count on normal return and during exception propagation alike.
        ~Nested() { --p_.nesting_; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;

      private:
        Parser& p_;
    };

    // Gives `n`, whose operands are in place, its depth: one more than its deepest operand.
    void deepen(Expr& n, std::initializer_list<const ExprPtr*> operands, const CallArgExprs* args = nullptr,
                const std::vector<ExprPtr>* items = nullptr) {
        // Operands that are null, such as a missing else branch or slice bound, add nothing to the
        // depth.
        int d = 0;
        auto take = [&d](const ExprPtr& e) {
            if (e) d = std::max(d, e->depth);
        };
        for (auto* e : operands) take(*e);
        if (args) {
            for (auto& a : args->args) take(a);
            for (auto& kv : args->kwargs) take(kv.second);
        }
        if (items)
            for (auto& e : *items) take(e);
        set_depth(n, d);
    }
    // Leaves that never pass through here keep the depth Expr starts them with. For `a + (b * c)`,
    // the product gets one more than its deeper operand and the sum one more than that; going over
    // kMaxExpressionDepth fails at the node's own line.
    void set_depth(Expr& n, int deepest_operand) {
        n.depth = deepest_operand + 1;
        if (n.depth > kMaxExpressionDepth)
            fail(
                "expression nested too deeply (more than " + std::to_string(kMaxExpressionDepth) + " levels)",
                n.lineno);
    }

    // Statements until a block tag whose name is one of `end_tokens` (left as the current token).
    Body subparse(const std::vector<std::string>& end_tokens, const char* innermost = nullptr) {
        // The block tag that ends this body is not consumed: on return, the tag's name is the
        // current token, with its `{%` already read. Each caller consumes the name and then the
        // `%}` itself.
        Body body;
        while (true) {
            const Token& t = cur();
            if (t.type == Tok::Eof) {
                // Reaching end of input inside a block is an error naming every tag that could
                // close it. Callers passing end tags must also pass `innermost`, which is joined
                // into the message.
                if (!end_tokens.empty()) {
                    std::string looking;
                    for (std::size_t k = 0; k < end_tokens.size(); ++k)
                        looking += (k ? " or '" : "'") + end_tokens[k] + "'";
                    fail("Unexpected end of template. Jinja was looking for the following tags: " + looking +
                         ". The innermost block that needs to be closed is '" + innermost + "'.");
                }
                return body;
            }
            if (t.type == Tok::Data) {
                auto d = node<DataStmt>(t.lineno);
                d->text = t.value;
                body.push_back(std::move(d));
                next();
            } else if (t.type == Tok::VariableBegin) {
                next();
                // The print statement takes the line of the first token inside `{{`, not the line
                // of the delimiter.
                auto p = node<PrintStmt>(cur().lineno);
                // Parsing as a tuple means `{{ a, b }}` prints a tuple, and the conditional form
                // `x if y else z` is allowed.
                p->expr = parse_tuple(true, false);
                if (cur().type != Tok::VariableEnd)
                    fail("expected token 'end of print statement', got '" + describe(cur()) + "'");
                next();
                body.push_back(std::move(p));
            } else if (t.type == Tok::BlockBegin) {
                next();
                // The tag is checked against the end tags before being parsed as a statement, so
                // `endif` and the like are not rejected here as unknown tags.
                if (cur().type == Tok::Name &&
                    std::find(end_tokens.begin(), end_tokens.end(), cur().value) != end_tokens.end())
                    return body;
                body.push_back(parse_statement());
            } else {
                fail("unexpected token");
            }
        }
    }

    StmtPtr parse_statement() {
        // Each statement is one level of nesting, so deeply nested blocks hit the same limit as
        // deeply nested expressions.
        Nested nested(*this);
        if (cur().type != Tok::Name) fail("tag name expected");
        const std::string tag = cur().value;
        if (tag == "if") return parse_if();
        if (tag == "for") return parse_for();
        if (tag == "set") return parse_set();
        fail("Encountered unknown tag '" + tag + "'.");
    }

    // The `if` keyword is consumed here, and each later `elif` name is consumed by the loop's
    // next(). The loop then starts every test right after its keyword.
    StmtPtr parse_if() {
        auto stmt = node<IfStmt>(cur().lineno);
        next();
        while (true) {
            ExprPtr test = parse_tuple(false, false);
            expect_block_end();
            Body body = subparse({"elif", "else", "endif"}, "if");
            stmt->branches.emplace_back(std::move(test), std::move(body));
            // Consumes the closing tag's name, which is one of elif, else or endif.
            std::string tok = next().value;
            if (tok == "elif") continue;
            if (tok == "else") {
                expect_block_end();
                // After `else`, only `endif` can end the block, so an `elif` following `else` is
                // reported as an error.
                stmt->otherwise = subparse({"endif"}, "if");
                next();
            }
            expect_block_end();
            return stmt;
        }
    }

    // With the namespace form (`set ns.attr`), a name followed by `.` yields names[0] plus
    // ns_attr. Otherwise the target is a name list, optionally in parentheses.
    Target parse_target(bool with_namespace) {
        Target t;
        if (with_namespace && cur().type == Tok::Name && look().type == Tok::Operator &&
            look().value == ".") {
            t.names.push_back(next().value);
            next();
            t.ns_attr = expect_name();
            return t;
        }
        // A trailing comma still makes an unpacking target: `a,` gives names {a} with unpack set.
        // A parenthesized single name `(a)` is also marked unpack.
        bool paren = skip_op("(");
        while (true) {
            if (cur().type != Tok::Name) fail("can't assign to '" + describe(cur()) + "'");
            t.names.push_back(next().value);
            if (!skip_op(",")) break;
            t.unpack = true;
            if (cur().type != Tok::Name) break;
        }
        if (paren) {
            expect_op(")");
            t.unpack = true;
        }
        // The constant words cannot be plain or unpacking targets, since the expression parser
        // would read them as constants.
        for (auto& n : t.names)
            if (n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None")
                fail("can't assign to '" + n + "'");
        return t;
    }

    StmtPtr parse_for() {
        auto stmt = node<ForStmt>(cur().lineno);
        next();
        stmt->target = parse_target(false);
        if (!skip_name("in")) fail("expected token 'in', got '" + describe(cur()) + "'");
        // "recursive" ends the iterable like a closing delimiter, so `for x in items recursive`
        // stops there and gets the clearer error below instead of a generic one.
        stmt->iter = parse_tuple(false, false, {"recursive"});
        // An inline filter such as `for x in xs if x > 0` is stored apart from the iterable.
        if (skip_name("if")) stmt->filter = parse_expression(true);
        if (is_name("recursive")) fail("recursive loops are not supported");
        expect_block_end();
        stmt->body = subparse({"endfor", "else"}, "for");
        // Consumes the closing tag's name, which is either else or endfor.
        if (next().value == "else") {
            expect_block_end();
            stmt->otherwise = subparse({"endfor"}, "for");
            next();
        }
        expect_block_end();
        return stmt;
    }

    StmtPtr parse_set() {
        auto stmt = node<SetStmt>(cur().lineno);
        next();
        stmt->target = parse_target(true);
        // The `=` form parses a tuple, so `set a = 1, 2` assigns a two-item tuple.
        if (skip_op("=")) {
            stmt->expr = parse_tuple(true, false);
            expect_block_end();
            return stmt;
        }
        // Only a single plain name can capture a block body; unpacking and namespace targets need
        // `=`.
        if (stmt->target.unpack || !stmt->target.ns_attr.empty())
            fail("expected token '=', got '" + describe(cur()) + "'");
        expect_block_end();
        // The block form renders the body between `%}` and `{% endset %}` as the value.
        stmt->body = subparse({"endset"}, "set");
        next();
        expect_block_end();
        return stmt;
    }

    // ---- expressions ----

    bool tuple_end(const std::vector<std::string>& extra) const {
        // Delimiters that close the surrounding construct end a tuple; names in `extra` act as
        // additional terminators.
        if (cur().type == Tok::VariableEnd || cur().type == Tok::BlockEnd || cur().type == Tok::Eof)
            return true;
        if (is_op(")")) return true;
        if (cur().type == Tok::Name) return std::find(extra.begin(), extra.end(), cur().value) != extra.end();
        return false;
    }

    // A lone expression without a trailing comma is returned as it is, not wrapped. `1, 2` and
    // `1,` become tuples, and `()` is an empty tuple, accepted only when explicit_parentheses is
    // set.
    ExprPtr parse_tuple(bool with_condexpr, bool explicit_parentheses,
                        const std::vector<std::string>& extra = {}) {
        int lineno = cur().lineno;
        std::vector<ExprPtr> args;
        bool is_tuple = false;
        while (true) {
            // The comma is consumed only here, at the start of the next round; the end check after
            // it is what allows a trailing comma.
            if (!args.empty()) expect_op(",");
            if (tuple_end(extra)) break;
            args.push_back(parse_expression(with_condexpr));
            if (is_op(","))
                is_tuple = true;
            else
                break;
        }
        if (!is_tuple) {
            if (!args.empty()) return std::move(args[0]);
            if (!explicit_parentheses) fail("Expected an expression, got '" + describe(cur()) + "'");
        }
        auto t = node<ListLit>(lineno);
        t->items = std::move(args);
        t->tuple = true;
        deepen(*t, {}, nullptr, &t->items);
        return t;
    }

    ExprPtr parse_expression(bool with_condexpr) {
        // Every nested full expression, including list items, call arguments and subscripts,
        // counts one level toward kMaxNesting.
        Nested nested(*this);
        return with_condexpr ? parse_condexpr() : parse_or();
    }

    // `x if y else z` stores y as the test, x as the value if true and z as the value if false.
    // Without `else`, otherwise stays null. The loop lets `a if b if c` chain to the left.
    ExprPtr parse_condexpr() {
        int lineno = cur().lineno;
        ExprPtr expr1 = parse_or();
        while (skip_name("if")) {
            ExprPtr expr2 = parse_or();
            ExprPtr expr3;
            if (skip_name("else")) {
                Nested nested(*this);
                // The else part recurses through parse_condexpr, so `a if b else c if d else e`
                // nests to the right; the Nested guard bounds that recursion.
                expr3 = parse_condexpr();
            }
            auto c = node<CondExpr>(lineno);
            c->test = std::move(expr2);
            c->then = std::move(expr1);
            c->otherwise = std::move(expr3);
            deepen(*c, {&c->test, &c->then, &c->otherwise});
            expr1 = std::move(c);
        }
        return expr1;
    }

    // `or` binds looser than `and`, and both chain to the left: `a or b or c` is (a or b) or c.
    // Each node takes the line of its operator.
    ExprPtr parse_or() {
        ExprPtr left = parse_and();
        while (is_name("or")) {
            int lineno = next().lineno;
            auto n = node<Logic>(lineno);
            n->is_and = false;
            n->left = std::move(left);
            n->right = parse_and();
            deepen(*n, {&n->left, &n->right});
            left = std::move(n);
        }
        return left;
    }

    ExprPtr parse_and() {
        ExprPtr left = parse_not();
        while (is_name("and")) {
            int lineno = next().lineno;
            auto n = node<Logic>(lineno);
            n->is_and = true;
            n->left = std::move(left);
            n->right = parse_not();
            deepen(*n, {&n->left, &n->right});
            left = std::move(n);
        }
        return left;
    }

    // Recurses for `not not x`, guarding each level, so the operand of `not` can itself start with
    // `not`.
    ExprPtr parse_not() {
        if (is_name("not")) {
            int lineno = next().lineno;
            Nested nested(*this);
            auto n = node<Unary>(lineno);
            n->op = UnaryOp::Not;
            n->operand = parse_not();
            deepen(*n, {&n->operand});
            return n;
        }
        return parse_compare();
    }

    // A chain such as `a < b <= c` is stored flat, as one first operand plus a list of (operator,
    // operand) pairs, not as nested nodes. Without any comparison operator, the operand is
    // returned unchanged.
    ExprPtr parse_compare() {
        int lineno = cur().lineno;
        ExprPtr expr = parse_math1();
        std::vector<std::pair<CompareOp, ExprPtr>> ops;
        while (true) {
            if (auto op = compare_op(); op) {
                next();
                ops.emplace_back(*op, parse_math1());
            } else if (skip_name("in")) {
                ops.emplace_back(CompareOp::In, parse_math1());
            } else if (is_name("not") && look().type == Tok::Name && look().value == "in") {
                next();
                next();
                ops.emplace_back(CompareOp::NotIn, parse_math1());
            } else
                break;
        }
        if (ops.empty()) return expr;
        auto c = node<Compare>(lineno);
        c->first = std::move(expr);
        c->ops = std::move(ops);
        // The depth is computed by hand here because the operands sit in pairs, which deepen
        // cannot take.
        int d = c->first->depth;
        for (auto& op : c->ops) d = std::max(d, op.second->depth);
        set_depth(*c, d);
        return c;
    }

    std::optional<CompareOp> compare_op() const {
        if (cur().type != Tok::Operator) return std::nullopt;
        const std::string& v = cur().value;
        if (v == "==") return CompareOp::Eq;
        if (v == "!=") return CompareOp::Ne;
        if (v == "<") return CompareOp::Lt;
        if (v == "<=") return CompareOp::Le;
        if (v == ">") return CompareOp::Gt;
        if (v == ">=") return CompareOp::Ge;
        return std::nullopt;
    }

    ExprPtr binary(BinaryOp op, ExprPtr l, ExprPtr r, int lineno) {
        auto b = node<Binary>(lineno);
        b->op = op;
        b->left = std::move(l);
        b->right = std::move(r);
        deepen(*b, {&b->left, &b->right});
        return b;
    }

    // Precedence from loosest to tightest: `+`/`-`, then `~`, then `*`, `/`, `//`, `%`, then `**`,
    // then unary signs. So `a + b ~ c` parses as a + (b ~ c).
    ExprPtr parse_math1() {
        ExprPtr left = parse_concat();
        while (is_op("+") || is_op("-")) {
            Token t = next();
            left = binary(t.value == "+" ? BinaryOp::Add : BinaryOp::Sub, std::move(left), parse_concat(),
                          t.lineno);
        }
        return left;
    }

    ExprPtr parse_concat() {
        ExprPtr left = parse_math2();
        while (is_op("~")) {
            Token t = next();
            left = binary(BinaryOp::Concat, std::move(left), parse_math2(), t.lineno);
        }
        return left;
    }

    ExprPtr parse_math2() {
        ExprPtr left = parse_pow();
        while (true) {
            BinaryOp op;
            if (is_op("*"))
                op = BinaryOp::Mul;
            else if (is_op("/"))
                op = BinaryOp::Div;
            else if (is_op("//"))
                op = BinaryOp::FloorDiv;
            else if (is_op("%"))
                op = BinaryOp::Mod;
            else
                return left;
            Token t = next();
            left = binary(op, std::move(left), parse_pow(), t.lineno);
        }
    }

    // `**` chains to the left here: `2 ** 3 ** 2` becomes (2 ** 3) ** 2.
    ExprPtr parse_pow() {
        ExprPtr left = parse_unary(true);
        while (is_op("**")) {
            Token t = next();
            left = binary(BinaryOp::Pow, std::move(left), parse_unary(true), t.lineno);
        }
        return left;
    }

    // Filters and tests are parsed at this level, so they bind tighter than every binary operator:
    // `a + b|f` is a + (b|f).
    ExprPtr parse_unary(bool with_filter) {
        int lineno = cur().lineno;
        ExprPtr n;
        if (is_op("-") || is_op("+")) {
            Nested nested(*this);
            UnaryOp op = next().value == "-" ? UnaryOp::Neg : UnaryOp::Pos;
            auto u = node<Unary>(lineno);
            u->op = op;
            // The sign's operand is parsed without filters, so postfix access binds to the operand
            // while filters apply to the signed value: `-a.b|abs` is (-(a.b))|abs.
            u->operand = parse_unary(false);
            deepen(*u, {&u->operand});
            n = std::move(u);
        } else {
            n = parse_primary();
        }
        n = parse_postfix(std::move(n));
        if (with_filter) n = parse_filter_expr(std::move(n));
        return n;
    }

    ExprPtr constant(Value v, int lineno) {
        auto c = node<Const>(lineno);
        c->value = std::move(v);
        return c;
    }

    // The lexer has already removed underscores; a value outside long long becomes a syntax error
    // at the literal's line.
    ExprPtr integer(const Token& t) {
        try {
            return constant(Value(std::stoll(t.value)), t.lineno);
        } catch (const std::out_of_range&) {
            fail("integer literal too large", t.lineno);
        }
    }

    ExprPtr parse_primary() {
        // The token is copied because next() is called before its fields are used.
        const Token t = cur();
        if (t.type == Tok::Name) {
            next();
            if (t.value == "true" || t.value == "True") return constant(Value(true), t.lineno);
            if (t.value == "false" || t.value == "False") return constant(Value(false), t.lineno);
            if (t.value == "none" || t.value == "None") return constant(Value(), t.lineno);
            auto n = node<Name>(t.lineno);
            n->name = t.value;
            return n;
        }
        if (t.type == Tok::String) {
            std::string s;
            while (cur().type == Tok::String) s += next().value;
            return constant(Value(s), t.lineno);
        }
        if (t.type == Tok::Integer) {
            next();
            return integer(t);
        }
        if (t.type == Tok::Float) {
            next();
            return constant(Value(std::strtod(t.value.c_str(), nullptr)), t.lineno);
        }
        // Parentheses add no node of their own: `(a)` returns a itself, and `(a, b)` or `()`
        // becomes a tuple.
        if (skip_op("(")) {
            ExprPtr e = parse_tuple(true, true);
            expect_op(")");
            return e;
        }
        if (skip_op("[")) {
            auto l = node<ListLit>(t.lineno);
            // List items are separated by commas, and a trailing comma before `]` is accepted.
            while (!is_op("]")) {
                if (!l->items.empty()) expect_op(",");
                if (is_op("]")) break;
                l->items.push_back(parse_expression(true));
            }
            expect_op("]");
            deepen(*l, {}, nullptr, &l->items);
            return l;
        }
        if (skip_op("{")) {
            auto d = node<DictLit>(t.lineno);
            while (!is_op("}")) {
                if (!d->items.empty()) expect_op(",");
                if (is_op("}")) break;
                ExprPtr key = parse_expression(true);
                expect_op(":");
                d->items.emplace_back(std::move(key), parse_expression(true));
            }
            expect_op("}");
            // The depth is derived by hand from the deepest key or value, as with comparisons.
            int deepest = 0;
            for (auto& [k, v] : d->items) deepest = std::max({deepest, k->depth, v->depth});
            set_depth(*d, deepest);
            return d;
        }
        fail("unexpected '" + describe(t) + "'");
    }

    ExprPtr parse_postfix(ExprPtr n) {
        while (true) {
            if (is_op(".") || is_op("["))
                n = parse_subscript(std::move(n));
            else if (is_op("("))
                n = parse_call(std::move(n));
            else
                return n;
        }
    }

    // After a filter or test, a `(` calls the result, and further filters and tests can follow,
    // applied left to right.
    ExprPtr parse_filter_expr(ExprPtr n) {
        while (true) {
            if (is_op("|"))
                n = parse_filter(std::move(n));
            else if (is_name("is"))
                n = parse_test(std::move(n));
            else if (is_op("("))
                n = parse_call(std::move(n));
            else
                return n;
        }
    }

    ExprPtr parse_subscript(ExprPtr n) {
        Token t = next();
        // `x.name` becomes an attribute access, and `x.0` becomes an item lookup with the integer
        // as key; any other token after the dot is an error.
        if (t.value == ".") {
            const Token a = cur();
            if (a.type == Tok::Name) {
                next();
                auto g = node<Getattr>(t.lineno);
                g->obj = std::move(n);
                g->attr = a.value;
                deepen(*g, {&g->obj});
                return g;
            }
            if (a.type == Tok::Integer) {
                next();
                auto g = node<Getitem>(t.lineno);
                g->obj = std::move(n);
                g->key = integer(a);
                deepen(*g, {&g->obj});
                return g;
            }
            fail("expected name or number");
        }
        auto g = node<Getitem>(t.lineno);
        g->obj = std::move(n);
        std::vector<ExprPtr> keys;
        bool slice = false;
        // Each comma-separated part is either a plain key or a slice. `x[1, 2]` collects two keys,
        // and `x[1:3]` or `x[::2]` fills start, stop and step, leaving the omitted bounds null.
        while (!is_op("]")) {
            if (!keys.empty() || slice) expect_op(",");
            if (is_op(":") || true) {
                // A subscript or a slice [start:stop:step].
                ExprPtr first;
                if (!is_op(":")) {
                    first = parse_expression(true);
                    if (!is_op(":")) {
                        keys.push_back(std::move(first));
                        continue;
                    }
                }
                next();  // ':'
                slice = true;
                g->start = std::move(first);
                if (!is_op("]") && !is_op(",") && !is_op(":")) g->stop = parse_expression(true);
                if (skip_op(":"))
                    if (!is_op("]") && !is_op(",")) g->step = parse_expression(true);
            }
        }
        expect_op("]");
        if (slice) {
            // A slice cannot be combined with plain keys, so `x[1:2, 3]` is rejected.
            if (!keys.empty()) fail("multi-dimensional subscripts are not supported");
            g->is_slice = true;
            deepen(*g, {&g->obj, &g->start, &g->stop, &g->step});
            return g;
        }
        // `x[]` is rejected; several keys become a tuple key, so `x[1, 2]` looks up the tuple (1,
        // 2).
        if (keys.empty()) fail("expected an expression in subscript");
        if (keys.size() == 1)
            g->key = std::move(keys[0]);
        else {
            auto tup = node<ListLit>(t.lineno);
            tup->items = std::move(keys);
            tup->tuple = true;
            deepen(*tup, {}, nullptr, &tup->items);
            g->key = std::move(tup);
        }
        deepen(*g, {&g->obj, &g->key});
        return g;
    }

    CallArgExprs parse_call_args() {
        expect_op("(");
        CallArgExprs a;
        bool first = true;
        while (!is_op(")")) {
            if (!first) expect_op(",");
            first = false;
            if (is_op(")")) break;
            // A name directly followed by `=` starts a keyword argument. After the first one,
            // positional arguments are rejected: `f(1, b=2)` is accepted, `f(b=2, 1)` is not.
            if (cur().type == Tok::Name && look().type == Tok::Operator && look().value == "=") {
                std::string key = next().value;
                next();
                a.kwargs.emplace_back(key, parse_expression(true));
            } else {
                if (!a.kwargs.empty()) fail("Invalid argument syntax");
                a.args.push_back(parse_expression(true));
            }
        }
        expect_op(")");
        return a;
    }

    ExprPtr parse_call(ExprPtr n) {
        int lineno = cur().lineno;
        auto c = node<Call>(lineno);
        c->callee = std::move(n);
        c->args = parse_call_args();
        deepen(*c, {&c->callee}, &c->args);
        return c;
    }

    // Joins dotted parts, so `|a.b` looks up the filter named "a.b".
    std::string dotted_name() {
        std::string name = expect_name();
        while (is_op(".")) {
            next();
            name += "." + expect_name();
        }
        return name;
    }

    ExprPtr parse_filter(ExprPtr n) {
        int lineno = next().lineno;  // '|'
        auto f = node<FilterExpr>(lineno);
        f->name = dotted_name();
        // The filter name is resolved at parse time, from the environment first and then from the
        // builtins, so an unknown filter fails when the template is compiled and not when it
        // renders.
        if (!env_.find_filter(f->name) && !find_builtin_filter(f->name))
            fail("No filter named '" + f->name + "'.", lineno);
        f->value = std::move(n);
        // Without parentheses the filter gets empty arguments: `x|f` is the same as `x|f()`.
        if (is_op("(")) f->args = parse_call_args();
        deepen(*f, {&f->value}, &f->args);
        return f;
    }

    // `is not` sets negated. Only the builtin tests are looked up, and an unknown name fails at
    // the `is` line.
    ExprPtr parse_test(ExprPtr n) {
        int lineno = next().lineno;  // 'is'
        auto t = node<TestExpr>(lineno);
        t->negated = skip_name("not");
        t->name = dotted_name();
        if (!find_builtin_test(t->name)) fail("No test named '" + t->name + "'.", lineno);
        t->value = std::move(n);
        if (is_op("(")) {
            t->args = parse_call_args();
        } else if ((cur().type == Tok::Name || cur().type == Tok::String || cur().type == Tok::Integer ||
                    cur().type == Tok::Float || is_op("[") || is_op("{")) &&
                   !is_name("else") && !is_name("or") && !is_name("and")) {
            if (is_name("is")) fail("You cannot chain multiple tests with is");
            Nested nested(*this);
            ExprPtr arg = parse_postfix(parse_primary());
            t->args.args.push_back(std::move(arg));
        }
        deepen(*t, {&t->value}, &t->args);
        return t;
    }

    std::vector<Token> toks_;
    // Index of the current token; next() keeps it at or before the last token.
    std::size_t i_ = 0;
    std::string name_;
    const Environment& env_;
    // Current recursion depth, maintained only through Nested.
    int nesting_ = 0;
};

}  // namespace

// Each call builds a fresh Parser, so no parser state carries over from one template to the next.
std::shared_ptr<TemplateImpl> parse(std::vector<Token> tokens, std::string name, const Environment& env) {
    return Parser(std::move(tokens), std::move(name), env).run();
}

}  // namespace taloran::jinja::detail
