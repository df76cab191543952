// The pending-update record: its reading rules, its exact layout, and what
// each changing operation keeps.
#include <gtest/gtest.h>

#include "update_fixture.hpp"
#include "updater/update_state.hpp"

namespace zz::updater {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::TempDir;
using test::write_text;

struct StateBed {
    TempDir dir;
    UpdateStateFile file{dir.path() / "zuzorir"};
    fs::path path() const { return dir.path() / ".update_state.json"; }
};

TEST(UpdateState, MissingFileReadsAsNothingAndIsNotCreated) {
    StateBed b;
    EXPECT_FALSE(b.file.has_pending_update());
    EXPECT_EQ(b.file.stored_update_version().error(), "No stored version found");
    EXPECT_EQ(b.file.pending_update_label().error(), "No pending update");
    EXPECT_FALSE(b.file.stored_download_path());
    EXPECT_FALSE(b.file.is_version_applied("1.0.0"));
    EXPECT_FALSE(fs::exists(b.path()));
}

TEST(UpdateState, WrittenInTheFixedLayout) {
    StateBed b;
    ASSERT_TRUE(b.file.set_update_pending(true, "1.4.0"));
    const std::string text = read_text(b.path());
    const auto now = now_seconds();
    auto s = b.file.load_update_state();
    ASSERT_TRUE(s) << s.error();
    EXPECT_LE(now - s->timestamp, 2u);
    EXPECT_EQ(text, fmt::format("{{\n  \"pending\": true,\n  \"version\": \"1.4.0\",\n  \"timestamp\": {},\n"
                                "  \"downloaded_file_path\": null,\n  \"applied_versions\": []\n}}",
                                s->timestamp));
    ASSERT_TRUE(b.file.mark_version_applied("1.3.0"));
    ASSERT_TRUE(b.file.mark_version_applied("1.4.0"));
    EXPECT_NE(read_text(b.path()).find("  \"applied_versions\": [\n    \"1.3.0\",\n    \"1.4.0\"\n  ]\n}"),
              std::string::npos)
        << read_text(b.path());
}

TEST(UpdateState, ReadingRules) {
    const std::string full = R"("pending":false,"version":"2.0.0","timestamp":5,"applied_versions":["1.0.0"])";
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {"any layout", "  {" + full + "}\n\t", ""},
        {"path missing", "{" + full + "}", ""},
        {"path null", "{" + full + R"(,"downloaded_file_path":null})", ""},
        {"unknown keys skipped", "{" + full + R"(,"extra":{"a":[1]}})", ""},
        {"applied list missing", R"({"pending":false,"version":"","timestamp":0})", "missing field `applied_versions`"},
        {"key twice", "{" + full + R"(,"pending":true})", "duplicate field `pending`"},
        {"negative time", R"({"pending":false,"version":"","timestamp":-1,"applied_versions":[]})", "invalid value"},
        {"fractional time", R"({"pending":false,"version":"","timestamp":1.5,"applied_versions":[]})", "invalid type"},
        {"wrong type", R"({"pending":"yes","version":"","timestamp":0,"applied_versions":[]})", "invalid type"},
        {"trailing text", "{" + full + "} x", "trailing characters"},
    };
    for (const auto& c : cases) {
        StateBed b;
        write_text(b.path(), c.text);
        auto s = b.file.load_update_state();
        if (c.error.empty()) {
            ASSERT_TRUE(s) << c.name << ": " << s.error();
            EXPECT_EQ(s->version, "2.0.0") << c.name;
            EXPECT_FALSE(s->downloaded_file_path) << c.name;
        } else {
            ASSERT_FALSE(s) << c.name;
            EXPECT_TRUE(s.error().starts_with("Failed to parse update state: ")) << c.name << ": " << s.error();
            EXPECT_NE(s.error().find(c.error), std::string::npos) << c.name << ": " << s.error();
            EXPECT_NE(s.error().find(" at line "), std::string::npos) << c.name << ": " << s.error();
            // The queries read it as nothing recorded.
            EXPECT_FALSE(b.file.has_pending_update()) << c.name;
            EXPECT_EQ(b.file.pending_update_label().error(), "No pending update") << c.name;
        }
    }
}

