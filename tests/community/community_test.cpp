// The community client's own parts: sealing and the session file, the
// signatures and request bodies, the manifest of a small tree and what the
// desktop answers on the link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/base64.hpp"
#include "community/community.hpp"
#include "records/json/core.hpp"
#include "support/env_scope.hpp"

namespace zz::community {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EnvScope;

const std::string kKey(32, 'k');

std::string file_text(const fs::path& p) { return EnvScope::read_file(p); }
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Sealing, FreshNonceEveryTimeAndBothOpen) {
    const std::string plain = R"({"is_logged_in":true,"user":null,"token":"t","is_sync_active":false})";
    auto a = encrypt_session_blob(plain, kKey);
    auto b = encrypt_session_blob(plain, kKey);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(base::base64_decode(*a)->size(), 12 + plain.size() + 16);
    EXPECT_EQ(decrypt_session_blob(*a, kKey).value(), plain);
    EXPECT_EQ(decrypt_session_blob(*b, kKey).value(), plain);
    EXPECT_EQ(encrypt_session_blob("", kKey).value(), "");
    EXPECT_EQ(decrypt_session_blob("", kKey).value(), "");
}

TEST(Sealing, OpeningFailures) {
    const std::string sealed = encrypt_session_blob("{}", kKey).value();
    const std::string decrypt_fail =
        "Decryption failed: aead::Error. This likely occurred if stored data was moved from another PC.";
    struct Case {
        std::string text;
        std::string key;
        std::string error_start;
    } cases[] = {
        {base::base64_encode(std::string(11, 'x')), kKey, "Invalid encrypted data format"},
        {base::base64_encode(std::string(12, 'x')), kKey, decrypt_fail},
        {base::base64_encode(std::string(27, 'x')), kKey, decrypt_fail},
        {sealed, std::string(32, 'o'), decrypt_fail},  // another install's key
        {sealed + "\n", kKey, "Base64 decode failed: "},
        {"not base64!", kKey, "Base64 decode failed: "},
    };
    for (const auto& c : cases) {
        auto r = decrypt_session_blob(c.text, c.key);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    }
    // Plain bytes that are not UTF-8.
    auto bad = decrypt_session_blob(encrypt_session_blob("\xff\xfe", kKey).value(), kKey);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("UTF8 conversion failed: ")) << bad.error();
}

TEST(SessionJson, ReadsAndWritesTheSession) {
    struct Case {
        std::string text;
        std::string written;  // empty: the read fails with `error`
        std::string error;
    } cases[] = {
        {R"({"is_logged_in":false,"user":null,"token":null,"is_sync_active":false})",
         R"({"is_logged_in":false,"user":null,"token":null,"is_sync_active":false})", ""},
        {R"({"is_logged_in":true,"is_sync_active":true})",
         R"({"is_logged_in":true,"user":null,"token":null,"is_sync_active":true})", ""},
        {R"({"is_logged_in":true,"user":{"id":"u7","email":"e","username":"n","first_name":"F"},"token":"","is_sync_active":false})",
         R"({"is_logged_in":true,"user":{"id":"u7","email":"e","username":"n","fname":"F","role":null,"plan":null,"is_premium":null,"expires_at":null},"token":"","is_sync_active":false})",
         ""},
        {R"({"is_logged_in":true,"user":{"id":null,"email":"e","username":"n","fname":"F","role":"admin"},"token":"t","is_sync_active":false})",
         R"({"is_logged_in":true,"user":{"id":null,"email":"e","username":"n","fname":"F","role":"admin","plan":null,"is_premium":null,"expires_at":null},"token":"t","is_sync_active":false})",
         ""},
        {R"({"is_logged_in":true,"user":null,"token":null})", "", "missing field `is_sync_active`"},
        {R"({"is_logged_in":true,"user":{"id":1,"email":"e","username":"n","fname":"F","first_name":"G"},"is_sync_active":false})",
         "", "duplicate field `fname`"},
        {"", "", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto r = read_session_json(c.text);
        if (c.written.empty()) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
            if (!c.text.empty()) {
                EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
            }
            continue;
        }
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(session_json(*r), c.written);
    }
}

