// The reader against the JSON conformance suite: every y_ case parses, every
// n_ case fails, i_ cases only must not crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "records/json/json.hpp"

namespace fs = std::filesystem;
using namespace zz::records::json;

namespace {
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A record-free text read that keeps the value: the generic reader.
struct Anything {
  JsonValue v;
};
BOOST_DESCRIBE_STRUCT(Anything, (), (v))
}  // namespace

TEST(JsonConformance, SuiteCases) {
  fs::path dir = fs::path(ZZ_SHARED_DIR) / "testdata/json-test-suite/test_parsing";
  if (!fs::exists(dir)) GTEST_SKIP() << "shared test material absent: " << dir;
  int y = 0, n = 0, i = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    std::string text = slurp(e.path());
    auto v = json_value_from_slice(text);
    // The skipping path must agree with the value path.
    TextReader r(text);
    bool skipped = r.skip_value() && r.end_document();
    EXPECT_EQ(skipped, v.has_value()) << name;
    if (name.starts_with("y_")) {
      ++y;
      EXPECT_TRUE(v.has_value()) << name << ": " << v.error();
    } else if (name.starts_with("n_")) {
      ++n;
      EXPECT_FALSE(v.has_value()) << name;
    } else {
      ++i;
    }
  }
  EXPECT_GT(y, 90);
  EXPECT_GT(n, 150);
}

TEST(JsonConformance, DeepNestingStopsAtTheLimit) {
  if (!fs::exists(fs::path(ZZ_SHARED_DIR) / "testdata/json-test-suite"))
    GTEST_SKIP() << "shared test material absent under " << ZZ_SHARED_DIR;
  for (const char* name : {"n_structure_100000_opening_arrays.json", "n_structure_open_array_object.json"}) {
    fs::path p = fs::path(ZZ_SHARED_DIR) / "testdata/json-test-suite/test_parsing" / name;
    auto v = json_value_from_slice(slurp(p));
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().starts_with("recursion limit exceeded")) << v.error();
  }
  std::string ok(127, '['), bad(128, '[');
  ok += std::string(127, ']');
  bad += std::string(128, ']');
  EXPECT_TRUE(json_value_from_slice(ok).has_value());
  EXPECT_EQ(json_value_from_slice(bad).error(), "recursion limit exceeded at line 1 column 128");
  // Skipped values count levels too.
  std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  TextReader r(deep);
  EXPECT_FALSE(r.skip_value());
}
