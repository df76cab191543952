#include "dsl/ast.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zz::dsl {

DeclaredType DeclaredType::array(std::optional<std::uint64_t> size, DeclaredType element) {
    DeclaredType t(TypeKind::Array);
    t.size = size;
    t.element = box(std::move(element));
    return t;
}
DeclaredType DeclaredType::series(DeclaredType element) {
    DeclaredType t(TypeKind::Series);
    t.element = box(std::move(element));
    return t;
}
DeclaredType DeclaredType::named(std::string name) {
    DeclaredType t(TypeKind::Named);
    t.name = std::move(name);
    return t;
}

bool ArrayLiteral::operator==(const ArrayLiteral& o) const { return elements == o.elements; }
bool ObjectLiteral::operator==(const ObjectLiteral& o) const {
    return type_name == o.type_name && fields == o.fields;
}
bool Binary::operator==(const Binary& o) const {
    return op == o.op && left == o.left && right == o.right;
}
bool Unary::operator==(const Unary& o) const { return op == o.op && operand == o.operand; }
bool FunctionCall::operator==(const FunctionCall& o) const {
    return callee == o.callee && arguments == o.arguments;
}
bool MemberAccess::operator==(const MemberAccess& o) const {
    return member == o.member && object == o.object;
}
bool Index::operator==(const Index& o) const { return object == o.object && index == o.index; }
bool Assignment::operator==(const Assignment& o) const {
    return op == o.op && target == o.target && value == o.value;
}
bool Ternary::operator==(const Ternary& o) const {
    return condition == o.condition && then_value == o.then_value && else_value == o.else_value;
}
bool SeriesAccess::operator==(const SeriesAccess& o) const {
    return field == o.field && bars_back == o.bars_back;
}

bool IfStatement::operator==(const IfStatement& o) const {
    return condition == o.condition && then_branch == o.then_branch &&
           else_branch == o.else_branch;
}
bool ForStatement::operator==(const ForStatement& o) const {
    return init == o.init && condition == o.condition && update == o.update && body == o.body;
}
bool WhileStatement::operator==(const WhileStatement& o) const {
    return condition == o.condition && body == o.body;
}
bool DeclarationList::operator==(const DeclarationList& o) const {
    return declarations == o.declarations;
}
bool Block::operator==(const Block& o) const { return statements == o.statements; }
bool CatchClause::operator==(const CatchClause& o) const {
    return exception_type == o.exception_type && variable == o.variable && body == o.body;
}
bool TryStatement::operator==(const TryStatement& o) const {
    return try_body == o.try_body && catch_clauses == o.catch_clauses &&
           finally_body == o.finally_body;
}

// ---------------------------------------------------------------- expression release

namespace {

bool is_leaf(const Expression& e) { return e.node.index() <= 3; }

void take(Box<Expression>& child, std::vector<Expression>& out) {
    if (child && !is_leaf(*child)) out.push_back(std::move(*child));
    child.reset();
}

void take_all(std::vector<Expression>& list, std::vector<Expression>& out) {
    for (auto& e : list)
        if (!is_leaf(e)) out.push_back(std::move(e));
    list.clear();
}

// Moves the non-leaf children of `e` into `out`, leaving `e` shallow.
void detach_children(Expression& e, std::vector<Expression>& out) {
    std::visit(
        [&](auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, ArrayLiteral>) {
                take_all(n.elements, out);
            } else if constexpr (std::is_same_v<N, ObjectLiteral>) {
                for (auto& f : n.fields)
                    if (!is_leaf(f.second)) out.push_back(std::move(f.second));
                n.fields.clear();
            } else if constexpr (std::is_same_v<N, Binary>) {
                take(n.left, out);
                take(n.right, out);
            } else if constexpr (std::is_same_v<N, Unary>) {
                take(n.operand, out);
            } else if constexpr (std::is_same_v<N, FunctionCall>) {
                take(n.callee, out);
                take_all(n.arguments, out);
            } else if constexpr (std::is_same_v<N, MemberAccess>) {
                take(n.object, out);
            } else if constexpr (std::is_same_v<N, Index>) {
                take(n.object, out);
                take(n.index, out);
            } else if constexpr (std::is_same_v<N, Assignment>) {
                take(n.target, out);
                take(n.value, out);
            } else if constexpr (std::is_same_v<N, Ternary>) {
                take(n.condition, out);
                take(n.then_value, out);
                take(n.else_value, out);
            } else if constexpr (std::is_same_v<N, SeriesAccess>) {
                if (n.bars_back) take(*n.bars_back, out);
                n.bars_back.reset();
            }
        },
        e.node);
}

