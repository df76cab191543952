/*
 * Renders a parsed tree as compact text, operator first, so that a test can compare a whole tree
 * with one string. Control runs downwards: a program dumps its items, an item its statements, a
 * statement its expressions and types, and each overload visits the variant and recurses into the
 * children. Operator, type and access names come from tables indexed by enum value, so table order
 * and enum order must change together. The recursion uses stack for each tree level, so the dumps
 * suit small trees and not the very deep ones built in the depth tests.
 */
#include "dsl/dsl_test_util.hpp"

#include <cmath>

namespace zz::dsl::test {

namespace {

// Whole numbers lose their decimal point, so 1 and 1.0 both give "1" and a dump cannot tell them
// apart. Other values get the fewest digits that read back as the same double.
std::string num(double v) {
    // Fixes the spelling, since the C standard lets printf write either inf or infinity.
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // The bound keeps the cast within the range of long long. Larger whole numbers take the
    // general path below and may come out with an exponent.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buf[64];
    // Seventeen digits are enough for any double to read back exactly. This text is the fallback
    // for NaN, which never compares equal and so passes through the whole loop.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string s = buf;
    // shortest form that reads back
    for (int prec = 1; prec <= 17; ++prec) {
        // For 2.5 one digit does not read back as 2.5, two digits do, and the loop stops with
        // "2.5".
        std::snprintf(buf, sizeof buf, "%.*g", prec, v);
        if (std::strtod(buf, nullptr) == v) return buf;
    }
    return s;
}

// The enum value is the index and is not checked, so a new operator needs its entry at the same
// place here. The same holds for the three functions that follow.
const char* binop(BinaryOperator op) {
    static const char* names[] = {"+", "-", "*", "/", "%", "==", "!=", "<", ">", "<=", ">=",
                                  "&&", "||"};
    return names[static_cast<int>(op)];
}
// Prefix and postfix forms need their own names: the dump puts the operator first, so ++x and x++
// would otherwise look the same.
const char* unop(UnaryOperator op) {
    static const char* names[] = {"pos", "neg", "!", "pre++", "post++", "pre--", "post--"};
    return names[static_cast<int>(op)];
}
const char* assignop(AssignmentOperator op) {
    static const char* names[] = {"=", "+=", "-=", "*=", "/=", "%="};
    return names[static_cast<int>(op)];
}
const char* field(SeriesField f) {
    static const char* names[] = {"Open", "High", "Low", "Close", "Volume", "Time"};
    return names[static_cast<int>(f)];
}

// Puts a space before each element, so a caller can append the result straight to a head word:
// "(call f" and " 1 2" join without a check for an empty list.
std::string list(const std::vector<Expression>& xs) {
    std::string out;
    for (const auto& x : xs) out += " " + dump(x);
    return out;
}

}  // namespace

// Nested types recurse, as in array<3,series<double>>. An array without a size leaves out the
// number and its comma, and a missing element type shows as "?".
std::string dump(const DeclaredType& t) {
    static const char* names[] = {"int",    "double", "bool",     "string", "enum",
                                  "color",  "void",   "auto",     "price",  "volume",
                                  "datetime", "signal", "position", "timeframe"};
    switch (t.kind) {
        case TypeKind::Array:
            return "array<" + (t.size ? std::to_string(*t.size) + "," : std::string()) +
                   (t.element ? dump(*t.element) : "?") + ">";
        case TypeKind::Series: return "series<" + (t.element ? dump(*t.element) : "?") + ">";
        case TypeKind::Named: return "named:" + t.name;
        // The remaining kinds have no parts and index straight into the table, so their enum
        // values must match its order.
        default: return names[static_cast<int>(t.kind)];
    }
}

// Gives fully bracketed text in which precedence is visible: a + b * 2 becomes (+ a (* b 2)).
std::string dump(const Expression& e) {
    // The return type is spelled out because the branches yield both string literals and
    // std::string. With if constexpr just the branch for the current node type is compiled, which
    // is needed as the node types have different members. The last branch takes whatever is left,
    // so a new node type needs its own branch before it.
    return std::visit(
        [](const auto& n) -> std::string {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, NumberLiteral>) return num(n.value);
            else if constexpr (std::is_same_v<N, TextLiteral>) return debug_quoted(n.value);
            else if constexpr (std::is_same_v<N, BoolLiteral>) return n.value ? "true" : "false";
            else if constexpr (std::is_same_v<N, IdentifierRef>) return n.name;
            else if constexpr (std::is_same_v<N, ArrayLiteral>) {
                std::string s = list(n.elements);
                // Cuts the space that list puts in front: " 1 2" becomes "[1 2]". The check for
                // empty matters, as substr(1) on an empty string throws.
                return "[" + (s.empty() ? s : s.substr(1)) + "]";
            } else if constexpr (std::is_same_v<N, ObjectLiteral>) {
                std::string s = "(obj " + n.type_name;
                for (const auto& f : n.fields) s += " " + f.first + ":" + dump(f.second);
                return s + ")";
            } else if constexpr (std::is_same_v<N, Binary>)
                return std::string("(") + binop(n.op) + " " + dump(*n.left) + " " + dump(*n.right) + ")";
            else if constexpr (std::is_same_v<N, Unary>)
                return std::string("(") + unop(n.op) + " " + dump(*n.operand) + ")";
            else if constexpr (std::is_same_v<N, FunctionCall>)
                return "(call " + dump(*n.callee) + list(n.arguments) + ")";
            else if constexpr (std::is_same_v<N, MemberAccess>)
                return "(. " + dump(*n.object) + " " + n.member + ")";
            else if constexpr (std::is_same_v<N, Index>)
                return "([] " + dump(*n.object) + " " + dump(*n.index) + ")";
            else if constexpr (std::is_same_v<N, Assignment>)
                return std::string("(") + assignop(n.op) + " " + dump(*n.target) + " " +
                       dump(*n.value) + ")";
            else if constexpr (std::is_same_v<N, Ternary>)
                return "(? " + dump(*n.condition) + " " + dump(*n.then_value) + " " +
                       dump(*n.else_value) + ")";
            else
                return std::string("(series ") + field(n.field) +
                       (n.bars_back ? " " + dump(**n.bars_back) : std::string()) + ")";
        },
        e.node);
}

