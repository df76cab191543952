/*
 * Runs real TLS handshakes over the loopback interface, with a plain OpenSSL server on a thread
 * and the client built by make_client_context and prepare_client. One self-signed certificate is
 * made per process; the server presents it, and a client trusts it only when given its PEM file.
 * The cases vary the server's version and suites, the host name asked for and the trust given,
 * then compare what was negotiated or why it failed. The last case needs no network and checks
 * that the default preferences cannot be replaced once in use.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/tls.hpp"

namespace zz::base::tls {
namespace {

// A self-signed certificate for "localhost" and 127.0.0.1.
struct Identity {
    // The object owns both pointers and frees them in its destructor. A copy would free them a
    // second time, so it is handed out by const reference only.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::filesystem::path pem;

    Identity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // The field counts from zero, so 2 means X.509 version 3, the version that allows the
        // extensions added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Starting a minute in the past keeps the certificate from counting as not yet valid; it
        // lasts an hour from its creation.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // The alternative names cover both hosts the passing cases ask for. "wrong.example" is in
        // neither, which is what makes that case fail.
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            // X509_add_ext stores a copy, so the extension made here still has to be freed.
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers the fields and extensions set above.
        X509_sign(cert, key, EVP_sha256());
        // The process id keeps test processes running side by side from overwriting or removing
        // each other's file.
        pem = std::filesystem::temp_directory_path() / ("zz-tls-test-" + std::to_string(::getpid()) + ".pem");
        FILE* f = std::fopen(pem.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
    ~Identity() {
        std::filesystem::remove(pem);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

const Identity& identity() {
    // Built on the first call and destroyed at normal process exit, which also removes the PEM
    // file.
    static const Identity id;
    return id;
}

struct ServerSetup {
    int max_version = TLS1_3_VERSION;
    const char* tls12_ciphers = nullptr;  // server's own list, when set
};

struct Outcome {
    bool ok = false;
    std::string version, cipher, error;
    int group = 0;
};

// One handshake against a server on 127.0.0.1 that the test runs itself.
Outcome handshake(const ServerSetup& setup, const std::string& host, const ClientOptions& options) {
    // A side that gives up closes its socket while the other may still write.
    std::signal(SIGPIPE, SIG_IGN);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one; getsockname then writes it back into
    // addr for the client to connect to.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server_ctx, identity().cert);
    SSL_CTX_use_PrivateKey(server_ctx, identity().key);
    SSL_CTX_set_max_proto_version(server_ctx, setup.max_version);
    // This list governs TLS 1.2 and below only; the TLS 1.3 suites are set separately in OpenSSL.
    if (setup.tls12_ciphers) SSL_CTX_set_cipher_list(server_ctx, setup.tls12_ciphers);

    std::thread server([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        // Limits each wait for data to five seconds, so a silent client cannot keep the thread,
        // and the join below, waiting for ever.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(server_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    });

    Outcome out;
    // Connecting before the context is made lets the server's accept return even if the client
    // setup fails. Otherwise the join would hang.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    auto ctx = make_client_context(options);
    EXPECT_TRUE(ctx.has_value()) << (ctx ? "" : ctx.error());
    if (ctx) {
        SSL* ssl = SSL_new(ctx->get());
        auto prepared = prepare_client(ssl, host);
        EXPECT_TRUE(prepared.has_value());
        SSL_set_fd(ssl, fd);
        out.ok = SSL_connect(ssl) == 1;
        if (out.ok) {
            out.version = SSL_get_version(ssl);
            out.cipher = SSL_get_cipher_name(ssl);
            out.group = SSL_get_negotiated_group(ssl);
        } else {
            // The reason has to be read from OpenSSL's error queue here, before the queue is
            // cleared at the end.
            out.error = openssl_error_text("handshake failed");
        }
        SSL_free(ssl);
    }
    ::close(fd);
    // The thread uses the listener and the server context by reference, so both may be released
    // only after it has ended.
    server.join();
    ::close(listener);
    SSL_CTX_free(server_ctx);
    // The queue belongs to the thread and outlives this call; leftovers could show up in the next
    // handshake's error text.
    ERR_clear_error();
    return out;
}

TEST(TlsClient, NegotiatesThePreferredSuitesWithAVerifiedPeer) {
    const ClientOptions trusted{identity().pem.string()};
    struct Case {
        const char* what;
        ServerSetup server;
        std::string host;
        bool ok;
        const char* version;
        const char* cipher;
    };
    // An empty setup means TLS 1.3 with the server's default suites. Limiting the server to one
    // suite shows that the client accepts a lower choice, and that it refuses one it does not
    // offer. The failing rows leave version and suite empty because they are not compared.
    const Case cases[] = {
        {"TLS 1.3 first choice", {}, "localhost", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.2 first choice", {TLS1_2_VERSION}, "localhost", true, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.2 third choice", {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"}, "localhost", true, "TLSv1.2",
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"address in the certificate", {}, "127.0.0.1", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        {"suite outside the list", {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256"}, "localhost", false, "", ""},
        {"another host name", {}, "wrong.example", false, "", ""},
    };
    for (const Case& c : cases) {
        const Outcome o = handshake(c.server, c.host, trusted);
        EXPECT_EQ(o.ok, c.ok) << c.what << ": " << o.error;
        if (!c.ok || !o.ok) continue;
        EXPECT_EQ(o.version, c.version) << c.what;
        EXPECT_EQ(o.cipher, c.cipher) << c.what;
        EXPECT_EQ(o.group, NID_X25519) << c.what;
    }
}

TEST(TlsClient, RefusesAPeerItCannotVerify) {
    // Same server and host as the first passing case, but without the test certificate as trust,
    // so only the verification can make the difference.
    const Outcome o = handshake({}, "localhost", {});
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.error.find("certificate verify failed"), std::string::npos) << o.error;
}

TEST(TlsClient, TheFirstInstalledPreferencesStay) {
    (void)default_preferences();
    Preferences other = builtin_preferences();
    other.groups = "P-384";
    // The call to default_preferences above has already settled the defaults, so this late install
    // must report false and leave the groups as they were.
    EXPECT_FALSE(install_default_preferences(other));
    EXPECT_EQ(default_preferences().groups, builtin_preferences().groups);
}

}  // namespace
}  // namespace zz::base::tls
