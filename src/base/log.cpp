#include "base/log.hpp"

#include "base/secret_settings.hpp"
#include "base/text.hpp"

#include <openssl/crypto.h>
#include <re2/re2.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>

namespace zz::base::log {
namespace {

// OpenSSL frees its state at exit unless told otherwise, and a detached
// worker still sealing a record then would use it freed. The state is left to
// the end of the process, like the loggers below. (Here because every part of
// the program links the logger, and before anything uses OpenSSL.)
[[maybe_unused]] const bool kOpenSslKeptToExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The patterns and loggers are made once and never destroyed: threads of the
// runtime may still log while the process's static objects are torn down.

// A key that names a secret (a common name or one of the program's secret
// settings), then its separator (`=`, `:` with optional quotes and blanks),
// then the value up to a delimiter.
const RE2& keyed_secret() {
    static const RE2* re = new RE2([] {
        std::string names;
        for (std::string_view n : kSecretSettings) names += std::string(n) + "|";
        return std::string(R"re((?i)(\b(?:)re") + names +
               R"re(password|passwd|passphrase|client_secret|secret|api[_-]?key|api[_-]?secret|)re"
               R"re(access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|token|signature|listen[_-]?key|)re"
               R"re(session[_-]?id|sessionid|sid)["']?\s*[:=]\s*["']?)[^\s&"',;}\]]+)re";
    }());
    return *re;
}

const RE2& auth_scheme() {
    static const RE2* re = new RE2(R"re((?i)(\b(?:bearer|basic)\s+)[A-Za-z0-9._~+/=-]+)re");
    return *re;
}

// An OAuth authorisation code in a query string.
const RE2& oauth_code() {
    static const RE2* re = new RE2(R"re(([?&]code=)[^&\s"']+)re");
    return *re;
}

std::shared_ptr<spdlog::logger> make_logger(const char* name, spdlog::sink_ptr sink) {
    auto l = std::make_shared<spdlog::logger>(name, std::move(sink));
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
}

spdlog::logger& out_logger() {
    static auto* l = new std::shared_ptr<spdlog::logger>(
        make_logger("zz-out", std::make_shared<spdlog::sinks::stdout_sink_mt>()));
    return **l;
}

spdlog::logger& err_logger() {
    static auto* l = new std::shared_ptr<spdlog::logger>(
        make_logger("zz-err", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    return **l;
}

}  // namespace

std::string redact(std::string_view text) {
    std::string s(text);
    // The values of the secret settings, wherever they appear; short ones
    // would hide ordinary words.
    for (const auto& value : secret_setting_values()) {
        if (value.size() < 6) continue;
        for (auto at = s.find(value); at != std::string::npos; at = s.find(value, at + 10))
            s.replace(at, value.size(), "[REDACTED]");
    }
    RE2::GlobalReplace(&s, keyed_secret(), R"(\1[REDACTED])");
    RE2::GlobalReplace(&s, auth_scheme(), R"(\1[REDACTED])");
    RE2::GlobalReplace(&s, oauth_code(), R"(\1[REDACTED])");
    return s;
}

// A line stays readable, and redaction quick, whatever a caller put in it.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

void out(std::string_view line) { out_logger().info(redact(cut_for_log(line, kMaxLineBytes))); }

void err(std::string_view line) { err_logger().error(redact(cut_for_log(line, kMaxLineBytes))); }

}  // namespace zz::base::log
