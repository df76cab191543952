/*
 * Models a parsed program as nested value types, from the root down to single literals. A Program
 * holds a list of Item variants, blocks and declarations hold vectors of Statement, and statements
 * hold Expression trees. Expression and Statement each wrap a std::variant, and the cycles between
 * them and their alternatives are closed through Box or std::vector. Readers pick an alternative
 * with is and as. Equality runs over whole subtrees and includes the recorded positions, so equal
 * text at two places can compare unequal.
 */
#pragma once
// The syntax tree of one ZUVE file: plain owned data. Every node owns its
// children, nothing is shared, and every node copies whole. Deep expression
// and statement chains are released without recursion.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dsl/display_settings.hpp"
#include "dsl/position.hpp"

namespace zz::dsl {

// An owned single child with value semantics: copying copies the child.
// Empty only after being moved from.
template <class T>
class Box {
public:
    // Leaves the box empty. DeclaredType relies on this: a plain kind such as Int has no element,
    // and building a default child there would recurse without end.
    Box() = default;
    explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    // Builds a new child from the other one, so a later edit to one tree does not show in the
    // other. An empty source gives an empty copy instead of a null dereference.
    Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        // The copy is finished before the old child is released. That order matters when other
        // sits inside the tree this box owns, as when a node is replaced by its own operand, and
        // it keeps the old child if copying throws.
        if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    // Constness stops at the box: a const Box still hands out a mutable child. The box must hold a
    // child here and in operator->, so test it first where it may be empty.
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    T* get() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { p_.reset(); }

    friend bool operator==(const Box& a, const Box& b) {
        // If at least one side is empty, comparing the pointers is enough: two empty boxes are
        // equal, and an empty box differs from a full one. Two full boxes compare their children
        // by value.
        if (!a.p_ || !b.p_) return a.p_ == b.p_;
        return *a.p_ == *b.p_;
    }

private:
    std::unique_ptr<T> p_;
};

// T is exactly the argument's type. A NumberLiteral therefore gives Box<NumberLiteral>, which does
// not fit a Box<Expression> member; wrap the literal in an Expression first.
template <class T>
Box<T> box(T value) {
    return Box<T>(std::move(value));
}

// ---------------------------------------------------------------- types

enum class TypeKind : std::uint8_t {
    Int, Double, Bool, String, Enum, Color, Void, Auto, Price, Volume, Datetime, Signal, Position,
    Timeframe, Array, Series, Named,
};

// A type as written in source. `size` and `element` belong to Array,
// `element` to Series, `name` to Named.
struct DeclaredType {
    TypeKind kind = TypeKind::Void;
    // An absent size is distinct from a size of 0, also in comparisons.
    std::optional<std::uint64_t> size;
    Box<DeclaredType> element;
    std::string name;

