// The texts of the HTTP layer: status phrases, error chains, the certificate test, URLs.
#include <gtest/gtest.h>

#include "kavro/http/client.hpp"

namespace kavro::http {
namespace {

// Each case pairs a code with the whole text `status_text` is expected to give: the code, a space,
// then its phrase. Codes with no standard phrase (299, 599 and 0) are expected to give "<unknown
// status code>" in place of a phrase, not to fail.
TEST(StatusText, StandardPhrasesAndUnknownCodes) {
    struct Case {
        int status;
        const char* text;
    } cases[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {409, "409 Conflict"},
        {418, "418 I'm a teapot"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    // The streamed code names the failing case, because the three unknown-code texts differ only
    // in their number.
    for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
}

// Builds a SendError from a message and its causes in order; `cert` stands for the flag the TLS
// layer sets. It defaults to false, so most cases test the texts alone.
SendError make_error(std::string message, std::vector<std::string> causes, bool cert = false) {
    SendError e;
    e.message = std::move(message);
    e.causes = std::move(causes);
    e.certificate = cert;
    return e;
}

// Expected: an empty context adds no prefix, any other context comes first followed by ": ". The
// causes follow the message in the order given, each one after " ← ".
TEST(DescribeErrorChain, ContextMessageAndCausesInOrder) {
    struct Case {
        const char* context;
        SendError error;
        const char* text;
    } cases[] = {
        {"", make_error("E", {}), "E"},
        {"请求失败", make_error("E", {}), "请求失败: E"},
        {"请求失败", make_error("E", {"S1", "S2"}), "请求失败: E ← S1 ← S2"},
        {"", make_error("E", {"S1", "S2"}), "E ← S1 ← S2"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_error_chain(c.context, c.error), c.text);
}

// A certificate problem is expected to be found in any cause, in any letter case, and the flag
// alone is enough. A bare "cert", a timeout and a refused connection are not certificate errors,
// so a plain substring test for "cert" would fail this table.
TEST(IsCertificateError, NamesOfCertificateProblemsInAnyCaseAndAnyCause) {
    struct Case {
        SendError error;
        bool expected;
    } cases[] = {
        {make_error("error sending request", {"client error (Connect)", "Unknown Issuer"}), true},
        {make_error("x", {"UNKNOWN ISSUER"}), true},
        {make_error("x", {"A certificate chain processed, but terminated in a root certificate which is not "
                          "trusted by the trust provider. CERT_E_UNTRUSTEDROOT"}),
         true},
        {make_error("x", {"cert_e_expired"}), true},
        {make_error("x", {"SSL peer certificate or SSH remote key was not OK"}), true},
        {make_error("x", {"untrusted root"}), true},
        {make_error("x", {"un\u212Anown issuer"}), true},  // KELVIN SIGN lower-cases to "k"
        {make_error("x", {}, true), true},                 // flagged by the TLS layer
        {make_error("error sending request", {"operation timed out"}), false},
        {make_error("error sending request",
                    {"client error (Connect)", "tcp connect error: Connection refused (os error 111)"}),
         false},
        {make_error("x", {"cert"}), false},
    };
    for (const auto& c : cases) {
        // The failure message prints the whole chain, so a wrong verdict shows which texts were
        // judged.
        EXPECT_EQ(is_certificate_error(c.error), c.expected) << describe_error_chain("", c.error);
    }
}

// Expected: query and fragment are dropped, a password is removed while the user stays, a bare
// host gains the path "/", and text that is no URL is still cut at its '?'.
TEST(UrlForDisplay, DropsQueryFragmentAndPassword) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://fn.example.net/api/getUploadUrl?code=SECRET", "https://fn.example.net/api/getUploadUrl"},
        {"https://blob.example.net/c/a.pdf?sv=1&sig=abc#frag", "https://blob.example.net/c/a.pdf"},
        {"http://127.0.0.1:54321/rest/v1/projects?select=id&name=eq.x", "http://127.0.0.1:54321/rest/v1/projects"},
        {"http://127.0.0.1:1", "http://127.0.0.1:1/"},
        {"https://user:pw@host.example/x?y", "https://user@host.example/x"},
        {"not a url?code=SECRET", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace kavro::http
