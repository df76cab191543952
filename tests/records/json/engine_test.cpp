/*
 * Writes and reads small described structs and compares whole texts, values and error messages.
 * The json_options specializations stand ahead of the tests because a template must be specialized
 * before its first use instantiates it. Their aliases and defaults then decide which member a key
 * fills and when a repeated or absent key is an error.
 */
#include <gtest/gtest.h>
#include "records/json/json.hpp"
namespace zz::records {
struct Demo { std::uint32_t a; std::vector<bool> b; };
BOOST_DESCRIBE_STRUCT(Demo, (), (a, b))
struct Keyed { int x = 0; int y = 0; int z = 0; };
BOOST_DESCRIBE_STRUCT(Keyed, (), (x, y, z))
template <>
struct json_options<Keyed> {
  // x and z have no entry here and are still read under their member names.
  static constexpr JsonField fields[] = {{.name = "y", .aliases = {"why"}}};
};
// An alias that is also a later field's key: the earlier field takes it.
struct Clash { int x = 0; int y = 0; };
BOOST_DESCRIBE_STRUCT(Clash, (), (x, y))
template <>
struct json_options<Clash> {
  // The default on y matters: in {"y":5} the key goes to x, so y gets no value and must not be
  // reported missing.
  static constexpr JsonField fields[] = {{.name = "x", .aliases = {"y"}}, {.name = "y", .has_default = true}};
};
}
using namespace zz::records;
TEST(JsonEngine, Smoke) {
  Demo d{1, {true}};
  EXPECT_EQ(write_json(d), R"({"a":1,"b":[true]})");
  EXPECT_EQ(write_json_pretty(d), "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}");
  auto r = read_json<Demo>(R"({"a":2,"b":[false]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->a, 2u);
}

// Members in any order, aliases, unknown and repeated keys read the same
// whichever order the text lists them in.
TEST(JsonEngine, MemberOrder) {
  // A duplicate is reported at the closing quote of the second key, column 18 for "why", and a
  // missing field at the closing brace.
  const std::pair<const char*, const char*> keyed[] = {
      {R"({"x":1,"y":2,"z":3})", "1 2 3"},
      {R"({"z":3,"y":2,"x":1})", "1 2 3"},
      {R"({"y":2,"x":1,"q":[0],"z":3})", "1 2 3"},
      {R"({"x":1,"why":2,"z":3})", "1 2 3"},
      {R"({"x":1,"y":2,"why":2,"z":3})", "duplicate field `y` at line 1 column 18"},
      {R"({"x":1,"y":2,"x":1})", "duplicate field `x` at line 1 column 16"},
      {R"({"x":1,"z":3})", "missing field `y` at line 1 column 13"},
  };
  for (auto [text, want] : keyed) {
    auto r = read_json<Keyed>(text);
    const std::string got = r ? std::to_string(r->x) + " " + std::to_string(r->y) + " " +
                                    std::to_string(r->z)
                              : r.error();
    EXPECT_EQ(got, want) << text;
  }
  auto clash = read_json<Clash>(R"({"y":5})");
  ASSERT_TRUE(clash) << clash.error();
  EXPECT_EQ(clash->x, 5);
  EXPECT_EQ(read_json<Clash>(R"({"x":1,"y":2})").error(), "duplicate field `x` at line 1 column 10");
}