bool has_nested_expression(const Expression& e) {
    auto deep = [](const Box<Expression>& b) { return b && !is_leaf(*b); };
    return std::visit(
        [&](const auto& n) -> bool {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, ArrayLiteral>) {
                for (auto& x : n.elements)
                    if (!is_leaf(x)) return true;
                return false;
            } else if constexpr (std::is_same_v<N, ObjectLiteral>) {
                for (auto& f : n.fields)
                    if (!is_leaf(f.second)) return true;
                return false;
            } else if constexpr (std::is_same_v<N, Binary>) {
                return deep(n.left) || deep(n.right);
            } else if constexpr (std::is_same_v<N, Unary>) {
                return deep(n.operand);
            } else if constexpr (std::is_same_v<N, FunctionCall>) {
                if (deep(n.callee)) return true;
                for (auto& x : n.arguments)
                    if (!is_leaf(x)) return true;
                return false;
            } else if constexpr (std::is_same_v<N, MemberAccess>) {
                return deep(n.object);
            } else if constexpr (std::is_same_v<N, Index>) {
                return deep(n.object) || deep(n.index);
            } else if constexpr (std::is_same_v<N, Assignment>) {
                return deep(n.target) || deep(n.value);
            } else if constexpr (std::is_same_v<N, Ternary>) {
                return deep(n.condition) || deep(n.then_value) || deep(n.else_value);
            } else if constexpr (std::is_same_v<N, SeriesAccess>) {
                return n.bars_back && deep(*n.bars_back);
            } else {
                return false;
            }
        },
        e.node);
}

}  // namespace

// ---------------------------------------------------------------- expression copy

namespace {

using ExpressionCopies = std::vector<std::pair<const Expression*, Expression*>>;

// A child to be copied later: an empty expression now, filled from `from`.
Box<Expression> later(const Box<Expression>& from, ExpressionCopies& work) {
    if (!from) return {};
    Box<Expression> out(Expression{});
    work.emplace_back(from.get(), out.get());
    return out;
}

void later_all(const std::vector<Expression>& from, std::vector<Expression>& to, ExpressionCopies& work) {
    to.resize(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) work.emplace_back(&from[i], &to[i]);
}

// Copies `from` into `to` without its children, which are queued.
void copy_shallow(const Expression& from, Expression& to, ExpressionCopies& work) {
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, ArrayLiteral>) {
                to.node = ArrayLiteral{};
                later_all(n.elements, std::get<ArrayLiteral>(to.node).elements, work);
            } else if constexpr (std::is_same_v<N, ObjectLiteral>) {
                to.node = ObjectLiteral{n.type_name, {}};
                auto& fields = std::get<ObjectLiteral>(to.node).fields;
                fields.resize(n.fields.size());
                for (std::size_t i = 0; i < n.fields.size(); ++i) {
                    fields[i].first = n.fields[i].first;
                    work.emplace_back(&n.fields[i].second, &fields[i].second);
                }
            } else if constexpr (std::is_same_v<N, Binary>) {
                to.node = Binary{n.op, later(n.left, work), later(n.right, work)};
            } else if constexpr (std::is_same_v<N, Unary>) {
                to.node = Unary{n.op, later(n.operand, work)};
            } else if constexpr (std::is_same_v<N, FunctionCall>) {
                to.node = FunctionCall{later(n.callee, work), {}};
                later_all(n.arguments, std::get<FunctionCall>(to.node).arguments, work);
            } else if constexpr (std::is_same_v<N, MemberAccess>) {
                to.node = MemberAccess{later(n.object, work), n.member, n.member_position};
            } else if constexpr (std::is_same_v<N, Index>) {
                to.node = Index{later(n.object, work), later(n.index, work)};
            } else if constexpr (std::is_same_v<N, Assignment>) {
                to.node = Assignment{n.op, later(n.target, work), later(n.value, work)};
            } else if constexpr (std::is_same_v<N, Ternary>) {
                to.node = Ternary{later(n.condition, work), later(n.then_value, work), later(n.else_value, work)};
            } else if constexpr (std::is_same_v<N, SeriesAccess>) {
                SeriesAccess a{n.field, std::nullopt};
                if (n.bars_back) a.bars_back = later(*n.bars_back, work);
                to.node = std::move(a);
            } else {
                to.node = n;
            }
        },
        from.node);
}

}  // namespace

