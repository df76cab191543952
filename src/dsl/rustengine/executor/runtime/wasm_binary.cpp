/*
 * Converts between WebAssembly's binary format and the runtime's signature types, in both
 * directions. Reading walks a module section by section with a bounds-checked cursor, gathers
 * function types and the type index of each function, and resolves exports against them once all
 * sections have been passed. Writing assembles a small module byte by byte: each section's body is
 * built in a scratch buffer, then appended behind its id and length. The indices written into the
 * sections depend on one another, so the order of types, imports and defined functions must stay
 * in step across them.
 */
#include "dsl/rustengine/executor/runtime/wasm_binary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace zz::wasm {
namespace {

// Forward-only cursor over borrowed bytes, which must outlive it. `pos_` never passes the end of
// the span, and the length checks rely on that. Reads report failure as an empty optional or
// false, and bytes consumed before the failure are not given back.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ >= bytes_.size(); }
  std::size_t pos() const { return pos_; }

  std::optional<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return std::nullopt;
    return bytes_[pos_++];
  }

  // Unsigned LEB128: seven bits per byte, low group first, with the high bit marking that more
  // follow. The bytes e5 8e 26 give 101 + (14 << 7) + (38 << 14) = 624485. Five bytes carry 35
  // bits, so the sum is kept in 64 bits and refused when it exceeds 32; a fifth byte that still
  // asks for more fails too.
  std::optional<std::uint32_t> u32() {
    std::uint64_t result = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      auto b = byte();
      if (!b) return std::nullopt;
      result |= static_cast<std::uint64_t>(*b & 0x7f) << shift;
      if ((*b & 0x80) == 0) {
        if (result > 0xffffffffu) return std::nullopt;
        return static_cast<std::uint32_t>(result);
      }
    }
    return std::nullopt;
  }

  bool skip(std::size_t n) {
    // Compares with the bytes left instead of computing `pos_ + n`, which could wrap for a large
    // `n`.
    if (n > bytes_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  std::optional<std::string> name() {
    auto len = u32();
    if (!len || *len > bytes_.size() - pos_) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(bytes_.data() + pos_), *len);
    pos_ += *len;
    return s;
  }

  // Limits of a table or a memory: flags, minimum and, when flagged, maximum.
  bool limits() {
    // The bounds are read only to move past them. Reading them as 64-bit numbers also accepts the
    // shorter encodings of 32-bit limits.
    auto flags = byte();
    if (!flags || !u64()) return false;
    if ((*flags & 1) && !u64()) return false;
    return true;
  }

 private:
  std::optional<std::uint64_t> u64() {
    std::uint64_t result = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      auto b = byte();
      if (!b) return std::nullopt;
      result |= static_cast<std::uint64_t>(*b & 0x7f) << shift;
      if ((*b & 0x80) == 0) return result;
    }
    return std::nullopt;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::optional<ValType> val_type(std::uint8_t code) {
  switch (code) {
    case 0x7f: return ValType::I32;
    case 0x7e: return ValType::I64;
    case 0x7d: return ValType::F32;
    case 0x7c: return ValType::F64;
    case 0x7b: return ValType::V128;
    case 0x70: return ValType::FuncRef;
    case 0x6f: return ValType::ExternRef;
    default: return std::nullopt;
  }
}

// A count followed by that many one-byte type codes. The vector grows as codes are read, so a huge
// count in a short input ends at the first missing byte. One unknown code fails the whole list.
std::optional<std::vector<ValType>> val_types(Reader& r) {
  auto n = r.u32();
  if (!n) return std::nullopt;
  std::vector<ValType> out;
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto code = r.byte();
    if (!code) return std::nullopt;
    auto t = val_type(*code);
    if (!t) return std::nullopt;
    out.push_back(*t);
  }
  return out;
}

}  // namespace