// Used for bodies, plain blocks and declaration lists alike, so a block inside a body shows as a
// second pair of braces: {{x;}}. An empty list gives {}.
std::string dump(const std::vector<Statement>& xs) {
    std::string out = "{";
    for (std::size_t i = 0; i < xs.size(); ++i) out += (i ? " " : "") + dump(xs[i]);
    return out + "}";
}

// Optional parts are either left out or shown as "_", where their place matters: an endless for
// with an empty body gives (for _ _ _ {}). An expression used as a statement ends in a semicolon,
// which sets it apart from the bare expression.
std::string dump(const Statement& s) {
    return std::visit(
        [](const auto& n) -> std::string {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, ExpressionStatement>) return dump(n.expression) + ";";
            else if constexpr (std::is_same_v<N, VariableDeclaration>)
                return std::string("(decl ") + (n.is_static ? "static " : "") + dump(n.var_type) +
                       " " + n.name + (n.initial_value ? " = " + dump(*n.initial_value) : "") + ")";
            else if constexpr (std::is_same_v<N, IfStatement>)
                return "(if " + dump(n.condition) + " " + dump(*n.then_branch) +
                       (n.else_branch ? " else " + dump(**n.else_branch) : "") + ")";
            else if constexpr (std::is_same_v<N, ForStatement>)
                return "(for " + (n.init ? dump(**n.init) : "_") + " " +
                       (n.condition ? dump(*n.condition) : "_") + " " +
                       (n.update ? dump(*n.update) : "_") + " " + dump(*n.body) + ")";
            else if constexpr (std::is_same_v<N, WhileStatement>)
                return "(while " + dump(n.condition) + " " + dump(*n.body) + ")";
            else if constexpr (std::is_same_v<N, ReturnStatement>)
                return "(return" + (n.value ? " " + dump(*n.value) : "") + ")";
            else if constexpr (std::is_same_v<N, ReturnList>) return "(return-list" + list(n.values) + ")";
            else if constexpr (std::is_same_v<N, BreakStatement>) return "break";
            else if constexpr (std::is_same_v<N, ContinueStatement>) return "continue";
            else if constexpr (std::is_same_v<N, DeclarationList>) return "(decls " + dump(n.declarations) + ")";
            else if constexpr (std::is_same_v<N, Block>) return dump(n.statements);
            else if constexpr (std::is_same_v<N, TryStatement>) {
                std::string out = "(try " + dump(n.try_body);
                // The type and the variable are marked separately when missing, so a bare catch
                // gives (catch _ _ {}).
                for (const auto& c : n.catch_clauses)
                    out += " (catch " + (c.exception_type ? dump(*c.exception_type) : "_") + " " +
                           c.variable.value_or("_") + " " + dump(c.body) + ")";
                // An empty finally still prints (finally {}), so it differs from having none.
                if (n.finally_body) out += " (finally " + dump(*n.finally_body) + ")";
                return out + ")";
            } else
                return "(throw" + (n.value ? " " + dump(*n.value) : "") + ")";
        },
        s.kind);
}

