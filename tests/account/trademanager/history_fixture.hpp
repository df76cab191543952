/*
 * Builds the surroundings of a history storage test: a temporary folder, options that keep shards
 * and key file inside it, and sample records with predictable fields. options_in turns the
 * background work off, so queued writes wait until the test calls run_cycle. Declare the TempDir
 * before the engine, so that the engine is destroyed first and the folder is removed after it.
 */
#pragma once
// A private folder per test and storage engines that keep their shards and
// master key in it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "account/trademanager/storage/history_storage.hpp"
#include "account/trademanager/storage/storage_engine.hpp"

namespace zz::trademanager::test {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "zz-history-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters, which is why it gets a mutable
        // string.
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
};

// Two calls with the same root but different key names give engines that share the shards and not
// the key.
inline storage::StorageOptions options_in(const std::filesystem::path& root, std::string provider = "mt5/50123",
                                          std::string key_name = "master.key") {
    storage::StorageOptions o;
    o.provider_folder = [provider] { return provider; };
    o.shard_folder = [root](const std::string& p) { return root / "Documents" / "Zuzorir" / "cache" / p / "trademanager"; };
    o.master_key_file = root / "data" / key_name;
    // The legacy row test seals a row under this same text, so the two must change together.
    o.seed = "a test seed";
    o.background = false;
    return o;
}

// A file that cannot be opened reads as an empty string.
inline std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The other fields derive from the arguments: closed(1, 100) has deal 1001 and opened_at 90.
// closed_at must be at least 10, or the unsigned subtraction wraps.
inline records::ClosedPosition closed(std::uint64_t id, std::uint64_t closed_at, std::string symbol = "EURUSD",
                                      std::string comment = "") {
    records::ClosedPosition p;
    p.position_id = id;
    p.deal_id = id + 1000;
    p.account_number = 50123;
    p.symbol = std::move(symbol);
    p.side = "buy";
    p.volume = 1;
    p.entry_price = 1.1;
    p.exit_price = 1.2;
    p.opened_at = closed_at - 10;
    p.closed_at = closed_at;
    p.comment = std::move(comment);
    return p;
}

inline records::CompletedOrder completed(std::uint64_t id, std::uint64_t completed_at, std::string symbol = "EURUSD",
                                         std::string comment = "") {
    records::CompletedOrder o;
    o.order_id = id;
    o.account_number = 50123;
    o.symbol = std::move(symbol);
    o.order_type = "limit";
    o.side = "sell";
    o.status = "filled";
    o.completed_at = completed_at;
    o.created_at = completed_at - 5;
    o.comment = std::move(comment);
    return o;
}

// Captures standard output for one block. A failure's reason goes to the
// same output: a capture ended by a failed assertion's return shows what it
// held.
struct StdoutCapture {
    StdoutCapture() { testing::internal::CaptureStdout(); }
    // A copy would end the same capture a second time in its destructor.
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture() {
        if (taken) return;
        const std::string held = take();
        // The capture has ended by now, so this reaches the real output. HasFailure covers the
        // whole test so far, not just this block.
        if (testing::Test::HasFailure()) std::fputs(held.c_str(), stdout);
    }
    // Call it at most once; the flag then tells the destructor that nothing is left to fetch.
    std::string take() {
        std::fflush(stdout);
        taken = true;
        return testing::internal::GetCapturedStdout();
    }
    bool taken = false;
};

}  // namespace zz::trademanager::test
