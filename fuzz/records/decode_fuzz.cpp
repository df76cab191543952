// Feeds arbitrary bytes to the record decoders. The first byte picks the
// record. A decode either fails with a text or yields a record whose encoding
// is exactly the bytes it consumed (for records without maps, whose order and
// duplicate keys the encoding does not keep) and decodes to itself again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "records/binary.hpp"
#include "records/broker.hpp"
#include "records/history.hpp"
#include "records/metadata.hpp"
#include "records/tbc.hpp"

namespace {

using namespace zz::records;

template <class T, bool kCanonical>
void check(std::span<const std::uint8_t> data) {
    binary::Reader reader(data);
    auto r = decode_record<T>(reader);
    if (!r) {
        if (r.error().message.empty()) std::abort();
        return;
    }
    const std::size_t consumed = data.size() - reader.remaining();
    const auto encoded = encode_record(*r);
    if (encoded.size() != binary::encoded_size(*r)) std::abort();
    if constexpr (kCanonical) {
        if (encoded.size() != consumed || std::memcmp(encoded.data(), data.data(), consumed) != 0)
            std::abort();
    }
    auto again = decode_record<T>(encoded);
    if (!again || encode_record(*again) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 10) {
        case 0: check<BinaryMessage, false>(rest); break;
        case 1: check<SecureTBCFile, true>(rest); break;
        case 2: check<TbcBytecode, true>(rest); break;
        case 3: check<HistoryUpdate, true>(rest); break;
        case 4: check<ClosedPosition, true>(rest); break;
        case 5: check<CompletedOrder, true>(rest); break;
        case 6: check<StrategyMetadata, true>(rest); break;
        case 7: check<IndicatorMetadata, true>(rest); break;
        case 8: check<SymbolConfig, false>(rest); break;
        default: check<std::vector<LivePosition>, true>(rest); break;
    }
    return 0;
}