Expression::Expression() : node(NumberLiteral{}) {}
// Iterative: a long chain copies without deep recursion.
Expression::Expression(const Expression& other) : node(NumberLiteral{}) {
    ExpressionCopies work;
    copy_shallow(other, *this, work);
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        copy_shallow(*from, *to, work);
    }
}
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(const Expression& other) {
    if (this != &other) *this = Expression(other);
    return *this;
}
Expression& Expression::operator=(Expression&& other) noexcept {
    if (this != &other) {
        Expression old(std::move(*this));  // released iteratively
        node = std::move(other.node);
    }
    return *this;
}

Expression::~Expression() {
    if (is_leaf(*this) || !has_nested_expression(*this)) return;
    std::vector<Expression> pending;
    detach_children(*this, pending);
    while (!pending.empty()) {
        Expression e = std::move(pending.back());
        pending.pop_back();
        detach_children(e, pending);
    }
}

std::optional<TokenPosition> Expression::leaf_position() const {
    return std::visit(
        [](const auto& n) -> std::optional<TokenPosition> {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, NumberLiteral> || std::is_same_v<N, TextLiteral> ||
                          std::is_same_v<N, BoolLiteral> || std::is_same_v<N, IdentifierRef>)
                return n.position;
            else
                return std::nullopt;
        },
        node);
}

// ---------------------------------------------------------------- statement release

namespace {

bool statement_has_children(const Statement& s) {
    return std::visit(
        [](const auto& n) -> bool {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, IfStatement> || std::is_same_v<N, ForStatement> ||
                          std::is_same_v<N, WhileStatement>)
                return true;
            else if constexpr (std::is_same_v<N, DeclarationList>)
                return !n.declarations.empty();
            else if constexpr (std::is_same_v<N, Block>)
                return !n.statements.empty();
            else if constexpr (std::is_same_v<N, TryStatement>)
                return true;
            else
                return false;
        },
        s.kind);
}

void take(Box<Statement>& child, std::vector<Statement>& out) {
    if (child) out.push_back(std::move(*child));
    child.reset();
}
void take_all(std::vector<Statement>& list, std::vector<Statement>& out) {
    for (auto& s : list) out.push_back(std::move(s));
    list.clear();
}

void detach_children(Statement& s, std::vector<Statement>& out) {
    std::visit(
        [&](auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, IfStatement>) {
                take(n.then_branch, out);
                if (n.else_branch) take(*n.else_branch, out);
                n.else_branch.reset();
            } else if constexpr (std::is_same_v<N, ForStatement>) {
                if (n.init) take(*n.init, out);
                n.init.reset();
                take(n.body, out);
            } else if constexpr (std::is_same_v<N, WhileStatement>) {
                take(n.body, out);
            } else if constexpr (std::is_same_v<N, DeclarationList>) {
                take_all(n.declarations, out);
            } else if constexpr (std::is_same_v<N, Block>) {
                take_all(n.statements, out);
            } else if constexpr (std::is_same_v<N, TryStatement>) {
                take_all(n.try_body, out);
                for (auto& c : n.catch_clauses) take_all(c.body, out);
                n.catch_clauses.clear();
                if (n.finally_body) take_all(*n.finally_body, out);
                n.finally_body.reset();
            }
        },
        s.kind);
}

}  // namespace

// ---------------------------------------------------------------- statement copy

