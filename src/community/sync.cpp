// The sync manifest of the four workspace folders, the device-sync link to
// the relay and what the desktop answers on it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "account/connect/async_queue.hpp"
#include "account/connect/websocket_stream.hpp"
#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/beneath.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "community/community.hpp"
#include "data/paths/user_dirs.hpp"
#include "data/paths/workspace.hpp"
#include "records/json/core.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_asio.hpp"

namespace zz::community {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kSyncFolders[] = {"indicators", "strategies", "templates", "presets"};
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string digest_hex(std::string_view data) {
    unsigned char d[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += fmt::format("{:02x}", d[i]);
    return s;
}

std::uint64_t now_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

// A regular file's bytes, opened without following a link; nothing for a
// link, a special file or a read failure.
std::optional<std::string> regular_file_bytes(const fs::path& p) {
    base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto data = base::read_fd(fd.get());
    if (!data) return std::nullopt;
    return std::move(*data);
}

void say(const std::string& line) { base::log::out("{}", line); }

void emit(const AppHandle& app, const char* name, const json& payload) {
    if (app) app->emit(name, records::json::write_json_value(payload));
}

}  // namespace

// ---- manifest ---------------------------------------------------------------

bool passes_sync_filter(std::string_view folder, std::string_view name) {
    if (folder == "indicators" || folder == "strategies") return name.ends_with(".tbc");
    if (folder == "templates") return name.ends_with(".ctx") || name.ends_with(".json");
    if (folder == "presets") return name.ends_with(".json");
    return false;
}

bool compare_sync_entries(const json& a, const json& b) {
    const auto dir = [](const json& e) {
        const auto it = e.find("is_dir");
        return it != e.end() && it->is_boolean() && it->get<bool>();
    };
    const auto name = [](const json& e) {
        const auto it = e.find("name");
        return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (dir(a) != dir(b)) return dir(a);
    return name(a) < name(b);
}

json walk_sync_folder(const fs::path& folder, std::string_view sync_folder) {
    json list = json::array();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return list;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        const std::string name = data::path_text(path.filename());
        if (!name.empty() && name.front() == '.') continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // A link is never followed, so a device could never fetch what it
        // names: it is left out of the list.
        if (S_ISLNK(st.st_mode)) continue;
        const std::uint64_t modified = st.st_mtim.tv_sec >= 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
        if (S_ISDIR(st.st_mode)) {
            list.push_back(json{{"name", name}, {"is_dir", true}, {"items", walk_sync_folder(path, sync_folder)},
                                {"size", 0}, {"hash", ""}, {"modified", modified}});
            continue;
        }
        if (!passes_sync_filter(sync_folder, name)) continue;
        // Special files are listed empty: nothing is read through them.
        const auto bytes = regular_file_bytes(path);
        list.push_back(json{{"name", name},
                            {"is_dir", false},
                            {"size", bytes ? bytes->size() : 0},
                            {"hash", bytes ? digest_hex(*bytes) : kEmptyDigest},
                            {"modified", modified}});
        if (ec) break;
    }
    std::vector<json> v(list.begin(), list.end());
    std::stable_sort(v.begin(), v.end(), compare_sync_entries);
    return json(v);
}

std::expected<json, std::string> build_sync_manifest(const std::optional<fs::path>& given_root) {
    fs::path root;
    if (given_root) {
        root = *given_root;
    } else {
        auto r = data::get_workspace_root();
        if (!r) return std::unexpected(r.error());
        root = *r;
    }
    json manifest = {{"version", "1.0"}, {"device_id", get_device_id()}, {"timestamp", now_seconds()}};
    for (const char* f : kSyncFolders) {
        std::error_code ec;
        manifest[f] = fs::exists(root / f, ec) ? walk_sync_folder(root / f, f) : json::array();
    }
    const fs::path file = sync_state_dir() / "sync.json";
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // Builds may overlap: each replaces the whole file in one step.
    (void)base::write_file_locked(file, records::json::write_json_value(manifest, true));
    return manifest;
}

void sync_folders_task(const std::shared_ptr<CommunityManager>& m) {
    {
        std::lock_guard lock(m->rebuild_mutex);
        if (m->rebuild_running) {
            m->rebuild_pending = true;
            return;
        }
        m->rebuild_running = true;
    }
    runtime::post_blocking([m] {
        for (;;) {
            (void)build_sync_manifest();
            std::lock_guard lock(m->rebuild_mutex);
            if (!m->rebuild_pending || m->stopping.load()) {
                m->rebuild_running = false;
                m->rebuild_pending = false;
                return;
            }
            m->rebuild_pending = false;
        }
    });
}

void start_community(const std::shared_ptr<CommunityManager>& m, const AppHandle& app) {
    (void)app;
    if (load_community_session(*m)) start_pulse_loop(m);
    runtime::post_blocking([] { (void)build_sync_manifest(); });
}

// ---- link ---------------------------------------------------------------------

struct SyncOut {
    bool close = false;
    std::string text;
};

namespace {
// One link's sending end; the last one gone closes the queue.
class QueueSender final : public SyncSender {
public:
    explicit QueueSender(std::shared_ptr<connect::AsyncQueue<SyncOut>> q) : queue_(std::move(q)) {}
    ~QueueSender() override { queue_->close(); }
    void push_text(std::string text) override { (void)queue_->push(SyncOut{false, std::move(text)}); }
    void push_close() override { (void)queue_->push(SyncOut{true, {}}); }

private:
    std::shared_ptr<connect::AsyncQueue<SyncOut>> queue_;
};
}  // namespace

bool queue_sync_text(CommunityManager& m, std::string text) {
    std::lock_guard lock(m.sync_mutex);
    if (!m.sync_sender) return false;
    m.sync_sender->push_text(std::move(text));
    return true;
}

std::string sync_connection_address(const std::string& sync_base, const std::string& token,
                                    const std::string& device_id, const std::string& device_name) {
    std::string base = sync_base;
    for (std::size_t p = 0; (p = base.find("https://", p)) != std::string::npos; p += 6) base.replace(p, 8, "wss://");
    return fmt::format("{}/ws/sync?token={}&device_id={}&device_name={}&is_mobile={}", base, percent_encode(token),
                       device_id, percent_encode(device_name), "false");
}

namespace {

asio::awaitable<void> sync_writer_task(std::shared_ptr<connect::WsStream> ws,
                                       std::shared_ptr<connect::AsyncQueue<SyncOut>> queue) {
    say("🧵 [SYNC] Writer task started.");
    for (;;) {
        auto next = co_await queue->pop();
        if (!next) break;
        if (next->close) {
            co_await ws->close_gracefully();
            continue;
        }
        auto w = co_await ws->write_text(std::move(next->text));
        if (!w) {
            base::log::err("❌ [SYNC] Writer error: {}", w.error());
            break;
        }
    }
    queue->close();
    co_await ws->close_gracefully();
    say("🛑 [SYNC] Writer task terminated.");
}

asio::awaitable<bool> handle_on_pool(std::shared_ptr<CommunityManager> m, AppHandle app, json msg) {
    co_return handle_sync_message(*m, app, msg);
}

asio::awaitable<void> sync_reader_task(std::shared_ptr<connect::WsStream> ws, std::shared_ptr<CommunityManager> m,
                                       AppHandle app, std::shared_ptr<SyncSender> own,
                                       std::shared_ptr<std::atomic<bool>> cancelled) {
    say("🧵 [SYNC] Reader task started.");
    for (;;) {
        connect::WsRead r = co_await ws->read();
        // Pings and pongs are seen by the control hook, which tests the flag too.
        if (cancelled->load()) {
            say("🛑 [SYNC] Reader task received cancellation signal.");
            break;
        }
        if (r.kind == connect::WsFrame::Closed || r.kind == connect::WsFrame::Ended ||
            r.kind == connect::WsFrame::Error)
            break;
        bool active = false;
        {
            std::lock_guard lock(m->session_mutex);
            active = m->session.is_sync_active;
        }
        if (!active) {
            say("🛑 [SYNC] Reader task received cancellation signal.");
            break;
        }
        if (r.kind != connect::WsFrame::Text) continue;
        auto v = records::json::json_value_from_slice(r.data);
        if (!v) continue;
        // File work runs on the blocking pool; the next message waits for it.
        const bool end = co_await asio::co_spawn(runtime::blocking_pool(), handle_on_pool(m, app, std::move(*v)),
                                                 asio::use_awaitable);
        if (end) break;
    }
    say("🔌 Sync WebSocket Disconnected (Reader)");
    bool mine = false;
    {
        std::lock_guard lock(m->sync_mutex);
        mine = m->sync_sender == own;
    }
    bool was_active = false;
    {
        std::lock_guard lock(m->session_mutex);
        was_active = m->session.is_sync_active;
        // A later link owns the flag once the slot holds it.
        if (mine) m->session.is_sync_active = false;
    }
    emit(app, "community-sync-status", json{{"manual", !was_active}, {"paired", false}, {"status", "disconnected"}});
    {
        std::lock_guard lock(m->sync_mutex);
        if (m->sync_sender == own) m->sync_sender.reset();
    }
    // With the last sender gone the writer ends: it says goodbye with a close
    // frame and closes the socket.
    own.reset();
}

asio::awaitable<void> sync_connect_task(std::shared_ptr<CommunityManager> m, AppHandle app, runtime::Strand strand) {
    const auto fail = [&](const std::string& why) {
        base::log::err("❌ [SYNC] Failed to connect Sync WS: {}", why);
        emit(app, "community-sync-status", json{{"error", why}, {"status", "error"}});
        std::lock_guard lock(m->sync_mutex);
        m->link_connecting = false;
    };
    std::optional<std::string> token;
    {
        std::lock_guard lock(m->session_mutex);
        token = m->session.token;
    }
    if (!token) {
        fail("Not logged in");
        co_return;
    }
    const std::string id = get_device_id();
    const std::string name = get_device_name();
    const std::string url = sync_connection_address(m->settings.sync_base_address, *token, id, name);
    say(fmt::format("🔌 [SYNC] Connecting to Sync WebSocket: {}",
                    sync_connection_address(m->settings.sync_base_address, "***", id, name)));
    auto target = connect::parse_ws_url(url);
    if (!target) {
        fail(target.error());
        co_return;
    }
    // The token travels only over TLS.
    if (!target->tls) {
        fail("the sync address is not https");
        co_return;
    }
    auto opened = co_await connect::open_websocket(strand, *target, m->settings.relay_open_limit,
                                                   m->settings.extra_ca_file, 64u << 20);
    if (!opened) {
        fail(opened.error());
        co_return;
    }
    std::shared_ptr<connect::WsStream> ws = std::move(*opened);
    auto queue = std::make_shared<connect::AsyncQueue<SyncOut>>(strand);
    std::shared_ptr<SyncSender> sender = std::make_shared<QueueSender>(queue);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<connect::WsStream> weak_ws = ws;
    std::weak_ptr<CommunityManager> weak_m = m;
    ws->on_control = [weak_ws, weak_m, cancelled](bool) {
        auto mm = weak_m.lock();
        if (!mm) return;
        std::lock_guard lock(mm->session_mutex);
        if (mm->session.is_sync_active) return;
        cancelled->store(true);
        if (auto s = weak_ws.lock()) s->close_now();
    };
    {
        std::lock_guard lock(m->sync_mutex);
        m->sync_sender = sender;
        m->link_connecting = false;
        if (m->stopping.load()) m->sync_sender.reset();
    }
    runtime::spawn(strand, sync_writer_task(ws, queue));
    emit(app, "community-sync-status", json{{"paired", false}, {"status", "connected"}});
    runtime::spawn(strand, sync_reader_task(ws, m, app, sender, cancelled));
}

}  // namespace

void community_set_sync_active(const std::shared_ptr<CommunityManager>& m, bool active, const AppHandle& app) {
    if (!active) {
        deactivate_sync(*m, app);
        return;
    }
    {
        std::lock_guard lock(m->session_mutex);
        m->session.is_sync_active = true;
    }
    {
        // One link at a time.
        std::lock_guard lock(m->sync_mutex);
        if (m->link_connecting || m->sync_sender || m->stopping.load()) return;
        m->link_connecting = true;
    }
    auto strand = runtime::make_strand();
    runtime::spawn(strand, sync_connect_task(m, app, strand));
}

void deactivate_sync(CommunityManager& m, const AppHandle& app) {
    {
        std::lock_guard lock(m.session_mutex);
        m.session.is_sync_active = false;
    }
    say("🔌 [SYNC] Deactivating sync manually...");
    std::lock_guard lock(m.sync_mutex);
    if (m.sync_sender) {
        say("🔌 [SYNC] Sending Close message to Sync WS...");
        m.sync_sender->push_close();
    }
    say("🛑 [SYNC] Cancelling Sync Tasks...");
    m.sync_sender.reset();
    say("✅ [SYNC] Deactivation complete.");
    emit(app, "community-sync-status", json{{"manual", true}, {"paired", false}, {"status", "disconnected"}});
}

void stop_community(CommunityManager& m) {
    m.stopping.store(true);
    stop_pulse_loop(m);
    std::shared_ptr<SyncSender> sender;
    {
        std::lock_guard lock(m.sync_mutex);
        sender = std::move(m.sync_sender);
    }
    if (sender) sender->push_close();
}

// ---- messages -------------------------------------------------------------------

namespace {

std::string member(const json& msg, const char* key, std::string fallback = {}) {
    const auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

bool handle_sync_message(CommunityManager& m, const AppHandle& app, const json& msg) {
    if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return false;
    const std::string type = msg["type"].get<std::string>();
    if (type == "REQ_MANIFEST") {
        const std::string from = member(msg, "from_device");
        if (from == get_device_id()) return false;
        say(fmt::format("💻 [SYNC] PC received request for manifest from device: {}", from));
        (void)send_manifest(m, app);
        return false;
    }
    if (type == "REQ_FILE") {
        if (member(msg, "from_device") == get_device_id()) return false;
        const std::string folder = member(msg, "folder");
        const std::string file_name = member(msg, "file_name");
        say(fmt::format("💻 [SYNC] PC received request for file: {}/{}", folder, file_name));
        handle_file_request(m, folder, file_name);
        return false;
    }
    if (type == "SYSTEM_USER_JOINED") {
        const std::string id = member(msg, "device_id", "unknown");
        const std::string name = member(msg, "device_name", id);
        if (id == get_device_id()) return false;
        say(fmt::format("🔌 [SYNC] Peer joined: {} ({})", name, id));
        say("💻 [SYNC] Responding to peer with manifest...");
        (void)send_manifest(m, app);
        emit(app, "community-sync-status", json{{"other_device", name}, {"paired", true}, {"status", "connected"}});
        return false;
    }
    if (type == "SYSTEM_USER_LEFT") {
        say("🔌 [SYNC] Peer left, dropping mobile connection 100% as requested.");
        emit(app, "community-sync-status",
             json{{"message", "Disconnected by Mobile"}, {"paired", false}, {"status", "disconnected"}});
        return true;
    }
    return false;
}

std::expected<void, std::string> send_manifest(CommunityManager& m, const AppHandle& app) {
    const fs::path file = sync_state_dir() / "sync.json";
    std::string text;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        say("🛠️ Manifest missing, generating now...");
        emit(app, "community-sync-status", json{{"paired", true}, {"status", "generating"}});
        auto built = build_sync_manifest();
        if (!built) return std::unexpected(built.error());
        text = records::json::write_json_value(*built);
    } else {
        auto read = base::read_whole_file(file);
        if (!read) return std::unexpected(read.error());
        if (!base::utf8::valid(*read)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        text = std::move(*read);
    }
    json message = {{"content", text}, {"from_device", get_device_id()}, {"type", "RES_MANIFEST"}};
    if (!queue_sync_text(m, records::json::write_json_value(message)))
        return std::unexpected(std::string("WebSocket not connected"));
    return {};
}

void handle_file_request(CommunityManager& m, const std::string& folder, const std::string& file_name) {
    // Only what the manifest can list is served: one of the four folders,
    // its filter, no hidden component and no link at any step.
    const std::string rel = folder + "/" + file_name;
    std::vector<std::string> parts;
    for (std::size_t b = 0;;) {
        const auto e = rel.find('/', b);
        parts.push_back(rel.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    if (parts.size() < 2 || std::find(std::begin(kSyncFolders), std::end(kSyncFolders), parts.front()) ==
                                std::end(kSyncFolders))
        return;
    for (const auto& p : parts)
        if (p.empty() || p.front() == '.') return;
    if (!passes_sync_filter(parts.front(), parts.back())) return;
    auto root = data::get_workspace_root();
    if (!root) return;
    base::UniqueFd dir(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd_num = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
    if (fd_num < 0) return;
    base::UniqueFd fd(static_cast<int>(fd_num));
    // A FIFO or a device would stall the reader.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    auto bytes = base::read_fd(fd.get());
    if (!bytes) return;
    json message = {{"content", base::base64_encode(*bytes)},
                    {"file_name", file_name},
                    {"folder", folder},
                    {"from_device", get_device_id()},
                    {"type", "RES_FILE"}};
    (void)queue_sync_text(m, records::json::write_json_value(message));
}

}  // namespace zz::community
