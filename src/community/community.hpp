#pragma once
// The community client: the sealed session on disk, the device's identity,
// sign-in and its check, the presence pulse, the device list and demo
// accounts, the sync manifest of the workspace folders and the device-sync
// link to a paired mobile device.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/community_records.hpp"
#include "runtime/event_sink.hpp"

namespace zz::connect {
struct HttpResponse;
}

namespace zz::community {

// The keys shared with the maker's services when no setting names others.
std::string default_login_signing_key();
std::string default_broker_application_key();

// The addresses of the maker's services and the keys shared with them; read
// once when the manager is built. Every address must be https.
struct CommunitySettings {
    std::string api_base_address = "https://community.zuzorir.com/api";
    std::string sync_base_address = "https://sync.zuzorir.com";
    std::string broker_account_address = "https://broker.zuzorir.com";
    // The built-in defaults are put together in memory when the settings are
    // made, so the program file holds no readable copy of them.
    std::string login_signing_key = default_login_signing_key();          // 31 bytes
    std::string broker_application_key = default_broker_application_key();  // 31 characters
    // PEM certificates trusted beside the system's store (empty: none).
    std::string extra_ca_file;
    std::chrono::milliseconds request_limit{15000};
    std::chrono::milliseconds relay_open_limit{4000};
    std::chrono::milliseconds pulse_interval{60000};
    // The shell's application data folder (the oldest session file); empty: none known.
    std::filesystem::path app_data_folder;
};

// The defaults above, overridden by ZZ_COMMUNITY_API_URL, ZZ_COMMUNITY_SYNC_URL,
// ZZ_BROKER_ACCOUNT_URL, ZZ_COMMUNITY_LOGIN_KEY, ZZ_BROKER_APP_KEY and
// ZZ_COMMUNITY_CA_FILE; a trailing "/" of an address is dropped.
CommunitySettings settings_from_environment();

struct PulseControl;

// The sending end of the link's outbound queue; never waits. A text pushed
// after the queue has closed is dropped.
class SyncSender {
public:
    virtual ~SyncSender() = default;
    virtual void push_text(std::string text) = 0;
    virtual void push_close() = 0;
};

class CommunityManager {
public:
    explicit CommunityManager(CommunitySettings settings = {});
    ~CommunityManager();

    const CommunitySettings settings;

    mutable std::mutex session_mutex;
    records::CommunityState session;  // under `session_mutex`

    // The link's outbound queue while a link is up; `link_connecting` while an
    // attempt runs. Both under `sync_mutex`.
    std::mutex sync_mutex;
    std::shared_ptr<SyncSender> sync_sender;
    bool link_connecting = false;

    std::mutex pulse_mutex;
    std::shared_ptr<PulseControl> pulse_handle;  // under `pulse_mutex`

    // Set at quit: requests in flight end, no pulse or link starts.
    std::atomic<bool> stopping{false};

    // Coalesced manifest rebuilds of the watcher: one running, one pending.
    std::mutex rebuild_mutex;
    bool rebuild_running = false;
    bool rebuild_pending = false;

    records::CommunityState snapshot() const;