namespace {

using StatementCopies = std::vector<std::pair<const Statement*, Statement*>>;

Box<Statement> later(const Box<Statement>& from, StatementCopies& work) {
    if (!from) return {};
    Box<Statement> out(Statement{});
    work.emplace_back(from.get(), out.get());
    return out;
}

std::optional<Box<Statement>> later(const std::optional<Box<Statement>>& from, StatementCopies& work) {
    if (!from) return std::nullopt;
    return later(*from, work);
}

void later_all(const std::vector<Statement>& from, std::vector<Statement>& to, StatementCopies& work) {
    to.resize(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) work.emplace_back(&from[i], &to[i]);
}

// Copies `from` into `to` without its child statements, which are queued.
void copy_shallow(const Statement& from, Statement& to, StatementCopies& work) {
    to.position = from.position;
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, IfStatement>) {
                to.kind = IfStatement{n.condition, later(n.then_branch, work), later(n.else_branch, work)};
            } else if constexpr (std::is_same_v<N, ForStatement>) {
                to.kind = ForStatement{later(n.init, work), n.condition, n.update, later(n.body, work)};
            } else if constexpr (std::is_same_v<N, WhileStatement>) {
                to.kind = WhileStatement{n.condition, later(n.body, work)};
            } else if constexpr (std::is_same_v<N, DeclarationList>) {
                to.kind = DeclarationList{};
                later_all(n.declarations, std::get<DeclarationList>(to.kind).declarations, work);
            } else if constexpr (std::is_same_v<N, Block>) {
                to.kind = Block{};
                later_all(n.statements, std::get<Block>(to.kind).statements, work);
            } else if constexpr (std::is_same_v<N, TryStatement>) {
                to.kind = TryStatement{};
                auto& t = std::get<TryStatement>(to.kind);
                later_all(n.try_body, t.try_body, work);
                t.catch_clauses.resize(n.catch_clauses.size());
                for (std::size_t i = 0; i < n.catch_clauses.size(); ++i) {
                    t.catch_clauses[i].exception_type = n.catch_clauses[i].exception_type;
                    t.catch_clauses[i].variable = n.catch_clauses[i].variable;
                    later_all(n.catch_clauses[i].body, t.catch_clauses[i].body, work);
                }
                if (n.finally_body) {
                    t.finally_body.emplace();
                    later_all(*n.finally_body, *t.finally_body, work);
                }
            } else {
                to.kind = n;
            }
        },
        from.kind);
}

}  // namespace

Statement::Statement() : kind(BreakStatement{}) {}
Statement::Statement(StatementKind k, TokenPosition p) : kind(std::move(k)), position(p) {}
// Iterative: a long else-if chain copies without deep recursion.
Statement::Statement(const Statement& other) : kind(BreakStatement{}) {
    StatementCopies work;
    copy_shallow(other, *this, work);
    while (!work.empty()) {
        auto [from, to] = work.back();
        work.pop_back();
        copy_shallow(*from, *to, work);
    }
}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(const Statement& other) {
    if (this != &other) *this = Statement(other);
    return *this;
}
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        Statement old(std::move(*this));
        kind = std::move(other.kind);
        position = other.position;
    }
    return *this;
}

Statement::~Statement() {
    if (!statement_has_children(*this)) return;
    std::vector<Statement> pending;
    detach_children(*this, pending);
    while (!pending.empty()) {
        Statement s = std::move(pending.back());
        pending.pop_back();
        detach_children(s, pending);
    }
}

// ---------------------------------------------------------------- items and root

TokenPosition item_position(const Item& item) {
    return std::visit(
        [](const auto& n) -> TokenPosition {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, CustomFunction>)
                return n.function.position;
            else
                return n.position;
        },
        item);
}

std::string program_name_from_path(const std::string& file_path) {
    std::string_view p = file_path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    std::string_view file = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (file.empty() || file == "." || file == "..") return "Script";
    auto dot = file.rfind('.');
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file : file.substr(0, dot);
    if (stem.empty()) return "Script";
    return std::string(stem);
}

namespace {
std::string now_rfc3339() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros));
    return buf;
}
}  // namespace

Program Program::create(std::string file_path) {
    Program p;
    p.name = program_name_from_path(file_path);
    p.file_path = std::move(file_path);
    p.created_at = now_rfc3339();
    p.version = "1.0.0";
    p.module_kind = ModuleKind::Undecided;
    return p;
}

std::string short_type_text(const DeclaredType& type) {
    switch (type.kind) {
        case TypeKind::Int: return "int";
        case TypeKind::Double: return "double";
        case TypeKind::Bool: return "bool";
        case TypeKind::String: return "string";
        case TypeKind::Void: return "void";
        case TypeKind::Array:
            return "array_" + (type.element ? short_type_text(*type.element) : std::string("unknown"));
        default: return "unknown";
    }
}

}  // namespace zz::dsl
