/*
 * Turns a broker name and an account id into a relative folder key and places that key below the
 * documents, home or data folder. The current account is one process-wide value behind a mutex.
 * The path functions without arguments take a single copy of it and build the path from that copy
 * after the lock is released, so a change made meanwhile cannot alter a path half way. Where no
 * base folder is known, the relative path itself is the result.
 */
#include "storage/storage_folders.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unicode/locid.h>

#include <mutex>

#include "data/paths/user_dirs.hpp"

namespace zz::storage {
namespace fs = std::filesystem;

namespace {

struct Values {
    std::mutex mutex;
    StorageAccount account;
};

// Created on the first call, which C++ makes thread-safe, so no start-up order between source
// files matters.
Values& values() {
    static Values v;
    return v;
}

// The root locale keeps the result independent of the user's language: under Turkish rules "I"
// would become a dotless i and give another folder.
std::string lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Keeps the letters and digits (and '-' when asked) of an account id, lower-cased.
std::string filter_account(std::string_view id, bool keep_dash) {
    std::string kept;
    const auto* s = reinterpret_cast<const uint8_t*>(id.data());
    const auto n = static_cast<int32_t>(id.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        // Moves i past one whole code point and sets c negative for ill-formed UTF-8, which is
        // then dropped. The original bytes from start to i are what gets kept.
        U8_NEXT(s, i, n, c);
        if (c < 0) continue;
        if (is_alphanumeric(c) || (keep_dash && c == '-')) kept.append(id.substr(start, i - start));
    }
    return lower(kept);
}

}  // namespace

StorageAccount get_storage_account() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.account;
}

void set_storage_account(std::string broker, std::string account_id) {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    v.account.broker = std::move(broker);
    v.account.account_id = std::move(account_id);
}

std::string get_storage_account_id() { return get_storage_account().account_id; }
std::string get_storage_broker() { return get_storage_account().broker; }

void set_storage_account_id(std::string account_id) {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    v.account.account_id = std::move(account_id);
}

void set_storage_broker(std::string broker) {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    v.account.broker = std::move(broker);
}

// Works through the text one slash-separated part at a time: "a/../b//c" gives "a/b/c", since ".."
// is dropped rather than resolved against "a". "../.." leaves nothing and gives "_".
std::string safe_folder_key(std::string_view key) {
    std::string out;
    while (!key.empty()) {
        auto slash = key.find('/');
        std::string_view part = key.substr(0, slash);
        key = slash == std::string_view::npos ? std::string_view{} : key.substr(slash + 1);
        if (part.empty() || part == "." || part == "..") continue;
        if (!out.empty()) out.push_back('/');
        for (char c : part) {
            if (c != '\0') out.push_back(c);
        }
    }
    return out.empty() ? std::string("_") : out;
}

std::string account_storage_folder(std::string_view provider_id, std::string_view account_id) {
    const std::string provider = lower(provider_id);
    if (provider == "mt5") {
        // The dash survives here but not for ctrader: "AB-12 3" becomes "mt5/ab-123" here and
        // "ctrader/ab123" there.
        std::string id = filter_account(account_id, true);
        return id.empty() ? std::string("mt5") : "mt5/" + id;
    }
    if (provider == "ctrader") {
        std::string id = filter_account(account_id, false);
        return id.empty() ? std::string("ctrader/ctrader") : "ctrader/" + id;
    }
    if (provider == "vizovud" || provider == "zuzorir") return "zuzorir";
    // Takes the provider id as given, not the lower-cased copy, so its case is kept; the account
    // id plays no part in this key.
    return safe_folder_key(provider_id);
}

fs::path config_folder(std::string_view provider_id, std::string_view account_id) {
    const fs::path tail = fs::path("Zuzorir") / "cache" / account_storage_folder(provider_id, account_id) / "config";
    if (auto docs = data::documents_dir()) return *docs / tail;
    return tail;
}

fs::path symbol_config_file_path(std::string_view provider_id, std::string_view account_id) {
    return config_folder(provider_id, account_id) / "symbolconfig.json";
}

fs::path history_folder(const StorageAccount& account) {
    const fs::path tail = fs::path("Zuzorir") / "cache" /
                          account_storage_folder(account.broker, account.account_id) / "History";
    if (auto docs = data::documents_dir()) return *docs / tail;
    // A second choice that config_folder does not have: with no documents folder reported, the
    // history goes to "Documents" below the home folder.
    if (auto home = data::home_dir()) return *home / "Documents" / tail;
    return tail;
}

fs::path history_folder() { return history_folder(get_storage_account()); }

fs::path symbol_cache_file_path(const StorageAccount& account) {
    const fs::path tail = fs::path("cache") / account_storage_folder(account.broker, account.account_id) /
                          "symbol_cache.json";
    // The local variable may share the namespace's name because a name before :: is looked up
    // among namespaces and types only.
    if (auto data = data::data_dir()) return *data / "Diravore" / "Zuzorir" / tail;
    return tail;
}

fs::path symbol_cache_file_path() { return symbol_cache_file_path(get_storage_account()); }

}  // namespace zz::storage
