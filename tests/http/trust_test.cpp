// Which roots a client trusts, seen from real TLS handshakes against a loopback server whose
// certificate is issued by a CA made for the test: the embedded bundle as the fallback client
// loads it (all of it or nothing), extra roots beside the system store, and refusals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavro/http/client.hpp"
#include "test_server.hpp"

namespace kavro::http {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null).
CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    CertPtr cert(X509_new());
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    if (issuer == nullptr) {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer, NID_key_usage, "critical,digitalSignature");
        add_ext(x, signer, NID_ext_key_usage, "serverAuth");
        add_ext(x, signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    add_ext(x, signer, NID_subject_key_identifier, "hash");
    X509_sign(x, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// A test CA and a server certificate for 127.0.0.1 that it issued.
struct TestPki {
    KeyPtr ca_key{EVP_EC_gen("P-256")};
    CertPtr ca = make_cert(ca_key.get(), "kavro test CA", nullptr, nullptr, 1);
    KeyPtr leaf_key{EVP_EC_gen("P-256")};
    CertPtr leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
    std::string ca_pem = pem_of(ca.get());
};

// An HTTPS server on 127.0.0.1, one connection after the other: it answers "200 ok" to a
// request once the handshake succeeds (keeping the request's body) and closes the connection
// when the client refuses the handshake.
class TlsServer {
  public:
    explicit TlsServer(const TestPki& pki) {
        std::signal(SIGPIPE, SIG_IGN);  // a refused handshake closes the socket under the server
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, pki.leaf.get());
        SSL_CTX_use_PrivateKey(ctx_, pki.leaf_key.get());
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listen_, 4);
        socklen_t len = sizeof(addr);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (serve_one()) {
            }
        });
    }
    ~TlsServer() {
        ::shutdown(listen_, SHUT_RDWR);  // ends a wait in accept() when no client came
        thread_.join();
        ::close(listen_);
        SSL_CTX_free(ctx_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }
    // The bodies of the requests answered so far.
    std::vector<std::string> bodies() const {
        std::lock_guard<std::mutex> lock(mu_);
        return bodies_;
    }

  private:
    bool serve_one() {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buf[4096];
            const auto read_more = [&] {
                int n = SSL_read(ssl, buf, sizeof(buf));
                if (n > 0) request.append(buf, static_cast<std::size_t>(n));
                return n > 0;
            };
            while (request.find("\r\n\r\n") == std::string::npos && read_more()) {
            }
            const std::size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::size_t length = 0;
                std::string lower = request.substr(0, head);
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                    length = std::stoul(lower.substr(at + 17));
                while (request.size() < head + 4 + length && read_more()) {
                }
                std::lock_guard<std::mutex> lock(mu_);
                bodies_.push_back(request.substr(head + 4));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
        ::close(fd);
        return true;
    }

    SSL_CTX* ctx_ = nullptr;
    mutable std::mutex mu_;
    std::vector<std::string> bodies_;
    int listen_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

std::size_t count_markers(std::string_view pem) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string_view::npos; ++pos) {
        ++n;
    }
    return n;
}

TEST(CaBundle, IsMozillasRootStoreInPem) {
    std::string_view pem = ca_bundle_pem();
    EXPECT_NE(pem.find("## Bundle of CA Root Certificates"), std::string_view::npos);
    EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----\r\n"), std::string_view::npos);
    EXPECT_GT(count_markers(pem), 100u);
}

TEST(ClientTrust, HandshakesSucceedOnlyAgainstTrustedRoots) {
    const TestPki pki;
    const std::string bundle(ca_bundle_pem());
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* what;
        TrustStore trust;
        bool trusted;
    } cases[] = {
        // The fallback client's roots are the embedded bundle alone, handed over whole: a root
        // added after it is trusted only when every certificate of the bundle parsed.
        {"the embedded bundle with the test CA after it", TrustStore{false, bundle + pki.ca_pem, false}, true},
        {"the embedded bundle alone", TrustStore{false, bundle, false}, false},
        // The primary client's roots: the system store and the extra ones.
        {"the system store with the test CA", TrustStore{true, pki.ca_pem, false}, true},
        {"the system store alone", TrustStore{true, {}, false}, false},
        // Extra roots are all or nothing: one damaged entry drops them all.
        {"the test CA with a damaged entry", TrustStore{false, pki.ca_pem + damaged, false}, false},
        {"no roots at all", TrustStore{false, {}, false}, false},
    };
    for (const auto& c : cases) {
        TlsServer server(pki);
        auto client = std::make_shared<Client>(c.trust);
        Request r;
        r.url = server.url();
        SendResult result = kavro::testing::run(client->send(std::move(r)));
        if (c.trusted) {
            ASSERT_TRUE(result.ok()) << c.what << ": " << describe_error_chain("", result.error());
            EXPECT_EQ(result.response().status, 200) << c.what;
            EXPECT_EQ(result.response().body, "ok") << c.what;
        } else {
            ASSERT_FALSE(result.ok()) << c.what;
            EXPECT_TRUE(is_certificate_error(result.error()))
                << c.what << ": " << describe_error_chain("", result.error());
        }
    }
}

// After a certificate failure the request goes once more on the fallback client, body and
// all (a manual's PUT of 50 MB: the body is shared by both tries, not copied).
TEST(SendWithFallback, TheFallbackClientSendsTheSameBody) {
    const TestPki pki;
    TlsServer server(pki);
    auto primary = std::make_shared<Client>(TrustStore{false, {}, false});
    auto fallback = std::make_shared<Client>(TrustStore{false, pki.ca_pem, false});
    std::string body(std::size_t{3} << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    Request put;
    put.method = "PUT";
    put.url = server.url();
    put.body = body;
    Result<Response> r = kavro::testing::run(send_with_fallback(primary, fallback, "上传失败", std::move(put)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().status, 200);
    const auto bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 1u);  // the refused handshake carried no request
    EXPECT_TRUE(bodies[0] == body) << "a body of " << bodies[0].size() << " bytes";
}

}  // namespace
}  // namespace kavro::http
