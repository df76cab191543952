// The community client through the application and the runner's script
// mode, against a loopback HTTPS community service, broker account service
// and sync relay, with a mobile device on the relay.
#include <gtest/gtest.h>

#include <sstream>

#include "account/connect/peer_support.hpp"
#include "community/community.hpp"
#include "support/env_scope.hpp"
#include "tools/zz-invoke/script.hpp"
#include "zuzorir/application.hpp"

namespace zz::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using connect::test::PythonPeer;

// Both keys go to the Python peer as arguments and to the application through the environment, so
// the two ends work with the same values.
constexpr const char* kLoginKey = "test-login-signing-key-31-bytes";
constexpr const char* kAppKey = "test-broker-application-key-031";

// SetUp starts one Python peer that plays all the services and points the application at it
// through environment variables. A test then calls start_app() and feeds steps through run(). The
// peer and the home folder outlive a restart of the application, so a stored session carries over,
// and the peer's request log keeps growing during the test.
class CommunityScript : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves SetUp early and the test body is not run, but TearDown still is,
        // with app_ empty.
        if (!connect::test::python_has("aiohttp, websockets")) GTEST_SKIP() << "python3-aiohttp is not installed";
        // This folder is also how a test steers the peer: files such as `redirect_login` or
        // `check_status` dropped into it change the answers.
        peer_dir_ = env_.root() / "peer";
        fs::create_directories(peer_dir_);
        peer_ = std::make_unique<PythonPeer>("community_peer.py",
                                             std::vector<std::string>{peer_dir_.string(), kLoginKey, kAppKey});
        ASSERT_GT(peer_->port(), 0) << "the loopback community service did not start";
        // The peer prints the path of its certificate authority as one of its lines. The
        // application and the mobile peer both need it to accept the loopback HTTPS certificate.
        for (const auto& l : peer_->lines())
            if (l.contains("ca")) ca_ = l["ca"].get<std::string>();
        const std::string base = "https://127.0.0.1:" + std::to_string(peer_->port());
        env_.set("ZZ_COMMUNITY_API_URL", base);
        // This base ends in a slash, yet the relay request is expected at exactly /ws/sync, so
        // joining base and path must not double the slash.
        env_.set("ZZ_COMMUNITY_SYNC_URL", base + "/");
        env_.set("ZZ_BROKER_ACCOUNT_URL", base);
        env_.set("ZZ_COMMUNITY_LOGIN_KEY", kLoginKey);
        env_.set("ZZ_BROKER_APP_KEY", kAppKey);
        env_.set("ZZ_COMMUNITY_CA_FILE", ca_);
        // The space and the `#` test the encoding: the name travels in a JSON body and in the
        // relay's query string, where a bare `#` would cut off the rest.
        env_.set("HOSTNAME", "My PC #1");
        const fs::path ws = home_.product() / "trading";
        testing::EnvScope::write_file(ws / "strategies/x.tbc", "abc");
        testing::EnvScope::write_file(ws / "strategies/notes.txt", "not synchronised");
        testing::EnvScope::write_file(home_.documents() / "secret.tbc", "outside");
        // The link has the right extension and lies in the strategies folder, but its target is
        // outside the trading folder. Only x.tbc may therefore be handed to the mobile.
        fs::create_symlink(home_.documents() / "secret.tbc", ws / "strategies/out.tbc");
    }
    void TearDown() override {
        if (app_) {
            EXPECT_TRUE(app_->shutdown());
        }
    }

    // Called a second time, this acts as the next run of the program: the old application is shut
    // down before a new one is built on the same settings folder and state file. The shutdown has
    // to come first, because the old object itself is destroyed only by the assignment, after the
    // new one exists. A failed assertion here leaves just this function, not the calling test.
    void start_app() {
        if (app_) {
            EXPECT_TRUE(app_->shutdown());
        }
        BuildOptions o;
        o.settings_folder = env_.cwd();
        o.state_file = home_.root() / "app_state.json";
        app_ = build_application(o);
        ASSERT_TRUE(app_->failed_registrations.empty());
    }

    struct Run {
        std::vector<json> replies;
        std::vector<json> events;
    };
    // Runs the steps as one script and sorts the output into replies and events, each in order of
    // arrival. Waits are checked on the spot and not kept, so an index into `replies` counts
    // invokes only.
    Run run(const std::vector<json>& steps) {
        std::string script;
        for (const auto& s : steps) script += s.dump() + "\n";
        Run r;
        std::mutex m;
        const auto out = [&](const std::string& line) {
            json j = json::parse(line);
            std::lock_guard l(m);
            if (j.contains("command")) r.replies.push_back(j);
            if (j.contains("event")) r.events.push_back(j);
            if (j.contains("wait")) {
                EXPECT_TRUE(j["ok"].get<bool>()) << j.dump();
            }
        };
        std::istringstream in(script);
        // The program's start-up step, as the window's setup runs it.
        const auto start = [&](const AppHandle& sink) { start_community_tasks(*app_->state->lock(), sink); };
        // The start step is passed on each call, so it also applies when a test runs several
        // scripts on one application.
        EXPECT_EQ(tools::run_script(in, app_->dispatcher, out, start), 0);
        return r;
    }
    static json invoke(const char* name, json args = json::object()) { return json{{"invoke", name}, {"args", args}}; }
    static json wait(const char* event) { return json{{"wait", event}, {"timeout_ms", 15000}}; }
    // Folds success and failure into one comparable string: the value's JSON, or for example
    // `error "Server error"` with the quotes kept. The ordered JSON type preserves key order, so
    // the comparisons check that order too.
    static std::string value(const json& reply) {
        return reply["ok"].get<bool>() ? reply["value"].dump() : "error " + reply["error"].dump();
    }
    // A snapshot of what the peer has printed so far. It suits checks that a request was not made;
    // for one that must be there, use requests_seen().
    std::vector<json> requests(const std::string& path) const {
        std::vector<json> v;
        for (const auto& l : peer_->lines())
            if (l.contains("path") && l["path"] == path) v.push_back(l);
        return v;
    }
    // The service prints each request before it answers, but its lines are
    // read on a thread of their own and may come after the answer: the
    // first request of `path` is waited for.
    std::vector<json> requests_seen(const std::string& path) const {
        // The result is not checked here: if the wait gives up, the list comes back empty and the
        // caller's size assertion fails.
        peer_->wait_for([&](const json& l) { return l.contains("path") && l["path"] == path; });
        return requests(path);
    }
    fs::path session_file() const { return home_.root() / ".config/Diravore/Zuzorir" / community::kSessionFile; }
    // Read from the current application each time, so after a restart it gives the new
    // application's manager.
    std::shared_ptr<community::CommunityManager> manager() const { return app_->state->lock()->community_manager; }

    // Members are destroyed in reverse order: the application first, then the peer it talks to,
    // then the home folder. env_ refers into home_ and so has to follow it.
    testing::TempHome home_;
    testing::EnvScope& env_ = home_.env();
    fs::path peer_dir_;
    std::string ca_;
    std::unique_ptr<PythonPeer> peer_;
    std::unique_ptr<Application> app_;
};

