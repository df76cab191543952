#pragma once
// The process-wide trading metadata of every catalogue symbol, keyed by the
// symbol with "-", "/", "\" and "_" removed, trimmed of white space and
// upper-cased (the candle store uses the same key). Filled by the catalogue
// intake, read by price rounding, conversions, orders and strategies.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/price_records.hpp"

namespace zz::market {

class SymbolMetadataRegistry {
public:
    static std::string normalize_key(std::string_view symbol);

    std::optional<records::SymbolMetadata> get(std::string_view symbol) const;
    // Price digits only: the intake's look-up, without copying the record.
    std::optional<std::int32_t> digits(std::string_view symbol) const;
    bool contains(std::string_view symbol) const;
    // Stores each record under its normalised symbol, replacing older ones.
    void put_list(std::vector<records::SymbolMetadata> list);
    // The venue's own symbol text of the first key that begins with one of
    // the (upper-case) prefixes.
    std::optional<std::string> find_key_with_prefix(std::string_view first, std::string_view second) const;
    void clear();
    // Changes with every put_list and clear: what a cache of digits checks.
    std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    template <class F>
    auto with_key(std::string_view symbol, F&& f) const;

    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, records::SymbolMetadata, Hash, std::equal_to<>> map_;
    std::unordered_map<std::string, std::string> given_;  // key -> the symbol as put
    std::atomic<std::uint64_t> version_{0};
};

std::shared_ptr<SymbolMetadataRegistry> process_symbol_registry();

}  // namespace zz::market
