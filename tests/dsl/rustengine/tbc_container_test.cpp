/*
 * Seals byte strings and encoded modules into a container record, encodes the record as a file,
 * and checks that reading undoes both steps or refuses with a fixed error text. Sealing scrambles
 * the content under a fresh key, stores that key wrapped, and adds a signature, a checksum and
 * filler. The tests work at two levels: write_secure_tbc and read_secure_tbc handle the record,
 * while seal_tbc_bytecode and open_tbc_bytes add the bytecode and file encodings around it.
 * Passing {} as the keys selects the process-wide defaults on both sides, so a test that wants a
 * mismatch has to supply a key to one side.
 */
#include "dsl/rustengine/tbc_container.hpp"
#include "dsl/rustengine/tbc_format.hpp"
#include "records/sample_metadata.hpp"
#include "dsl/rustengine/fake_rustc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>

namespace zz::rustengine {
namespace {

using namespace zz::rustengine::testing;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Copies the bytes with memcpy because an offset such as 60 + n need not be aligned for a direct
// load. The value comes out in the host's byte order, so the expected numbers hold on a
// little-endian host, which matches the file. The caller must keep off + 8 within the buffer.
std::uint64_t u64_at(const Bytes& b, std::size_t off) {
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}

// For the four-byte fields; off + 4 must stay within the buffer, and the byte order is the host's
// as in u64_at.
std::uint32_t u32_at(const Bytes& b, std::size_t off) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Metadata samples hold NaN levels, so equality is bit for bit on the encoding.
bool same(const records::TbcBytecode& a, const records::TbcBytecode& b) {
  // The module bytes and the variant index are compared first, so a difference there ends the
  // check before either record is encoded.
  return a.wasm_bytes == b.wasm_bytes && a.metadata.index() == b.metadata.index() &&
         records::encode_tbc_bytecode(a) == records::encode_tbc_bytecode(b);
}

// Works at record level so that a test can inspect or damage single fields before the file
// encoding. Leaving out the keys seals with the same defaults that read_secure_tbc({}, ...) uses.
records::SecureTBCFile seal(const Bytes& content, const ContainerKeys& keys = {}) {
  auto f = write_secure_tbc(keys, content);
  EXPECT_TRUE(f) << f.error().display();
  return *f;
}

// Pins the layout by absolute offset. Each variable-length field is an eight-byte count followed
// by its bytes, so everything behind the payload shifts by n. With the 13 bytes used here, the
// signature's count sits at 73, the checksum's at 145, the filler's at 185, and the whole file is
// 221 bytes long.
TEST(TbcContainer, ByteLayoutOfAWrittenFile) {
  const Bytes content = bytes_of("hello, module");
  const std::size_t n = content.size();
  auto file = seal(content);
  Bytes enc = records::encode_secure_tbc_file(file);
  ASSERT_EQ(enc.size(), n + tbc::kFileOverhead);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 8), (Bytes{0x54, 0x42, 0x43, 0x53, 1, 2, 3, 4}));
  // The magic takes offsets 0 to 7 and the version 8 to 11. The wrapped key's count at 12 is
  // followed by 32 key bytes, which puts the payload's count at 12 + 8 + 32 = 52.
  EXPECT_EQ(u32_at(enc, 8), 4u);
  EXPECT_EQ(u64_at(enc, 12), 32u);
  EXPECT_EQ(u64_at(enc, 52), n);
  EXPECT_EQ(u64_at(enc, 60 + n), 64u);
  EXPECT_EQ(u64_at(enc, 132 + n), 32u);
  EXPECT_EQ(u64_at(enc, 172 + n), 16u);
  // The count may be any number from 100 to 499, so a range is checked and not a value. It takes
  // four bytes, and eight more bytes end the file: 196 + 4 + 8 = 208, plus n.
  const std::uint32_t count = u32_at(enc, 196 + n);
  EXPECT_GE(count, 100u);
  EXPECT_LE(count, 499u);
  // Checksum is SHA-256 of the scrambled bytes; the signature is one digest twice.
  Bytes sum(32);
  // Passing n, the length of the plain content, also relies on scrambling keeping the length
  // unchanged.
  SHA256(file.scrambled_payload.data(), n, sum.data());
  EXPECT_EQ(file.checksum, sum);
  EXPECT_EQ(Bytes(file.signature.begin(), file.signature.begin() + 32),
            Bytes(file.signature.begin() + 32, file.signature.end()));
  EXPECT_NE(file.scrambled_payload, content);
}

