/*
 * Decides which kind of module a parsed program is and rebuilds its item list to match.
 * detect_module first sorts the items into separate holders, rejecting duplicates and wrapper
 * blocks, and then chooses indicator, strategy or undecided by the entry block it found. Two
 * families of tree walkers support it: one looks for forbidden calls in an indicator's body, the
 * other gathers proxy names bound in the init block, which steer how display mappings become
 * buffers. The pieces are then moved into a single module item. Since moving empties the holders,
 * a helper has to run before the data it reads is handed over.
 */
#include "dsl/module_detector.hpp"

#include <algorithm>
#include <set>

namespace zz::dsl {

std::string format_module_error(const ModuleError& error) {
    return "ZUVE Module Error: " + error.message;
}

namespace {

// ----- sub-indicator calculate calls inside a calculate block

bool has_calculate_call(const Expression& e);

// Searches a statement and the statements and expressions nested in it, stopping at the first hit.
// Absent optional parts are skipped. Statement kinds without a branch count as holding no call, so
// a new kind that can contain expressions needs its own branch here.
bool has_calculate_call(const Statement& s) {
    return std::visit(
        [](const auto& n) -> bool {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, ExpressionStatement>) {
                return has_calculate_call(n.expression);
            } else if constexpr (std::is_same_v<N, VariableDeclaration>) {
                return n.initial_value && has_calculate_call(*n.initial_value);
            } else if constexpr (std::is_same_v<N, ReturnStatement>) {
                return n.value && has_calculate_call(*n.value);
            } else if constexpr (std::is_same_v<N, IfStatement>) {
                // An else-if chain is followed link by link in a loop.
                for (const IfStatement* link = &n; link;) {
                    if (has_calculate_call(link->condition) ||
                        (link->then_branch && has_calculate_call(*link->then_branch)))
                        return true;
                    // else_branch can be empty at two levels, the outer holder and the pointer
                    // inside it; both are tested before the double dereference.
                    if (!link->else_branch || !*link->else_branch) return false;
                    const Statement& rest = **link->else_branch;
                    // Another if makes link non-null and the loop goes on; a plain else makes it
                    // null, and its statement gets the ordinary recursive check. Stack depth
                    // therefore does not grow with the number of else-ifs.
                    link = rest.as<IfStatement>();
                    if (!link) return has_calculate_call(rest);
                }
                return false;
            } else if constexpr (std::is_same_v<N, ForStatement>) {
                return (n.init && *n.init && has_calculate_call(**n.init)) ||
                       (n.condition && has_calculate_call(*n.condition)) ||
                       (n.update && has_calculate_call(*n.update)) ||
                       (n.body && has_calculate_call(*n.body));
            } else if constexpr (std::is_same_v<N, WhileStatement>) {
                return has_calculate_call(n.condition) || (n.body && has_calculate_call(*n.body));
            } else if constexpr (std::is_same_v<N, Block>) {
                return std::any_of(n.statements.begin(), n.statements.end(),
                                   [](const Statement& x) { return has_calculate_call(x); });
            } else {
                return false;
            }
        },
        s.kind);
}

// Looks for a call through a member named calculate, whatever object it belongs to; a plain call
// such as calculate(x) does not match. The loop first strips member, index and unary layers down
// to a core expression, which the visit then examines. In fast.calculate(c)[0] the index 0 is
// checked first and the call underneath is found afterwards.
bool has_calculate_call(const Expression& e) {
    auto sub = [](const Box<Expression>& b) { return b && has_calculate_call(*b); };
    // A postfix chain (a.b[0].c ...) is walked down its objects in a loop.
    const Expression* cur = &e;
    while (true) {
        const Box<Expression>* next = nullptr;
        if (const auto* m = cur->as<MemberAccess>()) {
            next = &m->object;
        } else if (const auto* x = cur->as<Index>()) {
            // The index is a side branch that the walk down the objects would pass by, so it is
            // searched before moving on.
            if (sub(x->index)) return true;
            next = &x->object;
        } else if (const auto* u = cur->as<Unary>()) {
            next = &u->operand;
        } else {
            break;
        }
        // next points at the layer's child; an empty box means nothing is left to search.
        if (!*next) return false;
        cur = next->get();
    }
    return std::visit(
        [&](const auto& n) -> bool {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, FunctionCall>) {
                if (n.callee)
                    if (const auto* m = n.callee->template as<MemberAccess>())
                        if (m->member == "calculate") return true;
                // Arguments are searched as well, so a forbidden call wrapped in another one, as
                // in Max(a.calculate(x), 1), is found.
                return std::any_of(n.arguments.begin(), n.arguments.end(),
                                   [](const Expression& a) { return has_calculate_call(a); });
            } else if constexpr (std::is_same_v<N, Binary>) {
                // A long chain leans left: its spine is walked in a loop.
                for (const Binary* b = &n; b; b = b->left ? b->left->template as<Binary>() : nullptr) {
                    // a + b + c is stored as (a + b) + c, so the loop checks c, then b, then a. A
                    // left side is searched here only when it ends the spine; recursing into a
                    // Binary left side would repeat what the next round does.
                    if (sub(b->right)) return true;
                    if (b->left && !b->left->template is<Binary>() && sub(b->left)) return true;
                }
                return false;
            } else if constexpr (std::is_same_v<N, Assignment>) {
                return sub(n.target) || sub(n.value);
            } else if constexpr (std::is_same_v<N, Ternary>) {
                return sub(n.condition) || sub(n.then_value) || sub(n.else_value);
            } else {
                return false;
            }
        },
        cur->node);
}