    DeclaredType() = default;
    // Implicit on purpose of use: a bare TypeKind can stand wherever a DeclaredType is expected.
    // Comparing a type with TypeKind::Int then builds a temporary and compares all four members,
    // so a kind that carries data needs a test of kind instead.
    DeclaredType(TypeKind k) : kind(k) {}  // NOLINT: a type without data
    static DeclaredType array(std::optional<std::uint64_t> size, DeclaredType element);
    static DeclaredType series(DeclaredType element);
    static DeclaredType named(std::string name);
    // Compares element by value through Box, so two arrays are equal only if size and the whole
    // element type agree at every depth.
    bool operator==(const DeclaredType&) const = default;
};

// ---------------------------------------------------------------- expressions

enum class BinaryOperator : std::uint8_t {
    Add, Subtract, Multiply, Divide, Modulo, Equal, NotEqual, Less, Greater, LessEqual,
    GreaterEqual, And, Or,
};
// Prefix and postfix forms are separate operators because Unary keeps no other mark of the side on
// which the operator stood.
enum class UnaryOperator : std::uint8_t {
    Plus, Minus, Not, PreIncrement, PostIncrement, PreDecrement, PostDecrement,
};
enum class AssignmentOperator : std::uint8_t {
    Assign, AddAssign, SubtractAssign, MultiplyAssign, DivideAssign, ModuloAssign,
};
enum class SeriesField : std::uint8_t { Open, High, Low, Close, Volume, Time };

// Declared ahead because the node types below refer to Expression, while its variant holds those
// same types by value. Box and std::vector have a size that does not depend on the element, which
// makes the cycle possible.
struct Expression;

struct NumberLiteral {
    // A double represents each whole number exactly only up to 2^53: 9007199254740993 would be
    // stored as 9007199254740992.
    double value = 0;
    // Takes part in the defaulted equality, so a literal with a position differs from the same
    // literal built without one.
    std::optional<TokenPosition> position;
    bool operator==(const NumberLiteral&) const = default;
};
struct TextLiteral {
    std::string value;  // escapes resolved
    std::optional<TokenPosition> position;
    bool operator==(const TextLiteral&) const = default;
};
struct BoolLiteral {
    bool value = false;
    std::optional<TokenPosition> position;
    bool operator==(const BoolLiteral&) const = default;
};
struct IdentifierRef {
    std::string name;
    std::optional<TokenPosition> position;
    bool operator==(const IdentifierRef&) const = default;
};
struct ArrayLiteral {
    std::vector<Expression> elements;
    // Has no defaulted body here because Expression is still incomplete and its equality cannot be
    // used yet. The same holds for the other node types that contain expressions.
    bool operator==(const ArrayLiteral&) const;
};
struct ObjectLiteral {
    std::string type_name;
    // A vector of pairs rather than a map: a repeated field name stays in the tree, and the same
    // fields in another order compare unequal.
    std::vector<std::pair<std::string, Expression>> fields;  // source order
    bool operator==(const ObjectLiteral&) const;
};
struct Binary {
    BinaryOperator op = BinaryOperator::Add;  // "operator"
    Box<Expression> left;
    Box<Expression> right;
    bool operator==(const Binary&) const;
};
struct Unary {
    UnaryOperator op = UnaryOperator::Plus;  // "operator"
    Box<Expression> operand;
    bool operator==(const Unary&) const;
};
struct FunctionCall {
    Box<Expression> callee;
    std::vector<Expression> arguments;
    bool operator==(const FunctionCall&) const;
};
struct MemberAccess {
    Box<Expression> object;
    std::string member;
    // Where the member's name is written, so a finding about it points there.
    std::optional<TokenPosition> member_position;
    bool operator==(const MemberAccess&) const;
};
struct Index {
    Box<Expression> object;
    Box<Expression> index;
    bool operator==(const Index&) const;
};
struct Assignment {
    AssignmentOperator op = AssignmentOperator::Assign;  // "operator"
    // The type accepts any expression as target, so whether it can be assigned to has to be
    // checked by whoever walks the tree.
    Box<Expression> target;
    Box<Expression> value;
    bool operator==(const Assignment&) const;
};
struct Ternary {
    Box<Expression> condition;
    Box<Expression> then_value;
    Box<Expression> else_value;
    bool operator==(const Ternary&) const;
};
struct SeriesAccess {
    SeriesField field = SeriesField::Close;
    // The optional tells whether an offset is present, and the Box is needed because std::optional
    // cannot hold the still incomplete Expression directly.
    std::optional<Box<Expression>> bars_back;
    bool operator==(const SeriesAccess&) const;
};

struct Expression {
    using Node = std::variant<NumberLiteral, TextLiteral, BoolLiteral, IdentifierRef, ArrayLiteral,
                              ObjectLiteral, Binary, Unary, FunctionCall, MemberAccess, Index,
                              Assignment, Ternary, SeriesAccess>;
    Node node;

    Expression();
    // Lets a node type such as NumberLiteral convert to Expression without a cast. Excluding
    // Expression itself matters: for a non-const Expression, T&& would match better than const
    // Expression&, and a plain copy would be drawn to this template instead of the copy
    // constructor.
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, Expression> &&
                 std::is_constructible_v<Node, T &&>)
    Expression(T&& alternative) : node(std::forward<T>(alternative)) {}  // NOLINT
    // A declared destructor suppresses the implicit move operations, so all five special members
    // are spelled out. Without the moves, each move would fall back to copying the whole subtree.
    Expression(const Expression&);
    // The noexcept lets a growing std::vector<Expression> move its elements; without it the vector
    // would copy every subtree when it reallocates.
    Expression(Expression&&) noexcept;
    Expression& operator=(const Expression&);
    Expression& operator=(Expression&&) noexcept;
    ~Expression();  // iterative: deep chains do not recurse

