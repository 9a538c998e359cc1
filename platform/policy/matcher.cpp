/*
 * Compiles a model's matcher text into the flat node vector of Matcher and evaluates it against a
 * request and one policy row. lex turns the whole text into tokens closed by an End token. Parser
 * descends recursively with precedence || below && below ! below ==/!= below values, and appends
 * each node only after its operands, so every kid index is lower than its parent's. compile then
 * runs make_plan, which reads the top-level && chain for conditions an enforcer can index by.
 * evaluate walks the tree from root_ with a per-call Frame, recursing once per level, which the
 * parser's depth bound limits.
 */
#include "platform/policy/matcher.hpp"

#include "platform/policy/functions.hpp"

#include <algorithm>
#include <cctype>

namespace taloran::policy {

namespace {

enum class Tok { End, Ident, Str, LParen, RParen, Comma, Eq, Ne, And, Or, Not };

struct Token {
    Tok kind;
    std::string text;
    std::size_t pos;
};

// Identifiers may contain dots after the first character, so `r.sub` is one token. Strings take
// either quote, and a backslash takes the next character as it is: `'a\'b'` gives a'b and `"\n"`
// gives n. Error columns are 1-based (i + 1).
std::vector<Token> lex(std::string_view s) {
    std::vector<Token> out;
    std::size_t i = 0;
    auto fail = [&](const std::string& what) {
        throw PolicyError("matcher: " + what + " at column " + std::to_string(i + 1));
    };
    while (i < s.size()) {
        const char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            while (i < s.size() &&
                   (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '.'))
                ++i;
            out.push_back({Tok::Ident, std::string(s.substr(start, i - start)), start});
        } else if (c == '"' || c == '\'') {
            std::string text;
            ++i;
            while (true) {
                if (i >= s.size()) fail("unterminated string");
                if (s[i] == c) break;
                // A backslash as the last character of the text is kept, and the string then fails
                // as unterminated.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                text += s[i++];
            }
            ++i;
            out.push_back({Tok::Str, std::move(text), start});
        } else {
            // Two-character operators are tried first so `!=` does not lex as `!` followed by a
            // stray `=`; a lone `=`, `&` or `|` is refused. At the end of the text substr yields
            // one character, which matches none of the pairs.
            auto two = s.substr(i, 2);
            Tok k;
            if (two == "==")
                k = Tok::Eq, i += 2;
            else if (two == "!=")
                k = Tok::Ne, i += 2;
            else if (two == "&&")
                k = Tok::And, i += 2;
            else if (two == "||")
                k = Tok::Or, i += 2;
            else if (c == '!')
                k = Tok::Not, ++i;
            else if (c == '(')
                k = Tok::LParen, ++i;
            else if (c == ')')
                k = Tok::RParen, ++i;
            else if (c == ',')
                k = Tok::Comma, ++i;
            else
                fail(std::string("unexpected character `") + c + "`");
            out.push_back({k, {}, start});
        }
    }
    // The End token sits at column s.size() + 1, so errors at the end of the text point just past
    // it.
    out.push_back({Tok::End, {}, s.size()});
    return out;
}

// Recursive-descent parser; every parse_* method returns the index of the node it added to nodes_,
// or of the inner expression for parentheses. The constructor lexes the whole text, so lexical
// errors surface before any parsing.
class Parser {
  public:
    Parser(const Model& model, std::vector<Matcher::Node>& nodes, std::string_view text)
        : model_(model), nodes_(nodes), toks_(lex(text)) {}

    // Leftover tokens, as in `r.a == p.a)`, are refused, and the whole expression must be a
    // condition, so a bare `r.sub` is rejected.
    std::uint32_t parse() {
        auto n = parse_or();
        if (peek().kind != Tok::End) fail("unexpected token");
        require_bool(n, "the matcher");
        return n;
    }

  private:
    using Node = Matcher::Node;
    using Op = Matcher::Op;

    // pos_ never moves past the End token: each advance follows a check for a kind other than End,
    // so peek and next stay in range.
    const Token& peek() const { return toks_[pos_]; }
    const Token& next() { return toks_[pos_++]; }
    // Reports the column of the token being looked at, which may lie after the one at fault.
    [[noreturn]] void fail(const std::string& what) const {
        throw PolicyError("matcher: " + what + " at column " + std::to_string(peek().pos + 1));
    }
    void expect(Tok k, const char* what) {
        if (peek().kind != k) fail(std::string("expected ") + what);
        ++pos_;
    }
    // Evaluation, planning and this parser recurse once per level of the tree and of the text's
    // nesting: both are bounded so that a hostile model is refused when it is loaded.
    static constexpr int kMaxDepth = 200;