// Checks only what is needed to extract signatures and returns the first problem as text. Type
// indices are checked as imports and functions are read, so the type section has to come before
// both.
std::expected<ModuleSignature, std::string> read_module_signature(
    std::span<const std::uint8_t> bytes) {
  auto bad = [](std::string_view what) {
    return std::unexpected(fmt::format("malformed module: {}", what));
  };
  static constexpr std::uint8_t kHeader[] = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  // The size test must come first, because the comparison reads eight bytes from the input.
  if (bytes.size() < 8 || !std::equal(std::begin(kHeader), std::end(kHeader), bytes.begin()))
    return bad("no WebAssembly header");

  Reader r(bytes.subspan(8));
  std::vector<FuncType> types;
  std::vector<std::uint32_t> func_types;  // type index of every function, imports first
  ModuleSignature sig;
  // Each export waits here with its raw index until every function's type is known.
  std::vector<std::pair<ExportDesc, std::uint32_t>> exports;

  while (!r.at_end()) {
    auto id = r.byte();
    auto size = r.u32();
    if (!id || !size) return bad("section header");
    // The reader is not confined to the section, so `end` is kept to detect entries that ran past
    // the declared size.
    const std::size_t end = r.pos() + *size;
    switch (*id) {
      case 1: {  // types
        auto n = r.u32();
        if (!n) return bad("type section");
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto form = r.byte();
          if (!form || *form != 0x60) return bad("type section");
          auto params = val_types(r);
          // The reads are chained, each made only if the one before succeeded. Testing the last
          // one therefore covers them all, here and in the import and export entries.
          auto results = params ? val_types(r) : std::nullopt;
          if (!results) return bad("type section");
          types.push_back(FuncType{std::move(*params), std::move(*results)});
        }
        break;
      }
      case 2: {  // imports
        auto n = r.u32();
        if (!n) return bad("import section");
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto module = r.name();
          auto name = module ? r.name() : std::nullopt;
          auto kind = name ? r.byte() : std::nullopt;
          if (!kind) return bad("import section");
          ImportDesc d{std::move(*module), std::move(*name), ExternKind::Func, {}};
          switch (*kind) {
            case 0: {
              auto t = r.u32();
              if (!t || *t >= types.size()) return bad("import type index");
              d.func_type = types[*t];
              // Only function imports are added, since tables, memories, globals and tags do not
              // take up function indices.
              func_types.push_back(*t);
              break;
            }
            case 1:
              d.kind = ExternKind::Table;
              if (!r.byte() || !r.limits()) return bad("table import");
              break;
            case 2:
              d.kind = ExternKind::Memory;
              if (!r.limits()) return bad("memory import");
              break;
            case 3:
              d.kind = ExternKind::Global;
              if (!r.byte() || !r.byte()) return bad("global import");
              break;
            case 4:
              d.kind = ExternKind::Tag;
              if (!r.byte() || !r.u32()) return bad("tag import");
              break;
            default: return bad("import kind");
          }
          sig.imports.push_back(std::move(d));
        }
        break;
      }
      case 3: {  // functions
        auto n = r.u32();
        if (!n) return bad("function section");
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto t = r.u32();
          if (!t || *t >= types.size()) return bad("function type index");
          func_types.push_back(*t);
        }
        break;
      }
      case 7: {  // exports
        auto n = r.u32();
        if (!n) return bad("export section");
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto name = r.name();
          auto kind = name ? r.byte() : std::nullopt;
          auto index = kind ? r.u32() : std::nullopt;
          if (!index || *kind > 4) return bad("export section");
          // The cast relies on ExternKind listing its values in the binary's order, 0 for
          // functions to 4 for tags; the check above keeps the byte in that range.
          ExportDesc d{std::move(*name), static_cast<ExternKind>(*kind), {}};
          exports.emplace_back(std::move(d), *index);
        }
        break;
      }
      default: break;
    }
    if (r.pos() > end) return bad("section size");
    // Passes over whatever was not parsed, which for a section without a case is its whole body.
    // It fails when the declared size reaches beyond the input.
    if (!r.skip(end - r.pos())) return bad("section size");
  }

  for (auto& [d, index] : exports) {
    if (d.kind == ExternKind::Func) {
      if (index >= func_types.size()) return bad("export function index");
      // The inner index needs no check: it was compared with `types.size()` when stored, and
      // `types` only grows.
      d.func_type = types[func_types[index]];
    }
    sig.exports.push_back(std::move(d));
  }
  return sig;
}