    template <class T>
    bool is() const { return std::holds_alternative<T>(node); }
    // Gives null when the node holds another alternative, so the result can serve directly as an
    // if condition. The pointer refers into this node and is invalid once node is assigned another
    // alternative.
    template <class T>
    const T* as() const { return std::get_if<T>(&node); }
    template <class T>
    T* as() { return std::get_if<T>(&node); }
    // The position of a leaf (number, text, bool, identifier), when it has one.
    std::optional<TokenPosition> leaf_position() const;

    // The variant compares the active alternative first and looks at contents only when both sides
    // hold the same one.
    bool operator==(const Expression& other) const { return node == other.node; }
};

// ---------------------------------------------------------------- statements

struct Statement;

struct ExpressionStatement {
    Expression expression;
    bool operator==(const ExpressionStatement&) const = default;
};
struct VariableDeclaration {
    std::string name;
    DeclaredType var_type;
    std::optional<Expression> initial_value;
    bool is_static = false;
    bool operator==(const VariableDeclaration&) const = default;
};
struct IfStatement {
    Expression condition;
    Box<Statement> then_branch;
    // A missing else is an empty optional, not an empty Box, so test the optional before reaching
    // for the statement.
    std::optional<Box<Statement>> else_branch;
    bool operator==(const IfStatement&) const;
};
struct ForStatement {
    // A whole Statement, so the init part can be a declaration as well as an expression. All three
    // header parts may be absent independently; only body is always expected.
    std::optional<Box<Statement>> init;
    std::optional<Expression> condition;
    std::optional<Expression> update;
    Box<Statement> body;
    bool operator==(const ForStatement&) const;
};
struct WhileStatement {
    Expression condition;
    Box<Statement> body;
    bool operator==(const WhileStatement&) const;
};
struct ReturnStatement {
    std::optional<Expression> value;
    bool operator==(const ReturnStatement&) const = default;
};
// Kept apart from ReturnStatement, which carries at most one value. Code that handles returns has
// to look for both alternatives.
struct ReturnList {
    std::vector<Expression> values;
    bool operator==(const ReturnList&) const = default;
};
struct BreakStatement {
    bool operator==(const BreakStatement&) const = default;
};
struct ContinueStatement {
    bool operator==(const ContinueStatement&) const = default;
};
struct DeclarationList {
    // The element type does not enforce this rule, so code that adds to the list has to keep it.
    // Using Statement gives each declaration its own position.
    std::vector<Statement> declarations;  // each a VariableDeclaration
    bool operator==(const DeclarationList&) const;
};
struct Block {
    std::vector<Statement> statements;
    bool operator==(const Block&) const;
};
struct CatchClause {
    std::optional<DeclaredType> exception_type;
    std::optional<std::string> variable;
    std::vector<Statement> body;
    bool operator==(const CatchClause&) const;
};
struct TryStatement {
    std::vector<Statement> try_body;
    std::vector<CatchClause> catch_clauses;
    // An absent value means there is no finally part, while an empty vector means one without
    // statements.
    std::optional<std::vector<Statement>> finally_body;
    bool operator==(const TryStatement&) const;
};
struct ThrowStatement {
    std::optional<Expression> value;
    bool operator==(const ThrowStatement&) const = default;
};

using StatementKind =
    std::variant<ExpressionStatement, VariableDeclaration, IfStatement, ForStatement,
                 WhileStatement, ReturnStatement, ReturnList, BreakStatement, ContinueStatement,
                 DeclarationList, Block, TryStatement, ThrowStatement>;

struct Statement {
    StatementKind kind;
    // Stored here once for every kind, so the alternatives carry none. Expressions differ: their
    // positions sit in the leaves and in MemberAccess.
    TokenPosition position;

