// Installing, the start-up check and the download, on a copied program
// against the loopback feed: the branches the application test does not
// walk through.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sys/stat.h>

#include <future>

#include "update_fixture.hpp"
#include "updater/commands.hpp"

namespace zz::updater {
namespace {

namespace fs = std::filesystem;
using test::FeedPeer;
using test::read_text;
using test::SigningKey;
using test::UpdaterBed;
using test::write_program;
using test::write_text;

fs::path plus(const fs::path& p, const char* suffix) {
    auto s = p;
    s += suffix;
    return s;
}

class InstallTest : public test::FeedSuite {
protected:
    void SetUp() override {
        FeedSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_program(bed_.exe, "1.0.2", bed_.marker);
        u_ = std::make_unique<Updater>(bed_.settings(peer_->url("latest.json"), key_->public_key(), peer_->cert()));
        ASSERT_TRUE(u_->updates_dir());
        // The feed offers 2.0.0 unless a test says otherwise.
        write_text(peer_->files() / "offered.bin", "x");
        peer_->offer("2.0.0", "offered.bin", key_->sign(peer_->files() / "offered.bin"));
    }

    fs::path d() const { return bed_.updates / "Zuzorir-2.0.0-update.exe"; }
    // A signed download of `size` bytes recorded as pending.
    std::string pend(std::size_t size = 1'200'000, const std::string& version = "2.0.0", int version_status = 0) {
        write_program(d(), version, bed_.dir.path() / "new-ran", size, version_status);
        write_text(plus(d(), ".minisig"), key_->sign(d()));
        EXPECT_TRUE(u_->record().record_download(d(), version));
        EXPECT_TRUE(u_->record().set_update_pending(true, version));
        return read_text(d());
    }

