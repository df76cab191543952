/*
 * Builds the fixed list of built-in indicators once and resolves textual references against it.
 * Lookup goes from strict to loose: the id as given, then a normalised match, then a partial one
 * where list order breaks ties. The registry owns the indicators, so the pointers handed out live
 * as long as it does. Also here are a listing sorted by display name and a helper that slides
 * computed series when old bars fall away.
 */
#include <algorithm>
#include <limits>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "dsl/rustengine/executor/indicators/factories.hpp"
#include "dsl/rustengine/executor/indicators/native_indicator.hpp"
#include "base/text.hpp"

namespace zz::indicators {
namespace {

// The root locale keeps the result independent of the machine's language; under Turkish rules "i"
// would become a dotted capital and ids would stop matching.
std::string to_upper(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string normalise_id(std::string_view id) {
    return base::erase_all(base::erase_all(to_upper(id), " "), "_");
}

}  // namespace

NativeIndicatorRegistry::NativeIndicatorRegistry(std::vector<std::unique_ptr<NativeIndicator>> entries)
    : entries_(std::move(entries)) {
    // The index stores raw pointers to objects owned by entries_, so an entry must not be replaced
    // or removed without updating the index.
    for (const auto& e : entries_) by_id_.emplace(std::string(e->name()), e.get());
}

const NativeIndicator* NativeIndicatorRegistry::exact(std::string_view id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
}

const NativeIndicatorRegistry& native_indicator_registry() {
    // Initialised on the first call, once even when threads race. Insertion order matters, as
    // partial matches return the earliest entry.
    static const NativeIndicatorRegistry registry = [] {
        std::vector<std::unique_ptr<NativeIndicator>> v;
        v.push_back(make_ma());
        v.push_back(make_rsi());
        v.push_back(make_bollinger_bands());
        v.push_back(make_macd());
        v.push_back(make_ma_cross());
        v.push_back(make_momentum());
        v.push_back(make_demarker());
        v.push_back(make_bulls_power());
        v.push_back(make_bears_power());
        v.push_back(make_rvi());
        v.push_back(make_std_dev());
        v.push_back(make_force_index());
        v.push_back(make_mfi());
        v.push_back(make_cmf());
        v.push_back(make_atr());
        v.push_back(make_stoch());
        v.push_back(make_ichimoku());
        v.push_back(make_sar());
        v.push_back(make_obv());
        v.push_back(make_supertrend());
        v.push_back(make_roc());
        v.push_back(make_pivot());
        v.push_back(make_zigzag());
        v.push_back(make_williams_r());
        return NativeIndicatorRegistry(std::move(v));
    }();
    return registry;
}

const NativeIndicator* find_native_indicator(const NativeIndicatorRegistry& registry,
                                             std::string_view reference) {
    if (const auto* hit = registry.exact(reference)) return hit;
    std::string ref = to_upper(reference);
    // Runs after upper-casing, so "native::zig_zag" loses its prefix too and ends as ZIGZAG, equal
    // to the normalised "ZigZag".
    ref = base::erase_all(ref, "NATIVE::");
    ref = base::erase_all(ref, "CUSTOM::");
    ref = base::erase_all(ref, " ");
    ref = base::erase_all(ref, "_");
    for (const auto& e : registry.entries()) {
        if (normalise_id(e->name()) == ref) return e.get();
    }
    // An empty string is found inside any id, so without this minimum a blank reference would
    // return the first entry.
    if (ref.size() >= 3) {
        // Several ids may qualify ("Power"); the registry's fixed order decides.
        for (const auto& e : registry.entries()) {
            // Containment counts both ways: PIV lies within PIVOT, and PIVOTPOINTS contains it.
            const std::string id = normalise_id(e->name());
            if (id.find(ref) != std::string::npos || ref.find(id) != std::string::npos) return e.get();
        }
    }
    return nullptr;
}

std::vector<std::pair<std::string, IndicatorMetadata>> list_native_indicators(
    const NativeIndicatorRegistry& registry) {
    std::vector<std::pair<std::string, IndicatorMetadata>> out;
    for (const auto& e : registry.entries()) out.emplace_back(std::string(e->name()), e->metadata());
    // Sorts by the metadata name, not the id paired with it; equal names keep registry order.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second.name < b.second.name; });
    return out;
}

bool shift_window(SeriesList& series, std::span<const std::size_t> lookbacks, std::size_t dropped,
                  std::size_t settled) {
    if (lookbacks.size() != series.size()) return false;
    // Sizes are checked before anything is altered, so a false return leaves the series untouched.
    for (const auto& s : series)
        if (s.size() < dropped + settled) return false;
    for (std::size_t k = 0; k < series.size(); ++k) {
        Series& s = series[k];
        s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(dropped));
        s.resize(settled);
        // With lookback 3 and settled 5, the first 2 values become NaN. Lookback 0 is handled
        // apart because the unsigned subtraction would wrap.
        const std::size_t warm = std::min(lookbacks[k] > 0 ? lookbacks[k] - 1 : 0, settled);
        std::fill_n(s.begin(), warm, std::numeric_limits<double>::quiet_NaN());
    }
    return true;
}

}  // namespace zz::indicators