// Sent twice, signed out and signed in, to take both routes. `isInApp` is false here, although the
// broker must receive true.
const json kAccount = {{"email", "guest@x"}, {"password", "pw"},     {"accountName", "Demo"},
                       {"startingBalance", 10000.0}, {"leverage", 100}, {"isInApp", false}};

TEST_F(CommunityScript, SignInPulseDevicesAccountsAndTheMobileLink) {
    const fs::path ws = home_.product() / "trading";
    // The token is the one the service hands out at sign-in, so the mobile meets the desktop on
    // the relay. Its space and slash need escaping in a query. The two paths are files the desktop
    // must not deliver.
    PythonPeer mobile("mobile_peer.py", {std::to_string(peer_->port()), ca_, "tok en/1", "strategies/notes.txt",
                                         "strategies/out.tbc"});
    start_app();
    // The same account call comes before and after the sign-in: without a session it takes the
    // broker route, with one the community route. The four waits hold back the sign-out until the
    // mobile has joined and left and the relay connection has closed, so that the fifth status can
    // only come from the sign-out.
    auto r = run({invoke("community_create_trading_account", kAccount),
                  invoke("community_login", {{"identifier", "trader@x"}, {"password", "pw"}}),
                  invoke("community_get_status"),
                  invoke("community_get_online_devices"),
                  invoke("community_create_trading_account", kAccount),
                  invoke("community_set_sync_active", {{"active", true}}),
                  wait("community-sync-status"),
                  wait("community-sync-status"),
                  wait("community-sync-status"),
                  wait("community-sync-status"),
                  invoke("community_logout"),
                  invoke("community_get_status")});
    ASSERT_EQ(r.replies.size(), 8u);
    EXPECT_EQ(value(r.replies[0]), R"({"account_id":"G1","route":"broker"})");
    EXPECT_EQ(value(r.replies[1]),
              R"({"id":7,"email":"trader@x","username":"trader","fname":"Tia","role":null,"plan":null,"is_premium":null,"expires_at":null})");
    EXPECT_EQ(value(r.replies[2]),
              R"({"is_logged_in":true,"user":{"id":7,"email":"trader@x","username":"trader","fname":"Tia","role":null,"plan":null,"is_premium":null,"expires_at":null},"token":"tok en/1","is_sync_active":false})");
    // The expected text keeps a null apart from an absent key: d2 has a null `last_pulse` and no
    // `last_seen` at all.
    EXPECT_EQ(value(r.replies[3]),
              R"([{"device_id":"d1","is_online":true,"last_pulse":"2026-12-15T10:00:00Z","last_seen":"2026-12-15T10:00:00Z"},{"device_id":"d2","is_online":true,"last_pulse":null}])");
    EXPECT_EQ(value(r.replies[4]), R"({"account_id":"A1","route":"community"})");
    EXPECT_EQ(value(r.replies[5]), "null");
    EXPECT_EQ(value(r.replies[6]), "null");
    EXPECT_EQ(value(r.replies[7]), R"({"is_logged_in":false,"user":null,"token":null,"is_sync_active":false})");

    std::vector<std::string> sync_events;
    for (const auto& e : r.events)
        if (e["event"] == "community-sync-status") sync_events.push_back(e["payload"].dump());
    // At least five, since only the first five are compared and a later status does no harm.
    ASSERT_GE(sync_events.size(), 5u);
    EXPECT_EQ(sync_events[0], R"({"paired":false,"status":"connected"})");
    EXPECT_EQ(sync_events[1], R"({"other_device":"Phone","paired":true,"status":"connected"})");
    EXPECT_EQ(sync_events[2], R"({"message":"Disconnected by Mobile","paired":false,"status":"disconnected"})");
    // `manual` separates a connection that ended by itself (false) from one ended by the user's
    // sign-out (true, the next event).
    EXPECT_EQ(sync_events[3], R"({"manual":false,"paired":false,"status":"disconnected"})");
    EXPECT_EQ(sync_events[4], R"({"manual":true,"paired":false,"status":"disconnected"})");  // the sign-out

    // What the mobile got: the manifest on joining, x.tbc, nothing for the
    // other two, then the fence's manifest.
    ASSERT_TRUE(mobile.wait_for([](const nlohmann::json& j) { return j.contains("done"); }));
    std::vector<std::string> kinds;
    std::string file_content;
    for (const auto& t : mobile.texts()) {
        const auto m = nlohmann::json::parse(t["text"].get<std::string>());
        kinds.push_back(m["type"]);
        if (m["type"] == "RES_FILE") file_content = m["content"];
        if (m["type"] == "RES_MANIFEST") {
            EXPECT_EQ(m["from_device"], community::get_device_id());
            EXPECT_NE(m["content"].get<std::string>().find("\"x.tbc\""), std::string::npos);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"RES_MANIFEST", "RES_FILE", "RES_MANIFEST"}));
    // Base64 of "abc": the three bytes 61 62 63 hex split into the 6-bit values 24, 22, 9 and 35,
    // which are Y, W, J and j, with no padding.
    EXPECT_EQ(file_content, "YWJj");

    // The requests as the services saw them.
    const auto login = requests_seen("/login");
    ASSERT_EQ(login.size(), 1u);
    EXPECT_FALSE(login[0]["headers"].contains("User-Agent"));
    EXPECT_EQ(login[0]["headers"]["Content-Type"], "application/json");
    const auto pulses = requests_seen("/pulse");
    ASSERT_GE(pulses.size(), 1u);  // at once after the sign-in
    // Compared as raw text, so key order counts. The token stands here as it is, because JSON
    // needs no escape for its space or slash.
    EXPECT_EQ(pulses[0]["body"], R"({"device_id":")" + community::get_device_id() +
                                     R"(","device_name":"My PC #1","is_mobile":false,"token":"tok en/1"})");
    const auto guest = requests_seen("/api/account");
    ASSERT_EQ(guest.size(), 1u);
    const auto gb = nlohmann::json::parse(guest[0]["body"].get<std::string>());
    // With nobody signed in, the account's email serves as the user id.
    EXPECT_EQ(gb["user_id"], "guest@x");
    EXPECT_EQ(gb["is_in_app"], true);
    // Searched in the raw body because parsed numbers compare equal: 10000 would pass for 10000.0
    // and hide a lost decimal part.
    EXPECT_NE(guest[0]["body"].get<std::string>().find(R"("starting_balance":10000.0)"), std::string::npos);
    const auto signed_in = requests_seen("/api/trading/accounts");
    ASSERT_EQ(signed_in.size(), 1u);
    EXPECT_EQ(signed_in[0]["headers"]["Authorization"], "Bearer tok en/1");
    const auto relay = requests_seen("/ws/sync");
    ASSERT_GE(relay.size(), 1u);
    EXPECT_EQ(relay[0]["query"]["device_name"], "My PC #1");
    EXPECT_EQ(relay[0]["query"]["is_mobile"], "false");
    // Each time the desktop left the relay it said so with a close frame of
    // its own, not by dropping the connection (1006).
    const auto desktop_left = [&](const json& l) {
        return l.contains("relay_left") && l["relay_left"] == community::get_device_id();
    };
    // The close line may arrive after the script has ended, so it is waited for before the loop.
    // Otherwise the loop could find no line and check nothing.
    ASSERT_TRUE(peer_->wait_for(desktop_left, std::chrono::seconds(10)));
    for (const auto& l : peer_->lines()) {
        if (desktop_left(l)) {
            // 1000 is the WebSocket code for a normal closure.
            EXPECT_EQ(l["close_code"], 1000) << l.dump();
        }
    }

    // Signed out: the pulse stopped and the file gone.
    EXPECT_FALSE(community::pulse_running(*manager()));
    EXPECT_FALSE(fs::exists(session_file()));
    (void)ws;
}