    // A node's depth is 1 + the deepest of its operands, read from depths_, which must stay
    // parallel to nodes_. Loops build && and || chains left-deep without recursing, so add is what
    // bounds them: `true && true && ...` with 200 `&&` reaches depth 201 and is refused.
    std::uint32_t add(Node n) {
        int depth = 1;
        for (auto kid : n.kids) depth = std::max(depth, depths_[kid] + 1);
        if (depth > kMaxDepth)
            fail("expression nested too deeply (more than " + std::to_string(kMaxDepth) + " levels)");
        nodes_.push_back(std::move(n));
        depths_.push_back(depth);
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    // Counts the text's open nesting levels (parentheses, `!`, function calls) while the parser
    // recurses into them; the destructor undoes the count even when fail throws out of the nested
    // parse.
    class Nested {
      public:
        explicit Nested(Parser& p) : p_(p) {
            if (++p_.nesting_ > kMaxDepth)
                p_.fail("expression nested too deeply (more than " + std::to_string(kMaxDepth) + " levels)");
        }
        ~Nested() { --p_.nesting_; }
        Nested(const Nested&) = delete;
        Nested& operator=(const Nested&) = delete;

      private:
        Parser& p_;
    };
    // Unlike fail, these two errors carry no column.
    void require_bool(std::uint32_t n, const std::string& what) const {
        if (!nodes_[n].boolean) throw PolicyError("matcher: " + what + " must be a condition, not a text");
    }
    void require_str(std::uint32_t n, const std::string& what) const {
        if (nodes_[n].boolean) throw PolicyError("matcher: " + what + " must be a text, not a condition");
    }

    // Left-associative: `a || b || c` becomes Or(Or(a, b), c).
    std::uint32_t parse_or() {
        auto left = parse_and();
        while (peek().kind == Tok::Or) {
            ++pos_;
            auto right = parse_and();
            require_bool(left, "an operand of ||");
            require_bool(right, "an operand of ||");
            left = add({Op::Or, true, false, 0, {}, {left, right}});
        }
        return left;
    }
    // Called by parse_or, so && binds tighter than ||.
    std::uint32_t parse_and() {
        auto left = parse_unary();
        while (peek().kind == Tok::And) {
            ++pos_;
            auto right = parse_unary();
            require_bool(left, "an operand of &&");
            require_bool(right, "an operand of &&");
            left = add({Op::And, true, false, 0, {}, {left, right}});
        }
        return left;
    }
    // The operand of `!` is parsed down through parse_cmp, so `!r.a == p.a` negates the whole
    // comparison; each `!` recurses once and counts one nesting level.
    std::uint32_t parse_unary() {
        if (peek().kind == Tok::Not) {
            Nested nested(*this);
            ++pos_;
            auto operand = parse_unary();
            require_bool(operand, "the operand of !");
            return add({Op::Not, true, false, 0, {}, {operand}});
        }
        return parse_cmp();
    }
    // At most one comparison, with primaries as operands: `a == b == c` leaves `== c` for parse to
    // refuse, and `a == !b` fails as "expected a value". Two conditions may be compared, as in
    // `true == false`.
    std::uint32_t parse_cmp() {
        auto left = parse_primary();
        if (peek().kind == Tok::Eq || peek().kind == Tok::Ne) {
            auto op = next().kind == Tok::Eq ? Op::Eq : Op::Ne;
            auto right = parse_primary();
            if (nodes_[left].boolean != nodes_[right].boolean)
                fail("`==` and `!=` need two texts or two conditions");
            left = add({op, true, false, 0, {}, {left, right}});
        }
        return left;
    }
    // t stays valid after ++pos_ because toks_ is never modified after construction. Parentheses
    // add no node of their own.
    std::uint32_t parse_primary() {
        const Token& t = peek();
        if (t.kind == Tok::LParen) {
            Nested nested(*this);
            ++pos_;
            auto n = parse_or();
            expect(Tok::RParen, "`)`");
            return n;
        }
        if (t.kind == Tok::Str) {
            ++pos_;
            return add({Op::Str, false, false, 0, t.text, {}});
        }
        if (t.kind != Tok::Ident) fail("expected a value");
        ++pos_;
        const std::string& id = t.text;
        if (id == "true" || id == "false") return add({Op::Bool, true, id == "true", 0, {}, {}});
        // rfind(prefix, 0) == 0 tests for a prefix; the field name is resolved to its index now,
        // so evaluation indexes the request or row directly.
        if (id.rfind("r.", 0) == 0 || id.rfind("p.", 0) == 0) {
            const bool req = id[0] == 'r';
            int idx = req ? model_.request_index(id.substr(2)) : model_.policy_index(id.substr(2));
            if (idx < 0) throw PolicyError("matcher: unknown field `" + id + "`");
            return add(
                {req ? Op::ReqField : Op::PolField, false, false, static_cast<std::uint32_t>(idx), {}, {}});
        }
        // Any other bare name must be a call: `sub` alone is an unknown name.
        if (peek().kind != Tok::LParen) throw PolicyError("matcher: unknown name `" + id + "`");
        ++pos_;
        Nested nested(*this);
        std::vector<std::uint32_t> args;
        if (peek().kind != Tok::RParen) {
            while (true) {
                // Arguments must be texts, and only string literals and fields produce texts, so
                // each argument is one of those, possibly in parentheses.
                auto a = parse_or();
                require_str(a, "an argument of " + id + "()");
                args.push_back(a);
                if (peek().kind != Tok::Comma) break;
                ++pos_;
            }
        }
        expect(Tok::RParen, "`)`");
        // Built as a role call and retyped when the name is a built-in; the three built-ins take
        // two arguments, a role takes its arity from the model.
        Node n{Op::Role, true, false, 0, {}, std::move(args)};
        std::size_t want = 2;
        if (id == "keyMatch")
            n.op = Op::KeyMatch;
        else if (id == "keyMatch2")
            n.op = Op::KeyMatch2;
        else if (id == "regexMatch")
            n.op = Op::RegexMatch;
        else {
            const auto& roles = model_.roles();
            std::size_t r = 0;
            while (r < roles.size() && roles[r].name != id) ++r;
            if (r == roles.size()) throw PolicyError("matcher: unknown function `" + id + "`");
            n.index = static_cast<std::uint32_t>(r);
            want = roles[r].arity;
        }
        // For a model with `g2 = _, _, _`, `g2(r.sub, p.sub)` fails with "g2() takes 3 arguments,
        // got 2". This check also guarantees make_plan and eval_bool the kids they index.
        if (n.kids.size() != want)
            throw PolicyError("matcher: " + id + "() takes " + std::to_string(want) + " arguments, got " +
                              std::to_string(n.kids.size()));
        return add(std::move(n));
    }

    // model_ and nodes_ are references, so the Model and the Matcher being built must outlive the
    // parser, which compile keeps to one call.
    const Model& model_;
    std::vector<Node>& nodes_;
    std::vector<int> depths_;  // of each node: 1 + the deepest of its operands
    std::vector<Token> toks_;
    std::size_t pos_ = 0;
    int nesting_ = 0;
};

}  // namespace

// The parser writes straight into m.nodes_; make_plan reads root_, so it runs after parse.
Matcher Matcher::compile(const Model& model) {
    Matcher m;
    Parser parser(model, m.nodes_, model.matcher());
    m.root_ = parser.parse();
    m.make_plan(model);
    return m;
}

// Flattens the top-level && chain into conj in left-to-right order, pushing the right operand
// first so the left pops first; || and ! subtrees stay single conjuncts and are not looked into.
// For `g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act`, conj holds the g call and the two
// equalities, and the plan gets (obj, obj), (act, act) and then the role part (sub, sub).
void Matcher::make_plan(const Model& model) {
    std::vector<std::uint32_t> conj;
    std::vector<std::uint32_t> stack{root_};
    while (!stack.empty()) {
        auto n = stack.back();
        stack.pop_back();
        if (nodes_[n].op == Op::And) {
            stack.push_back(nodes_[n].kids[1]);
            stack.push_back(nodes_[n].kids[0]);
        } else {
            conj.push_back(n);
        }
    }
    // Each policy field feeds at most one part: in `r.a == p.x && r.b == p.x` only the first
    // equality is used.
    auto taken = [this](int field) {
        for (const auto& p : plan_.parts)
            if (p.policy_field == field) return true;
        return false;
    };
    // Exact equalities first: they are the cheapest to look up.
    for (auto n : conj) {
        const Node& node = nodes_[n];
        if (node.op != Op::Eq) continue;
        const Node& a = nodes_[node.kids[0]];
        const Node& b = nodes_[node.kids[1]];
        // Either operand order counts, so `p.obj == r.obj` qualifies; an equality with a literal,
        // and any `!=`, is skipped.
        const Node* req = a.op == Op::ReqField ? &a : b.op == Op::ReqField ? &b : nullptr;
        const Node* pol = a.op == Op::PolField ? &a : b.op == Op::PolField ? &b : nullptr;
        if (!req || !pol || taken(static_cast<int>(pol->index))) continue;
        plan_.parts.push_back({static_cast<int>(pol->index), static_cast<int>(req->index), false});
    }
    // One role function of the form g(r.X, p.Y[, domain]) with a domain known before the row.
    for (auto n : conj) {
        const Node& node = nodes_[n];
        if (node.op != Op::Role) continue;
        // kids[1] exists because every role has arity 2 or 3, and kids[2] exists when has_domain
        // because the parser checked the arity. Only the order g(r.X, p.Y) qualifies; g(p.sub,
        // r.sub) is skipped.
        const Node& a = nodes_[node.kids[0]];
        const Node& b = nodes_[node.kids[1]];
        if (a.op != Op::ReqField || b.op != Op::PolField || taken(static_cast<int>(b.index))) continue;
        if (model.roles()[node.index].has_domain()) {
            const Node& d = nodes_[node.kids[2]];
            // A domain taken from a policy field is not known before the row, so such a call is
            // skipped and the next one tried.
            if (d.op == Op::ReqField)
                plan_.domain_request_field = static_cast<int>(d.index);
            else if (d.op == Op::Str)
                plan_.domain_literal = d.text;
            else
                continue;
            plan_.uses_domain = true;
        }
        plan_.role = node.index;
        plan_.parts.push_back({static_cast<int>(b.index), static_cast<int>(a.index), true});
        // Only the first qualifying role call becomes a part.
        break;
    }
}

// request must hold a value for every request field of the model, and a non-empty row one for
// every policy field; the indices are not checked here.
bool Matcher::evaluate(std::span<const std::string_view> request, std::span<const std::string> row,
                       const RoleOracle& roles) const {
    Frame f{request, row, &roles};
    return eval_bool(root_, f);
}

// Views point into the node, the request or the row, so they live only as long as those. The
// parser's type checks mean only the three text ops reach here; an empty row gives "" for every p
// field.
std::string_view Matcher::eval_str(std::uint32_t n, const Frame& f) const {
    const Node& node = nodes_[n];
    switch (node.op) {
        case Op::Str:
            return node.text;
        case Op::ReqField:
            return f.request[node.index];
        case Op::PolField:
            return f.row.empty() ? std::string_view{} : std::string_view(f.row[node.index]);
        default:
            return {};
    }
}

// && and || short-circuit, so a role lookup or regex on the right is skipped once the left side
// decides.
bool Matcher::eval_bool(std::uint32_t n, const Frame& f) const {
    const Node& node = nodes_[n];
    switch (node.op) {
        case Op::Bool:
            return node.bool_value;
        case Op::And:
            return eval_bool(node.kids[0], f) && eval_bool(node.kids[1], f);
        case Op::Or:
            return eval_bool(node.kids[0], f) || eval_bool(node.kids[1], f);
        case Op::Not:
            return !eval_bool(node.kids[0], f);
        case Op::Eq:
        case Op::Ne: {
            // Both operands have one type, checked when compiling, so the first kid's type picks
            // the comparison.
            bool same = nodes_[node.kids[0]].boolean
                            ? eval_bool(node.kids[0], f) == eval_bool(node.kids[1], f)
                            : eval_str(node.kids[0], f) == eval_str(node.kids[1], f);
            return node.op == Op::Eq ? same : !same;
        }
        case Op::Role:
            // A role without a domain gets an empty domain view.
            return f.roles->has_link(node.index, eval_str(node.kids[0], f), eval_str(node.kids[1], f),
                                     node.kids.size() > 2 ? eval_str(node.kids[2], f) : std::string_view{});
        case Op::KeyMatch:
            return key_match(eval_str(node.kids[0], f), eval_str(node.kids[1], f));
        case Op::KeyMatch2:
            return key_match2(eval_str(node.kids[0], f), eval_str(node.kids[1], f));
        case Op::RegexMatch:
            // regex_match is documented to throw PolicyError on an invalid pattern, so evaluation
            // can throw when the pattern comes from a row.
            return regex_match(eval_str(node.kids[0], f), eval_str(node.kids[1], f));
        default:
            return false;
    }
}

}  // namespace taloran::policy
