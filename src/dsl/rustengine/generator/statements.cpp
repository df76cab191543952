// Statement emission: source-line markers, labelled loops, returns into the
// host's buffers, and try/catch/throw lowered to labelled loops.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dsl/rustengine/generator/expr_internal.hpp"

namespace zz::codegen {

namespace ts = semantic::tstmt;
namespace te = semantic::texpr;
using std::unexpected;

namespace {

void open(RustGenerator& g, std::string_view line) {
  emit_line(g, line);
  indent(g);
}
void close(RustGenerator& g, std::string_view line = "}") {
  dedent(g);
  emit_line(g, line);
}

GenStatus fail(std::string e) { return unexpected(std::move(e)); }

GenStatus scoped_body(RustGenerator& g, const TypedBody& body) {
  g.push_scope();
  auto r = emit_statements(g, body);
  g.pop_scope();
  return r;
}

// Runs the finally blocks of the enclosing tries from frame `first` on,
// innermost first: a jump or throw is leaving them.
GenStatus run_finallies_from(RustGenerator& g, std::size_t first) {
  for (std::size_t k = g.try_frames.size(); k-- > first;) {
    const TryFrame f = g.try_frames[k];
    if (!f.finally_body || f.phase == TryFrame::Phase::Finally) continue;
    // The finally runs outside its own try: jumps in it see only the outer ones.
    std::vector<TryFrame> saved(g.try_frames.begin() + static_cast<std::ptrdiff_t>(k), g.try_frames.end());
    g.try_frames.resize(k);
    emit_line(g, "// Finally block always runs");
    auto r = scoped_body(g, *f.finally_body);
    g.try_frames.insert(g.try_frames.end(), saved.begin(), saved.end());
    if (!r) return r;
  }
  return {};
}

// The tries a jump to a loop that stays `depth` loops deep leaves.
GenStatus run_finallies_leaving(RustGenerator& g, std::size_t depth) {
  std::size_t first = g.try_frames.size();
  while (first > 0 && g.try_frames[first - 1].loop_depth >= depth) --first;
  return run_finallies_from(g, first);
}

// A throw of the message `msg` (a Rust String expression).
GenStatus emit_throw(RustGenerator& g, const std::string& msg, const std::string& trap_text) {
  for (std::size_t k = g.try_frames.size(); k-- > 0;) {
    if (g.try_frames[k].phase != TryFrame::Phase::Body) continue;
    open(g, "{");
    emit_line(g, fmt::format("let __zv_msg: String = {};", msg));
    // The tries inside the catching one are left: their finally blocks run.
    if (auto r = run_finallies_from(g, k + 1); !r) return r;
    emit_line(g, fmt::format("{} = Some(__zv_msg);", g.try_frames[k].thrown));
    emit_line(g, fmt::format("break {};", g.try_frames[k].label));
    close(g);
    return {};
  }
  // No try catches it: the call ends with a trap.
  if (auto r = run_finallies_from(g, 0); !r) return r;
  emit_line(g, fmt::format("panic!(\"{{}}\", {});", trap_text));
  return {};
}

std::size_t buffer_count(const ModuleContext& c) {
  if (c.has_explicit_count && c.explicit_count >= 1) return static_cast<std::size_t>(c.explicit_count);
  std::int64_t top = -1;
  for (const auto& o : c.outputs) top = std::max<std::int64_t>(top, o.buffer_index);
  return static_cast<std::size_t>(top + 1);
}

std::string normalised(std::string_view s) {
  std::string o;
  for (char ch : lower(s))
    if (ch != ' ' && ch != '_') o += ch;
  return o;
}

// Fills output buffer `index_text` from a value: a sequence element by element,
// a single number in every bar of the buffer (as a plain `return x;` does for all).
void emit_buffer_copy(RustGenerator& g, std::string_view src, std::string_view index_text, const ZuveType& ty) {
  if (!sequence(ty)) {
    emit_line(g, fmt::format("let __zv_fill: f64 = {};", strip_outer_parens(emit_cast(src, ty, ZuveType::double_()))));
    open(g, "for __zv_idx in 0..(data_len as usize) {");
    emit_line(g, fmt::format(
                     "let __zv_out_idx = (1u64 + (({} as u64) * (data_len as u64)) + (__zv_idx as u64)) as usize;",
                     index_text));
    emit_line(g, "if __zv_out_idx < __raw_output_buffer__.len() { __raw_output_buffer__[__zv_out_idx] = __zv_fill; }");
    close(g);
    return;
  }
  emit_line(g, fmt::format("let __zv_src = &{};", src));
  open(g, "for (__zv_idx, &__zv_value) in __zv_src.iter().enumerate() {");
  emit_line(g, fmt::format(
                   "let __zv_out_idx = (1u64 + (({} as u64) * (data_len as u64)) + (__zv_idx as u64)) as usize;",
                   index_text));
  emit_line(g, "if __zv_out_idx < __raw_output_buffer__.len() { __raw_output_buffer__[__zv_out_idx] = __zv_value; }");
  close(g);
}

GenStatus emit_return(RustGenerator& g, const ts::Return& r) {
  if (!g.in_entry_body) {
    if (!r.value) {
      if (auto f = run_finallies_leaving(g, 0); !f) return f;
      emit_line(g, "return;");
      return {};
    }
    auto x = emit_expression(g, *r.value);
    if (!x) return fail(x.error());
    std::string v = strip_outer_parens(*x);
    if (g.current_return_type) {
      const ZuveType& rt = *g.current_return_type;
      if (rt.is(TypeKind::Array) || rt.is(TypeKind::Vector)) {
        auto conv = sequence_as(g, *r.value, v, rt);
        if (!conv) return fail(conv.error());
        v = *conv;
      }
      else if (r.value->ty.is(TypeKind::Series)) v = fmt::format("{}.to_vec()", operand(v));
      else v = emit_cast(v, r.value->ty, rt);
    } else if (r.value->ty.is(TypeKind::Series)) {
      v = fmt::format("{}.to_vec()", operand(v));
    }
    emit_line(g, fmt::format("let __zv_ret = {};", strip_outer_parens(v)));
    if (auto f = run_finallies_leaving(g, 0); !f) return f;
    emit_line(g, "sync_caches_to_grid();");
    emit_line(g, "return __zv_ret;");
    return {};
  }
  if (auto f = run_finallies_leaving(g, 0); !f) return f;
  if (!r.value) {
    emit_state_write_back(g);
    emit_line(g, "sync_caches_to_grid();");
    emit_line(g, "return;");
    return {};
  }
  emit_state_write_back(g);
  const TypedExpression& x = *r.value;
  // Only an indicator's calculate body has result buffers to fill.
  if (!g.current_context || g.in_init_body) {
    auto t = emit_expression(g, x);
    if (!t) return fail(t.error());
    emit_line(g, fmt::format("let _ = {};", strip_outer_parens(*t)));
  } else if (x.is<te::ObjectLiteral>() || x.is<te::StructLiteral>()) {
    const ModuleContext& ctx = *g.current_context;
    emit_line(g, "// Decomposing named object return to host buffers:");
    emit_line(g, fmt::format("if buffer_size > 0 {{ __raw_output_buffer__[0] = {} as f64; }}", buffer_count(ctx)));
    std::vector<std::pair<std::string, const TypedExpression*>> fields;
    std::string struct_name;
    if (auto* o = x.as<te::ObjectLiteral>())
      for (const auto& [k, v] : o->entries) fields.emplace_back(k, &v);
    if (auto* s = x.as<te::StructLiteral>()) {
      struct_name = s->type_name;
      for (const auto& [k, v] : s->fields) fields.emplace_back(k, &v);
    }
    for (const auto& [field, value] : fields) {
      auto f = emit_expression(g, *value);
      if (!f) return fail(f.error());
      const std::string nf = normalised(field);
      for (const auto& out : ctx.outputs) {
        bool match = false;
        if (out.alias) {
          const std::string na = normalised(*out.alias);
          match = na == nf || (!struct_name.empty() && na == normalised(struct_name) + "." + nf);
        } else {
          const std::string nn = normalised(out.name);
          match = nn == nf || (!nf.empty() && nn.find(nf) != std::string::npos);
        }
        if (!match) continue;
        emit_line(g, fmt::format("// Match: '{}' -> Buffer {} (Correct Offset)", rust_text(field, TextUse::LineComment),
                                 out.buffer_index));
        open(g, "{");
        emit_buffer_copy(g, *f, std::to_string(out.buffer_index), value->ty);
        close(g);
      }
    }
  } else if (!sequence(x.ty)) {
    auto t = emit_expression(g, x);
    if (!t) return fail(t.error());
    emit_line(g, "if buffer_size > 0 { __raw_output_buffer__[0] = 1.0; }");
    emit_line(g, fmt::format("let __zv_return_value: f64 = {};", emit_cast(strip_outer_parens(*t), x.ty, ZuveType::double_())));
    emit_line(g, "for __zv_i in 1..__raw_output_buffer__.len() { __raw_output_buffer__[__zv_i] = __zv_return_value; }");
  } else {
    auto t = emit_value(g, x, true);
    if (!t) return fail(t.error());
    emit_line(g, "if buffer_size > 0 { __raw_output_buffer__[0] = 1.0; }");
    emit_line(g, fmt::format("let __zv_return_value = &{};", operand(*t)));
    open(g, "for (__zv_idx, &__zv_value) in __zv_return_value.iter().enumerate() {");
    emit_line(g, "let __zv_out_idx = 1 + __zv_idx; // Buffer 0 (Header at 0)");
    emit_line(g, "if __zv_out_idx < __raw_output_buffer__.len() { __raw_output_buffer__[__zv_out_idx] = __zv_value; }");
    close(g);
  }
  emit_line(g, "sync_caches_to_grid();");
  emit_line(g, "return;");
  return {};
}

GenStatus emit_return_list(RustGenerator& g, const ts::ReturnList& r) {
  std::vector<std::string> texts;
  for (const auto& v : r.values) {
    auto t = emit_value(g, v, g.in_entry_body);
    if (!t) return fail(t.error());
    texts.push_back(strip_outer_parens(*t));
  }
  if (!g.in_entry_body) {
    if (g.current_return_type && g.current_return_type->is(TypeKind::Tuple))
      for (std::size_t k = 0; k < texts.size() && k < g.current_return_type->elements.size(); ++k)
        texts[k] = emit_cast(texts[k], r.values[k].ty, g.current_return_type->elements[k]);
    emit_line(g, fmt::format("let __zv_ret = ({}{});", fmt::join(texts, ", "), texts.size() == 1 ? "," : ""));
    if (auto f = run_finallies_leaving(g, 0); !f) return f;
    emit_line(g, "sync_caches_to_grid();");
    emit_line(g, "return __zv_ret;");
    return {};
  }
  if (auto f = run_finallies_leaving(g, 0); !f) return f;
  emit_state_write_back(g);
  if (g.current_context && !g.in_init_body) {
    const ModuleContext& ctx = *g.current_context;
    std::size_t count = buffer_count(ctx);
    if (!(ctx.has_explicit_count && ctx.explicit_count >= 1)) count = std::max(count, texts.size());
    emit_line(g, fmt::format("if buffer_size > 0 {{ __raw_output_buffer__[0] = {} as f64; }}", count));
    for (std::size_t k = 0; k < texts.size(); ++k) {
      open(g, fmt::format("{{ // Item {} -> Physical Buffer Slot {}", k, k));
      emit_buffer_copy(g, texts[k], std::to_string(k), r.values[k].ty);
      close(g);
    }
  }
  emit_line(g, "sync_caches_to_grid();");
  emit_line(g, "return;");
  return {};
}

GenStatus emit_jump(RustGenerator& g, bool is_break) {
  if (g.loop_labels.empty())
    return fail(is_break ? "'break' outside of a loop" : "'continue' outside of a loop");
  const std::string& label = g.loop_labels.back();
  if (auto f = run_finallies_leaving(g, g.loop_labels.size()); !f) return f;
  if (is_break) {
    emit_line(g, fmt::format("break {};", label));
  } else if (label.starts_with("'for_")) {
    emit_line(g, fmt::format("break 'body_{};", label.substr(5)));
  } else {
    emit_line(g, fmt::format("continue {};", label));
  }
  return {};
}

GenStatus emit_try(RustGenerator& g, const ts::TryCatch& t) {
  const std::size_t n = g.try_counter++;
  TryFrame frame;
  frame.label = fmt::format("'try_{}", n);
  frame.thrown = fmt::format("__zv_thrown_{}", n);
  frame.loop_depth = g.loop_labels.size();
  frame.finally_body = t.finally_block ? &*t.finally_block : nullptr;
  open(g, "{");
  emit_line(g, "// 🛡️ REAL ERROR HANDLING: throws inside the try leave its loop");
  emit_line(g, fmt::format("let mut {}: Option<String> = None;", frame.thrown));
  open(g, fmt::format("{}: loop {{", frame.label));
  g.try_frames.push_back(frame);
  auto r = scoped_body(g, t.try_block);
  if (!r) return r;
  emit_line(g, fmt::format("break {};", frame.label));
  close(g);
  if (!t.catches.empty()) {
    g.try_frames.back().phase = TryFrame::Phase::Catch;
    // Thrown values carry no type: the first clause takes every throw.
    const auto& c = t.catches.front();
    open(g, fmt::format("if let Some(__zv_caught_{}) = {}.take() {{", n, frame.thrown));
    emit_line(g, fmt::format("// Caught exception: {}", rust_text(c.variable.value_or("Error"), TextUse::LineComment)));
    g.push_scope();
    if (c.variable) {
      if (!(text_type(c.exception_type) || c.exception_type.is(TypeKind::Unknown))) {
        g.pop_scope();
        return fail(fmt::format("A caught value is a text; '{}' cannot be of type {}", *c.variable,
                                semantic::type_spelling(c.exception_type)));
      }
      const std::string v = g.declare_local(*c.variable, ZuveType::string_());
      emit_line(g, fmt::format("let mut {}: String = __zv_caught_{};", v, n));
    }
    auto cr = emit_statements(g, c.body);
    g.pop_scope();
    if (!cr) return cr;
    close(g);
  }
  g.try_frames.back().phase = TryFrame::Phase::Finally;
  if (t.finally_block) {
    emit_line(g, "// Finally block always runs");
    if (auto fr = scoped_body(g, *t.finally_block); !fr) return fr;
  }
  g.try_frames.pop_back();
  if (t.catches.empty()) {
    // Nothing caught it here: it goes on to the next enclosing try.
    open(g, fmt::format("if let Some(__zv_uncaught_{}) = {}.take() {{", n, frame.thrown));
    if (auto th = emit_throw(g, fmt::format("__zv_uncaught_{}", n), fmt::format("__zv_uncaught_{}", n)); !th) return th;
    close(g);
  }
  close(g);
  return {};
}

bool is_skipped_text(const std::string& t) { return t == "0" || t == "0.0"; }

GenStatus emit_declaration(RustGenerator& g, const ts::VariableDeclaration& v) {
  // A list of tickets under a name of no type the checker knows (`Deal d[]`)
  // is the list its initializer gives.
  const bool untyped_list = v.declared_type.is(TypeKind::Array) && !v.declared_type.elements.empty() &&
                            v.declared_type.element().is(TypeKind::Unknown) && v.initializer &&
                            !ticket_list_namespace(g, *v.initializer).empty();
  const ZuveType declared = untyped_list ? ZuveType::unknown() : v.declared_type;
  const ZuveType& ty = declared;
  if (ty.is(TypeKind::Series)) {
    const std::size_t slot = g.series_slot_for(v.name);
    const std::string name = g.declare_local(v.name, ty);
    emit_line(g, fmt::format("let mut {} = get_series_buffer({});", name, slot));
    return {};
  }
  const std::string type = rust_type_name(g, ty);
  const bool annotate = !(ty.is(TypeKind::Unknown) || ty.is(TypeKind::Error) || ty.is(TypeKind::Namespace) ||
                          ty.is(TypeKind::Function) || ty.is(TypeKind::Void));
  if (!v.initializer) {
    const std::string name = g.declare_local(v.name, ty);
    std::string value = default_value_text(g, ty);
    // A fixed-size array exists at its declared size, every element at the
    // element type's zero value.
    if (ty.is(TypeKind::Array) && v.array_size)
      value = fmt::format("vec![{}; {}usize]",
                          default_value_text(g, ty.elements.empty() ? ZuveType::double_() : ty.element()), *v.array_size);
    emit_line(g, fmt::format("let mut {}: {} = {};", name, type, value));
    return {};
  }
  auto t = emit_expression(g, *v.initializer);
  if (!t) return fail(t.error());
  // The declared type decides: the cast covers the whole initializer.
  std::string text;
  if ((ty.is(TypeKind::Array) || ty.is(TypeKind::Vector)) && !sequence(v.initializer->ty)) {
    const ZuveType el = ty.elements.empty() ? ZuveType::double_() : ty.element();
    text = fmt::format("vec![{}; 1]", emit_cast(*t, v.initializer->ty, el));
  } else if (ty.is(TypeKind::Array) || ty.is(TypeKind::Vector)) {
    auto conv = sequence_as(g, *v.initializer, *t, ty);
    if (!conv) return fail(conv.error());
    text = *conv;
  } else {
    text = emit_cast(*t, v.initializer->ty, ty);
  }
  text = strip_outer_parens(text);
  // An untyped local has the type of what initialised it; one that holds a
  // deal, position or order ticket (or a list of them) keeps that, so its
  // member reads select its own ticket.
  ZuveType held = ty.is(TypeKind::Unknown) ? v.initializer->ty : ty;
  if (ty.is(TypeKind::Unknown)) {
    if (const std::string ns = item_namespace(g, *v.initializer); !ns.empty()) held = ZuveType::namespace_(ns);
    else if (const std::string ls = ticket_list_namespace(g, *v.initializer); !ls.empty())
      held = ZuveType::array(ZuveType::namespace_(ls));
  }
  const std::string name = g.declare_local(v.name, held);
  if (annotate) emit_line(g, fmt::format("let mut {}: {} = {};", name, type, text));
  else emit_line(g, fmt::format("let mut {} = {};", name, text));
  return {};
}

GenStatus emit_switch(RustGenerator& g, const ts::Switch& s) {
  auto subject = emit_expression(g, s.subject);
  if (!subject) return fail(subject.error());
  // Case values are compared, not matched as patterns: a named constant
  // must not become a binding that takes every value.
  open(g, "{");
  emit_line(g, fmt::format("let __zv_switch = {};", strip_outer_parens(*subject)));
  bool first = true;
  for (const auto& c : s.cases) {
    auto v = emit_expression(g, c.value);
    if (!v) return fail(v.error());
    std::string value = *v;
    if (s.subject.ty.is(TypeKind::Double) || s.subject.ty.is(TypeKind::Datetime) || int_like(s.subject.ty))
      value = emit_cast(value, c.value.ty, s.subject.ty);
    const std::string head = fmt::format("if __zv_switch == {} {{", value);
    if (first) open(g, head);
    else {
      dedent(g);
      emit_line(g, "} else " + head);
      indent(g);
    }
    first = false;
    if (auto r = scoped_body(g, c.body); !r) return r;
  }
  if (s.default_body) {
    if (first) open(g, "{");
    else {
      dedent(g);
      emit_line(g, "} else {");
      indent(g);
    }
    first = false;
    if (auto r = scoped_body(g, *s.default_body); !r) return r;
  }
  if (!first) close(g);
  close(g);
  return {};
}

}  // namespace

void emit_state_write_back(RustGenerator& g) {
  if (g.state_variables.empty()) return;
  emit_line(g, "// 🛡️ STATE SYNC: Preserving persistent variables for next call");
  for (std::size_t i = 0; i < g.state_variables.size(); ++i) {
    const StateVariable& v = g.state_variables[i];
    if (!v.is_persistent) continue;
    const std::string line = state_store_text(i, v, rust_identifier(v.name));
    if (!line.empty()) emit_line(g, line);
  }
}

GenStatus emit_statements(RustGenerator& g, const TypedBody& body) {
  for (const auto& s : body)
    if (auto r = emit_statement(g, s); !r) return r;
  return {};
}

GenStatus emit_statement(RustGenerator& g, const TypedStatement& s) {
  if (s.position) {
    g.pending_marker = fmt::format("/*ZUVE:{}:{}*/ ", s.position->line, s.position->column);
    g.statement_position = std::pair<std::uint64_t, std::uint64_t>(s.position->line, s.position->column);
  }

  if (auto* x = s.as<ts::ExpressionStatement>()) {
    if (auto* a = x->expression.as<te::Assign>()) {
      auto t = emit_assign_statement(g, *a, x->expression.ty);
      if (!t) return fail(t.error());
      emit_line(g, *t + ";");
      return {};
    }
    auto t = emit_expression(g, x->expression);
    if (!t) return fail(t.error());
    if (is_skipped_text(*t)) return {};
    emit_line(g, *t + ";");
    return {};
  }
  if (auto* x = s.as<ts::VariableDeclaration>()) return emit_declaration(g, *x);
  if (s.as<ts::If>()) {
    // An else-if chain (an else body of one if) is emitted flat, one
    // `} else if c {` a link, in one loop: any length costs its own text.
    // The links need no scope of their own: a condition declares nothing.
    const TypedStatement* cur = &s;
    GenStatus status;
    while (true) {
      const auto* x = cur->as<ts::If>();
      auto c = emit_expression(g, x->condition);
      if (!c) {
        status = fail(c.error());
        break;
      }
      if (cur == &s) {
        open(g, fmt::format("if {} {{", strip_outer_parens(*c)));
      } else {
        if (cur->position)
          g.pending_marker = fmt::format("/*ZUVE:{}:{}*/ ", cur->position->line, cur->position->column);
        dedent(g);
        open(g, fmt::format("}} else if {} {{", strip_outer_parens(*c)));
      }
      if (auto r = scoped_body(g, x->then_branch); !r) {
        status = r;
        break;
      }
      if (!x->else_branch) break;
      const TypedBody& else_body = *x->else_branch;
      if (else_body.size() == 1 && else_body.front().as<ts::If>()) {
        cur = &else_body.front();
        continue;
      }
      dedent(g);
      emit_line(g, "} else {");
      indent(g);
      status = scoped_body(g, else_body);
      break;
    }
    if (status) close(g);
    return status;
  }
  if (auto* x = s.as<ts::While>()) {
    const std::size_t n = g.loop_counter++;
    const std::string label = fmt::format("'while_{}", n);
    auto c = emit_expression(g, x->condition);
    if (!c) return fail(c.error());
    g.loop_labels.push_back(label);
    open(g, fmt::format("{}: while {} {{", label, strip_outer_parens(*c)));
    if (auto r = scoped_body(g, x->body); !r) return r;
    close(g);
    g.loop_labels.pop_back();
    return {};
  }
  if (auto* x = s.as<ts::For>()) {
    g.push_scope();
    if (x->init)
      if (auto r = emit_statement(g, **x->init); !r) return r;
    const std::size_t n = g.loop_counter++;
    const std::string outer = fmt::format("'for_{}", n);
    const std::string inner = fmt::format("'body_{}", n);
    g.loop_labels.push_back(outer);
    open(g, fmt::format("{}: loop {{", outer));
    if (x->condition) {
      auto c = emit_expression(g, *x->condition);
      if (!c) return fail(c.error());
      emit_line(g, fmt::format("if !({}) {{ break; }}", *c));
    }
    open(g, fmt::format("{}: loop {{ // continue-safe body wrapper", inner));
    if (auto r = scoped_body(g, x->body); !r) return r;
    emit_line(g, fmt::format("break {};", inner));
    close(g);
    if (x->update) {
      GenText u = x->update->is<te::Assign>()
                      ? emit_assign_statement(g, *x->update->as<te::Assign>(), x->update->ty)
                      : emit_expression(g, *x->update);
      if (!u) return fail(u.error());
      emit_line(g, *u + ";");
    }
    close(g);
    g.loop_labels.pop_back();
    g.pop_scope();
    return {};
  }
  if (auto* x = s.as<ts::Switch>()) return emit_switch(g, *x);
  if (auto* x = s.as<ts::Return>()) return emit_return(g, *x);
  if (auto* x = s.as<ts::ReturnList>()) return emit_return_list(g, *x);
  if (s.as<ts::Break>()) return emit_jump(g, true);
  if (s.as<ts::Continue>()) return emit_jump(g, false);
  if (auto* x = s.as<ts::Block>()) {
    open(g, "{");
    if (auto r = scoped_body(g, x->statements); !r) return r;
    close(g);
    return {};
  }
  if (auto* x = s.as<ts::StatementList>()) return emit_statements(g, x->statements);
  if (auto* x = s.as<ts::TryCatch>()) return emit_try(g, *x);
  if (auto* x = s.as<ts::Throw>()) {
    if (!x->value) return emit_throw(g, "String::from(\"Execution failure\")", "\"Execution failure\"");
    auto t = emit_expression(g, *x->value);
    if (!t) return fail(t.error());
    // The trap keeps the documented message: the thrown expression's text.
    return emit_throw(g, as_text(*t, x->value->ty), rust_text(*t, TextUse::StringLiteral));
  }
  return fail("Unsupported statement kind");
}

}  // namespace zz::codegen
