#include <gtest/gtest.h>
#include "records/json/json.hpp"
namespace zz::records {
struct Demo { std::uint32_t a; std::vector<bool> b; };
BOOST_DESCRIBE_STRUCT(Demo, (), (a, b))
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
