#pragma once
// TLS client contexts with the program's preferences: cipher suites,
// key-exchange groups and signature schemes in a fixed order of preference,
// TLS 1.2 at the least, the peer's certificate always verified and its host
// name checked.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zz::base::tls {

struct Preferences {
    std::string tls13_ciphersuites;  // OpenSSL's SSL_CTX_set_ciphersuites form
    std::string tls12_ciphers;       // SSL_CTX_set_cipher_list form
    std::string groups;              // SSL_CTX_set1_groups_list form
    std::string signature_schemes;   // SSL_CTX_set1_sigalgs_list form
};

// The program's own preferences.
const Preferences& builtin_preferences();

// Selects the process-wide preferences once, before the first TLS client.
// When preferences are already selected, the new ones are dropped and false
// is returned; the selected ones stay in use.
bool install_default_preferences(Preferences preferences);

// The process-wide preferences (the built-in ones unless others were installed).
const Preferences& default_preferences();

struct ContextDeleter {
    void operator()(SSL_CTX* ctx) const;
};
using ContextPtr = std::unique_ptr<SSL_CTX, ContextDeleter>;

struct ClientOptions {
    // Extra trusted certificates (PEM file), used beside the system's store.
    std::string extra_ca_file;
};

// A client context with the process-wide preferences and peer verification.
[[nodiscard]] std::expected<ContextPtr, std::string> make_client_context(const ClientOptions& options = {});

// Prepares a connection made from such a context for `host`: sends the name
// (SNI, for a DNS name) and requires the certificate to match it (a DNS name
// or an IP address).
[[nodiscard]] std::expected<void, std::string> prepare_client(SSL* ssl, std::string_view host);

// The OpenSSL error queue as text (emptied), or `fallback` when it is empty.
std::string openssl_error_text(std::string_view fallback);

}  // namespace zz::base::tls
