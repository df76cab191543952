// The fixture corpus: every file under fixtures/ is checked and its findings
// (kind, position, message) or its checked items are compared with the
// golden file beside it. ZZ_UPDATE_GOLDEN=1 rewrites the golden files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "helpers.hpp"

namespace fs = std::filesystem;
using namespace zz::semantic;
using namespace zz::semantic::testing;

namespace {

// Binary mode keeps the bytes as they are on disk, so the comparison with the golden text sees no
// newline translation. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes a newline as a backslash and an n, so a message of several lines still fills one line of
// the golden file. Other characters, backslashes included, pass through unchanged.
std::string escape_lines(std::string s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

std::string summary(const CheckedProgram& p) {
  std::string out = "ok\n";
  for (const auto& item : p.items) {
    if (auto* i = std::get_if<CheckedIndicator>(&item)) {
      out += "indicator " + i->name + " returns " + type_spelling(i->return_type) + "\n";
      for (const auto& prm : i->parameters) out += "  parameter " + prm.name + ": " + type_spelling(prm.param_type) + "\n";
      for (const auto& v : i->state_variables) out += "  state " + v.name + ": " + type_spelling(v.ty) + "\n";
      out += "  calculate statements " + std::to_string(i->calculate_block.size()) + "\n";
    } else if (auto* s = std::get_if<CheckedStrategy>(&item)) {
      out += "strategy " + s->name + "\n";
      for (const auto& prm : s->parameters) out += "  parameter " + prm.name + ": " + type_spelling(prm.param_type) + "\n";
      for (const auto& v : s->state_variables) out += "  state " + v.name + ": " + type_spelling(v.ty) + "\n";
      for (const auto& px : s->proxies)
        out += "  proxy " + px.name + " source '" + px.source + "' result " +
               type_spelling(px.result_type) + " buffers " + std::to_string(px.buffer_count) + "\n";
      // A strategy without a tick block prints 0, the same as one whose block is empty.
      out += "  tick statements " + std::to_string(s->tick_block ? s->tick_block->size() : 0) + "\n";
    } else if (auto* f = std::get_if<CheckedFunction>(&item)) {
      out += "function " + f->name + " returns " + type_spelling(f->return_type) + "\n";
    } else if (auto* e = std::get_if<CheckedEnum>(&item)) {
      out += "enum " + e->name;
      for (const auto& v : e->variants) out += " " + v.name + "=" + std::to_string(v.value);
      out += "\n";
    }
  }
  return out;
}

// The front-end error is tested first because check_text also stores it as a finding in the
// result; in the other order it would print as an ordinary finding.
std::string render(const Checked& c) {
  if (!c.front_end_error.empty()) return "front end: " + c.front_end_error + "\n";
  if (c.result) return summary(*c.result);
  std::string out;
  for (const auto& e : c.result.error()) {
    // A finding without a position prints "-" where the others print line:column, as in "3:14
    // InvalidOperation: ...".
    auto p = e.position();
    out += p ? std::to_string(p->line) + ":" + std::to_string(p->column) : std::string("-");
    out += std::string(" ") + e.kind_name() + ": " + escape_lines(e.message()) + "\n";
  }
  return out;
}

}  // namespace

TEST(SemanticFixtures, FindingsMatchGoldenFiles) {
  const fs::path dir = fs::path(ZZ_SOURCE_DIR) / "tests" / "dsl" / "semantic" / "fixtures";
  // The variable's presence is what counts, not its value, so setting it to 0 rewrites too.
  const bool update = std::getenv("ZZ_UPDATE_GOLDEN") != nullptr;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".zuve") files.push_back(entry.path());
  // directory_iterator gives no fixed order; sorting makes runs and their failure output
  // repeatable.
  std::sort(files.begin(), files.end());
  // Without this an empty directory would pass with nothing compared.
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    const std::string actual = render(check_text(read_file(f)));
    fs::path golden = f;
    golden.replace_extension(".golden");
    if (update) {
      // The temporary stream is flushed and closed at the end of this statement. The loop then
      // moves on, so an updating run compares nothing.
      std::ofstream(golden, std::ios::binary) << actual;
      continue;
    }
    // A missing golden file ends the whole test here, while a difference below is recorded and the
    // loop goes on to the next fixture.
    ASSERT_TRUE(fs::exists(golden)) << "missing " << golden;
    EXPECT_EQ(read_file(golden), actual);
  }
}
