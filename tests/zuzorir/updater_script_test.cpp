// The updater through the application and the runner's script mode, against
// a loopback HTTPS feed serving a program signed by Debian's minisign: the
// check, the download with its progress, the pending label, the installation
// in place with its relaunch, and what must be refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "updater/update_fixture.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {

namespace fs = std::filesystem;
// Key order matters in the replies.
using json = nlohmann::ordered_json;
using updater::test::FeedPeer;
using updater::test::read_text;
using updater::test::SigningKey;
using updater::test::write_program;
using updater::test::write_text;
using Clock = std::chrono::steady_clock;

class UpdaterScript : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!updater::test::have_minisign()) return;
        key_ = new SigningKey;
        peer_ = new FeedPeer;
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete key_;
        peer_ = nullptr;
        key_ = nullptr;
    }
    void SetUp() override {
        if (!peer_) GTEST_SKIP() << "minisign is not installed";
        ASSERT_GT(peer_->port(), 0) << "the loopback feed did not start";
        env_.set("TMPDIR", tmp().string());
        fs::create_directories(tmp());
        write_program(exe(), "1.0.2", old_marker());
        ::chmod(exe().c_str(), 0750);
        app_ = build_application(options());
        ASSERT_TRUE(app_->failed_registrations.empty());
    }
    void TearDown() override {
        if (app_) {
            EXPECT_TRUE(app_->shutdown());
        }
    }

    BuildOptions options(std::optional<std::string> own_version = std::nullopt) {
        BuildOptions o;
        o.own_version = std::move(own_version);
        o.settings_folder = env_.cwd();
        o.state_file = env_.root() / "app_state.json";
        o.update_feed_url = peer_->url("latest.json");
        o.update_public_key = key_->public_key();
        o.update_ca_file = peer_->cert().string();
        o.executable_path = exe();
        o.relaunch = [this](const fs::path& p) {
            std::lock_guard lock(m_);
            relaunches_.emplace_back(p, Clock::now());
        };
        return o;
    }

    fs::path tmp() const { return env_.root() / "tmp"; }
    fs::path exe() const { return env_.root() / "bin" / "zuzorir"; }
    fs::path old_marker() const { return env_.root() / "old-ran"; }
    fs::path new_marker() const { return env_.root() / "new-ran"; }
    fs::path updates() const { return env_.home() / ".local/share/com.veradezaruzizovi.app/updates"; }
    // A download lies in its version's own folder.
    fs::path download() const { return updates() / "zuzorir-updater-2.0.0" / "Zuzorir-2.0.0-update.exe"; }

    // Serves a signed 2.0.0 program (or `served` in place of the signed bytes).
    std::string offer_new(int version_status = 0, std::optional<std::string> served = std::nullopt) {
        const fs::path file = peer_->files() / "Zuzorir-2.0.0.bin";
        write_program(file, "2.0.0", new_marker(), 1'200'000, version_status);
        const std::string bytes = read_text(file);
        const std::string sig = key_->sign(file);
        if (served) write_text(file, *served);
        peer_->offer("2.0.0", "Zuzorir-2.0.0.bin", sig);
        return bytes;
    }

    struct Run {
        std::vector<json> replies;
        std::vector<json> events;
        std::vector<Clock::time_point> reply_times;
    };
    Run run(const std::vector<json>& steps) {
        std::string script;
        for (const auto& s : steps) script += s.dump() + "\n";
        Run r;
        std::mutex m;
        const auto out = [&](const std::string& line) {
            json j = json::parse(line);
            std::lock_guard l(m);
            if (j.contains("command")) {
                r.replies.push_back(j);
                r.reply_times.push_back(Clock::now());
            }
            if (j.contains("event")) r.events.push_back(j);
            if (j.contains("wait")) {
                EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
            }
        };
        std::istringstream in(script);
        EXPECT_EQ(tools::run_script(in, app_->dispatcher, out), 0);
        return r;
    }
    static json invoke(const char* name) { return json{{"invoke", name}, {"args", json::object()}}; }
    static std::string value(const json& reply) {
        return reply["ok"].get<bool>() ? reply["value"].dump() : "error " + reply["error"].dump();
    }

    std::vector<std::pair<fs::path, Clock::time_point>> relaunches() {
        std::lock_guard lock(m_);
        return relaunches_;
    }
    bool wait_relaunch(std::size_t n) {
        for (int i = 0; i < 300 && relaunches().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return relaunches().size() >= n;
    }

    zz::testing::EnvScope env_;
    std::unique_ptr<Application> app_;
    std::mutex m_;
    std::vector<std::pair<fs::path, Clock::time_point>> relaunches_;
    static SigningKey* key_;
    static FeedPeer* peer_;
};
SigningKey* UpdaterScript::key_ = nullptr;
FeedPeer* UpdaterScript::peer_ = nullptr;

