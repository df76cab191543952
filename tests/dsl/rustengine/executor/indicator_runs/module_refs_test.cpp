/*
 * Checks how a textual module reference becomes a built-in id or a file path, how user values are
 * fitted to declared parameters, and how a reference with its parameters becomes a digest. The
 * path tests run in a fresh temporary folder holding two indicator files, an empty folder and two
 * links that lead out of it; the resolvers reach that folder through a callback, which one check
 * swaps for a failing one. The parameter tests need no folder: definitions and user values go in,
 * and ordered name and value pairs or an error text come out.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include "dsl/rustengine/executor/indicator_runs/module_refs.hpp"

namespace zz::executor {
namespace {

namespace pv = records::parameter_value;
using records::ParameterDefinition;
using records::ParameterType;

class RefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's with the name it picks, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zz-refs-XXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root / "indicators");
        std::ofstream(root / "indicators" / "ema.tbc") << "x";
        std::ofstream(root / "indicators" / "rsi2.tbc") << "x";
        std::filesystem::create_directories(root / "folder");
        // Paths through these two links begin with the root as text yet lead to /etc, so comparing
        // the text alone would not refuse them.
        std::filesystem::create_directory_symlink("/etc", root / "escape");
        std::filesystem::create_symlink("/etc/passwd", root / "linked.tbc");
        fn = [this]() -> std::expected<std::filesystem::path, std::string> { return root; };
    }
    // remove_all deletes the links themselves and does not follow them, so /etc is left alone.
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
    WorkspaceRootFn fn;
};

// Spaces around a reference and the "builtin" prefix are normalised away, but "NATIVE::RSI" comes
// back as written and "native:" is looked up as a file name. A missing file is reported under the
// name that was given, without an added ".tbc".
TEST_F(RefsTest, ReferencesResolveToBuiltInIdsOrExistingFiles) {
    const std::string r = root.string();
    struct Case {
        std::string in;
        std::string out;  // empty: failure
        std::string error;
    } cases[] = {
        {"native::RSI", "native::RSI", ""},
        {"  native:\\RSI \t", "native::RSI", ""},
        {"builtin::RSI", "native::RSI", ""},
        {"builtin:\\RSI", "native::RSI", ""},
        {"NATIVE::RSI", "NATIVE::RSI", ""},
        {"indicators/ema", r + "/indicators/ema.tbc", ""},
        {"indicators/ema.tbc", r + "/indicators/ema.tbc", ""},
        {"folder", r + "/folder", ""},
        {r + "/indicators/rsi2", r + "/indicators/rsi2.tbc", ""},
        {"native:", "", "TBC file not found: " + r + "/native:"},
        {"indicators/none", "", "TBC file not found: " + r + "/indicators/none"},
        {"indicators/none.tbc", "", "TBC file not found: " + r + "/indicators/none.tbc"},
        {"../../etc/passwd", "", "TBC path is outside the product folder: " + r + "/../../etc/passwd"},
        {"/etc/passwd", "", "TBC path is outside the product folder: /etc/passwd"},
        {"escape/passwd", "", "TBC path is outside the product folder: " + r + "/escape/passwd"},
        // The name ".tbc" completes is checked as well.
        {"linked", "", "TBC path is outside the product folder: " + r + "/linked.tbc"},
    };
    for (const auto& c : cases) {
        auto got = resolve_module_path(c.in, fn);
        if (c.out.empty()) {
            ASSERT_FALSE(got) << c.in;
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got) << c.in << ": " << got.error();
            EXPECT_EQ(*got, c.out);
        }
    }
    // A built-in id resolves even with this callback, since it needs no root; a file reference
    // passes the callback's error on behind a prefix.
    WorkspaceRootFn broken = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("no root"));
    };
    EXPECT_EQ(resolve_module_path("x", broken).error(), "Failed to initialize filesystem: no root");
    EXPECT_EQ(*resolve_module_path("native::X", broken), "native::X");
}

// Only the last part of the reference counts, and its extension is replaced: "a/b/rsi2" and
// "rsi2.txt" both lead to indicators/rsi2.tbc. The error names that bare part, "none".
TEST_F(RefsTest, WorkspaceIndicatorsAreFoundByTheirName) {
    const std::string want = (root / "indicators" / "rsi2.tbc").string();
    for (std::string ref : {"rsi2", "rsi2.tbc", "a/b/rsi2", "rsi2.txt"}) {
        auto got = find_workspace_indicator(ref, fn);
        ASSERT_TRUE(got) << ref;
        EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(find_workspace_indicator("a/b/none", fn).error(), "Indicator not found in indicators/: none");
    EXPECT_EQ(*find_workspace_indicator("native:\\MA", fn), "native::MA");
}

TEST(UserParameters, ConvertByDeclaredTypeNameBeforePosition) {
    std::vector<ParameterDefinition> defs(3);
    defs[0].name = "period";
    defs[0].param_type = ParameterType::Int;
    defs[0].default_value = pv::Int{14};
    defs[1].name = "mode";
    defs[1].param_type = ParameterType::Enum;
    defs[1].default_value = pv::Enum{"0"};
    defs[2].name = "factor";
    defs[2].param_type = ParameterType::Double;
    defs[2].default_value = pv::Double{1.5};

    auto all_default = apply_user_parameters(defs, {});
    ASSERT_TRUE(all_default);
    EXPECT_EQ((*all_default)[0].second, records::ParameterValue(pv::Int{14}));

    // "param_1" addresses the definition at index 1, counted from zero, here "mode". "factor" is
    // given both ways, and the value under its name, 2, wins over the 9 under "param_2".
    auto r = apply_user_parameters(defs, {{"period", 3000000000LL}, {"param_1", 2}, {"param_2", 9}, {"factor", 2}});
    ASSERT_TRUE(r);
    // An integer too wide for 32 bits wraps instead of failing: 3000000000 becomes -1294967296.
    EXPECT_EQ((*r)[0].second, records::ParameterValue(pv::Int{static_cast<std::int32_t>(3000000000LL - 4294967296LL)}));
    EXPECT_EQ((*r)[1].first, "mode");
    EXPECT_EQ((*r)[1].second, records::ParameterValue(pv::Enum{"2"}));
    EXPECT_EQ((*r)[2].second, records::ParameterValue(pv::Double{2.0}));

    // Conversion is by kind and not by value: 14.0 is refused for an integer although it is whole,
    // while the integer 2 above was accepted for both the enum and the double.
    struct Bad {
        UserParams user;
        std::string error;
    } bad[] = {
        {{{"period", 14.0}}, "Invalid integer for parameter 'period'"},
        {{{"period", "14"}}, "Invalid integer for parameter 'period'"},
        {{{"mode", true}}, "Invalid format for enum parameter 'mode'"},
        {{{"factor", "x"}}, "Invalid double for parameter 'factor'"},
        {{{"factor", nullptr}}, "Invalid double for parameter 'factor'"},
    };
    for (const auto& b : bad) EXPECT_EQ(apply_user_parameters(defs, b.user).error(), b.error);
}

TEST(UserParameters, DigestCoversReferenceNamesAndValueBytes) {
    const ParameterList a{{"p", pv::Int{14}}};
    const ParameterList b{{"p", pv::Int{15}}};
    // The same number as b's type differs from a's: an Int 14 and a Double 14 must not share a
    // digest.
    const ParameterList c{{"p", pv::Double{14}}};
    EXPECT_EQ(parameter_digest("native::RSI", a).size(), 64u);
    EXPECT_EQ(parameter_digest("native::RSI", a), parameter_digest("native::RSI", a));
    EXPECT_NE(parameter_digest("native::RSI", a), parameter_digest("native::RSI", b));
    EXPECT_NE(parameter_digest("native::RSI", a), parameter_digest("native::RSI", c));
    EXPECT_NE(parameter_digest("native::RSI", a), parameter_digest("native::MA", a));
    // No parameters: the digest of the reference bytes alone.
    const std::string ref = "x";
    EXPECT_EQ(parameter_digest(ref, {}), sha256_hex(std::vector<std::uint8_t>{'x'}));
}

}  // namespace
}  // namespace zz::executor