namespace {

// The body runs at least once, so 0 still yields one byte. 300 becomes ac 02: the low seven bits
// with the continuation bit, then 2.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}

// Signed LEB128, as i32.const takes it.
void put_s32(std::vector<std::uint8_t>& out, std::int32_t v) {
  for (;;) {
    const std::uint8_t b = v & 0x7f;
    v >>= 7;
    // Stops only when bit 6 of the last byte agrees with the sign, because a decoder extends that
    // bit. 64 is therefore written as c0 00; a lone 40 would read back as -64.
    if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
      out.push_back(b);
      return;
    }
    out.push_back(b | 0x80);
  }
}

void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  put_u32(out, static_cast<std::uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

void put_section(std::vector<std::uint8_t>& out, std::uint8_t id, const std::vector<std::uint8_t>& body) {
  out.push_back(id);
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

std::uint8_t type_code(ValType t) {
  switch (t) {
    case ValType::I32: return 0x7f;
    case ValType::I64: return 0x7e;
    case ValType::F32: return 0x7d;
    // Stands for F64 alone: the types that reach this point have passed `adaptable`, which admits
    // just the four number types.
    default: return 0x7c;
  }
}

}  // namespace

// The slot limit is what one page holds: 8192 slots of 8 bytes are 65536, so the last slot starts
// at 65528 and ends exactly at the page's end.
bool adaptable(const FuncType& t) {
  if (t.params.size() > kAdapterSlots || t.results.size() > kAdapterSlots) return false;
  auto number = [](ValType v) {
    return v == ValType::I32 || v == ValType::I64 || v == ValType::F32 || v == ValType::F64;
  };
  return std::all_of(t.params.begin(), t.params.end(), number) &&
         std::all_of(t.results.begin(), t.results.end(), number);
}

namespace {

// A load or store at `slot`'s byte offset from address 0, naturally aligned.
void put_access(std::vector<std::uint8_t>& code, ValType t, std::size_t slot, bool store) {
  static constexpr std::uint8_t kLoad[] = {0x28, 0x29, 0x2a, 0x2b}, kStore[] = {0x36, 0x37, 0x38, 0x39};
  const int k = t == ValType::I32 ? 0 : t == ValType::I64 ? 1 : t == ValType::F32 ? 2 : 3;
  code.push_back(store ? kStore[k] : kLoad[k]);
  // The alignment is written as a power of two: 3 for the 8-byte types, 2 for the 4-byte ones.
  // Slots are 8 bytes apart whatever the type, so slot 3 is at offset 24.
  put_u32(code, k == 1 || k == 3 ? 3 : 2);
  put_u32(code, static_cast<std::uint32_t>(slot * 8));
}

}  // namespace

std::vector<std::uint8_t> call_adapter_module(std::span<const FuncType> types) {
  // One unsuitable type empties the whole result. An empty `types` is accepted and gives a module
  // with just the memory and the loop.
  if (!std::all_of(types.begin(), types.end(), adaptable)) return {};
  const auto n = static_cast<std::uint32_t>(types.size());
  std::vector<std::uint8_t> out = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  std::vector<std::uint8_t> s;

  // Type i is function i's; type n is the adapters' () -> (); type n + 1 is
  // the host's choice of the next call, () -> i32.
  put_u32(s, n + 2);
  for (const auto& t : types) {
    s.push_back(0x60);
    put_u32(s, static_cast<std::uint32_t>(t.params.size()));
    for (auto v : t.params) s.push_back(type_code(v));
    put_u32(s, static_cast<std::uint32_t>(t.results.size()));
    for (auto v : t.results) s.push_back(type_code(v));
  }
  s.insert(s.end(), {0x60, 0x00, 0x00});
  s.insert(s.end(), {0x60, 0x00, 0x01, 0x7f});
  put_section(out, 1, s);

  // Imports: the functions (0 .. n - 1), then "x"."next" (n).
  s.clear();
  put_u32(s, n + 1);
  for (std::uint32_t i = 0; i < n; ++i) {
    put_name(s, "x");
    put_name(s, std::to_string(i));
    s.push_back(0x00);
    put_u32(s, i);
  }
  put_name(s, "x");
  put_name(s, "next");
  s.push_back(0x00);
  put_u32(s, n + 1);
  put_section(out, 2, s);

  // Defined: the adapters c{i} (n + 1 + i), then the loop "s" (2n + 1).
  s.clear();
  put_u32(s, n + 1);
  // All n + 1 defined functions share type n. With two types, imports take indices 0 and 1, "next"
  // 2, the adapters 3 and 4, and "s" 5.
  for (std::uint32_t i = 0; i <= n; ++i) put_u32(s, n);
  put_section(out, 3, s);

  s = {0x01, 0x01, 0x01, 0x01};  // one memory of exactly one page
  put_section(out, 5, s);

  s.clear();
  put_u32(s, n + 2);
  put_name(s, "m");
  s.insert(s.end(), {0x02, 0x00});
  for (std::uint32_t i = 0; i < n; ++i) {
    put_name(s, "c" + std::to_string(i));
    s.push_back(0x00);
    put_u32(s, n + 1 + i);
  }
  put_name(s, "s");
  s.push_back(0x00);
  put_u32(s, 2 * n + 1);
  put_section(out, 7, s);

  s.clear();
  // Bodies are matched to the function section by position, so the adapters come first and "s"
  // last.
  put_u32(s, n + 1);
  std::vector<std::uint8_t> code;
  for (const auto& t : types) {
    code.clear();
    // One local per result, to store them from the stack's top down.
    put_u32(code, static_cast<std::uint32_t>(t.results.size()));
    for (auto v : t.results) {
      put_u32(code, 1);
      code.push_back(type_code(v));
    }
    // Every argument is on the stack before the call, so results may later overwrite the same
    // slots. For (i32, f64) -> i64 the loads use offsets 0 and 8, and the store uses 0 again.
    for (std::size_t j = 0; j < t.params.size(); ++j) {
      code.insert(code.end(), {0x41, 0x00});  // i32.const 0
      put_access(code, t.params[j], j, false);
    }
    code.push_back(0x10);  // call
    put_u32(code, static_cast<std::uint32_t>(&t - types.data()));
    // The last result is on top of the stack, so the locals are filled from the highest index
    // down.
    for (std::size_t k = t.results.size(); k-- > 0;) {
      code.push_back(0x21);  // local.set
      put_u32(code, static_cast<std::uint32_t>(k));
    }
    for (std::size_t k = 0; k < t.results.size(); ++k) {
      // A store expects the address beneath the value, which is why the results pass through
      // locals first.
      code.insert(code.end(), {0x41, 0x00});
      code.push_back(0x20);  // local.get
      put_u32(code, static_cast<std::uint32_t>(k));
      put_access(code, t.results[k], k, true);
    }
    code.push_back(0x0b);
    put_u32(s, static_cast<std::uint32_t>(code.size()));
    s.insert(s.end(), code.begin(), code.end());
  }
  // "s": asks the host for the next call (0 ends, i + 1 is c{i}) until it
  // says no more.
  code.clear();
  code.insert(code.end(), {0x01, 0x01, 0x7f});  // one i32 local
  code.insert(code.end(), {0x02, 0x40, 0x03, 0x40});  // block, loop
  code.push_back(0x10);  // call next
  put_u32(code, n);
  code.insert(code.end(), {0x22, 0x00, 0x45, 0x0d, 0x01});  // local.tee 0, i32.eqz, br_if 1
  // A chain of comparisons against local 0, which the adapters cannot change, so at most one
  // matches per round. An answer that names no adapter runs nothing, and "next" is asked again.
  for (std::uint32_t i = 0; i < n; ++i) {
    code.insert(code.end(), {0x20, 0x00, 0x41});  // local.get 0, i32.const i + 1
    put_s32(code, static_cast<std::int32_t>(i + 1));
    code.insert(code.end(), {0x46, 0x04, 0x40, 0x10});  // i32.eq, if, call c{i}
    put_u32(code, n + 1 + i);
    code.push_back(0x0b);  // end if
  }
  code.insert(code.end(), {0x0c, 0x00, 0x0b, 0x0b, 0x0b});  // br 0, end loop, end block, end
  put_u32(s, static_cast<std::uint32_t>(code.size()));
  s.insert(s.end(), code.begin(), code.end());
  put_section(out, 10, s);
  return out;
}

}  // namespace zz::wasm