// ----- proxies referenced from Init: Load(x) and Custom.Bind(x)

void collect_proxies(const Expression& e, std::set<std::string>& out);

// Adds to out the proxy names found in a statement, descending through nested statements as
// has_calculate_call does but without stopping early. The set drops repeats, so a proxy bound
// twice appears once.
void collect_proxies(const Statement& s, std::set<std::string>& out) {
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, ExpressionStatement>) {
                collect_proxies(n.expression, out);
            } else if constexpr (std::is_same_v<N, VariableDeclaration>) {
                if (n.initial_value) collect_proxies(*n.initial_value, out);
            } else if constexpr (std::is_same_v<N, ReturnStatement>) {
                if (n.value) collect_proxies(*n.value, out);
            } else if constexpr (std::is_same_v<N, IfStatement>) {
                // An else-if chain is followed link by link in a loop.
                for (const IfStatement* link = &n; link;) {
                    collect_proxies(link->condition, out);
                    if (link->then_branch) collect_proxies(*link->then_branch, out);
                    if (!link->else_branch || !*link->else_branch) break;
                    const Statement& rest = **link->else_branch;
                    // When the else part is not another if, link turns null: that statement is
                    // collected by recursion and the loop ends.
                    link = rest.as<IfStatement>();
                    if (!link) collect_proxies(rest, out);
                }
            } else if constexpr (std::is_same_v<N, ForStatement>) {
                if (n.init && *n.init) collect_proxies(**n.init, out);
                if (n.condition) collect_proxies(*n.condition, out);
                if (n.update) collect_proxies(*n.update, out);
                if (n.body) collect_proxies(*n.body, out);
            } else if constexpr (std::is_same_v<N, WhileStatement>) {
                collect_proxies(n.condition, out);
                if (n.body) collect_proxies(*n.body, out);
            } else if constexpr (std::is_same_v<N, Block>) {
                for (const auto& x : n.statements) collect_proxies(x, out);
            }
        },
        s.kind);
}