    UpdaterBed bed_;
    std::unique_ptr<Updater> u_;
};

TEST_F(InstallTest, ApplyInstallsAtTheProgramsPathAndRecordsIt) {
    EXPECT_EQ(u_->apply_update().error(), "No pending update to apply");
    const std::string old_program = read_text(bed_.exe);
    ::chmod(bed_.exe.c_str(), 0700);
    const std::string fresh = pend();
    ASSERT_EQ(u_->apply_update().value(), "Update applied successfully. Restart to use new version.");
    EXPECT_EQ(read_text(bed_.exe), fresh);
    struct stat st {};
    ASSERT_EQ(::stat(bed_.exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(read_text(plus(bed_.exe, ".backup")), old_program);
    // The previous program is kept as the backup only.
    EXPECT_FALSE(fs::exists(plus(bed_.exe, ".old")));
    EXPECT_FALSE(fs::exists(d()));
    EXPECT_FALSE(fs::exists(plus(d(), ".minisig")));
    auto s = u_->record().load_update_state().value();
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.version, "");
    EXPECT_EQ(s.applied_versions, std::vector<std::string>{"2.0.0"});
    EXPECT_EQ(u_->apply_update().error(), "No pending update to apply");
    // No staged file is left beside the program.
    for (const auto& e : fs::directory_iterator(bed_.exe.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();
}

// Install, then Restart: the restart starts the program just installed; an
// updater of a later run, which installed nothing, still refuses.
TEST_F(InstallTest, RestartAfterTheInstallationStartsTheInstalledProgram) {
    EXPECT_EQ(u_->restart_with_update().error(), "No pending update to apply");
    const std::string fresh = pend();
    ASSERT_TRUE(u_->apply_update());
    ASSERT_TRUE(u_->restart_with_update());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bed_.relaunch_count() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(bed_.relaunch_count(), 1u);
    {
        std::lock_guard lock(bed_.m);
        EXPECT_EQ(bed_.relaunches[0].first, bed_.exe);
    }
    EXPECT_EQ(read_text(bed_.exe), fresh);
    Updater later(bed_.settings(peer_->url("latest.json"), key_->public_key(), peer_->cert()));
    EXPECT_EQ(later.restart_with_update().error(), "No pending update to apply");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(bed_.relaunch_count(), 1u);
}

TEST_F(InstallTest, ApplyRefusals) {
    // Pending without a file: the record stays pending.
    ASSERT_TRUE(u_->record().set_update_pending(true, "2.0.0"));
    EXPECT_EQ(u_->apply_update().error(), "No downloaded update file found");
    EXPECT_TRUE(u_->record().has_pending_update());

    // Exactly 1,000,000 bytes fails the re-verification: removed, not pending.
    pend(1'000'000);
    EXPECT_EQ(u_->apply_update().error(),
              "Update file failed verification before applying - update cancelled for security");
    EXPECT_FALSE(fs::exists(d()));
    EXPECT_FALSE(u_->record().has_pending_update());

    // A signature that is not the file's, or none at all.
    pend();
    write_text(plus(d(), ".minisig"), key_->sign(bed_.exe));
    EXPECT_EQ(u_->apply_update().error(),
              "Update file failed verification before applying - update cancelled for security");
    pend();
    fs::remove(plus(d(), ".minisig"));
    EXPECT_FALSE(u_->apply_update());
    EXPECT_FALSE(fs::exists(d()));

    // The feed no longer offers an update.
    pend();
    peer_->offer_nothing();
    write_text(peer_->files() / "latest.json", R"({"version":"1.0.2","url":"https://x/y","signature":""})");
    EXPECT_EQ(u_->apply_update().error(), "Update verification error: No update available for verification - update cancelled");
    EXPECT_FALSE(fs::exists(d()));
    EXPECT_FALSE(u_->record().has_pending_update());
    SetUp();
    pend();
    peer_->offer_nothing();
    write_text(peer_->files() / "latest.json", R"({"version":"1.0.2","url":"https://x/y","signature":""})");
    EXPECT_EQ(u_->restart_with_update().error(), "Update verification failed: No update available for verification");
    EXPECT_EQ(bed_.relaunch_count(), 0u);
}

TEST_F(InstallTest, FailedSwapsLeaveTheProgramAndThePendingUpdate) {
    const std::string old_program = read_text(bed_.exe);
    // The backup cannot be written (a folder has its name).
    pend();
    fs::create_directories(plus(bed_.exe, ".backup"));
    EXPECT_TRUE(u_->apply_update().error().starts_with("Failed to create backup: "));
    EXPECT_EQ(read_text(bed_.exe), old_program);
    EXPECT_TRUE(fs::exists(d()));
    EXPECT_TRUE(u_->record().has_pending_update());
    fs::remove(plus(bed_.exe, ".backup"));

    // The new program does not answer `--version` as the recorded version.
    pend(1'200'000, "2.0.0", 0);
    write_program(d(), "2.0.1", bed_.marker);
    write_text(plus(d(), ".minisig"), key_->sign(d()));
    EXPECT_TRUE(u_->apply_update().error().starts_with("Failed to launch new exe: "));
    EXPECT_EQ(read_text(bed_.exe), old_program);
    EXPECT_TRUE(u_->record().has_pending_update());
}

TEST_F(InstallTest, AMissingProgramIsInstalledWithExecuteBits) {
    const std::string fresh = pend();
    // No version recorded: installed, the applied list unchanged.
    auto s = u_->record().load_update_state().value();
    s.version.clear();
    ASSERT_TRUE(u_->record().save_update_state(s));
    fs::remove(bed_.exe);
    ASSERT_TRUE(u_->apply_update());
    EXPECT_EQ(read_text(bed_.exe), fresh);
    EXPECT_EQ(fs::status(bed_.exe).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(plus(bed_.exe, ".backup")));
    EXPECT_TRUE(u_->record().load_update_state()->applied_versions.empty());
}

TEST_F(InstallTest, StartUpCheckBranches) {
    zz::RecordingSink* sink = nullptr;
    auto app = std::make_shared<zz::RecordingSink>();
    sink = app.get();
    const auto events = [&] {
        std::vector<std::string> out;
        for (const auto& e : sink->events()) out.push_back(e.name + " " + e.payload);
        return out;
    };

    // A leftover old program and the staged copies of an installation that
    // was killed go first, also when the check then fails; other files stay.
    write_text(plus(bed_.exe, ".old"), "old");
    const fs::path staged = bed_.exe.parent_path() / ("." + bed_.exe.filename().string() + ".new-Ab12Cd");
    const fs::path unrelated = bed_.exe.parent_path() / ("." + bed_.exe.filename().string() + ".new-notours");
    write_text(staged, "half");
    write_text(unrelated, "keep");
    UpdaterSettings unreachable = bed_.settings("https://127.0.0.1:1/latest.json", key_->public_key(), peer_->cert());
    Updater offline(unreachable);
    auto r = offline.run_startup_update_check(app);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Update check failed: ")) << r.error();
    EXPECT_FALSE(fs::exists(plus(bed_.exe, ".old")));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(unrelated));
    UpdaterSettings keyless = unreachable;
    keyless.feed = [] { return make_https_feed({}); };
    EXPECT_TRUE(Updater(keyless).run_startup_update_check(app).error().starts_with("Failed to get updater: "));

    // Pending without its file: cleared without a word, then the feed.
    ASSERT_TRUE(u_->record().set_update_pending(true, "2.0.0"));
    EXPECT_EQ(u_->run_startup_update_check(app).value(), "Update v2.0.0 available");
    EXPECT_FALSE(u_->record().has_pending_update());
    EXPECT_EQ(events(), std::vector<std::string>{R"(update-available {"status":"available","version":"2.0.0"})"});

    // Pending with a file of exactly 1,000,000 bytes: removed, then the feed.
    pend(1'000'000);
    EXPECT_EQ(u_->run_startup_update_check(app).value(), "Update v2.0.0 available");
    EXPECT_FALSE(fs::exists(d()));
    EXPECT_FALSE(u_->record().has_pending_update());

    // A version folder of the download: pending, and the interface is told.
    write_program(bed_.updates / "zuzorir-updater-2.0.0" / "Zuzorir-update.exe", "2.0.0", bed_.marker);
    EXPECT_EQ(u_->run_startup_update_check(app).value(), "Update v2.0.0 ready for restart");
    EXPECT_EQ(events().back(), R"(update-download-complete {"status":"download-complete"})");
    EXPECT_TRUE(u_->record().has_pending_update());
    const auto label = u_->record().pending_update_label().value();
    auto status = u_->check_update_available_custom().value();
    EXPECT_EQ(status.status + "|" + status.version + "|" + status.details, "pending-restart|Unknown|" + label);
    ASSERT_TRUE(u_->record().set_update_pending(false, ""));
    status = u_->check_update_available_custom().value();
    EXPECT_EQ(status.status + "|" + status.version + "|" + status.details,
              "downloaded|2.0.0|Update downloaded and ready to install");
    fs::remove_all(bed_.updates / "zuzorir-updater-2.0.0");
    ASSERT_TRUE(u_->record().set_update_pending(false, ""));

    // An applied version other than the own one: the start-up check keeps
    // it, the command forgets it.
    ASSERT_TRUE(u_->record().mark_version_applied("2.0.0"));
    EXPECT_EQ(u_->run_startup_update_check(app).value(), "Update v2.0.0 available");
    EXPECT_TRUE(u_->record().is_version_applied("2.0.0"));
    status = u_->check_update_available_custom().value();
    EXPECT_EQ(status.status, "available");
    EXPECT_FALSE(u_->record().is_version_applied("2.0.0"));
}

TEST_F(InstallTest, APendingProgramThatCannotStartIsNotInstalledAtStart) {
    const std::string old_program = read_text(bed_.exe);
    pend(1'200'000, "2.0.0", 1);
    auto app = std::make_shared<zz::RecordingSink>();
    EXPECT_EQ(u_->run_startup_update_check(app).value(), "Update v2.0.0 available");
    EXPECT_EQ(read_text(bed_.exe), old_program);
    EXPECT_TRUE(u_->record().has_pending_update());
    EXPECT_TRUE(fs::exists(d()));
    EXPECT_EQ(bed_.relaunch_count(), 0u);
}

TEST_F(InstallTest, DownloadGuardSizesAndTheKeptDownload) {
    auto app = std::make_shared<zz::RecordingSink>();
    // The download goes into the version's own folder, where the checks find it.
    const fs::path got = bed_.updates / "zuzorir-updater-2.0.0" / "Zuzorir-2.0.0-update.exe";
    // Held by a stalled transfer, a second call is turned away at once.
    write_program(peer_->files() / "big.bin", "2.0.0", bed_.marker, 1'500'000);
    peer_->offer("2.0.0", "stall/big.bin", key_->sign(peer_->files() / "big.bin"));
    auto first = std::async(std::launch::async, [&] { return u_->download_update_exe(app); });
    for (int i = 0; i < 500 && !u_->download_in_progress(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(u_->download_in_progress());
    EXPECT_EQ(u_->download_update_exe(app).error(), "Download already in progress");
    auto status = u_->check_update_available_custom().value();
    EXPECT_EQ(status.status + "|" + status.version + "|" + status.details,
              "downloading|Downloading...|Update is currently downloading");
    EXPECT_TRUE(first.get().error().starts_with("Download failed: "));
    EXPECT_FALSE(u_->download_in_progress());

    struct Case {
        std::size_t size;
        std::string answer;
        bool kept;
    } cases[] = {
        {999'999, "error Downloaded file too small, might be corrupted", false},
        {1'000'000, "error Downloaded update failed re-verification - file deleted for security", false},
        {1'000'001, "Update v2.0.0 downloaded and verified successfully", true},
    };
    for (const auto& c : cases) {
        write_program(peer_->files() / "sized.bin", "2.0.0", bed_.marker, c.size);
        peer_->offer("2.0.0", "sized.bin", key_->sign(peer_->files() / "sized.bin"));
        auto r = u_->download_update_exe(app);
        EXPECT_EQ(r ? *r : "error " + r.error(), c.answer) << c.size;
        EXPECT_EQ(fs::exists(got), c.kept) << c.size;
        EXPECT_EQ(u_->record().has_pending_update(), c.kept) << c.size;
    }
    EXPECT_EQ(u_->record().stored_download_path(), got);

    // Already there: no request for the file.
    ASSERT_TRUE(u_->record().set_update_pending(false, "2.0.0"));
    const auto before = peer_->requests().size();
    EXPECT_EQ(u_->download_update_exe(app).value(), "Update v2.0.0 already downloaded and verified");
    EXPECT_TRUE(u_->record().has_pending_update());
    // The feed's log of the request may trail its answer a little.
    auto paths = peer_->requests();
    for (int i = 0; i < 100 && paths.size() < before + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        paths = peer_->requests();
    }
    ASSERT_EQ(paths.size(), before + 1);
    EXPECT_EQ(paths.back(), "/latest.json");

    // Without a length every piece reports 0, then the finish 100.
    fs::remove(got);
    peer_->offer("2.0.0", "nolen/sized.bin", key_->sign(peer_->files() / "sized.bin"));
    const auto events_before = app->events().size();
    ASSERT_TRUE(u_->download_update_exe(app));
    const auto evs = app->events();
    ASSERT_GT(evs.size(), events_before + 1);
    for (std::size_t i = events_before; i + 1 < evs.size(); ++i) EXPECT_EQ(evs[i].payload, "0");
    EXPECT_EQ(evs.back().payload, "100");
}

TEST_F(InstallTest, TheShellsUpdaterCommandsAreAnsweredByThisUpdater) {
    auto app = std::make_shared<zz::RecordingSink>();
    const auto answer = [&](std::string_view command) {
        auto r = run_updater_facility(*u_, command, app);
        return r ? *r : "error " + r.error();
    };
    EXPECT_EQ(answer("check"), R"({"version":"2.0.0","currentVersion":"1.0.2"})");
    EXPECT_EQ(answer("install"), "error No pending update to apply");
    EXPECT_EQ(answer("restart"), "error Command plugin:updater|restart is not supported by this shell");
    const std::string fresh = pend();
    EXPECT_EQ(answer("install"), "null");
    EXPECT_EQ(read_text(bed_.exe), fresh);
    write_text(peer_->files() / "latest.json", R"({"version":"1.0.1","url":"https://x/y","signature":""})");
    EXPECT_EQ(answer("check"), "null");
    EXPECT_EQ(answer("download_and_install"), "error No update available");
}

// A feed that offers the program's own version, as another feed may.
class OwnVersionFeed final : public UpdateFeed {
public:
    std::expected<std::optional<Offer>, std::string> check() override { return Offer{"1.0.2", "https://x/y", ""}; }
    std::expected<Downloaded, std::string> download(const Offer&, const ChunkFn&, const FinishFn&) override {
        return std::unexpected(std::string("not offered"));
    }
    std::expected<void, std::string> verify(std::string_view, std::string_view) const override {
        return std::unexpected(std::string("no key"));
    }
};

TEST(UpdateCheck, AlreadyRunningTheOfferedVersion) {
    UpdaterBed bed;
    UpdaterSettings s = bed.settings("", "", {});
    s.feed = []() -> std::expected<std::shared_ptr<UpdateFeed>, std::string> { return std::make_shared<OwnVersionFeed>(); };
    fs::create_directories(bed.exe.parent_path());
    Updater u(s);
    ASSERT_TRUE(u.record().mark_version_applied("1.0.2"));
    auto app = std::make_shared<zz::RecordingSink>();
    EXPECT_EQ(u.run_startup_update_check(app).value(), "Already running latest version v1.0.2");
    auto status = u.check_update_available_custom().value();
    EXPECT_EQ(status.status + "|" + status.version + "|" + status.details,
              "up-to-date|1.0.2|Already running latest version");
    EXPECT_TRUE(app->events().empty());
    // Not in the applied list: the own version counts as new.
    ASSERT_TRUE(u.record().forget_applied_version("1.0.2"));
    EXPECT_EQ(u.check_update_available_custom().value().status, "available");
}

}  // namespace
}  // namespace zz::updater
