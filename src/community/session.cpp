// The session, sealed on disk under a key of this install, the device's
// identity and the folders the client keeps its files in.
#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "account/connect/web_request.hpp"
#include "base/secret_settings.hpp"
#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "community/community.hpp"
#include "data/paths/user_dirs.hpp"
#include "records/json/core.hpp"
#include "records/json/forms.hpp"

namespace zz::community {
namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, std::string fallback) {
    auto v = base::setting(name);
    return v && !v->empty() ? std::move(*v) : std::move(fallback);
}

std::string without_slash(std::string s) {
    while (s.ends_with('/')) s.pop_back();
    return s;
}

std::string trimmed(std::string_view s) {
    const auto ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

std::string openssl_text() { return "aead::Error"; }

// A key kept masked in the program file and unmasked into the string.
template <std::size_t N>
std::string unmasked(const std::array<unsigned char, N>& masked) {
    std::string out(N, '\0');
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<char>(masked[i] ^ 0x5a);
    return out;
}

}  // namespace

std::string default_login_signing_key() {
    static constexpr std::array<unsigned char, 31> masked = {0x20, 0x20, 0x28, 0x74, 0x39, 0x35, 0x37, 0x37, 0x2f, 0x34, 0x33, 0x2e, 0x23, 0x74, 0x36, 0x35, 0x3d, 0x33, 0x34, 0x74, 0x29, 0x33, 0x3d, 0x34, 0x74, 0x31, 0x6a, 0x22, 0x6b, 0x7b, 0x7b};
    return unmasked(masked);
}

std::string default_broker_application_key() {
    static constexpr std::array<unsigned char, 31> masked = {0x20, 0x20, 0x28, 0x74, 0x38, 0x28, 0x35, 0x31, 0x3f, 0x28, 0x74, 0x3d, 0x2f, 0x3f, 0x29, 0x2e, 0x74, 0x3b, 0x39, 0x39, 0x35, 0x2f, 0x34, 0x2e, 0x29, 0x74, 0x31, 0x6a, 0x22, 0x6b, 0x6b};
    return unmasked(masked);
}

CommunitySettings settings_from_environment() {
    CommunitySettings s;
    s.api_base_address = without_slash(env_or("ZZ_COMMUNITY_API_URL", s.api_base_address));
    s.sync_base_address = without_slash(env_or("ZZ_COMMUNITY_SYNC_URL", s.sync_base_address));
    s.broker_account_address = without_slash(env_or("ZZ_BROKER_ACCOUNT_URL", s.broker_account_address));
    s.login_signing_key = env_or("ZZ_COMMUNITY_LOGIN_KEY", s.login_signing_key);
    s.broker_application_key = env_or("ZZ_BROKER_APP_KEY", s.broker_application_key);
    s.extra_ca_file = env_or("ZZ_COMMUNITY_CA_FILE", "");
    return s;
}

CommunityManager::CommunityManager(CommunitySettings s) : settings(std::move(s)) {}
CommunityManager::~CommunityManager() = default;

records::CommunityState CommunityManager::snapshot() const {
    std::lock_guard lock(session_mutex);
    return session;
}

std::expected<connect::HttpResponse, std::string> CommunityManager::request(
    const std::string& url, const std::string& method, const std::map<std::string, std::string>& headers,
    const std::optional<std::string>& body, const std::function<bool()>& also_aborted) const {
    connect::HttpClientSettings hs;
    hs.total_limit = settings.request_limit;
    hs.default_headers = false;
    hs.follow_redirects = false;
    hs.https_only = true;
    hs.extra_ca_file = settings.extra_ca_file;
    hs.aborted = [this, also_aborted] { return stopping.load() || (also_aborted && also_aborted()); };
    connect::WebRequestService client(hs);
    return client.web_request(url, method, headers, body);
}

fs::path session_file_path() {
    const fs::path base = data::config_dir().value_or(fs::path("."));
    return base / "Diravore" / "Zuzorir";
}

fs::path sync_state_dir() {
    // As the workspace root: the documents folder, else "Documents" at home.
    fs::path docs;
    if (auto d = data::documents_dir()) docs = *d;
    else if (auto h = data::home_dir()) docs = *h / "Documents";
    else docs = ".";
    return docs / "Zuzorir" / "bin" / "state" / "synchronization";
}

std::string get_device_id() {
    const fs::path file = sync_state_dir() / "device_id.txt";
    if (auto text = read_whole(file); text && base::utf8::valid(*text)) return trimmed(*text);
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        for (auto& c : b) c = static_cast<unsigned char>(std::rand());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += fmt::format("{:02x}", b[i]);
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    (void)base::write_file_locked(file, id);
    return id;
}

std::string get_device_name() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        const char* v = std::getenv(name);
        if (v && base::utf8::valid(v)) return v;
    }
    return "Desktop Terminal";
}