class SessionFiles : public ::testing::Test {
protected:
    fs::path folder() const { return env_.home() / ".config/Diravore/Zuzorir"; }
    fs::path sealed() const { return folder() / kSessionFile; }
    EnvScope env_;
    CommunityManager m_;
};

TEST(SessionJson, UserOfAnAnswer) {
    EXPECT_EQ(read_user(json{{"id", "x"}, {"email", "e"}, {"username", "u"}, {"first_name", "F"}})->fname, "F");
    struct Case {
        json user;
        std::string error;
    } cases[] = {
        {json(), "invalid type: null"},
        {json{{"id", 1}, {"email", "e"}, {"username", "u"}}, "missing field `fname`"},
        {json{{"id", 1}, {"email", "e"}, {"username", "u"}, {"fname", "a"}, {"first_name", "b"}},
         "duplicate field `fname`"},
    };
    for (const auto& c : cases) {
        auto r = read_user(c.user);
        ASSERT_FALSE(r) << c.user.dump();
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
}

TEST_F(SessionFiles, NothingStoredIsNoSession) {
    auto r = load_community_session(m_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No session found");
    EXPECT_EQ(session_json(m_.snapshot()), R"({"is_logged_in":false,"user":null,"token":null,"is_sync_active":false})");
}

TEST_F(SessionFiles, SaveSealsUnderAPrivateKeyAndLoadsBack) {
    {
        std::lock_guard lock(m_.session_mutex);
        m_.session.is_logged_in = true;
        m_.session.token = "secret-token";
        m_.session.is_sync_active = true;
    }
    ASSERT_TRUE(save_community_session(m_));
    const std::string text = file_text(sealed());
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(mode_of(sealed()), 0600u);
    EXPECT_EQ(mode_of(folder() / kSealKeyFile), 0600u);
    CommunityManager other;
    ASSERT_TRUE(load_community_session(other));
    EXPECT_EQ(other.snapshot(), m_.snapshot());

    // Another install's key does not open it: the raw text is read as JSON
    // (where the reader stops depends on the random nonce's first bytes).
    fs::remove(folder() / kSealKeyFile);
    (void)sealing_key(true);
    auto r = load_community_session(other);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
}

TEST_F(SessionFiles, PlainFilesAreMigratedAndSealedAtOnce) {
    const std::string plain = R"({"is_logged_in":true,"user":null,"token":"tk","is_sync_active":false})";
    struct Case {
        const char* name;
        fs::path plain_at;
        bool sealed_exists;
    } cases[] = {
        {"session folder", folder() / kPlainSessionFile, false},
        {"application data", env_.home() / ".local/share/app-id" / kPlainSessionFile, false},
        {"sealed file wins", folder() / kPlainSessionFile, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(env_.home() / ".config");
        fs::remove_all(env_.home() / ".local");
        CommunitySettings s;
        s.app_data_folder = env_.home() / ".local/share/app-id";
        CommunityManager m(s);
        EnvScope::write_file(c.plain_at, plain);
        if (c.sealed_exists) EnvScope::write_file(sealed(), "  \n" + std::string(R"({"is_logged_in":false,"is_sync_active":true})"));
        ASSERT_TRUE(load_community_session(m));
        if (c.sealed_exists) {
            EXPECT_TRUE(fs::exists(c.plain_at));
            EXPECT_EQ(m.snapshot().is_sync_active, true);
        } else {
            EXPECT_FALSE(fs::exists(c.plain_at));
            EXPECT_EQ(m.snapshot().token, "tk");
        }
        // Stored sealed from now on.
        EXPECT_NE(file_text(sealed()).front(), '{');
        EXPECT_EQ(mode_of(sealed()), 0600u);
    }
}

TEST_F(SessionFiles, DeviceIdentity) {
    const fs::path id_file = env_.home() / "Documents/Zuzorir/bin/state/synchronization/device_id.txt";
    const std::string id = get_device_id();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(file_text(id_file), id);
    EXPECT_EQ(get_device_id(), id);
    EnvScope::write_file(id_file, "  ");
    EXPECT_EQ(get_device_id(), "");
    EnvScope::write_file(id_file, "\xff");
    EXPECT_NE(get_device_id(), id);
    env_.unset("COMPUTERNAME");
    env_.unset("HOSTNAME");
    EXPECT_EQ(get_device_name(), "Desktop Terminal");
    env_.set("HOSTNAME", "box");
    EXPECT_EQ(get_device_name(), "box");
}

TEST(Signing, FixedVectors) {
    EXPECT_EQ(hmac_sha256_sign("zzr.community.login.sign.k0x1!!", "1700000000", R"({"action":"login"})"),
              "c18ef02388b9d317fad99f5b6493166615c7ea4c81188b689edcf84cd9b25b16");
    EXPECT_EQ(guest_signature(1700000000, "zzr.broker.guest.accounts.k0x11"),
              "60f546fc1ebc51321adf0ab4f1fdc6435c5f568d5c7e4dca35b41e7c9216ba76");
    EXPECT_EQ(CommunitySettings{}.login_signing_key.size(), 31u);
    EXPECT_EQ(CommunitySettings{}.broker_application_key.size(), 31u);
    // The values the services hold.
    EXPECT_EQ(CommunitySettings{}.login_signing_key, "zzr.community.login." "sign.k0x1!!");
    EXPECT_EQ(CommunitySettings{}.broker_application_key, "zzr.broker.guest." "accounts.k0x11");
}

TEST(Bodies, ByteForByte) {
    EnvScope env;
    env.set("HOSTNAME", "My PC #1");
    const std::string id = get_device_id();
    EXPECT_EQ(login_body("a@b.c", "p\"w"),
              R"({"action":"login","device_id":")" + id +
                  R"(","device_name":"My PC #1","email":"a@b.c","is_mobile":false,"password":"p\"w"})");
    EXPECT_EQ(pulse_body(""), R"({"device_id":")" + id + R"(","device_name":"My PC #1","is_mobile":false,"token":""})");
    AccountRequest r{"e@x", "pw", "Acc", 10000.0, 100};
    EXPECT_EQ(signed_in_account_body(r),
              R"({"account_name":"Acc","account_type":"demo","leverage":100,"password":"pw","starting_balance":10000.0})");
    EXPECT_EQ(guest_account_body(r, 1700000000, "zzr.broker.guest.accounts.k0x11"),
              R"({"account_name":"Acc","account_type":"demo","action":"new","is_in_app":true,"leverage":100,"password":"pw","signature":"60f546fc1ebc51321adf0ab4f1fdc6435c5f568d5c7e4dca35b41e7c9216ba76","starting_balance":10000.0,"timestamp":1700000000,"user_id":"e@x"})");
    EXPECT_EQ(percent_encode("My PC #1 é~"), "My%20PC%20%231%20%C3%A9~");
    EXPECT_EQ(sync_connection_address("https://h:1/base", "a b", "dev", "My PC #1"),
              "wss://h:1/base/ws/sync?token=a%20b&device_id=dev&device_name=My%20PC%20%231&is_mobile=false");
}

TEST(Manifest, SmallTree) {
    EnvScope env;
    const fs::path root = env.root() / "ws";
    const auto put = [&](const std::string& rel, const std::string& text) { EnvScope::write_file(root / rel, text); };
    put("strategies/b.tbc", "b");
    put("strategies/A.tbc", "");
    put("strategies/notes.txt", "n");
    put("strategies/.hidden.tbc", "h");
    put("strategies/zeta/x.tbc", "x");
    put("strategies/.git/y.tbc", "y");
    put("templates/a.ctx", "a");
    put("templates/b.json", "{}");
    put("templates/c.txt", "c");
    put("presets/p.json", "abc");
    put("presets/p.ctx", "p");
    put("indicators/I.TBC", "i");
    fs::create_directories(root / "indicators/empty");
    fs::create_directory_symlink(root / "strategies", root / "presets/link.json");
    fs::create_symlink(root / "presets/p.json", root / "presets/q.json");
    ASSERT_EQ(::mkfifo((root / "presets/fifo.json").c_str(), 0600), 0);

    auto m = build_sync_manifest(root);
    ASSERT_TRUE(m);
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const auto names = [](const json& list) {
        std::vector<std::string> v;
        for (const auto& e : list) v.push_back(e["name"]);
        return v;
    };
    EXPECT_EQ((*m)["version"], "1.0");
    EXPECT_EQ((*m)["device_id"], get_device_id());
    EXPECT_EQ(names((*m)["strategies"]), (std::vector<std::string>{"zeta", "A.tbc", "b.tbc"}));
    EXPECT_EQ(names((*m)["strategies"][0]["items"]), (std::vector<std::string>{"x.tbc"}));
    EXPECT_EQ(names((*m)["templates"]), (std::vector<std::string>{"a.ctx", "b.json"}));
    // Links are left out: a device could never fetch them.
    EXPECT_EQ(names((*m)["presets"]), (std::vector<std::string>{"fifo.json", "p.json"}));
    EXPECT_EQ(names((*m)["indicators"]), (std::vector<std::string>{"empty"}));
    const json& dir = (*m)["indicators"][0];
    EXPECT_EQ(dir["items"], json::array());
    EXPECT_EQ(dir["size"], 0);
    EXPECT_EQ(dir["hash"], "");
    EXPECT_EQ(dir["is_dir"], true);
    // The FIFO: nothing read through it.
    EXPECT_EQ((*m)["presets"][0]["size"], 0);
    EXPECT_EQ((*m)["presets"][0]["hash"], empty);
    EXPECT_FALSE((*m)["presets"][0].contains("items"));
    EXPECT_EQ((*m)["presets"][1]["size"], 3);
    EXPECT_EQ((*m)["presets"][1]["hash"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ((*m)["strategies"][1]["hash"], empty);

    const std::string file = file_text(env.home() / "Documents/Zuzorir/bin/state/synchronization/sync.json");
    EXPECT_EQ(file, records::json::write_json_value(*m, true));
    EXPECT_TRUE(file.starts_with("{\n  \"device_id\": "));
    EXPECT_NE(file.back(), '\n');
    EXPECT_NE(file.find("\"items\": []"), std::string::npos);

    // No workspace folders: four empty arrays.
    auto bare = build_sync_manifest(env.root() / "nothing");
    ASSERT_TRUE(bare);
    for (const char* f : {"indicators", "strategies", "templates", "presets"}) EXPECT_EQ((*bare)[f], json::array());
}

// The link's outbound end as the tests see it.
class Recorder final : public SyncSender {
public:
    void push_text(std::string text) override { texts.push_back(std::move(text)); }
    void push_close() override { ++closes; }
    std::vector<std::string> texts;
    int closes = 0;
};

TEST(Messages, WhatTheDesktopAnswers) {
    testing::TempHome home;
    const fs::path root = home.documents() / "Zuzorir/trading";
    EnvScope::write_file(root / "strategies/x.tbc", "abc");
    EnvScope::write_file(root / "strategies/notes.txt", "n");
    EnvScope::write_file(root / "secret.tbc", "s");
    EnvScope::write_file(root / "strategies/.h/y.tbc", "y");
    fs::create_directories(root / "strategies/dir.tbc");
    fs::create_symlink(root / "secret.tbc", root / "strategies/out.tbc");
    fs::create_directory_symlink(root, root / "strategies/loop");
    ASSERT_EQ(::mkfifo((root / "strategies/pipe.tbc").c_str(), 0600), 0);

    CommunityManager m;
    auto rec = std::make_shared<Recorder>();
    m.sync_sender = rec;
    auto sink = std::make_shared<RecordingSink>();
    const std::string own = get_device_id();

    struct Case {
        json msg;
        std::vector<std::string> sent;  // message types
        std::vector<std::string> events;
        bool ends = false;
    } cases[] = {
        {{{"type", "REQ_FILE"}, {"from_device", "phone"}, {"folder", "strategies"}, {"file_name", "x.tbc"}},
         {"RES_FILE"}, {}},
        {{{"type", "REQ_FILE"}, {"from_device", own}, {"folder", "strategies"}, {"file_name", "x.tbc"}}, {}, {}},
        {{{"type", "REQ_FILE"}, {"from_device", "phone"}, {"folder", "strategies"}, {"file_name", "notes.txt"}}, {}, {}},
        {{{"type", "REQ_FILE"}, {"from_device", "phone"}, {"folder", "strategies"}, {"file_name", "../secret.tbc"}}, {}, {}},
        {{{"type", "REQ_FILE"}, {"from_device", "phone"}, {"folder", ""}, {"file_name", "secret.tbc"}}, {}, {}},
        {{{"type", "REQ_FILE"}, {"from_device", "phone"}, {"folder", "strategies"}, {"file_name", "out.tbc"}}, {}, {}},
        {{{"type", "REQ_FILE"}, {"from_device", "phone"}, {"folder", "strategies/loop"}, {"file_name", "secret.tbc"}}, {}, {}},
        {{{"type", "REQ_FILE"}, {"from_device", "phone"}, {"folder", "strategies/.h"}, {"file_name", "y.tbc"}}, {}, {}},
        {{{"type", "REQ_FILE"}, {"from_device", "phone"}, {"folder", "strategies"}, {"file_name", "dir.tbc"}}, {}, {}},
        {{{"type", "REQ_FILE"}, {"from_device", "phone"}, {"folder", "strategies"}, {"file_name", "pipe.tbc"}}, {}, {}},
        {{{"type", "REQ_FILE"}}, {}, {}},
        {{{"type", "REQ_MANIFEST"}, {"from_device", own}}, {}, {}},
        {{{"type", "REQ_MANIFEST"}, {"from_device", "phone"}},
         {"RES_MANIFEST"},
         {R"({"paired":true,"status":"generating"})"}},
        {{{"type", "REQ_MANIFEST"}, {"from_device", "phone"}}, {"RES_MANIFEST"}, {}},
        {{{"type", "SYSTEM_USER_JOINED"}},
         {"RES_MANIFEST"},
         {R"({"other_device":"unknown","paired":true,"status":"connected"})"}},
        {{{"type", "SYSTEM_USER_JOINED"}, {"device_id", "ph1"}},
         {"RES_MANIFEST"},
         {R"({"other_device":"ph1","paired":true,"status":"connected"})"}},
        {{{"type", "SYSTEM_USER_JOINED"}, {"device_id", own}}, {}, {}},
        {{{"type", "RES_FILE"}}, {}, {}},
        {{{"type", "RES_MANIFEST"}}, {}, {}},
        {json::array(), {}, {}},
        {{{"type", 3}}, {}, {}},
        {{{"type", "SYSTEM_USER_LEFT"}},
         {},
         {R"({"message":"Disconnected by Mobile","paired":false,"status":"disconnected"})"},
         true},
    };
    const fs::path manifest_file = home.documents() / "Zuzorir/bin/state/synchronization/sync.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.msg.dump());
        rec->texts.clear();
        const auto before = sink->events().size();
        EXPECT_EQ(handle_sync_message(m, sink, c.msg), c.ends);
        std::vector<std::string> types, events;
        for (const auto& t : rec->texts) types.push_back(json::parse(t)["type"]);
        const auto all = sink->events();
        for (auto i = before; i < all.size(); ++i) events.push_back(all[i].payload);
        EXPECT_EQ(types, c.sent);
        EXPECT_EQ(events, c.events);
        if (c.sent == std::vector<std::string>{"RES_FILE"}) {
            EXPECT_EQ(rec->texts[0], R"({"content":"YWJj","file_name":"x.tbc","folder":"strategies","from_device":")" +
                                         own + R"(","type":"RES_FILE"})");
        }
        if (c.sent == std::vector<std::string>{"RES_MANIFEST"}) {
            const json sent = json::parse(rec->texts[0]);
            const std::string content = sent["content"];
            // Just built: compact; read from the file: the file's text as it is.
            if (c.events.size() == 1 && c.events[0].find("generating") != std::string::npos) {
                EXPECT_EQ(content.find('\n'), std::string::npos);
            } else {
                EXPECT_EQ(content, file_text(manifest_file));
            }
        }
    }
    m.sync_sender.reset();
    auto none = send_manifest(m, sink);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "WebSocket not connected");
}