TEST_F(UpdaterScript, ChecksDownloadsInstallsInPlaceAndRelaunches) {
    const std::string old_program = read_text(exe());
    const std::string new_program = offer_new();
    // Planted in the shared temporary folder: never looked at.
    write_text(tmp() / "Zuzorir-9.9.9-update.exe", std::string(3'000'000, 'e'));

    auto r = run({invoke("startup_update_check"), json{{"wait", "update-available"}, {"timeout_ms", 10000}},
                  invoke("check_update_available_custom"), invoke("download_update_exe"),
                  invoke("get_pending_update_version"), invoke("check_pending_update"), invoke("cleanup_update_files"),
                  invoke("restart_with_update")});
    ASSERT_EQ(r.replies.size(), 7u);
    EXPECT_EQ(value(r.replies[0]), R"("Update v2.0.0 available")");
    EXPECT_EQ(value(r.replies[1]), R"({"status":"available","version":"2.0.0","details":"New version available"})");
    EXPECT_EQ(value(r.replies[2]), R"("Update v2.0.0 downloaded and verified successfully")");
    EXPECT_EQ(value(r.replies[3]), R"x("v2.0.0 (downloaded just now)")x");
    EXPECT_EQ(value(r.replies[4]), "true");
    EXPECT_EQ(value(r.replies[5]), R"("Skipping cleanup - pending update exists")");
    EXPECT_EQ(value(r.replies[6]), "null");

    std::vector<std::string> progress;
    for (const auto& e : r.events) {
        if (e["event"] == "update-available") {
            EXPECT_EQ(e["payload"].dump(), R"({"status":"available","version":"2.0.0"})");
        }
        if (e["event"] == "update-download-progress") progress.push_back(e["payload"].dump());
        EXPECT_NE(e["event"], "update-download-complete");
    }
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[progress.size() - 2], "100");
    EXPECT_EQ(progress.back(), "100");

    ASSERT_TRUE(wait_relaunch(1));
    const auto hook = relaunches()[0];
    EXPECT_EQ(hook.first, exe());
    EXPECT_GE(hook.second - r.reply_times[6], std::chrono::milliseconds(450));
    EXPECT_EQ(read_text(exe()), new_program);
    struct stat st {};
    ASSERT_EQ(::stat(exe().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(read_text(fs::path(exe()) += ".backup"), old_program);
    // The previous program is kept as the backup only.
    EXPECT_FALSE(fs::exists(fs::path(exe()) += ".old"));
    EXPECT_FALSE(fs::exists(download()));
    EXPECT_FALSE(fs::exists(download().parent_path()));
    EXPECT_TRUE(fs::exists(tmp() / "Zuzorir-9.9.9-update.exe"));
    const auto record = json::parse(read_text(exe().parent_path() / ".update_state.json"));
    EXPECT_EQ(record["pending"], false);
    EXPECT_EQ(record["applied_versions"], json::array({"2.0.0"}));

    // The installed program is the new one.
    ASSERT_EQ(std::system(exe().c_str()), 0);
    EXPECT_EQ(read_text(new_marker()), "2.0.0\n");
    EXPECT_FALSE(fs::exists(old_marker()));

    // The new program, 2.0.0, starts: the feed's latest is what it runs.
    EXPECT_TRUE(app_->shutdown());
    app_ = build_application(options("2.0.0"));
    r = run({invoke("startup_update_check"), invoke("check_update_available_custom"), invoke("download_update_exe")});
    ASSERT_EQ(r.replies.size(), 3u);
    EXPECT_EQ(value(r.replies[0]), R"("Already running latest version v2.0.0")");
    EXPECT_EQ(value(r.replies[1]), R"({"status":"up-to-date","version":"2.0.0","details":"Already running latest version"})");
    EXPECT_EQ(value(r.replies[2]), R"(error "No update available")");
    EXPECT_TRUE(r.events.empty()) << r.events.front().dump();
}

// A download that was not installed is found again by the checks: after a
// start whose installation failed, and when the record of it was lost.
TEST_F(UpdaterScript, AFinishedDownloadIsReadyForRestart) {
    offer_new(3);  // a program that does not start: the installation fails
    auto r = run({invoke("download_update_exe"), invoke("startup_update_check"),
                  json{{"wait", "update-download-complete"}, {"timeout_ms", 10000}}, invoke("check_pending_update")});
    ASSERT_EQ(r.replies.size(), 3u);
    EXPECT_EQ(value(r.replies[0]), R"("Update v2.0.0 downloaded and verified successfully")");
    EXPECT_EQ(value(r.replies[1]), R"("Update v2.0.0 ready for restart")");
    EXPECT_EQ(value(r.replies[2]), "true");
    std::size_t complete = 0;
    for (const auto& e : r.events) {
        if (e["event"] != "update-download-complete") continue;
        ++complete;
        EXPECT_EQ(e["payload"].dump(), R"({"status":"download-complete"})");
    }
    EXPECT_EQ(complete, 1u);
    EXPECT_TRUE(fs::exists(download()));

    // The program's record gone (its folder restored from a copy): the
    // download is found and pending again.
    fs::remove(exe().parent_path() / ".update_state.json");
    r = run({invoke("check_update_available_custom"), invoke("check_pending_update")});
    EXPECT_EQ(value(r.replies[0]),
              R"({"status":"downloaded","version":"2.0.0","details":"Update downloaded and ready to install"})");
    EXPECT_EQ(value(r.replies[1]), "true");
    EXPECT_TRUE(relaunches().empty());
}

TEST_F(UpdaterScript, APendingDownloadIsInstalledAtStartAndTheOldProgramGoesLater) {
    const std::string new_program = offer_new();
    auto r = run({invoke("download_update_exe"), invoke("startup_update_check")});
    ASSERT_EQ(r.replies.size(), 2u);
    EXPECT_EQ(value(r.replies[1]), R"("Updated and relaunching...")");
    ASSERT_TRUE(wait_relaunch(1));
    const auto after = relaunches()[0].second - r.reply_times[1];
    EXPECT_GE(after, std::chrono::milliseconds(50));
    EXPECT_LT(after, std::chrono::milliseconds(450));
    EXPECT_EQ(read_text(exe()), new_program);
    EXPECT_FALSE(fs::exists(fs::path(exe()) += ".backup"));
    EXPECT_TRUE(fs::exists(fs::path(exe()) += ".old"));

    // The next check (as the new program's start) clears the previous one.
    peer_->offer_nothing();
    write_text(peer_->files() / "latest.json", R"({"version":"1.0.1","url":"https://x/y","signature":""})");
    r = run({invoke("startup_update_check"), invoke("check_update_available_custom")});
    EXPECT_EQ(value(r.replies[0]), R"("No updates available - app is up to date")");
    EXPECT_EQ(value(r.replies[1]), R"({"status":"up-to-date","version":"1.0.2","details":"App is up to date"})");
    EXPECT_FALSE(fs::exists(fs::path(exe()) += ".old"));
}

TEST_F(UpdaterScript, RefusesChangedFilesBadVersionsAndProgramsThatDoNotStart) {
    const std::string old_program = read_text(exe());
    // A served file with a byte changed: nothing written.
    std::string changed = offer_new();
    changed[500] ^= 1;
    offer_new(0, changed);
    auto r = run({invoke("download_update_exe")});
    EXPECT_TRUE(r.replies[0]["error"].get<std::string>().starts_with("Download failed: ")) << r.replies[0].dump();
    EXPECT_FALSE(fs::exists(download()));

    // Versions that are no file name or no newer build.
    write_text(peer_->files() / "latest.json", R"({"version":"../x","url":"https://127.0.0.1/a","signature":""})");
    r = run({invoke("startup_update_check")});
    EXPECT_EQ(value(r.replies[0]), R"(error "Update check failed: the update feed offers an invalid version")");
    write_text(peer_->files() / "latest.json", R"({"version":"1.0.1","url":"https://127.0.0.1/a","signature":""})");
    r = run({invoke("startup_update_check"), invoke("download_update_exe")});
    EXPECT_EQ(value(r.replies[0]), R"("No updates available - app is up to date")");
    EXPECT_EQ(value(r.replies[1]), R"(error "No update available")");

    // A new program that fails `--version`: nothing swapped, still pending.
    offer_new(3);
    r = run({invoke("download_update_exe"), invoke("restart_with_update"), invoke("apply_pending_update"),
             invoke("check_pending_update")});
    EXPECT_EQ(value(r.replies[0]), R"("Update v2.0.0 downloaded and verified successfully")");
    EXPECT_TRUE(r.replies[1]["error"].get<std::string>().starts_with("Failed to launch new exe: ")) << r.replies[1].dump();
    EXPECT_TRUE(r.replies[2]["error"].get<std::string>().starts_with("Failed to launch new exe: ")) << r.replies[2].dump();
    EXPECT_EQ(value(r.replies[3]), "true");
    EXPECT_TRUE(fs::exists(download()));
    EXPECT_EQ(read_text(exe()), old_program);

    // The downloaded file changed afterwards: removed, no longer pending.
    std::string tampered = read_text(download());
    tampered[100] ^= 1;
    write_text(download(), tampered);
    r = run({invoke("restart_with_update"), invoke("check_pending_update")});
    EXPECT_EQ(value(r.replies[0]), R"(error "Update file failed final verification")");
    EXPECT_EQ(value(r.replies[1]), "false");
    EXPECT_FALSE(fs::exists(download()));
    EXPECT_EQ(read_text(exe()), old_program);

    // Pending with its file gone, and an installer planted in the temporary folder.
    const auto record = exe().parent_path() / ".update_state.json";
    write_text(record, R"({"pending":true,"version":"9.9.9","timestamp":1,"applied_versions":[]})");
    write_text(tmp() / "Zuzorir-9.9.9-update.exe", std::string(3'000'000, 'e'));
    r = run({invoke("apply_pending_update"), invoke("cleanup_update_files")});
    EXPECT_EQ(value(r.replies[0]), R"(error "No downloaded update file found")");
    EXPECT_EQ(read_text(exe()), old_program);
    EXPECT_TRUE(fs::exists(tmp() / "Zuzorir-9.9.9-update.exe"));
    EXPECT_TRUE(relaunches().empty());
}

}  // namespace
}  // namespace zz::app