// With n = 0 just the fixed 208 bytes remain, and the signed input shrinks to the signing key
// alone. That lets the test compute the whole expected signature itself.
TEST(TbcContainer, EmptyContent) {
  auto file = seal({});
  EXPECT_EQ(records::encode_secure_tbc_file(file).size(), 208u);
  const auto& k = container_key_defaults().signing;
  Bytes d(32);
  SHA256(k.data(), k.size(), d.data());
  Bytes twice = d;
  // The second half comes from d and not from twice, because inserting a vector's own range into
  // itself is not allowed.
  twice.insert(twice.end(), d.begin(), d.end());
  EXPECT_EQ(file.signature, twice);
  auto opened = read_secure_tbc({}, file);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// Sealing is not repeatable byte for byte, so tests compare opened content and not two sealed
// files.
TEST(TbcContainer, FreshKeyPerFileSameContent) {
  const Bytes content = bytes_of("same content, sealed twice");
  auto a = seal(content), b = seal(content);
  EXPECT_NE(a.wrapped_key, b.wrapped_key);
  EXPECT_NE(a.scrambled_payload, b.scrambled_payload);
  EXPECT_EQ(read_secure_tbc({}, a).value(), content);
  EXPECT_EQ(read_secure_tbc({}, b).value(), content);
}

// Every field damaged, each with the reader's verdict. An empty expectation
// means the file still opens to the original bytes.
TEST(TbcContainer, TamperTable) {
  using F = records::SecureTBCFile;
  // The damage function edits a copy of a good record. The full display text is compared because
  // every refusal in the table has the same error kind, which cannot tell the checks apart.
  struct Case {
    const char* name;
    std::function<void(F&)> damage;
    std::string expected;
  };
  // The rows also fix the order of the checks. A flipped payload bit spoils both signature and
  // checksum, and the signature's text comes back, so that check runs first. Signature byte 40
  // lies in the second copy of the digest, bytes 32 to 63, so comparing the first 32 bytes would
  // not be enough. The rows with an empty expectation show that the signature covers neither the
  // magic nor the filler.
  const Case cases[] = {
      {"magic first byte", [](F& f) { f.magic[0] ^= 1; }, "Decryption failed: Invalid WASM TBC magic header"},
      {"magic last byte", [](F& f) { f.magic[7] = 5; }, "Decryption failed: Invalid WASM TBC magic header"},
      {"magic of a bare module", [](F& f) { f.magic = {0, 'a', 's', 'm', 1, 0, 0, 0}; },
       "Decryption failed: Invalid WASM TBC magic header"},
      {"alternative magic", [](F& f) { f.magic = tbc::kAltMagic; }, ""},
      {"version 3", [](F& f) { f.format_version = 3; }, "Decryption failed: Unsupported WASM TBC version: 3"},
      {"version 5", [](F& f) { f.format_version = 5; }, "Decryption failed: Unsupported WASM TBC version: 5"},
      // The version is checked before the signature is computed.
      {"version and content", [](F& f) { f.format_version = 0; f.scrambled_payload[0] ^= 1; },
       "Decryption failed: Unsupported WASM TBC version: 0"},
      {"content bit", [](F& f) { f.scrambled_payload[5] ^= 0x10; },
       "Decryption failed: WASM signature verification failed"},
      {"content cut short", [](F& f) { f.scrambled_payload.pop_back(); },
       "Decryption failed: WASM signature verification failed"},
      {"signature byte", [](F& f) { f.signature[40] ^= 1; }, "Decryption failed: WASM signature verification failed"},
      {"signature of one digest", [](F& f) { f.signature.resize(32); },
       "Decryption failed: WASM signature verification failed"},
      {"signature empty", [](F& f) { f.signature.clear(); }, "Decryption failed: WASM signature verification failed"},
      {"checksum byte", [](F& f) { f.checksum[0] ^= 1; }, "Decryption failed: WASM checksum verification failed"},
      {"checksum 31 bytes", [](F& f) { f.checksum.pop_back(); },
       "Decryption failed: WASM checksum verification failed"},
      {"wrapped key 31 bytes", [](F& f) { f.wrapped_key.pop_back(); }, "Decryption failed: Invalid key length"},
      {"wrapped key 33 bytes", [](F& f) { f.wrapped_key.push_back(0); }, "Decryption failed: Invalid key length"},
      {"filler bytes", [](F& f) { f.obfuscation.noise.assign(3, 7); }, ""},
      {"filler count and word", [](F& f) { f.obfuscation.noise_count = 0; f.obfuscation.noise_word = 1; }, ""},
  };
  const Bytes content = bytes_of("module bytes and metadata, encoded");
  const F good = seal(content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh copy of one sealed record, so damage does not add up from row
    // to row.
    F f = good;
    c.damage(f);
    // The damaged record survives the file encoding unchanged.
    auto reread = records::decode_secure_tbc_file(records::encode_secure_tbc_file(f));
    ASSERT_TRUE(reread);
    ASSERT_EQ(*reread, f);
    auto r = read_secure_tbc({}, *reread);
    if (c.expected.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, TbcError::Kind::DecryptionFailed);
      EXPECT_EQ(r.error().display(), c.expected);
    }
  }
}

