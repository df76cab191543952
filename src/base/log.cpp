#include "base/log.hpp"

#include <re2/re2.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <memory>

namespace zz::base::log {
namespace {

// Everything here is built once and never destroyed: the shared runtime's
// detached workers keep running (and logging) while static destructors
// execute at exit.

// A key that names a secret, then its separator (`=`, `:` with optional
// quotes and blanks), then the value up to a delimiter.
const RE2& keyed_secret() {
    static const RE2& re = *new RE2(
        R"re((?i)(\b(?:password|passwd|passphrase|client_secret|secret|api[_-]?key|api[_-]?secret|)re"
        R"re(access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|token|signature|)re"
        R"re(session[_-]?id|sessionid|sid)["']?\s*[:=]\s*["']?)[^\s&"',;}\]]+)re");
    return re;
}

const RE2& auth_scheme() {
    static const RE2& re = *new RE2(R"re((?i)(\b(?:bearer|basic)\s+)[A-Za-z0-9._~+/=-]+)re");
    return re;
}

// An OAuth authorisation code in a query string.
const RE2& oauth_code() {
    static const RE2& re = *new RE2(R"re(([?&]code=)[^&\s"']+)re");
    return re;
}

std::shared_ptr<spdlog::logger> make_logger(const char* name, spdlog::sink_ptr sink) {
    auto l = std::make_shared<spdlog::logger>(name, std::move(sink));
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
}

spdlog::logger& out_logger() {
    static auto* const l = new std::shared_ptr<spdlog::logger>(
        make_logger("zz-out", std::make_shared<spdlog::sinks::stdout_sink_mt>()));
    return **l;
}

spdlog::logger& err_logger() {
    static auto* const l = new std::shared_ptr<spdlog::logger>(
        make_logger("zz-err", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
    return **l;
}

}  // namespace

std::string redact(std::string_view text) {
    std::string s(text);
    RE2::GlobalReplace(&s, keyed_secret(), R"(\1[REDACTED])");
    RE2::GlobalReplace(&s, auth_scheme(), R"(\1[REDACTED])");
    RE2::GlobalReplace(&s, oauth_code(), R"(\1[REDACTED])");
    return s;
}

void out(std::string_view line) { out_logger().info(redact(line)); }

void err(std::string_view line) { err_logger().error(redact(line)); }

}  // namespace zz::base::log