// Unlike the walk in has_calculate_call, this loop also passes through calls, because calls can be
// chained. In Load(a).Set(b) it handles the arguments of Set, then follows the callee down to Load
// and records a.
void collect_proxies(const Expression& e, std::set<std::string>& out) {
    auto sub = [&](const Box<Expression>& b) {
        if (b) collect_proxies(*b, out);
    };
    // A postfix chain (a.f(x)[0].g ...) is walked down its objects in a loop.
    const Expression* cur = &e;
    while (true) {
        const Box<Expression>* next = nullptr;
        if (const auto* c = cur->as<FunctionCall>()) {
            // Two callee shapes set this: the plain name Load, and Bind on an object that is
            // exactly the name Custom. Other.Bind(x) and Custom.Sub.Bind(x) do not qualify.
            bool binder = false;
            if (c->callee) {
                if (const auto* id = c->callee->as<IdentifierRef>())
                    binder = id->name == "Load";
                else if (const auto* m = c->callee->as<MemberAccess>())
                    if (m->member == "Bind" && m->object)
                        if (const auto* o = m->object->as<IdentifierRef>()) binder = o->name == "Custom";
            }
            // Only a first argument that is a bare name is recorded: Load(fast, slow) adds "fast"
            // alone, and a literal or a computed expression adds nothing here.
            if (binder && !c->arguments.empty())
                if (const auto* a = c->arguments.front().as<IdentifierRef>()) out.insert(a->name);
            // The arguments are walked whether or not this call is a binder, since one of them may
            // hold a further Load or Bind call.
            for (const auto& a : c->arguments) collect_proxies(a, out);
            next = &c->callee;
        } else if (const auto* m = cur->as<MemberAccess>()) {
            next = &m->object;
        } else if (const auto* x = cur->as<Index>()) {
            sub(x->index);
            next = &x->object;
        } else if (const auto* u = cur->as<Unary>()) {
            next = &u->operand;
        } else {
            break;
        }
        if (!*next) return;
        cur = next->get();
    }
    std::visit(
        [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, Binary>) {
                // A long chain leans left: its spine is walked in a loop.
                for (const Binary* b = &n; b; b = b->left ? b->left->template as<Binary>() : nullptr) {
                    // Same walk as for calculate calls: right sides from the outermost operator
                    // inwards, and the leftmost operand last.
                    sub(b->right);
                    if (b->left && !b->left->template is<Binary>()) sub(b->left);
                }
            } else if constexpr (std::is_same_v<N, Assignment>) {
                sub(n.target);
                sub(n.value);
            }
        },
        cur->node);
}

// The key of a proxy mapping: the source key up to its first ".", else the name.
std::string mapping_key(const ProxyBufferMapping& m) {
    // A source key such as "upper.value" is cut to "upper". Without a dot, find returns npos and
    // substr keeps the whole key. struct_field compares the result with field names.
    if (m.settings.source_key) {
        const std::string& k = *m.settings.source_key;
        return k.substr(0, k.find('.'));
    }
    return m.settings.name;
}

// Position of the first field named `key` in the struct named `name`, if any.
std::optional<std::size_t> struct_field(const std::vector<StructDeclaration>& structs,
                                        const std::string& name, const std::string& key) {
    // The 0-based position becomes the buffer index in map_proxy_buffers, so reordering a struct's
    // fields renumbers its buffers. detect_module rejects repeated struct names before this runs,
    // so at most one struct matches.
    for (const auto& s : structs) {
        if (s.name != name) continue;
        for (std::size_t i = 0; i < s.fields.size(); ++i)
            if (s.fields[i].name == key) return i;
    }
    return std::nullopt;
}

// The sort is stable, so buffers with an equal index keep the order in which they were added.
void sort_buffers(std::vector<BufferDisplaySettings>& buffers) {
    if (buffers.size() > 1)
        std::stable_sort(buffers.begin(), buffers.end(),
                         [](const auto& a, const auto& b) { return a.index < b.index; });
}