// The wrapped key is outside the signature: damaging it gives wrong bytes,
// which the TbcBytecode decoding then refuses.
TEST(TbcContainer, DamagedWrappedKeyGivesWrongContent) {
  records::TbcBytecode bc{Bytes{0, 'a', 's', 'm', 1, 0, 0, 0}, records::module_metadata::Indicator{
                                                                  records::test::sample_indicator()}};
  const Bytes plain = records::encode_tbc_bytecode(bc);
  auto f = seal(plain);
  // The plain encoding starts with the module's eight-byte count, here 8, with its low byte first.
  // Key byte 7 acts on payload byte 7, the top byte of that count, and any nonzero value there
  // makes the count at least 2^56.
  f.wrapped_key[7] ^= 0xff;
  auto r = read_secure_tbc({}, f);
  // The checksum matches as well, because it too is taken over the scrambled bytes, which are
  // untouched.
  ASSERT_TRUE(r);
  EXPECT_NE(*r, plain);
  Bytes file_bytes = records::encode_secure_tbc_file(f);
  auto opened = open_tbc_bytes({}, file_bytes);
  // The top byte of the module's count is off, so the count runs past the data.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().stage, TbcOpenError::Stage::DecodeBytecode);
}

// A file cut at any length fails in decoding, before the container is asked.
TEST(TbcContainer, TruncatedFileFailsInDecoding) {
  records::TbcBytecode bc{Bytes(40, 7), records::module_metadata::Strategy{records::test::sample_strategy()}};
  Bytes file = seal_tbc_bytecode({}, bc).value();
  // The loop runs from an empty file to one byte short of the full one. A cut inside a count, a
  // field or the filler must give the same error text.
  for (std::size_t len = 0; len < file.size(); ++len) {
    auto r = open_tbc_bytes({}, std::span(file.data(), len));
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().stage, TbcOpenError::Stage::DecodeFile) << len;
    EXPECT_EQ(r.error().text, "io error: unexpected end of file") << len;
  }
  // Bytes after the record are ignored.
  file.push_back(0xAA);
  EXPECT_TRUE(same(open_tbc_bytes({}, file).value(), bc));
}

TEST(TbcContainer, RoundTripThroughAFile) {
  TempTree tree;
  // Nothing in the test creates the indicators folder, so write_tbc_file has to make it.
  const fs::path path = tree.root() / "indicators" / "ma.tbc";
  // Both records go to the same path, so the second write replaces an existing file. The second
  // one also has an empty module, which must come back empty and not as an error.
  const records::TbcBytecode cases[] = {
      {Bytes{0, 'a', 's', 'm', 1, 0, 0, 0, 9, 9}, records::module_metadata::Indicator{records::test::sample_indicator()}},
      {Bytes{}, records::module_metadata::Strategy{records::test::sample_strategy()}},
  };
  for (const auto& bc : cases) {
    auto sealed = seal_tbc_bytecode({}, bc);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(write_tbc_file(path, *sealed));
    auto back = read_tbc_file(path);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *sealed);
    auto opened = open_tbc_bytes({}, *back);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_TRUE(same(*opened, bc));
  }
  // Rewriting leaves no temporary file behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ma.tbc"});
  EXPECT_FALSE(read_tbc_file(tree.root() / "missing.tbc"));
}

