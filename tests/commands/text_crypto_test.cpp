#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/file_registration.hpp"
#include "commands/text_crypto.hpp"
#include "invoke_helpers.hpp"

using namespace zz::commands;

namespace {

TEST(TextCrypto, RoundTripsAndLengths) {
    EXPECT_EQ(*encrypt_text(""), "");
    EXPECT_EQ(*decrypt_text(""), "");
    struct Case {
        std::string plain;
        std::size_t chars;
    };
    for (const auto& c : {Case{"a", 40}, Case{"ab", 40}, Case{"abc", 44}, Case{"Grüße 📈 €", 0}}) {
        auto e1 = encrypt_text(c.plain);
        auto e2 = encrypt_text(c.plain);
        ASSERT_TRUE(e1 && e2);
        EXPECT_NE(*e1, *e2);  // fresh nonce each time
        if (c.chars != 0) {
            EXPECT_EQ(e1->size(), c.chars);
        }
        EXPECT_EQ(base64_decode(*e1)->size(), 28 + c.plain.size());
        EXPECT_EQ(*decrypt_text(*e1), c.plain);
        EXPECT_EQ(*decrypt_text(*e2), c.plain);
    }
}

// Long texts reach the cipher in pieces; any piece size gives the same
// ciphertext stream, so texts written one way open the other way.
TEST(TextCrypto, PiecesOfAnySizeGiveTheSameText) {
    std::string plain;
    for (int i = 0; plain.size() < 10000; ++i) plain += "line " + std::to_string(i) + " Grüße\n";
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{4096}, plain.size() - 1,
                              plain.size(), detail::kCipherChunk}) {
        SCOPED_TRACE(chunk);
        auto chunked = detail::encrypt_text(plain, chunk);
        ASSERT_TRUE(chunked) << chunked.error();
        EXPECT_EQ(decrypt_text(*chunked), plain);
        auto whole = encrypt_text(plain);
        ASSERT_TRUE(whole);
        EXPECT_EQ(detail::decrypt_text(*whole, chunk), plain);
        // A changed last byte of ciphertext is still caught after the pieces.
        std::string raw = *base64_decode(*whole);
        raw[raw.size() - 17] ^= 1;
        EXPECT_FALSE(detail::decrypt_text(base64_encode(raw), chunk));
    }
}

TEST(TextCrypto, DecryptFailures) {
    const std::string failed =
        "Decryption failed: aead::Error. This likely occurred if stored data was moved from another PC.";
    EXPECT_EQ(decrypt_text(base64_encode("short")).error(), "Invalid encrypted data format");
    EXPECT_EQ(decrypt_text(base64_encode(std::string(20, 'x'))).error(), failed);
    auto enc = *encrypt_text("secret value");
    auto raw = *base64_decode(enc);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        std::string bad = raw;
        bad[i] ^= 1;
        EXPECT_EQ(decrypt_text(base64_encode(bad)).error(), failed) << i;
    }
    for (std::string b64 : std::vector<std::string>{enc.substr(0, enc.size() - 1), enc.substr(0, 4) + " " + enc.substr(4), std::string("ab-_")})
        EXPECT_EQ(decrypt_text(b64).error().rfind("Base64 decode failed: ", 0), 0u) << b64;

    // Another identity text and salt cannot open it.
    ::setenv("ZUZORIR_KEY_SALT", "another-salt-of-thirty-three-chars", 1);
    EXPECT_EQ(decrypt_text(enc).error(), failed);
    ::unsetenv("ZUZORIR_KEY_SALT");
    EXPECT_EQ(*decrypt_text(enc), "secret value");
}

TEST(TextCrypto, Base64IsStrict) {
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(*base64_decode("Zm8="), "fo");
    EXPECT_FALSE(base64_decode("Zm8"));
    EXPECT_FALSE(base64_decode("Zm9="));  // non-zero leftover bits
    EXPECT_FALSE(base64_decode("Zm8=\n"));
}

TEST(TextCrypto, ThroughTheHandler) {
    Dispatcher d;
    ASSERT_TRUE(register_file_commands(d));
    auto r = test_support::call(d, "encrypt_data", nlohmann::json{{"value", "token-123"}});
    ASSERT_TRUE(r && r->ok);
    auto enc = nlohmann::json::parse(r->json).get<std::string>();
    r = test_support::call(d, "decrypt_data", nlohmann::json{{"encrypted", enc}});
    ASSERT_TRUE(r && r->ok);
    EXPECT_EQ(r->json, "\"token-123\"");
    r = test_support::call(d, "decrypt_data", nlohmann::json{{"value", enc}});
    EXPECT_EQ(test_support::err_text(*r),
              "invalid args `encrypted` for command `decrypt_data`: command decrypt_data missing required key encrypted");
}

}  // namespace

namespace {

TEST(TextCrypto, DecryptedBytesMustBeText) {
    // Encrypt bytes that are not UTF-8 through the same cipher by first
    // encrypting a placeholder of equal length and flipping the keystream.
    auto enc = *encrypt_text("A");
    auto raw = *base64_decode(enc);
    raw[12] ^= static_cast<char>('A' ^ 0xFF);  // plain byte becomes 0xFF; the tag no longer fits
    EXPECT_EQ(decrypt_text(base64_encode(raw)).error().rfind("Decryption failed: ", 0), 0u);
}

}  // namespace
