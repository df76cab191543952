// The WebSocket API session: reading PEM keys, the signed logon (checked by
// Python's cryptography), the REST signers (checked by Python's hmac and
// cryptography), and the sorting of replies.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "account/providers/binance/binance.hpp"
#include "account/trademanager/mod.hpp"
#include "base/base64.hpp"

namespace zz::providers::binance {
namespace {

const std::string kOracle = std::string(ZZ_SOURCE_DIR) + "/tests/account/providers/binance/peers/crypto_oracle.py";

bool have_oracle() { return std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") == 0; }

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (auto n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        pclose(f);
    }
    return out;
}

Json oracle_keys() { return Json::parse(run("/usr/bin/python3 " + kOracle + " keys")); }

std::vector<bool> oracle_verify(const Json& checks) {
    const auto path = std::filesystem::temp_directory_path() / ("zz_binance_checks_" + std::to_string(getpid()));
    std::ofstream(path) << checks.dump();
    auto out = Json::parse(run("/usr/bin/python3 " + kOracle + " verify " + path.string()));
    std::filesystem::remove(path);
    return out.get<std::vector<bool>>();
}

std::string pem_of(std::string_view der, const char* eol = "\n") {
    return std::string("-----BEGIN PRIVATE KEY-----") + eol + base::base64_encode(der) + eol +
           "-----END PRIVATE KEY-----" + eol;
}

TEST(PemKeys, ReadingCases) {
    std::string der48(48, '\0');
    for (int i = 0; i < 48; ++i) der48[i] = static_cast<char>(i);
    const std::string body = base::base64_encode(der48);
    struct Case {
        const char* name;
        std::string pem;
        std::string expect;  // the seed, or the error text
        bool ok;
    };
    const std::vector<Case> cases = {
        {"48 bytes: bytes 16..47", pem_of(der48), der48.substr(16), true},
        {"CRLF line ends", pem_of(der48, "\r\n"), der48.substr(16), true},
        {"no begin marker", body + "\n-----END PRIVATE KEY-----\n",
         "Invalid PEM format: No private key content found", false},
        {"end before begin", "-----END PRIVATE KEY-----\n-----BEGIN PRIVATE KEY-----\n" + body + "\n",
         "Invalid PEM format: No private key content found", false},
        {"20 bytes", pem_of(std::string(20, 'x')), "Invalid private key length: 20 bytes", false},
        {"missing padding", "-----BEGIN PRIVATE KEY-----\n" + base::base64_encode(std::string(35, 'y')).substr(0, 47) +
                                "\n-----END PRIVATE KEY-----\n",
         "Failed to decode base64: ", false},
    };
    for (const auto& c : cases) {
        auto r = read_ed25519_seed(c.pem);
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (c.ok) EXPECT_EQ(*r, c.expect) << c.name;
        else EXPECT_TRUE(r.error().starts_with(c.expect)) << c.name << ": " << r.error();
    }
}

TEST(PemKeys, VersionTwoBodiesGiveTheirSeedNotThePublicKey) {
    if (!have_oracle()) GTEST_SKIP() << "python3-cryptography is not installed";
    const Json k = oracle_keys();
    for (const char* form : {"pem_v1", "pem_v2"}) {
        auto seed = read_ed25519_seed(k[form].get<std::string>());
        ASSERT_TRUE(seed) << form;
        std::string hex;
        for (unsigned char c : *seed) hex += fmt::format("{:02x}", c);
        EXPECT_EQ(hex, k["seed_hex"].get<std::string>()) << form;
    }
}

TEST(Logon, SignedTextsVerifyWithThePublicKey) {
    if (!have_oracle()) GTEST_SKIP() << "python3-cryptography is not installed";
    const Json k = oracle_keys();
    BinanceProvider p;
    std::int64_t clock = 1700000000000;
    p.set_sources(Sources{[&] { return clock; }, [] { return 0u; }});
    const std::string key = "k&y=with odd";
    Json checks = Json::array();
    std::vector<Json> logons;
    for (const char* form : {"pem_v1", "pem_v2"}) {
        auto text = p.build_auth(key, k[form].get<std::string>());
        ASSERT_TRUE(text) << text.error();
        auto j = Json::parse(*text);
        EXPECT_TRUE(text->starts_with(R"({"id":"auth-1","method":"session.logon","params":{"apiKey":)")) << *text;
        const auto sig = j["params"]["signature"].get<std::string>();
        EXPECT_EQ(sig.size(), 88u);
        EXPECT_TRUE(sig.ends_with("=="));
        EXPECT_EQ(j["params"]["timestamp"], clock);
        checks.push_back(Json{{"kind", "ed25519"},
                          {"pub_hex", k["pub_hex"]},
                          {"message", fmt::format("apiKey={}&timestamp={}", key, clock)},
                          {"signature_b64", sig}});
        logons.push_back(j);
        ++clock;
    }
    EXPECT_NE(logons[0]["params"]["signature"], logons[1]["params"]["signature"]);

    // The REST signers: Ed25519 for a PEM secret, HMAC for any other.
    auto pem_url = signed_url("http://h", "/api/v3/account", "key", k["pem_v1"].get<std::string>(), 42);
    ASSERT_TRUE(pem_url);
    const std::string prefix = "http://h/api/v3/account?timestamp=42&signature=";
    ASSERT_TRUE(pem_url->url.starts_with(prefix));
    std::string encoded = pem_url->url.substr(prefix.size()), decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            decoded += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += encoded[i];
        }
    }
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
    checks.push_back(Json{{"kind", "ed25519"}, {"pub_hex", k["pub_hex"]}, {"message", "timestamp=42"}, {"signature_b64", decoded}});
    auto hmac_url = signed_url("http://h", "/api/v3/account", "key", "plain-secret", 42);
    ASSERT_TRUE(hmac_url);
    const std::string hex = hmac_url->url.substr(prefix.size());
    EXPECT_EQ(hex.size(), 64u);
    checks.push_back(Json{{"kind", "hmac"}, {"secret", "plain-secret"}, {"message", "timestamp=42"}, {"hex", hex}});
    checks.push_back(Json{{"kind", "hmac"}, {"secret", std::string(100, 's')}, {"message", "timestamp=1"},
                      {"hex", binance_hmac_signature(std::string(100, 's'), "timestamp=1")}});
    EXPECT_EQ(oracle_verify(checks), std::vector<bool>(checks.size(), true));
}