// A file written by an earlier build must still open: catches any change of
// the default keys or of the layout.
TEST(TbcContainer, FixtureWrittenWithTheDefaultKeysOpens) {
  // A round trip inside one process would still pass after such a change, since writer and reader
  // would change together. Stored bytes do not move with the code.
  const fs::path fixture = fs::path(ZZ_SOURCE_DIR) / "tests/dsl/rustengine/fixtures/hello.tbc";
  auto bytes = read_tbc_file(fixture);
  ASSERT_TRUE(bytes) << bytes.error();
  auto file = records::decode_secure_tbc_file(*bytes);
  ASSERT_TRUE(file);
  auto plain = read_secure_tbc({}, *file);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(*plain, bytes_of("fixture content of the default keys"));
}

TEST(TbcContainer, SuppliedKeys) {
  const Bytes content = bytes_of("supplied keys");
  // The signing key stays unset, so the signature still verifies under the defaults and just the
  // unwrapping goes wrong.
  ContainerKeys wrap;
  wrap.wrapping_key[3] = 1;
  // Sealed with a supplied wrapping key, opened with the defaults: wrong bytes, no error.
  auto r = read_secure_tbc({}, seal(content, wrap));
  ASSERT_TRUE(r);
  EXPECT_NE(*r, content);
  EXPECT_EQ(read_secure_tbc(wrap, seal(content, wrap)).value(), content);

  ContainerKeys sign;
  sign.signing_key[0] = 9;
  // A different signing key is noticed, unlike a different wrapping key, because it goes into the
  // digest that the reader computes again.
  auto s = read_secure_tbc({}, seal(content, sign));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Decryption failed: WASM signature verification failed");
  EXPECT_EQ(read_secure_tbc(sign, seal(content, sign)).value(), content);
  // The last 32 bytes play no part.
  ContainerKeys reserved;
  reserved.reserved.fill(0xee);
  EXPECT_EQ(read_secure_tbc(reserved, seal(content)).value(), content);
}

TEST(TbcContainer, KeySettings) {
  const ContainerKeyDefaults builtin = resolve_container_key_defaults(nullptr, nullptr);
  EXPECT_EQ(container_key_defaults().wrapping, builtin.wrapping);  // no setting in the test run
  EXPECT_EQ(container_key_defaults().signing, builtin.signing);

  // Two hex digits make one byte, so 64 times 'a' gives 32 bytes of 0xaa.
  const std::string hex(64, 'a');
  ::testing::internal::CaptureStderr();
  // One good and one malformed setting in the same call show that each key is resolved on its own:
  // the first is taken and the second falls back to the built-in key. The warning must name the
  // malformed setting without repeating its value, since that value may be a mistyped key.
  auto set = resolve_container_key_defaults(hex.c_str(), "not-a-key-zz-secret");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::array<std::uint8_t, 32> aa;
  aa.fill(0xaa);
  EXPECT_EQ(set.wrapping, aa);
  EXPECT_EQ(set.signing, builtin.signing);
  EXPECT_THAT(err, ::testing::HasSubstr(tbc::kSigningKeySetting));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("zz-secret")));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr(tbc::kWrappingKeySetting)));
}

TEST(TbcContainer, ErrorTexts) {
  using K = TbcError::Kind;
  struct Case {
    TbcError e;
    const char* display;
    const char* debug;
  };
  // The detail text appears for the three kinds that carry one, and the number just for
  // UnsupportedVersion. The debug form puts the detail in quotes and escapes quotes inside it,
  // while the display form prints it unchanged.
  const Case cases[] = {
      {{K::EncryptionFailed, "x", 0}, "Encryption failed: x", "EncryptionFailed(\"x\")"},
      {{K::DecryptionFailed, "say \"no\"", 0}, "Decryption failed: say \"no\"", "DecryptionFailed(\"say \\\"no\\\"\")"},
      {{K::InvalidSignature, "", 0}, "Invalid signature", "InvalidSignature"},
      {{K::InvalidChecksum, "", 0}, "Invalid checksum", "InvalidChecksum"},
      {{K::InvalidMagicHeader, "", 0}, "Invalid magic header", "InvalidMagicHeader"},
      {{K::UnsupportedVersion, "", 7}, "Unsupported version: 7", "UnsupportedVersion(7)"},
      {{K::KeyGenerationFailed, "", 0}, "Key generation failed", "KeyGenerationFailed"},
      {{K::ObfuscationFailed, "y", 0}, "Obfuscation failed: y", "ObfuscationFailed(\"y\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
}

}  // namespace
}  // namespace zz::rustengine
