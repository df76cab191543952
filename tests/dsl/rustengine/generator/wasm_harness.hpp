// Builds generated modules with the system rustc for wasm and runs them with
// host functions that record every call.
#pragma once

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dsl/rustengine/executor/runtime/env_imports.hpp"
#include "dsl/rustengine/executor/runtime/wasm_runtime.hpp"

namespace zz::codegen::testing {

// True only if the compiler, the linker and the standard library for the wasm target are all
// found. The target is checked separately because rustc can be installed without it.
inline bool wasm_toolchain_present() {
  namespace fs = std::filesystem;
  if (!fs::exists("/usr/bin/rustc") || !fs::exists("/usr/bin/rust-lld")) return false;
  // The sysroot is asked from rustc rather than assumed. Its output ends in a newline, which has
  // to be trimmed before the path is joined below.
  FILE* p = ::popen("/usr/bin/rustc --print sysroot 2>/dev/null", "r");
  if (!p) return false;
  std::array<char, 512> buf{};
  std::string root;
  while (std::fgets(buf.data(), buf.size(), p)) root += buf.data();
  ::pclose(p);
  while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
  return fs::exists(fs::path(root) / "lib/rustlib/wasm32-unknown-unknown");
}

// rustc on one source; the module bytes or rustc's output.
inline std::expected<std::vector<std::uint8_t>, std::string> build_wasm_module(const std::string& source,
                                                                               const std::string& tag,
                                                                               int opt_level = 1) {
  namespace fs = std::filesystem;
  // Process id, tag and counter together keep the directories of parallel test processes and of
  // repeated calls in one process apart.
  static std::atomic<int> counter{0};
  const fs::path dir = fs::temp_directory_path() / fmt::format("zz_module_{}_{}_{}", ::getpid(), tag, counter++);
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // source before rustc opens it.
  std::ofstream(dir / "m.rs") << source;
  // popen captures standard output only, so "2>&1" is what brings rustc's diagnostics into the
  // returned error text.
  const std::string cmd = fmt::format(
      "/usr/bin/rustc --target wasm32-unknown-unknown --crate-type cdylib -C opt-level={} -C panic=abort "
      "-C linker=/usr/bin/rust-lld -o {} {} 2>&1",
      opt_level, (dir / "m.wasm").string(), (dir / "m.rs").string());
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return std::unexpected(std::string("popen failed"));
  std::string out;
  // The pipe is drained to its end before pclose; waiting first could hang once rustc fills the
  // pipe with diagnostics.
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
  const int status = ::pclose(pipe);
  // A compiler killed by a signal counts as a failure too, not just a nonzero exit code. Both
  // outcomes remove the directory before returning.
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    fs::remove_all(dir);
    return std::unexpected(out);
  }
  std::ifstream in(dir / "m.wasm", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  return bytes;
}

// Numbers and texts are kept apart, so their relative order in the argument list is lost. For
// host_trade_buy, arguments 0 and 1 become texts[0], 2 to 4 the first numbers, 5 and 6 texts[1],
// and any later ones further numbers.
struct HostCall {
  std::string name;
  std::vector<double> numbers;     // every numeric argument, in order
  std::vector<std::string> texts;  // every (ptr, len) text argument, in order
};

// Host functions of the env table that record their calls; market reads
// answer from `market`, text results from `texts`.
struct RecordingHost {
  // Held by on_call while it answers and records, and by named() while it copies. It is not
  // recursive, so named() must not be called with it held.
  std::mutex mutex;
  std::vector<HostCall> calls;
  std::map<std::string, double> market = {{"point", 0.001}, {"digits", 3}};
  std::map<std::string, std::string> texts = {{"symbol", "EURUSD"}};
  // The deal history by index, oldest first; a deal's profit is half its ticket.
  std::vector<std::int32_t> deals;
  // Open positions and pending orders by index; a position's profit is a
  // quarter of its ticket, an order's price twice its ticket; an unknown
  // ticket reads -1.
  std::vector<std::int32_t> positions, orders;

  std::vector<HostCall> named(std::string_view n) {
    std::lock_guard lock(mutex);
    std::vector<HostCall> out;
    for (const auto& c : calls)
      if (c.name == n) out.push_back(c);
    return out;
  }

  // Gives each function import of the module the same handler, with the import's own signature, so
  // names without a special answer still link and are recorded. The handler captures this, so the
  // host must outlive any instance that can call it.
  void define_all(wasm::Linker& linker, const wasm::Module& module) {
    for (const auto& im : module.imports()) {
      if (im.kind != wasm::ExternKind::Func) continue;
      const std::string name(im.name);
      auto type = im.func_type;
      ASSERT_TRUE(linker.define(im.module, im.name, im.func_type,
                                [this, name, type](wasm::Caller& caller, std::span<const wasm::Value> args,
                                                   std::span<wasm::Value> results) {
                                  on_call(caller, name, type, args, results);
                                }))
          << name;
    }
  }

