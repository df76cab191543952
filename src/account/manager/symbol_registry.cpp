/*
 * Keeps symbol metadata in a hash map under a normalised key, so that different spellings of one
 * symbol reach the same record. put_list normalises each symbol and fills two maps, one with the
 * record and one with the text as it was put; look-ups by symbol go through with_key, which builds
 * a key only when the text isn't one already. One shared mutex guards both maps: readers share it,
 * while put_list and clear hold it alone. Those two also raise the version counter, which tells a
 * cache that its copies may be stale.
 */
#include "account/manager/symbol_registry.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <mutex>

#include "base/utf8.hpp"

namespace zz::market {

namespace {

// True when the text is already its own key: ASCII, none of the removed
// characters, no lower-case letter, no white space at either end. Most
// symbols are, and are looked up without building a key.
bool is_key(std::string_view s) {
    // The empty test comes first because front and back are undefined on an empty view; empty text
    // counts as its own key.
    if (!s.empty() && (s.front() == ' ' || s.back() == ' ' || (s.front() >= 0x09 && s.front() <= 0x0d) ||
                       (s.back() >= 0x09 && s.back() <= 0x0d)))
        return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Any non-ASCII byte forces the slow path, since it may belong to a letter with an
        // upper-case form or to Unicode white space.
        if (u >= 0x80 || (c >= 'a' && c <= 'z') || c == '-' || c == '/' || c == '\\' || c == '_') return false;
    }
    return true;
}

}  // namespace

std::string SymbolMetadataRegistry::normalize_key(std::string_view symbol) {
    if (is_key(symbol)) return std::string(symbol);
    std::string removed;
    removed.reserve(symbol.size());
    // Removal comes before trimming, so "- EURUSD" first becomes " EURUSD" and then "EURUSD".
    // Testing single bytes can't split a character, as the bytes of a multi-byte UTF-8 sequence
    // are all 0x80 or above.
    for (char c : symbol)
        if (c != '-' && c != '/' && c != '\\' && c != '_') removed += c;
    // Unicode white space at both ends, then full upper-casing.
    std::size_t begin = 0, end = removed.size();
    while (begin < end) {
        std::size_t i = begin;
        const char32_t c = base::utf8::next(removed, i);
        if (!u_isUWhiteSpace(static_cast<UChar32>(c))) break;
        begin = i;
    }
    while (end > begin) {
        // Steps back over continuation bytes (binary 10xxxxxx) to reach the first byte of the last
        // character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(removed[start]) & 0xC0) == 0x80) --start;
        std::size_t i = start;
        const auto d = base::utf8::decode(removed, i);
        // A character that doesn't end exactly at end means a malformed tail, which is kept rather
        // than trimmed.
        if (start + d.length != end || !u_isUWhiteSpace(static_cast<UChar32>(d.c))) break;
        end = start;
    }
    const std::string_view trimmed = std::string_view(removed).substr(begin, end - begin);
    std::string key;
    // The root locale keeps keys independent of the machine's language settings. Full upper-casing
    // can change the length: "ß" becomes "SS".
    icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(key);
    return key;
}

template <class F>
auto SymbolMetadataRegistry::with_key(std::string_view symbol, F&& f) const {
    // f must return a value that doesn't point into its argument, because the key built below dies
    // on return.
    if (is_key(symbol)) return f(symbol);
    const std::string key = normalize_key(symbol);
    return f(std::string_view(key));
}

std::optional<records::SymbolMetadata> SymbolMetadataRegistry::get(std::string_view symbol) const {
    return with_key(symbol, [&](std::string_view key) -> std::optional<records::SymbolMetadata> {
        // Locked only after the key is built, so normalising never holds up a writer. The record
        // is copied out before the lock is released.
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
    // Held for the whole list, so readers see either none or all of it.
    std::unique_lock lock(mutex_);
    for (auto& m : list) {
        // The stored record names its symbol by the key itself; the venue's
        // own text stays beside it for subscriptions.
        std::string key = normalize_key(m.symbol);
        // The key is copied here and moved only in the last step, which needs it last. For
        // "eur/usd" the record goes under "EURUSD" and given_ keeps "eur/usd"; of two spellings in
        // one list, the later wins.
        given_.insert_or_assign(key, std::move(m.symbol));
        m.symbol = key;
        map_.insert_or_assign(std::move(key), std::move(m));
    }
    version_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<std::string> SymbolMetadataRegistry::find_key_with_prefix(std::string_view first,
                                                                        std::string_view second) const {
    // The prefixes are compared as given, without normalising. The map has no order, so which of
    // several matching keys is returned is unspecified.
    std::shared_lock lock(mutex_);
    for (const auto& [key, _] : map_)
        if (key.starts_with(first) || key.starts_with(second)) {
            auto it = given_.find(key);
            return it != given_.end() ? it->second : key;
        }
    return std::nullopt;
}

void SymbolMetadataRegistry::clear() {
    std::unique_lock lock(mutex_);
    map_.clear();
    given_.clear();
    version_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<SymbolMetadataRegistry> process_symbol_registry() {
    // The pointer is never deleted, so the registry stays usable while other static objects are
    // destroyed at exit. Initialisation of the local static is thread-safe.
    static auto* registry = new std::shared_ptr<SymbolMetadataRegistry>(std::make_shared<SymbolMetadataRegistry>());
    return *registry;
}

}  // namespace zz::market