TEST(Replies, IdsAndKinds) {
    BinanceProvider p;
    auto J = [](const char* t) { return Json::parse(t); };
    EXPECT_EQ(p.get_request_id(J(R"({"id":7})")), "7");
    EXPECT_EQ(p.get_request_id(J(R"({"id":-7})")), std::nullopt);
    EXPECT_EQ(p.get_request_id(J(R"({"id":"auth-1"})")), "auth-1");
    const Json both = J(R"({"id":"x","e":"executionReport"})");
    EXPECT_TRUE(p.is_control_reply(both));
    const Json event = J(R"({"subscriptionId":0,"event":{"e":"balanceUpdate"}})");
    EXPECT_TRUE(p.is_trading_message(event));
    EXPECT_FALSE(p.is_control_reply(event));
    EXPECT_TRUE(p.is_private_update(event));
    EXPECT_FALSE(p.is_trading_message(J(R"({"result":1})")));
    EXPECT_EQ(p.build_private_subscriptions(),
              std::vector<std::string>{R"({"id":"stream-1","method":"userDataStream.subscribe"})"});
    p.set_sources(Sources{[] { return std::int64_t{5}; }, [] { return 0u; }});
    EXPECT_EQ(p.build_account_request(), R"({"id":"account-1","method":"account.status","params":{"timestamp":5}})");
}

TEST(Replies, OrderRepliesReachTheTradeManager) {
    BinanceProvider p;
    auto tm = trademanager::TradeManager::create();
    auto rx = tm->subscribe_order_responses();
    auto J = [](const char* t) { return Json::parse(t); };
    EXPECT_TRUE(p.handle_control_reply(J(R"({"id":"auth-1","status":401})"), "auth-1", tm.get()));
    EXPECT_TRUE(p.handle_control_reply(J(R"({"id":"stream-1"})"), "stream-1", tm.get()));
    EXPECT_TRUE(p.handle_control_reply(
        J(R"({"id":"account-1","status":200,"result":{"e":"balanceUpdate","a":"BTC","d":"2"}})"), "account-1",
        tm.get()));
    EXPECT_DOUBLE_EQ(tm->account_store().get_balance("BTC")->total, 2);

    EXPECT_FALSE(p.handle_control_reply(
        J(R"({"id":"zz_abc","status":400,"error":{"code":-2010,"msg":"Account has insufficient balance."}})"),
        "zz_abc", tm.get()));
    auto r = rx->try_recv();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->message, "Account has insufficient balance.");
    EXPECT_EQ(r->order_id, "zz_abc");
    EXPECT_FALSE(p.handle_control_reply(J(R"({"id":"zz_def","status":200,"result":{}})"), "zz_def", tm.get()));
    r = rx->try_recv();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success);
}

}  // namespace
}  // namespace zz::providers::binance