// Three applications run in turn on one home folder: the first signs in and stores the session,
// the second has it confirmed by the service, and the third has it rejected.
TEST_F(CommunityScript, TheSealedSessionIsCheckedOnTheNextRuns) {
    start_app();
    // The password never follows a redirect.
    testing::EnvScope::write_file(peer_dir_ / "redirect_login", "");
    auto redirected = run({invoke("community_login", {{"identifier", "trader@x"}, {"password", "pw"}})});
    ASSERT_EQ(redirected.replies.size(), 1u);
    EXPECT_EQ(value(redirected.replies[0]), R"(error "Server error")");
    // Sign-in has already been answered with an error, so a request for /login2 would mean the
    // client had gone on to another address with the password.
    EXPECT_TRUE(requests("/login2").empty());
    fs::remove(peer_dir_ / "redirect_login");

    // A rejected password must not stand in the way of the correct one sent right after it.
    auto first = run({invoke("community_login", {{"identifier", "trader@x"}, {"password", "wrong"}}),
                      invoke("community_login", {{"identifier", "trader@x"}, {"password", "pw"}})});
    ASSERT_EQ(first.replies.size(), 2u);
    EXPECT_EQ(value(first.replies[0]), R"(error "Invalid credentials")");
    ASSERT_TRUE(fs::exists(session_file()));
    // The file is searched as raw bytes: the token must not be readable in it.
    EXPECT_EQ(testing::EnvScope::read_file(session_file()).find("tok en"), std::string::npos);
    testing::EnvScope::write_file(peer_dir_ / "devices_status", "500");
    auto down = run({invoke("community_get_online_devices")});
    ASSERT_EQ(down.replies.size(), 1u);
    EXPECT_EQ(value(down.replies[0]), R"(error "Failed to fetch devices: 500 Internal Server Error")");

    start_app();  // the next run
    // community_init answers from the stored session, before the service has judged it; the third
    // run gets true as well, although its check fails. The verdict is announced by the event, so
    // the status is asked for only after the wait.
    auto second = run({invoke("community_init"), wait("community-status-updated"), invoke("community_get_status")});
    ASSERT_EQ(second.replies.size(), 2u);
    EXPECT_EQ(value(second.replies[0]), "true");
    // The sign-in in the other test yields "trader", so "trader2" shows that the user's details
    // were refreshed by the check, while the token stays the same.
    EXPECT_NE(value(second.replies[1]).find(R"("username":"trader2")"), std::string::npos);
    EXPECT_NE(value(second.replies[1]).find(R"("token":"tok en/1")"), std::string::npos);
    for (const auto& e : second.events)
        if (e["event"] == "community-status-updated") {
            // The event carries no data; a listener has to ask for the status itself.
            EXPECT_EQ(e["payload"].dump(), "null");
        }
    const auto checks = requests_seen("/check");
    ASSERT_GE(checks.size(), 1u);
    EXPECT_EQ(checks.back()["query"]["token"], "tok en/1");

    // A 401 from the check ends the session for good: the status is empty, the stored file is
    // deleted and the pulse no longer runs.
    testing::EnvScope::write_file(peer_dir_ / "check_status", "401");
    start_app();
    auto third = run({invoke("community_init"), wait("community-status-updated"), invoke("community_get_status")});
    ASSERT_EQ(third.replies.size(), 2u);
    EXPECT_EQ(value(third.replies[0]), "true");
    EXPECT_EQ(value(third.replies[1]), R"({"is_logged_in":false,"user":null,"token":null,"is_sync_active":false})");
    EXPECT_FALSE(fs::exists(session_file()));
    EXPECT_FALSE(community::pulse_running(*manager()));
}

}  // namespace
}  // namespace zz::app
