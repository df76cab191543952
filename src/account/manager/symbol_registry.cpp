#include "account/manager/symbol_registry.hpp"

#include <mutex>

namespace zz::market {

std::string SymbolMetadataRegistry::normalize_key(std::string_view symbol) {
    std::string key;
    key.reserve(symbol.size());
    for (char c : symbol)
        if (c != '-' && c != '/' && c != '\\' && c != '_') key += c;
    return key;
}

template <class F>
auto SymbolMetadataRegistry::with_key(std::string_view symbol, F&& f) const {
    // Most symbols hold none of the removed characters: look them up as they are.
    if (symbol.find_first_of("-/\\_") == std::string_view::npos) return f(symbol);
    const std::string key = normalize_key(symbol);
    return f(std::string_view(key));
}

std::optional<records::SymbolMetadata> SymbolMetadataRegistry::get(std::string_view symbol) const {
    return with_key(symbol, [&](std::string_view key) -> std::optional<records::SymbolMetadata> {
        std::shared_lock lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<std::int32_t> SymbolMetadataRegistry::digits(std::string_view symbol) const {
    return with_key(symbol, [&](std::string_view key) -> std::optional<std::int32_t> {
        std::shared_lock lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second.digits;
    });
}

bool SymbolMetadataRegistry::contains(std::string_view symbol) const {
    return with_key(symbol, [&](std::string_view key) {
        std::shared_lock lock(mutex_);
        return map_.find(key) != map_.end();
    });
}

void SymbolMetadataRegistry::put_list(std::vector<records::SymbolMetadata> list) {
    std::unique_lock lock(mutex_);
    for (auto& m : list) {
        std::string key = normalize_key(m.symbol);
        map_.insert_or_assign(std::move(key), std::move(m));
    }
}

std::optional<std::string> SymbolMetadataRegistry::find_key_with_prefix(std::string_view first,
                                                                        std::string_view second) const {
    std::shared_lock lock(mutex_);
    std::string up;
    for (const auto& [key, _] : map_) {
        up = key;
        for (char& c : up)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (up.starts_with(first) || up.starts_with(second)) return key;
    }
    return std::nullopt;
}

void SymbolMetadataRegistry::clear() {
    std::unique_lock lock(mutex_);
    map_.clear();
}

std::shared_ptr<SymbolMetadataRegistry> process_symbol_registry() {
    static auto* registry = new std::shared_ptr<SymbolMetadataRegistry>(std::make_shared<SymbolMetadataRegistry>());
    return *registry;
}

}  // namespace zz::market