 private:
  // An empty result can mean a zero or negative length or a failed memory read; the recorded call
  // doesn't tell these apart.
  static std::string read_text(wasm::Caller& c, std::int32_t ptr, std::int32_t len) {
    if (len <= 0) return {};
    std::string s(static_cast<std::size_t>(len), '\0');
    if (!c.read(ptr, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), s.size()))) return {};
    return s;
  }

  // Works in three steps: split the arguments into texts and numbers, compute a result chosen by
  // name, then append the call. For a name without a branch below, the results are left as they
  // were passed in.
  void on_call(wasm::Caller& caller, const std::string& name, const wasm::FuncType& type,
               std::span<const wasm::Value> args, std::span<wasm::Value> results) {
    HostCall call{name, {}, {}};
    // Which i32 pairs are texts: the parameter names of the prelude say so;
    // here it is every (ptr, len) pair the host reads as input.
    static const std::map<std::string, std::vector<std::size_t>> text_pairs = {
        {"host_print", {0}}, {"host_alert", {0}}, {"host_env_string", {0}}, {"host_env_int", {0}},
        {"host_get_market_double", {0, 2}}, {"host_get_market_int", {0, 2}}, {"host_get_market_string", {0, 2}},
        {"host_trade_buy", {0, 5}}, {"host_trade_sell", {0, 5}}, {"host_trade_close", {1, 6}},
        {"host_position_count", {0}}, {"host_position_double", {1}}, {"host_account_double", {0}},
        {"host_native_source", {0}}, {"host_native_bind", {0, 2}}, {"host_native_parameter", {1}},
        {"host_native_fetch", {0}}};
    std::vector<std::size_t> pairs;
    if (auto it = text_pairs.find(name); it != text_pairs.end()) pairs = it->second;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // A listed position is taken as a pointer only if a length follows it; the extra increment
      // then skips that length so it isn't also recorded as a number.
      if (std::find(pairs.begin(), pairs.end(), i) != pairs.end() && i + 1 < args.size()) {
        call.texts.push_back(read_text(caller, args[i].i32(), args[i + 1].i32()));
        ++i;
        continue;
      }
      // The declared parameter type picks the accessor. An i64 beyond 2^53 may lose its low digits
      // when stored as a double.
      const auto t = type.params[i];
      call.numbers.push_back(t == wasm::ValType::F64   ? args[i].f64()
                             : t == wasm::ValType::I64 ? static_cast<double>(args[i].i64())
                                                       : static_cast<double>(args[i].i32()));
    }
    // Taken after the arguments are decoded and kept until the call is appended, so the ticket
    // numbers derived from calls.size() match the recorded order.
    std::lock_guard lock(mutex);
    if (name == "host_get_market_double" || name == "host_get_market_int") {
      // The second text is the key; the first is recorded but doesn't affect the answer. Unknown
      // keys give 0, and an i32 result truncates, so "point" (0.001) reads as 0 while "digits"
      // reads as 3.
      const double v = market.count(call.texts.at(1)) ? market[call.texts[1]] : 0.0;
      if (!results.empty())
        results[0] = type.results[0] == wasm::ValType::F64 ? wasm::Value::make_f64(v)
                                                           : wasm::Value::make_i32(static_cast<std::int32_t>(v));
    } else if (name == "host_env_string") {
      const std::string v = texts.count(call.texts.at(0)) ? texts[call.texts[0]] : "";
      const std::int32_t out = args[2].i32(), cap = args[3].i32();
      // A negative capacity counts as 0 and a longer value is cut. "EURUSD" with capacity 4 writes
      // "EURU" and returns 4, the number of bytes written and not the full length.
      const std::size_t n = std::min<std::size_t>(v.size(), static_cast<std::size_t>(std::max(cap, 0)));
      caller.write(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), n));
      results[0] = wasm::Value::make_i32(static_cast<std::int32_t>(n));
    } else if (name == "host_deal_get_ticket") {
      const std::int32_t i = args[0].i32();
      results[0] = wasm::Value::make_i32(i >= 0 && static_cast<std::size_t>(i) < deals.size() ? deals[i] : -1);
    } else if (name == "host_position_get_ticket" || name == "host_order_get_ticket") {
      const auto& list = name == "host_position_get_ticket" ? positions : orders;
      const std::int32_t i = args[0].i32();
      results[0] = wasm::Value::make_i32(i >= 0 && static_cast<std::size_t>(i) < list.size() ? list[i] : -1);
    } else if (name == "host_order_count") {
      results[0] = wasm::Value::make_i32(static_cast<std::int32_t>(orders.size()));
    } else if (name == "host_position_double" || name == "host_order_double") {
      const bool pos = name == "host_position_double";
      const auto& list = pos ? positions : orders;
      const std::int32_t t = args[0].i32();
      const bool known = std::find(list.begin(), list.end(), t) != list.end();
      // Ticket 8 reads 2.0 as a position and 16.0 as an order, so a mix-up of the two lists shows
      // in the value.
      results[0] = wasm::Value::make_f64(!known ? -1.0 : pos ? t * 0.25 : t * 2.0);
    } else if (name == "host_history_deals") {
      // (from, to, magic, sym_ptr, sym_len, out_ptr, out_max): every deal.
      const std::int32_t out = args[5].i32();
      const std::size_t n = std::min<std::size_t>(deals.size(), static_cast<std::size_t>(std::max(args[6].i32(), 0)));
      // Tickets are copied as raw 4-byte integers. Wasm memory is little-endian, so this relies on
      // a little-endian machine running the tests.
      caller.write(out, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(deals.data()), n * 4));
      results[0] = wasm::Value::make_i32(static_cast<std::int32_t>(n));
    } else if (name == "host_deal_double") {
      // The deals list isn't consulted: any non-negative ticket gives half its value, so 7 reads
      // 3.5.
      results[0] = wasm::Value::make_f64(args[0].i32() >= 0 ? args[0].i32() * 0.5 : 0.0);
    } else if (name == "host_trade_buy" || name == "host_trade_sell") {
      // The ticket is 1000 plus the number of calls recorded before this one, of whatever name. A
      // trade made after three other host calls gets 1003.
      results[0] = wasm::Value::make_i32(1000 + static_cast<std::int32_t>(calls.size()));
    }
    calls.push_back(std::move(call));
  }
};