TEST(Pulse, RestartLeavesOnePulseAndStopIsQuietWhenIdle) {
    EnvScope env;
    auto m = std::make_shared<CommunityManager>();
    ::testing::internal::CaptureStdout();
    stop_pulse_loop(*m);
    start_pulse_loop(m);
    start_pulse_loop(m);
    EXPECT_TRUE(pulse_running(*m));
    stop_pulse_loop(*m);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::size_t n = 0;
    for (std::size_t p = 0; (p = out.find("🛑 [PULSE] Background loop stopped.", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, 2u);
    EXPECT_FALSE(pulse_running(*m));
}

}  // namespace
}  // namespace zz::community

namespace zz::community {
namespace {

TEST(Requests, SecretsGoOverHttpsOnly) {
    testing::EnvScope env;
    CommunitySettings s;
    s.api_base_address = "http://127.0.0.1:9";
    s.broker_account_address = "http://127.0.0.1:9";
    auto m = std::make_shared<CommunityManager>(s);
    auto login = community_login(m, "a@b", "pw");
    ASSERT_FALSE(login);
    EXPECT_NE(login.error().find("http"), std::string::npos) << login.error();
    auto account = community_create_trading_account(*m, AccountRequest{"a@b", "pw", "A", 1.0, 1});
    ASSERT_FALSE(account);
    EXPECT_TRUE(account.error().starts_with("Network request failed: ")) << account.error();
    auto devices = community_get_online_devices(*m);
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error(), "Not logged in");
}

}  // namespace
}  // namespace zz::community

namespace zz::community {
namespace {

TEST(Link, SwitchingOnSignedOutFailsAndKeepsTheWish) {
    testing::EnvScope env;
    auto m = std::make_shared<CommunityManager>();
    auto sink = std::make_shared<RecordingSink>();
    community_set_sync_active(m, true, sink);
    for (int i = 0; i < 500 && sink->events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sink->events().size(), 1u);
    EXPECT_EQ(sink->events()[0].name, "community-sync-status");
    EXPECT_EQ(sink->events()[0].payload, R"({"error":"Not logged in","status":"error"})");
    EXPECT_TRUE(m->snapshot().is_sync_active);
    // Switching off without a link still tells the interface.
    community_set_sync_active(m, false, sink);
    ASSERT_EQ(sink->events().size(), 2u);
    EXPECT_EQ(sink->events()[1].payload, R"({"manual":true,"paired":false,"status":"disconnected"})");
    EXPECT_FALSE(m->snapshot().is_sync_active);
}

}  // namespace
}  // namespace zz::community
