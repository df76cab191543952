#pragma once
// Which broker account is current, the folder key made from it, and the cache
// folders and files below that key. Nothing here creates a folder.
#include <filesystem>
#include <string>
#include <string_view>

namespace zz::storage {

// The broker folder name and the storage account id, always read and written
// together so that a path never mixes one account's broker with another's id.
struct StorageAccount {
    std::string broker = "zuzorir";
    std::string account_id;
    bool operator==(const StorageAccount&) const = default;
};

StorageAccount get_storage_account();
void set_storage_account(std::string broker, std::string account_id);

std::string get_storage_account_id();
std::string get_storage_broker();
void set_storage_account_id(std::string account_id);
void set_storage_broker(std::string broker);

// The account folder key ("zuzorir", "mt5/50123", "ctrader/4711", ...). The key
// is always a relative path of plain folder names: "..", "." and empty
// components of a provider id are dropped, so it cannot leave the cache folder.
std::string account_storage_folder(std::string_view provider_id, std::string_view account_id);

// Reduces a text to a relative path of plain folder names ("_" when nothing is left).
std::string safe_folder_key(std::string_view key);

// documents / "Zuzorir/cache" / key / "config", else that path relative to the
// working folder.
std::filesystem::path config_folder(std::string_view provider_id, std::string_view account_id);
std::filesystem::path symbol_config_file_path(std::string_view provider_id, std::string_view account_id);

// The folder of the candle caches for an account (the current one by default).
std::filesystem::path history_folder(const StorageAccount& account);
std::filesystem::path history_folder();

// data / "Diravore/Zuzorir/cache" / key / "symbol_cache.json", else
// "cache" / key / "symbol_cache.json" relative to the working folder.
std::filesystem::path symbol_cache_file_path(const StorageAccount& account);
std::filesystem::path symbol_cache_file_path();

}  // namespace zz::storage
