// Scope analysis: how each variable a scope sets starts out in that scope.
#include "platform/jinja/nodes.hpp"

#include <map>
#include <set>

namespace taloran::jinja::detail {

namespace {

// ---- scopes -------------------------------------------------------------------------------------
//
// The reference language decides per scope (the template's top level, a loop body, a loop's else, a
// set block) how a variable that the scope sets starts out, from the order in which the scope itself
// reads and sets it: read first, it starts as the value outside; set first, it starts as the value of
// an enclosing scope that uses the name, or else as undefined - even for a loop nested before the
// set. A name set in only some branches of an if starts as the value outside. The analysis below
// follows those rules so that the same template gives the same text.

enum class Decl { Resolve, Alias, Undefined, Param };

struct Symbols {
    const Symbols* parent = nullptr;
    std::map<std::string, Decl> refs;
    std::set<std::string> stores;

    bool find_ref(const std::string& n) const {
        for (const Symbols* s = this; s; s = s->parent)
            if (s->refs.count(n)) return true;
        return false;
    }
    void load(const std::string& n) {
        if (!find_ref(n)) refs[n] = Decl::Resolve;
    }
    void store(const std::string& n) {
        stores.insert(n);
        if (!refs.count(n)) refs[n] = (parent && parent->find_ref(n)) ? Decl::Alias : Decl::Undefined;
    }
    void param(const std::string& n) {
        stores.insert(n);
        refs[n] = Decl::Param;
    }
    void branch_update(const std::vector<Symbols>& branches) {
        std::map<std::string, std::size_t> counts;
        for (auto& b : branches)
            for (auto& t : b.stores)
                if (!stores.count(t)) ++counts[t];
        for (auto& b : branches) {
            for (auto& [k, v] : b.refs) refs[k] = v;
            stores.insert(b.stores.begin(), b.stores.end());
        }
        for (auto& [name, count] : counts) {
            if (count == branches.size()) continue;
            refs[name] = (parent && parent->find_ref(name)) ? Decl::Alias : Decl::Resolve;
        }
    }
    std::vector<std::string> undefined_names() const {
        std::vector<std::string> out;
        for (auto& n : stores)
            if (refs.at(n) == Decl::Undefined) out.push_back(n);
        return out;
    }
};

void load_names(const Expr& e, Symbols& s) {
    std::vector<std::string> names;
    e.names(names);
    for (auto& n : names) s.load(n);
}

void visit_body(const Body& body, Symbols& s, std::vector<Stmt*>& children);

void visit_if_branch(const Expr& test, const Body& body, Symbols& s, std::vector<Stmt*>& children) {
    load_names(test, s);
    Symbols b = s;
    visit_body(body, b, children);
    s.branch_update({b, s, s});
}

void visit_body(const Body& body, Symbols& s, std::vector<Stmt*>& children) {
    for (auto& stmt : body) {
        if (auto* p = dynamic_cast<const PrintStmt*>(stmt.get())) {
            load_names(*p->expr, s);
        } else if (auto* i = dynamic_cast<const IfStmt*>(stmt.get())) {
            load_names(*i->branches[0].first, s);
            Symbols first = s, elifs = s, otherwise = s;
            visit_body(i->branches[0].second, first, children);
            for (std::size_t k = 1; k < i->branches.size(); ++k)
                visit_if_branch(*i->branches[k].first, i->branches[k].second, elifs, children);
            visit_body(i->otherwise, otherwise, children);
            s.branch_update({first, elifs, otherwise});
        } else if (auto* st = dynamic_cast<SetStmt*>(stmt.get())) {
            if (st->expr) load_names(*st->expr, s);
            if (!st->target.ns_attr.empty())
                s.load(st->target.names[0]);
            else
                for (auto& n : st->target.names) s.store(n);
            if (!st->expr) children.push_back(st);
        } else if (auto* f = dynamic_cast<ForStmt*>(stmt.get())) {
            load_names(*f->iter, s);
            children.push_back(f);
        }
    }
}

// Analyses one scope, then the scopes nested in it (which see the finished enclosing scope).
std::vector<std::string> analyze_scope(const Body& body, const Symbols* parent,
                                       const std::vector<std::string>& params);

void analyze_children(const std::vector<Stmt*>& children, const Symbols& s) {
    for (auto* child : children) {
        if (auto* f = dynamic_cast<ForStmt*>(child)) {
            std::vector<std::string> params = f->target.names;
            params.emplace_back("loop");
            f->body_undefined = analyze_scope(f->body, &s, params);
            f->else_undefined = analyze_scope(f->otherwise, &s, {});
        } else if (auto* st = dynamic_cast<SetStmt*>(child)) {
            st->body_undefined = analyze_scope(st->body, &s, {});
        }
    }
}

std::vector<std::string> analyze_scope(const Body& body, const Symbols* parent,
                                       const std::vector<std::string>& params) {
    Symbols s;
    s.parent = parent;
    for (auto& p : params) s.param(p);
    std::vector<Stmt*> children;
    visit_body(body, s, children);
    analyze_children(children, s);
    return s.undefined_names();
}

}  // namespace

std::vector<std::string> analyze_scopes(const Body& body) {
    return analyze_scope(body, nullptr, {});
}

}  // namespace taloran::jinja::detail
