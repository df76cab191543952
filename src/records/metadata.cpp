/*
 * Puts the binary encoding of indicator metadata behind plain functions; each makes one call into
 * the generic record code, so size, encode and decode share one description.
 */
#include "records/metadata.hpp"

namespace zz::records {

void encode_indicator_metadata(const IndicatorMetadata& metadata, std::vector<std::uint8_t>& out) {
    append_record(metadata, out);
}

std::size_t indicator_metadata_size(const IndicatorMetadata& metadata) {
    return binary::encoded_size(metadata);
}

std::expected<IndicatorMetadata, RecordDecodeError> decode_indicator_metadata(
    binary::Reader& reader) {
    return decode_record<IndicatorMetadata>(reader);
}

}  // namespace zz::records