TEST(UpdateState, AnUnreadableFileIsReplacedByAFreshRecord) {
    StateBed b;
    write_text(b.path(), R"({"pending":true,"version":"9","timestamp":0})");
    ASSERT_TRUE(b.file.mark_version_applied("2.0.0"));
    auto s = b.file.load_update_state();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->pending);
    EXPECT_EQ(s->version, "");
    EXPECT_EQ(s->applied_versions, std::vector<std::string>{"2.0.0"});
}

TEST(UpdateState, AppliedListKeepsTheTenLatestAndWritesNothingForAKnownVersion) {
    StateBed b;
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(b.file.mark_version_applied(fmt::format("1.0.{}", i)));
    ASSERT_TRUE(b.file.mark_version_applied("2.0.0"));
    auto s = b.file.load_update_state();
    ASSERT_EQ(s->applied_versions.size(), 10u);
    EXPECT_EQ(s->applied_versions.front(), "1.0.2");
    EXPECT_EQ(s->applied_versions.back(), "2.0.0");

    // A compact file shows whether anything was written.
    write_text(b.path(), R"({"pending":false,"version":"","timestamp":0,"applied_versions":["2.0.0","2.0.0"]})");
    ASSERT_TRUE(b.file.mark_version_applied("2.0.0"));
    EXPECT_EQ(read_text(b.path()).find('\n'), std::string::npos);
    // Forgetting removes every copy, and writes even when nothing matched.
    ASSERT_TRUE(b.file.forget_applied_version("2.0.0"));
    EXPECT_TRUE(b.file.load_update_state()->applied_versions.empty());
    write_text(b.path(), R"({"pending":false,"version":"","timestamp":0,"applied_versions":[]})");
    ASSERT_TRUE(b.file.forget_applied_version("3.0.0"));
    EXPECT_NE(read_text(b.path()).find('\n'), std::string::npos);
}

TEST(UpdateState, DownloadRecordKeepsPendingAndTheQueriesFollowTheFile) {
    StateBed b;
    const fs::path file = b.dir.path() / "Zuzorir-2.0.0-update.exe";
    write_text(file, "x");
    ASSERT_TRUE(b.file.set_update_pending(true, "1.9.0"));
    ASSERT_TRUE(b.file.record_download(file, "2.0.0"));
    EXPECT_TRUE(b.file.has_pending_update());
    EXPECT_EQ(b.file.stored_update_version().value(), "2.0.0");
    EXPECT_EQ(b.file.stored_download_path(), file);
    EXPECT_EQ(b.file.pending_update_label().value(), "v2.0.0 (downloaded just now)");
    ASSERT_TRUE(b.file.set_update_pending(false, "2.0.0"));
    EXPECT_FALSE(b.file.has_pending_update());
    fs::remove(file);
    EXPECT_FALSE(b.file.stored_download_path());
    EXPECT_TRUE(b.file.load_update_state()->downloaded_file_path);
}

TEST(UpdateState, LabelAges) {
    const std::uint64_t now = 1'700'000'000;
    struct Case {
        std::uint64_t age;
        const char* text;
    } cases[] = {{0, "just now"},          {59, "just now"},           {60, "1 minutes ago"},
                 {3599, "59 minutes ago"}, {3600, "1 hours ago"},      {86399, "23 hours ago"},
                 {86400, "1 days ago"},    {3 * 3600, "3 hours ago"}, {10 * 86400 + 5, "10 days ago"}};
    for (const auto& c : cases) EXPECT_EQ(age_text(now - c.age, now), c.text) << c.age;
    EXPECT_EQ(age_text(0, now), "unknown time");
    EXPECT_EQ(age_text(now + 500, now), "just now");

    StateBed b;
    write_text(b.path(), fmt::format(R"({{"pending":true,"version":"","timestamp":{},"applied_versions":[]}})",
                                     now_seconds() - 3 * 3600 - 10));
    EXPECT_EQ(b.file.pending_update_label().value(), "v (downloaded 3 hours ago)");
}

TEST(UpdateState, NoProgramPathFailsEveryFileOperation) {
    UpdateStateFile none{fs::path(), "No such file or directory (os error 2)"};
    EXPECT_EQ(none.load_update_state().error(), "Failed to get current exe: No such file or directory (os error 2)");
    EXPECT_EQ(none.set_update_pending(true, "1").error(), "Failed to get current exe: No such file or directory (os error 2)");
    EXPECT_FALSE(none.has_pending_update());
    UpdateStateFile bare{fs::path("zuzorir")};
    EXPECT_EQ(bare.update_state_path().error(), "Failed to get exe directory");
}

}  // namespace
}  // namespace zz::updater