// Turns proxy mappings into buffers; an indicator drops the mappings it used.
void map_proxy_buffers(IndicatorDisplaySettings& display,
                       const std::vector<StructDeclaration>& structs,
                       const std::set<std::string>& referenced, bool indicator) {
    // Counts mappings that name a field of a declared struct and whose proxy is not bound in Init.
    // The count picks one mode for the whole display: at zero, mappings without a proxy name
    // become buffers under their own buffer_index; above zero, mappings that resolve to a struct
    // field do, numbered by that field.
    std::size_t struct_refs = 0;
    for (const auto& m : display.proxy_mappings)
        if (!referenced.count(m.proxy_name) && struct_field(structs, m.proxy_name, mapping_key(m)))
            ++struct_refs;

    // Marks by index which mappings became buffers. None are removed during the loop, since m
    // refers into the vector being walked.
    std::vector<bool> used(display.proxy_mappings.size(), false);
    for (std::size_t i = 0; i < display.proxy_mappings.size(); ++i) {
        const auto& m = display.proxy_mappings[i];
        if (struct_refs == 0) {
            if (!m.proxy_name.empty()) continue;
            // Works on a copy because a strategy keeps its mappings, whose settings must stay
            // intact.
            BufferDisplaySettings b = m.settings;
            b.index = m.buffer_index;
            display.buffers.push_back(std::move(b));
            used[i] = true;
        } else if (auto field = struct_field(structs, m.proxy_name, mapping_key(m))) {
            // With a struct Bands holding up, mid and low, a mapping to Bands with the key "mid"
            // gets index 1. The mapping's own buffer_index plays no part here. Once this mode is
            // on, a mapping that resolves is used even if its proxy is bound in Init.
            BufferDisplaySettings b = m.settings;
            b.index = static_cast<std::int32_t>(*field);
            display.buffers.push_back(std::move(b));
            used[i] = true;
        }
    }
    // Buffers that were already in the display are sorted together with the new ones.
    sort_buffers(display.buffers);
    if (indicator) {
        // Carries the unused mappings over in their old order and then replaces the whole vector,
        // so no moved-from entry stays behind.
        std::vector<ProxyBufferMapping> kept;
        for (std::size_t i = 0; i < display.proxy_mappings.size(); ++i)
            if (!used[i]) kept.push_back(std::move(display.proxy_mappings[i]));
        display.proxy_mappings = std::move(kept);
    }
}

// Returning std::unexpected lets callers pass the message straight out of a function whose
// std::expected has ModuleError as its error type.
std::unexpected<ModuleError> fail(std::string message) {
    return std::unexpected(ModuleError{std::move(message)});
}

}  // namespace

