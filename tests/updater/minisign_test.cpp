// The signature check against signatures that Debian's minisign made.
#include <gtest/gtest.h>

#include "update_fixture.hpp"
#include "updater/minisign.hpp"

namespace zz::updater {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::SigningKey;
using test::TempDir;
using test::write_text;

// One signature line's Base64 with a byte of its decoded form changed.
std::string with_changed_line(const std::string& sig, std::size_t line, std::size_t byte) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < sig.size()) {
        const auto nl = sig.find('\n', start);
        lines.push_back(sig.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    auto raw = base::base64_decode(lines[line]).value();
    raw[byte] = static_cast<char>(raw[byte] ^ 1);
    lines[line] = base::base64_encode(raw);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(Minisign, ChecksWhatMinisignSigned) {
    if (!test::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    SigningKey key, other;
    ASSERT_TRUE(key.ok() && other.ok());
    TempDir dir;
    const auto file = dir.path() / "program";
    const std::string data = "the program's bytes\n" + std::string(5000, 'z');
    write_text(file, data);
    const std::string prehashed = key.sign(file);
    const std::string legacy = key.sign(file, true);
    ASSERT_FALSE(prehashed.empty());
    ASSERT_FALSE(legacy.empty());
    ASSERT_NE(base::base64_decode(prehashed.substr(prehashed.find('\n') + 1, 100)).value_or("").substr(0, 2), "Ed");

    auto pk = parse_public_key(key.public_key());
    ASSERT_TRUE(pk) << pk.error();

    std::string changed_comment = prehashed;
    changed_comment.replace(changed_comment.find("test build"), 10, "test bu1ld");
    std::string changed_data = data;
    changed_data[3] ^= 1;

    struct Case {
        const char* name;
        std::string signature;
        std::string data;
        const char* error;  // nullptr: good
    } cases[] = {
        {"prehashed", prehashed, data, nullptr},
        {"legacy", legacy, data, nullptr},
        {"another key", other.sign(file), data, "another key"},
        {"changed trusted comment", changed_comment, data, "trusted comment"},
        {"changed file", prehashed, changed_data, "does not match"},
        {"changed legacy file", legacy, changed_data, "does not match"},
        {"changed signature", with_changed_line(prehashed, 1, 20), data, "does not match"},
        {"changed global signature", with_changed_line(prehashed, 3, 5), data, "trusted comment"},
        {"bad Base64", std::string(prehashed).replace(prehashed.find('\n') + 3, 1, "*"), data, "Base64"},
        {"not a signature", "hello\n", data, "not a minisign signature"},
    };
    for (const auto& c : cases) {
        auto r = verify_minisign(*pk, c.signature, c.data);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
        }
    }
}

TEST(Minisign, PublicKeyForms) {
    if (!test::have_minisign()) GTEST_SKIP() << "minisign is not installed";
    SigningKey key;
    ASSERT_TRUE(key.ok());
    const std::string file = read_text(key.pub());
    const std::string line = file.substr(file.find('\n') + 1);
    auto a = parse_public_key(key.public_key());
    auto b = parse_public_key(file);
    auto c = parse_public_key(line);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->key, b->key);
    EXPECT_EQ(a->key_id, c->key_id);
    EXPECT_FALSE(parse_public_key(""));
    EXPECT_FALSE(parse_public_key("RWQ"));
    EXPECT_FALSE(parse_public_key(base::base64_encode(std::string(42, 'x'))));
}

}  // namespace
}  // namespace zz::updater
