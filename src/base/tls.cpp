/*
 * Builds OpenSSL client contexts and readies single connections to verify their peer. The
 * preferences are shared by the whole process and settle on first use, which make_client_context
 * also counts as, so installing others has to come before it. A context makes OpenSSL check the
 * certificate chain; prepare_client, called before the handshake, adds the check that the
 * certificate belongs to the host. Failures come back as text drawn from OpenSSL's error queue.
 */
#include "base/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <mutex>
#include <optional>

namespace zz::base::tls {
namespace {

std::mutex g_mutex;
std::optional<Preferences> g_installed;

bool is_ip_address(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two results.
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void ContextDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

const Preferences& builtin_preferences() {
    static const Preferences p{
        "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
        "X25519:P-256:P-384",
        "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
        "rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256",
    };
    return p;
}

bool install_default_preferences(Preferences preferences) {
    std::lock_guard lock(g_mutex);
    if (g_installed) return false;
    g_installed = std::move(preferences);
    return true;
}

// The reference may be used after the lock is released: once g_installed holds a value, neither
// function here assigns it again.
const Preferences& default_preferences() {
    std::lock_guard lock(g_mutex);
    // Once read, the defaults are fixed for the process.
    if (!g_installed) g_installed = builtin_preferences();
    return *g_installed;
}

std::string openssl_error_text(std::string_view fallback) {
    std::string out;
    // ERR_get_error removes the entry it returns, so the loop empties this thread's queue and a
    // later failure does not report these errors again. Two entries read "first; second".
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? std::string(fallback) : out;
}

std::expected<ContextPtr, std::string> make_client_context(const ClientOptions& options) {
    const Preferences& p = default_preferences();
    ContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return std::unexpected(openssl_error_text("cannot create TLS context"));
    auto fail = [](std::string_view what) -> std::expected<ContextPtr, std::string> {
        return std::unexpected(std::string(what) + ": " + openssl_error_text("rejected"));
    };
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return fail("TLS versions");
    // OpenSSL keeps the TLS 1.3 suites apart from the older ciphers, so each list needs its own
    // call.
    if (SSL_CTX_set_ciphersuites(ctx.get(), p.tls13_ciphersuites.c_str()) != 1) return fail("TLS 1.3 cipher suites");
    if (SSL_CTX_set_cipher_list(ctx.get(), p.tls12_ciphers.c_str()) != 1) return fail("TLS 1.2 cipher suites");
    if (SSL_CTX_set1_groups_list(ctx.get(), p.groups.c_str()) != 1) return fail("key-exchange groups");
    if (SSL_CTX_set1_sigalgs_list(ctx.get(), p.signature_schemes.c_str()) != 1) return fail("signature schemes");
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail("system certificates");
    // The extra file adds to the system's certificates loaded above and does not replace them.
    if (!options.extra_ca_file.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), options.extra_ca_file.c_str(), nullptr) != 1)
        return fail("trusted certificates " + options.extra_ca_file);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

std::expected<void, std::string> prepare_client(SSL* ssl, std::string_view host_view) {
    const std::string host(host_view);
    // OpenSSL takes an empty name as "no name check", so it is refused before it gets that far.
    if (host.empty()) return std::unexpected(std::string("TLS peer has no host name"));
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // Server name indication carries DNS names only, so an address returns before that step and is
    // matched against the certificate's IP entries.
    if (is_ip_address(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
            return std::unexpected(openssl_error_text("cannot check the peer's address"));
        return {};
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        return std::unexpected(openssl_error_text("cannot send the host name"));
    // A wildcard must then fill its whole label: *.example.com can match, w*.example.com cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1)
        return std::unexpected(openssl_error_text("cannot check the host name"));
    return {};
}

}  // namespace zz::base::tls