std::expected<std::string, std::string> sealing_key(bool create) {
    const fs::path folder = session_file_path();
    const fs::path file = folder / kSealKeyFile;
    std::lock_guard lock(base::path_lock(file));
    if (auto k = read_whole(file)) {
        if (k->size() == 32) return *k;
        wipe(*k);
        if (!create) return std::unexpected(std::string("the sealing key is damaged"));
    } else if (!create) {
        return std::unexpected(std::string("no sealing key"));
    }
    std::string key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32) != 1)
        return std::unexpected(std::string("no random source"));
    std::error_code ec;
    fs::create_directories(folder, ec);
    base::AtomicWrite how;
    how.mode = 0600;
    if (auto w = base::write_file_atomically(file, key, how); !w) {
        wipe(key);
        return std::unexpected(w.error());
    }
    return key;
}

std::expected<std::string, std::string> encrypt_session_blob(std::string_view plain, std::string_view key) {
    if (plain.empty()) return std::string();
    if (key.size() != 32) return std::unexpected(std::string("Encryption failed: invalid key"));
    unsigned char nonce[12];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::unexpected(std::string("Encryption failed: no random source"));
    std::string blob(reinterpret_cast<const char*>(nonce), 12);
    blob.resize(12 + plain.size() + 16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    auto* out = reinterpret_cast<unsigned char*>(blob.data()) + 12;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + plain.size()) == 1;
    if (!ok) return std::unexpected(fmt::format("Encryption failed: {}", openssl_text()));
    return base::base64_encode(blob);
}

std::expected<std::string, std::string> decrypt_session_blob(std::string_view text, std::string_view key) {
    if (text.empty()) return std::string();
    auto blob = base::base64_decode(text);
    if (!blob) return std::unexpected(fmt::format("Base64 decode failed: {}", blob.error()));
    if (blob->size() < 12) return std::unexpected(std::string("Invalid encrypted data format"));
    const auto failed = [] {
        return std::unexpected(fmt::format(
            "Decryption failed: {}. This likely occurred if stored data was moved from another PC.", openssl_text()));
    };
    if (blob->size() < 28 || key.size() != 32) return failed();
    const std::size_t n = blob->size() - 28;
    const auto* bytes = reinterpret_cast<unsigned char*>(blob->data());
    std::string plain(n, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    unsigned char tag[16];
    std::memcpy(tag, bytes + 12 + n, 16);
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &len, bytes + 12, static_cast<int>(n)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    if (!ok) {
        wipe(plain);
        return failed();
    }
    if (auto bad = base::utf8::first_error(plain)) {
        wipe(plain);
        return std::unexpected(
            fmt::format("UTF8 conversion failed: invalid utf-8 sequence of 1 bytes from index {}", bad->valid_up_to));
    }
    std::string result = plain;
    wipe(plain);
    return result;
}

std::string session_json(const records::CommunityState& s) { return records::write_json(s); }

std::expected<records::CommunityState, std::string> read_session_json(std::string_view text) {
    return records::read_json<records::CommunityState>(text);
}

std::expected<records::CommunityUser, std::string> read_user(const nlohmann::json& v) {
    return records::from_json_value<records::CommunityUser>(v);
}

std::expected<void, std::string> load_community_session(CommunityManager& m) {
    const fs::path folder = session_file_path();
    const fs::path file = folder / kSessionFile;
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        if (fs::exists(folder / kPlainSessionFile, ec)) {
            fs::rename(folder / kPlainSessionFile, file, ec);
        } else if (!m.settings.app_data_folder.empty() &&
                   fs::exists(m.settings.app_data_folder / kPlainSessionFile, ec)) {
            fs::create_directories(folder, ec);
            fs::rename(m.settings.app_data_folder / kPlainSessionFile, file, ec);
        }
    }
    if (!fs::exists(file, ec)) return std::unexpected(std::string("No session found"));
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(std::string("No such file or directory (os error 2)"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!base::utf8::valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    const std::string t = trimmed(text);
    const bool plain = !t.empty() && t.front() == '{';
    if (!plain) {
        if (auto key = sealing_key(false)) {
            if (auto opened = decrypt_session_blob(text, *key)) {
                wipe(text);
                text = std::move(*opened);
            }
            wipe(*key);
        }
    }
    auto state = read_session_json(text);
    wipe(text);
    if (!state) return std::unexpected(state.error());
    {
        std::lock_guard lock(m.session_mutex);
        m.session = std::move(*state);
    }
    // A plain session does not stay plain on disk.
    if (plain) (void)save_community_session(m);
    return {};
}

std::expected<void, std::string> save_community_session(CommunityManager& m) {
    const fs::path folder = session_file_path();
    std::string plain = session_json(m.snapshot());
    auto key = sealing_key(true);
    if (!key) {
        wipe(plain);
        return std::unexpected(fmt::format("Encryption failed: {}", key.error()));
    }
    auto sealed = encrypt_session_blob(plain, *key);
    wipe(plain);
    wipe(*key);
    if (!sealed) return std::unexpected(sealed.error());
    std::error_code ec;
    fs::create_directories(folder, ec);
    base::AtomicWrite how;
    how.mode = 0600;
    const fs::path file = folder / kSessionFile;
    std::lock_guard lock(base::path_lock(file));
    return base::write_file_atomically(file, *sealed, how);
}

}  // namespace zz::community