// Starts with a word for the kind of item and adds its content. Display blocks and modules are cut
// down to that word or a name, so equal dumps say nothing about their settings. Missing about
// fields show as "-".
std::string dump(const Item& item) {
    return std::visit(
        [](const auto& n) -> std::string {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, CalculateBlock>) return "calculate" + dump(n.body);
            else if constexpr (std::is_same_v<N, TickBlock>) return "tick" + dump(n.body);
            else if constexpr (std::is_same_v<N, InitBlock>) return "init" + dump(n.body);
            else if constexpr (std::is_same_v<N, ExitBlock>) return "exit" + dump(n.body);
            else if constexpr (std::is_same_v<N, ParametersBlock>) {
                // Gives text such as parameters{int p = 3 [a,b] //note;}, with default, options
                // and description in that order and left out when missing.
                std::string out = "parameters{";
                for (std::size_t i = 0; i < n.parameters.size(); ++i) {
                    const auto& p = n.parameters[i];
                    out += (i ? " " : "") + dump(p.param_type) + " " + p.name;
                    if (p.default_value) out += " = " + dump(*p.default_value);
                    // Tests whether a list was given, not whether it has entries: an empty one
                    // prints [] and a missing one prints nothing.
                    if (p.options) {
                        out += " [";
                        for (std::size_t k = 0; k < p.options->size(); ++k)
                            out += (k ? "," : "") + (*p.options)[k];
                        out += "]";
                    }
                    if (p.description) out += " //" + *p.description;
                    out += ";";
                }
                return out + "}";
            } else if constexpr (std::is_same_v<N, DisplayBlock>) return "display";
            else if constexpr (std::is_same_v<N, StateBlock>) {
                std::string out = "state{";
                for (std::size_t i = 0; i < n.variables.size(); ++i) {
                    const auto& v = n.variables[i];
                    // Only variables that do not persist are marked: state{int n = 0; local double
                    // d;}. The std::string is needed because two string literals cannot be added.
                    out += (i ? " " : "") + std::string(v.persistent ? "" : "local ") +
                           dump(v.var_type) + " " + v.name;
                    if (v.initial_value) out += " = " + dump(*v.initial_value);
                    out += ";";
                }
                return out + "}";
            } else if constexpr (std::is_same_v<N, ProxyCalculateBlock>)
                return n.proxy_name + ".calculate" + dump(n.body);
            else if constexpr (std::is_same_v<N, AboutBlock>)
                return "about{" + n.version.value_or("-") + "|" + n.author.value_or("-") + "|" +
                       n.about.value_or("-") + "|" + n.link.value_or("-") + "}";
            else if constexpr (std::is_same_v<N, IndicatorModule>) return "indicator-module " + n.name;
            else if constexpr (std::is_same_v<N, StrategyModule>) return "strategy-module " + n.name;
            else if constexpr (std::is_same_v<N, CustomFunction>) {
                const auto& f = n.function;
                // The return type comes before the name and the body follows the bracket directly,
                // as in fn int f(int a, int b = 2){}.
                std::string out = "fn " + dump(f.return_type) + " " + f.name + "(";
                for (std::size_t i = 0; i < f.parameters.size(); ++i) {
                    out += (i ? ", " : "") + dump(f.parameters[i].param_type) + " " + f.parameters[i].name;
                    if (f.parameters[i].default_value) out += " = " + dump(*f.parameters[i].default_value);
                }
                return out + ")" + dump(f.body);
            } else if constexpr (std::is_same_v<N, StructDeclaration>) {
                std::string out = "struct " + n.name + "{";
                for (const auto& f : n.fields) {
                    static const char* acc[] = {"", "private ", "protected "};
                    // The access value picks the prefix, and the first one prints nothing, so
                    // unmarked fields are those with access value 0.
                    out += acc[static_cast<int>(f.access)] + dump(f.field_type) + " " + f.name +
                           (f.default_value ? " = " + dump(*f.default_value) : "") + ";";
                }
                // A method shows its name and body but not its return type or parameters, so a
                // test on those has to look at the tree itself.
                for (const auto& m : n.methods) out += " method " + m.name + dump(m.body);
                return out + "}";
            } else {
                // The last kind of item lands here without a type test. The comma follows the
                // description, so two members give enum E{A=1 //note, B,}.
                std::string out = "enum " + n.name + "{";
                for (std::size_t i = 0; i < n.members.size(); ++i) {
                    const auto& m = n.members[i];
                    out += (i ? " " : "") + m.name + (m.value ? "=" + dump(*m.value) : "") +
                           (m.description ? " //" + *m.description : "") + ",";
                }
                return out + "}";
            }
        },
        item);
}

// Puts one item on a line with no line break after the last; a program without items gives an
// empty string.
std::string dump(const Program& program) {
    std::string out;
    for (std::size_t i = 0; i < program.items.size(); ++i)
        out += (i ? "\n" : "") + dump(program.items[i]);
    return out;
}

}  // namespace zz::dsl::test