    Statement();
    Statement(StatementKind k, TokenPosition p);
    Statement(const Statement&);
    Statement(Statement&&) noexcept;
    Statement& operator=(const Statement&);
    Statement& operator=(Statement&&) noexcept;
    ~Statement();  // iterative: deep nesting does not recurse

    template <class T>
    bool is() const { return std::holds_alternative<T>(kind); }
    template <class T>
    const T* as() const { return std::get_if<T>(&kind); }
    template <class T>
    T* as() { return std::get_if<T>(&kind); }

    bool operator==(const Statement& other) const {
        // The position is tested first, which settles most mismatches before the tree comparison
        // has to start.
        return position == other.position && kind == other.kind;
    }
};

// ---------------------------------------------------------------- declarations

struct Parameter {
    std::string name;
    DeclaredType param_type;
    std::optional<Expression> default_value;
    TokenPosition position;
    bool operator==(const Parameter&) const = default;
};

struct FunctionDeclaration {
    std::string name;
    std::vector<Parameter> parameters;
    // Statement is complete from here on, so this type and the later ones can default their
    // equality.
    std::vector<Statement> body;
    // Held beside name, which stays as it is; an absent value means no overload name has been set.
    std::optional<std::string> overload_name;
    DeclaredType return_type;
    TokenPosition position;
    bool is_recursive = false;
    bool operator==(const FunctionDeclaration&) const = default;
};

enum class AccessModifier : std::uint8_t { Public, Private, Protected };

struct StructField {
    std::string name;
    DeclaredType field_type;
    std::optional<Expression> default_value;
    AccessModifier access = AccessModifier::Public;
    bool operator==(const StructField&) const = default;
};

struct EnumMember {
    std::string name;
    std::optional<Expression> value;
    std::optional<std::string> description;
    bool operator==(const EnumMember&) const = default;
};

struct ParameterDeclaration {
    std::string name;
    DeclaredType param_type;
    std::optional<Expression> default_value;
    // An absent list and a present but empty one are different states and compare unequal.
    std::optional<std::vector<std::string>> options;
    std::optional<std::string> description;
    TokenPosition position;
    bool operator==(const ParameterDeclaration&) const = default;
};

// A strategy's parameter: a ParameterDeclaration without its options.
struct StrategyParameter {
    std::string name;
    DeclaredType param_type;
    std::optional<Expression> default_value;
    std::optional<std::string> description;
    TokenPosition position;
    bool operator==(const StrategyParameter&) const = default;
};

struct StateVariable {
    std::string name;
    DeclaredType var_type;
    std::optional<Expression> initial_value;
    TokenPosition position;
    // True unless set otherwise, so code that builds a variable without touching this flag gets a
    // persistent one.
    bool persistent = true;
    bool operator==(const StateVariable&) const = default;
};

// ---------------------------------------------------------------- items

struct CalculateBlock {
    // This block has the same members as TickBlock, InitBlock and ExitBlock. They stay separate
    // types so that the Item variant can tell them apart by type alone.
    std::vector<Statement> body;
    TokenPosition position;
    bool operator==(const CalculateBlock&) const = default;
};
struct TickBlock {
    std::vector<Statement> body;
    TokenPosition position;
    bool operator==(const TickBlock&) const = default;
};
struct InitBlock {
    std::vector<Statement> body;
    TokenPosition position;
    bool operator==(const InitBlock&) const = default;
};
struct ExitBlock {
    std::vector<Statement> body;
    TokenPosition position;
    bool operator==(const ExitBlock&) const = default;
};
struct ParametersBlock {
    std::vector<ParameterDeclaration> parameters;
    TokenPosition position;
    bool operator==(const ParametersBlock&) const = default;
};
struct DisplayBlock {
    IndicatorDisplaySettings settings;
    TokenPosition position;
    bool operator==(const DisplayBlock&) const = default;
};
struct StateBlock {
    std::vector<StateVariable> variables;
    TokenPosition position;
    bool operator==(const StateBlock&) const = default;
};
struct ProxyCalculateBlock {
    // Refers to a proxy by name; the tree keeps no pointer to a ProxyEntry, so renaming one means
    // changing both strings.
    std::string proxy_name;
    std::vector<Statement> body;
    TokenPosition position;
    bool operator==(const ProxyCalculateBlock&) const = default;
};
struct AboutBlock {
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> about;
    std::optional<std::string> link;
    TokenPosition position;
    bool operator==(const AboutBlock&) const = default;
};
struct StructDeclaration {
    std::string name;
    std::vector<StructField> fields;
    std::vector<FunctionDeclaration> methods;
    TokenPosition position;  // the token after the keyword struct
    bool operator==(const StructDeclaration&) const = default;
};
struct EnumDeclaration {
    std::string name;
    std::vector<EnumMember> members;
    TokenPosition position;
    bool operator==(const EnumDeclaration&) const = default;
};
struct CustomFunction {
    // Has no position of its own; the one to use is function.position. Methods are not wrapped
    // this way but sit directly in StructDeclaration.
    FunctionDeclaration function;
    bool operator==(const CustomFunction&) const = default;
};