// A module instance with room for the host's buffers past its own memory.
struct ModuleRun {
  // Members are destroyed from the bottom up, so the instance goes before the store it lives in
  // and the module it came from.
  std::optional<wasm::Module> module;
  wasm::Store store;
  std::optional<wasm::Instance> instance;
  wasm::Linker linker;
  std::uint64_t base = 0;  // first byte of the host's area

  // Compiles, links, instantiates and then grows the memory by the given pages; the first failing
  // step returns its error. The other helpers dereference the instance, so they need a successful
  // start().
  std::expected<void, std::string> start(const std::vector<std::uint8_t>& bytes, RecordingHost& host,
                                         std::uint64_t pages) {
    auto m = wasm::wasm_engine().compile(bytes);
    if (!m) return std::unexpected(m.error());
    module.emplace(std::move(*m));
    host.define_all(linker, *module);
    auto inst = linker.instantiate(store, *module);
    if (!inst) return std::unexpected(inst.error());
    instance.emplace(std::move(*inst));
    auto size = instance->memory_size();
    if (!size) return std::unexpected(std::string("no memory"));
    // Read before the memory grows, so it marks the old end. A module that starts with 17 pages of
    // 65536 bytes gives base 1114112, and the added pages begin there.
    base = *size;
    if (auto g = instance->grow_memory(pages); !g) return std::unexpected(g.error());
    return {};
  }

  void write_f64(std::uint64_t at, const std::vector<double>& v) {
    std::vector<std::uint8_t> raw(v.size() * 8);
    std::memcpy(raw.data(), v.data(), raw.size());
    ASSERT_TRUE(instance->write_memory(at, raw));
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so can't be used in a
  // function that returns a vector. After a failed read the test is marked failed but the caller
  // still gets n doubles.
  std::vector<double> read_f64(std::uint64_t at, std::size_t n) {
    std::vector<std::uint8_t> raw(n * 8);
    EXPECT_TRUE(instance->read_memory(at, raw));
    std::vector<double> v(n);
    std::memcpy(v.data(), raw.data(), raw.size());
    return v;
  }
  // No terminating zero is written; the length has to be passed to the module separately.
  void write_text(std::uint64_t at, std::string_view s) {
    ASSERT_TRUE(instance->write_memory(
        at, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
  }
};

// Takes 64 bits so that addresses computed from base need no cast at the call. Values from 2^31 up
// wrap to negative but keep the same 32 bits, which wasm reads as an unsigned address.
inline wasm::Value I32(std::int64_t v) { return wasm::Value::make_i32(static_cast<std::int32_t>(v)); }
inline wasm::Value F64(double v) { return wasm::Value::make_f64(v); }

}  // namespace zz::codegen::testing