    // One request with the client's own settings: no default headers, https
    // only, no redirect, the time limit, the quit test.
    std::expected<connect::HttpResponse, std::string> request(const std::string& url, const std::string& method,
                                                              const std::map<std::string, std::string>& headers,
                                                              const std::optional<std::string>& body,
                                                              const std::function<bool()>& also_aborted = {}) const;
};

// ---- session and storage ----------------------------------------------
std::filesystem::path session_file_path();  // the session folder
std::filesystem::path sync_state_dir();
inline constexpr const char* kSessionFile = "_zzr_s_0x1.bin";
inline constexpr const char* kPlainSessionFile = "community_session.json";
inline constexpr const char* kSealKeyFile = "_zzr_k_0x1.bin";
std::string get_device_id();
std::string get_device_name();

// The install's 32-byte sealing key in the session folder; made (0600) when
// `create` and there is none.
std::expected<std::string, std::string> sealing_key(bool create);
std::expected<std::string, std::string> encrypt_session_blob(std::string_view plain, std::string_view key);
std::expected<std::string, std::string> decrypt_session_blob(std::string_view text, std::string_view key);

// The session's JSON form, and its reader (messages with their position).
std::string session_json(const records::CommunityState& s);
std::expected<records::CommunityState, std::string> read_session_json(std::string_view text);
std::expected<records::CommunityUser, std::string> read_user(const nlohmann::json& v);

std::expected<void, std::string> load_community_session(CommunityManager& m);
std::expected<void, std::string> save_community_session(CommunityManager& m);

// ---- presence pulse -----------------------------------------------------
std::string pulse_body(std::string_view token);
void start_pulse_loop(const std::shared_ptr<CommunityManager>& m);
void stop_pulse_loop(CommunityManager& m);
bool pulse_running(CommunityManager& m);

// ---- sign-in, check, sign-out -------------------------------------------
std::string hmac_sha256_sign(std::string_view key, std::string_view timestamp, std::string_view body);
std::string login_body(std::string_view identifier, std::string_view password);
// Percent-encoding of every byte but the unreserved ones.
std::string percent_encode(std::string_view text);
// The signed-in user's JSON form (the record's field order).
std::expected<std::string, std::string> community_login(const std::shared_ptr<CommunityManager>& m,
                                                           const std::string& identifier, const std::string& password);
bool community_init(const std::shared_ptr<CommunityManager>& m, const AppHandle& app);
void session_refresh_task(const std::shared_ptr<CommunityManager>& m, const AppHandle& app);
void local_logout(CommunityManager& m, const AppHandle& app);

// ---- devices and accounts -----------------------------------------------
std::expected<nlohmann::json, std::string> community_get_online_devices(CommunityManager& m);
struct AccountRequest {
    std::string email;
    std::string password;
    std::string account_name;
    double starting_balance = 0;
    std::uint32_t leverage = 0;
};
std::string signed_in_account_body(const AccountRequest& r);
std::string guest_account_body(const AccountRequest& r, std::uint64_t timestamp, std::string_view app_key);
std::string guest_signature(std::uint64_t timestamp, std::string_view app_key);
std::expected<nlohmann::json, std::string> community_create_trading_account(CommunityManager& m,
                                                                            const AccountRequest& r);

// ---- manifest -----------------------------------------------------------
// Builds the manifest of the four workspace folders below `root` (the
// workspace root when not given) and writes "sync.json".
std::expected<nlohmann::json, std::string> build_sync_manifest(const std::optional<std::filesystem::path>& root = {});
nlohmann::json walk_sync_folder(const std::filesystem::path& folder, std::string_view sync_folder);
bool compare_sync_entries(const nlohmann::json& a, const nlohmann::json& b);
// Whether `name` is listed in the synchronised folder `folder`.
bool passes_sync_filter(std::string_view folder, std::string_view name);
// The watcher's rebuild: a burst of changes gives one running and one pending build.
void sync_folders_task(const std::shared_ptr<CommunityManager>& m);
// The start-up step: restores the session (then the pulse), builds the manifest once.
void start_community(const std::shared_ptr<CommunityManager>& m, const AppHandle& app);
// Quit: the pulse and the link stop, requests in flight end.
void stop_community(CommunityManager& m);

// ---- device-sync link and messages ---------------------------------------
std::string sync_connection_address(const std::string& sync_base, const std::string& token,
                                    const std::string& device_id, const std::string& device_name);
// The command: true opens the link (one at a time), false switches it off.
void community_set_sync_active(const std::shared_ptr<CommunityManager>& m, bool active, const AppHandle& app);
void deactivate_sync(CommunityManager& m, const AppHandle& app);
// One received message; true when the link is to end.
bool handle_sync_message(CommunityManager& m, const AppHandle& app, const nlohmann::json& msg);
std::expected<void, std::string> send_manifest(CommunityManager& m, const AppHandle& app);
void handle_file_request(CommunityManager& m, const std::string& folder, const std::string& file_name);
// Queues one text on the link; false when no link is up.
bool queue_sync_text(CommunityManager& m, std::string text);

}  // namespace zz::community