// One sub-indicator instance driven by a strategy.
struct ProxyEntry {
    std::string proxy_name;
    std::string indicator_name;  // empty when the declaration gives none
    // Absent is not the same as empty: an empty vector is a body that was given but holds no
    // statements.
    std::optional<std::vector<Statement>> body;
    TokenPosition position;
    bool operator==(const ProxyEntry&) const = default;
};

// The folded indicator, built only by the module detector.
struct IndicatorModule {
    IndicatorDisplaySettings display;
    std::string name;
    std::vector<ParameterDeclaration> parameters;
    std::vector<Statement> body;
    std::vector<StateVariable> state_variables;
    std::vector<EnumDeclaration> enums;
    std::vector<StructDeclaration> structs;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> about;
    std::optional<std::string> link;
    // Unlike body, the init and exit bodies are optional, so a module without such a block can be
    // told from one whose block is empty.
    std::optional<std::vector<Statement>> init_body;
    std::optional<std::vector<Statement>> exit_body;
    TokenPosition position;
    bool operator==(const IndicatorModule&) const = default;
};

// The folded strategy, built only by the module detector.
struct StrategyModule {
    IndicatorDisplaySettings display;
    std::string name;
    // These lack the options list of ParameterDeclaration, so turning one kind into the other is a
    // member by member copy, not an assignment.
    std::vector<StrategyParameter> parameters;
    std::vector<Statement> body;
    std::vector<StateVariable> state_variables;
    std::vector<EnumDeclaration> enums;
    std::vector<StructDeclaration> structs;
    std::optional<std::string> version;
    std::optional<std::string> author;
    std::optional<std::string> about;
    std::optional<std::string> link;
    std::optional<std::vector<Statement>> init_body;
    std::optional<std::vector<Statement>> exit_body;
    std::vector<ProxyEntry> proxies;
    TokenPosition position;
    bool operator==(const StrategyModule&) const = default;
};

using Item = std::variant<CalculateBlock, TickBlock, InitBlock, ExitBlock, ParametersBlock,
                          DisplayBlock, StateBlock, ProxyCalculateBlock, AboutBlock,
                          IndicatorModule, StrategyModule, CustomFunction, StructDeclaration,
                          EnumDeclaration>;

// The position an item carries.
TokenPosition item_position(const Item& item);

// The numbers are written out, so adding or reordering enumerators does not shift the existing
// values.
enum class ModuleKind : std::uint8_t { Indicator = 0, Strategy = 1, Undecided = 2 };

struct Program {
    std::vector<Item> items;
    std::string file_path;
    std::string created_at;  // RFC 3339, UTC
    std::string version = "1.0.0";
    std::string name;
    ModuleKind module_kind = ModuleKind::Undecided;
    // Covers created_at and file_path too, so two roots made from the same text at different times
    // can differ. Compare items to compare only the trees.
    bool operator==(const Program&) const = default;

    // A root built now for the given path (name from its file stem).
    static Program create(std::string file_path);
};

// The file stem of a path: its last component up to its last "."; the whole
// component when its only "." is the first character; "Script" when empty.
std::string program_name_from_path(const std::string& file_path);

// Short type texts used in overload names ("int", "array_double", "unknown").
std::string short_type_text(const DeclaredType& type);

}  // namespace zz::dsl
