/*
 * Binds the generic record codec to the two module records behind plain functions. Encoding
 * returns the bytes directly, while a failed decode comes back as the error value of
 * std::expected.
 */
#include "records/tbc.hpp"

namespace zz::records {

std::vector<std::uint8_t> encode_tbc_bytecode(const TbcBytecode& bytecode) {
    return encode_record(bytecode);
}

std::expected<TbcBytecode, RecordDecodeError> decode_tbc_bytecode(
    std::span<const std::uint8_t> data) {
    return decode_record<TbcBytecode>(data);
}

std::vector<std::uint8_t> encode_secure_tbc_file(const SecureTBCFile& file) {
    return encode_record(file);
}

std::expected<SecureTBCFile, RecordDecodeError> decode_secure_tbc_file(
    std::span<const std::uint8_t> data) {
    return decode_record<SecureTBCFile>(data);
}

}  // namespace zz::records