// Takes the program by value and dismantles it: on success the same object comes back rebuilt, on
// failure only the error does. The steps run in a fixed order: sort the items, check the entry
// points, map the display, then fill the module.
std::expected<Program, ModuleError> detect_module(Program program) {
    std::optional<CalculateBlock> calculate;
    std::optional<TickBlock> tick;
    std::optional<InitBlock> init;
    std::optional<ExitBlock> exit;
    std::optional<DisplayBlock> display;
    std::optional<AboutBlock> about;
    std::vector<ParameterDeclaration> parameters;
    std::vector<StateVariable> state_variables;
    std::vector<ProxyEntry> proxies;
    std::vector<StructDeclaration> structs;
    std::vector<EnumDeclaration> enums;
    std::vector<Item> others;

    // A holder is either an optional, for blocks that may appear once, or a vector that gathers
    // several. The contents are moved out, so program.items holds emptied shells until it is
    // replaced further down.
    for (auto& item : program.items) {
        if (auto* c = std::get_if<CalculateBlock>(&item)) {
            if (calculate)
                return fail("Duplicate `calculate` block detected. A file may only have one "
                            "`calculate { }` entry point.");
            calculate = std::move(*c);
        } else if (auto* t = std::get_if<TickBlock>(&item)) {
            if (tick)
                return fail("Duplicate `Tick()` block detected. A file may only have one "
                            "`Tick() { }` entry point.");
            tick = std::move(*t);
        } else if (auto* i = std::get_if<InitBlock>(&item)) {
            if (init)
                return fail("Duplicate `Init()` block detected. Only one initialization block "
                            "is allowed.");
            init = std::move(*i);
        } else if (auto* x = std::get_if<ExitBlock>(&item)) {
            if (exit)
                return fail("Duplicate `Exit()` block detected. Only one termination block is "
                            "allowed.");
            exit = std::move(*x);
        } else if (auto* p = std::get_if<ParametersBlock>(&item)) {
            // Parameters blocks may repeat, and their entries are joined in file order. State
            // blocks are treated the same way.
            for (auto& d : p->parameters) parameters.push_back(std::move(d));
        } else if (auto* d = std::get_if<DisplayBlock>(&item)) {
            if (display)
                return fail("Duplicate `display { }` block detected. Use a single block for "
                            "visual settings.");
            display = std::move(*d);
        } else if (auto* s = std::get_if<StateBlock>(&item)) {
            for (auto& v : s->variables) state_variables.push_back(std::move(v));
        } else if (auto* pr = std::get_if<ProxyCalculateBlock>(&item)) {
            // A later block for the same proxy replaces the body and position of the earlier one
            // but keeps its place in the list. A new entry starts with an empty indicator name,
            // which a strategy fills in later from a state variable of the same name.
            auto it = std::find_if(proxies.begin(), proxies.end(), [&](const ProxyEntry& e) {
                return e.proxy_name == pr->proxy_name;
            });
            if (it != proxies.end()) {
                it->body = std::move(pr->body);
                it->position = pr->position;
            } else {
                proxies.push_back(
                    ProxyEntry{pr->proxy_name, std::string(), std::move(pr->body), pr->position});
            }
        } else if (auto* a = std::get_if<AboutBlock>(&item)) {
            // A second about block is refused only if the first had set at least one field; an
            // earlier empty one is replaced.
            if (about && (about->version || about->author || about->about || about->link))
                return fail("Duplicate `about { }` block detected. Only one metadata block is "
                            "permitted.");
            about = std::move(*a);
        } else if (std::holds_alternative<IndicatorModule>(item) ||
                   std::holds_alternative<StrategyModule>(item)) {
            return fail("Unexpected `indicator { }` or `strategy { }` wrapper block found. ZUVE "
                        "no longer supports wrapper blocks — write your code directly at file "
                        "level using `calculate { }` or `Tick() { }`.");
        } else if (std::holds_alternative<CustomFunction>(item)) {
            others.push_back(std::move(item));
        } else if (auto* st = std::get_if<StructDeclaration>(&item)) {
            // Structs are compared only with structs, and enums below only with enums, so a struct
            // and an enum may share a name.
            for (const auto& e : structs)
                if (e.name == st->name)
                    return fail("Duplicate global struct definition: '" + st->name + "'.");
            structs.push_back(std::move(*st));
        } else if (auto* en = std::get_if<EnumDeclaration>(&item)) {
            for (const auto& e : enums)
                if (e.name == en->name)
                    return fail("Duplicate global enum definition: '" + en->name + "'.");
            enums.push_back(std::move(*en));
        }
    }

    // A file without an entry point is still accepted if it declares at least one function, struct
    // or enum, and is marked Undecided. Its items come back as functions, then enums, then
    // structs, whatever their order in the file.
    if (!calculate && !tick) {
        if (others.empty() && structs.empty() && enums.empty())
            return fail("No entry point found. Add `calculate { }` for an indicator or "
                        "`Tick() { }` for a strategy/EA.");
        std::vector<Item> items = std::move(others);
        for (auto& e : enums) items.emplace_back(std::move(e));
        for (auto& s : structs) items.emplace_back(std::move(s));
        program.items = std::move(items);
        program.module_kind = ModuleKind::Undecided;
        return program;
    }
    if (calculate && tick)
        return fail("A file cannot have both `calculate { }` and `Tick() { }`. Use `calculate` "
                    "for indicators, `Tick()` for strategies/EAs.");
    // Only the calculate body is searched. A tick body is not, so a strategy may call calculate on
    // its sub-indicators.
    if (calculate && std::any_of(calculate->body.begin(), calculate->body.end(),
                                 [](const Statement& s) { return has_calculate_call(s); }))
        return fail("Sub-indicator `.calculate()` calls are strictly forbidden inside a "
                    "`calculate { }` block. Indicators must be self-contained. Move the "
                    "orchestration logic to a `Tick() { }` block instead.");

    // Without a display block default settings stand in, so the mapping step below needs no
    // special case.
    IndicatorDisplaySettings settings = display ? std::move(display->settings)
                                                : IndicatorDisplaySettings{};
    // Has to be gathered before init->body is moved into init_body below, or the walk would read a
    // moved-from body. Without an init block the set stays empty and no mapping counts as bound.
    std::set<std::string> referenced;
    if (init)
        for (const auto& s : init->body) collect_proxies(s, referenced);
    const bool indicator = calculate.has_value();
    // Reads structs, so it has to run before fill_common moves them into the module.
    map_proxy_buffers(settings, structs, referenced, indicator);

    // When present, the about text replaces both the program's name and the module's. program.name
    // takes a copy because name itself is moved into the module later.
    std::string name = program.name;
    if (about && about->about) {
        name = *about->about;
        program.name = name;
    }
    std::optional<std::string> version, author, about_text, link;
    if (about) {
        version = about->version;
        author = about->author;
        about_text = about->about;
        link = about->link;
    }
    // These stay nullopt when the block is absent, which keeps a missing Init distinct from one
    // with an empty body.
    std::optional<std::vector<Statement>> init_body, exit_body;
    if (init) init_body = std::move(init->body);
    if (exit) exit_body = std::move(exit->body);

    std::vector<Item> items;
    // What indicator and strategy modules share.
    auto fill_common = [&](auto& m) {
        // Moves the shared locals into the module, so it may run only once per call and nothing
        // may rely on their contents afterwards. The generic parameter serves both module types,
        // which therefore need the same member names.
        m.display = std::move(settings);
        m.name = std::move(name);
        m.state_variables = std::move(state_variables);
        m.enums = std::move(enums);
        m.structs = std::move(structs);
        m.version = std::move(version);
        m.author = std::move(author);
        m.about = std::move(about_text);
        m.link = std::move(link);
        m.init_body = std::move(init_body);
        m.exit_body = std::move(exit_body);
    };
    if (indicator) {
        IndicatorModule m;
        fill_common(m);
        m.parameters = std::move(parameters);
        m.body = std::move(calculate->body);
        m.position = calculate->position;
        items.emplace_back(std::move(m));
        program.module_kind = ModuleKind::Indicator;
    } else {
        // Sub-indicators declared as state: Indicator fast = EMA(...);
        for (const auto& v : state_variables) {
            if (v.var_type.kind != TypeKind::Named || v.var_type.name != "Indicator") continue;
            // Stays empty unless the variable is initialized by a call on a name or on
            // name.member: EMA(12) gives "EMA" and Custom.Trend(5) gives "Custom.Trend".
            std::string indicator_name;
            const FunctionCall* call = v.initial_value ? v.initial_value->as<FunctionCall>() : nullptr;
            if (call && call->callee) {
                if (const auto* id = call->callee->as<IdentifierRef>()) {
                    indicator_name = id->name;
                } else if (const auto* ma = call->callee->as<MemberAccess>()) {
                    if (const auto* ns = ma->object->as<IdentifierRef>()) indicator_name = ns->name + "." + ma->member;
                }
            }
            auto it = std::find_if(proxies.begin(), proxies.end(),
                                   [&](const ProxyEntry& e) { return e.proxy_name == v.name; });
            // A proxy with its own calculate block is already listed and just receives the
            // indicator name, unless one was set before. Otherwise a new entry is added without a
            // body, carrying the tick block's position.
            if (it != proxies.end()) {
                if (it->indicator_name.empty()) it->indicator_name = indicator_name;
            } else {
                proxies.push_back(ProxyEntry{v.name, indicator_name, std::nullopt, tick->position});
            }
        }
        // Must come after the loop above, which still reads names, types and initial values from
        // state_variables; fill_common moves that vector away.
        StrategyModule m;
        fill_common(m);
        // Strategies hold parameters in a type of their own, so each declaration is converted
        // field by field, while an indicator takes the vector as it is.
        for (auto& p : parameters)
            m.parameters.push_back(StrategyParameter{std::move(p.name), std::move(p.param_type),
                                                     std::move(p.default_value),
                                                     std::move(p.description), p.position});
        m.body = std::move(tick->body);
        m.proxies = std::move(proxies);
        m.position = tick->position;
        items.emplace_back(std::move(m));
        program.module_kind = ModuleKind::Strategy;
    }
    // The module is already in items, so it ends up first and the custom functions follow in file
    // order.
    for (auto& o : others) items.push_back(std::move(o));
    program.items = std::move(items);
    return program;
}

}  // namespace zz::dsl
