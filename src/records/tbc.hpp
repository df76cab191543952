#pragma once
// The records of a compiled-module (.tbc) file. The file's whole content is
// one encoded `SecureTBCFile`; its `scrambled_payload` is an encoded
// `TbcBytecode` after the container logic has scrambled it. What the container
// fields mean (marker, version, key wrapping, tag, checksum) belongs to that
// logic; these records only carry them.

#include <boost/describe.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "records/binary.hpp"
#include "records/metadata.hpp"

namespace zz::records {

// Random filler that no reader looks at.
struct ObfuscationInfo {
    static constexpr std::string_view kName = "ObfuscationInfo";
    std::vector<std::uint8_t> noise;
    std::uint32_t noise_count = 0;
    std::uint64_t noise_word = 0;
    bool operator==(const ObfuscationInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(ObfuscationInfo, (), (noise, noise_count, noise_word))

struct SecureTBCFile {
    static constexpr std::string_view kName = "SecureTBCFile";
    std::array<std::uint8_t, 8> magic{};
    std::uint32_t format_version = 0;
    std::vector<std::uint8_t> wrapped_key;
    std::vector<std::uint8_t> scrambled_payload;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> checksum;
    ObfuscationInfo obfuscation;
    bool operator==(const SecureTBCFile&) const = default;
};
BOOST_DESCRIBE_STRUCT(SecureTBCFile, (),
                      (magic, format_version, wrapped_key, scrambled_payload, signature, checksum,
                       obfuscation))

namespace module_metadata {
struct Indicator {
    static constexpr std::string_view kName = "Indicator";
    static constexpr bool kNewtype = true;
    IndicatorMetadata metadata;
    bool operator==(const Indicator&) const = default;
};
struct Strategy {
    static constexpr std::string_view kName = "Strategy";
    static constexpr bool kNewtype = true;
    StrategyMetadata metadata;
    bool operator==(const Strategy&) const = default;
};
BOOST_DESCRIBE_STRUCT(Indicator, (), (metadata))
BOOST_DESCRIBE_STRUCT(Strategy, (), (metadata))
}  // namespace module_metadata

// What a compiled module is: variant 0 an indicator, variant 1 a strategy.
struct ModuleMetadata : std::variant<module_metadata::Indicator, module_metadata::Strategy> {
    static constexpr std::string_view kName = "ModuleMetadata";
    using variant::variant;
};

struct TbcBytecode {
    static constexpr std::string_view kName = "TbcBytecode";
    std::vector<std::uint8_t> wasm_bytes;
    ModuleMetadata metadata;
    bool operator==(const TbcBytecode&) const = default;
};
BOOST_DESCRIBE_STRUCT(TbcBytecode, (), (wasm_bytes, metadata))

std::vector<std::uint8_t> encode_tbc_bytecode(const TbcBytecode& bytecode);
std::expected<TbcBytecode, RecordDecodeError> decode_tbc_bytecode(
    std::span<const std::uint8_t> data);
std::vector<std::uint8_t> encode_secure_tbc_file(const SecureTBCFile& file);
// Accepts any marker, version and string lengths; the container reader checks them.
std::expected<SecureTBCFile, RecordDecodeError> decode_secure_tbc_file(
    std::span<const std::uint8_t> data);

}  // namespace zz::records
