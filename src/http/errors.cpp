// Texts of the HTTP layer: status phrases, error chains, the certificate test, URLs in texts.
#include <curl/curl.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "kavro/http/client.hpp"

namespace kavro::http {

namespace {

// The reason phrase shown after each known status code, this table's wording only (for
// example "Non Authoritative Information" without a hyphen, "Payload Too Large"). HTTP/2
// carries no phrase, and a server's own phrase is never shown.
constexpr std::pair<int, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Lower-cases for the certificate test. ASCII letters, plus the one non-ASCII letter whose
// lower case is an ASCII letter of the searched words: U+212A KELVIN SIGN → "k".
std::string lower_for_search(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A three-byte sequence matches only when all three bytes lie inside the text (i + 2 <
        // size). A truncated one at the very end is copied byte by byte.
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
            static_cast<unsigned char>(s[i + 2]) == 0xAA) {
            out.push_back('k');
            // Skips the two further bytes, and the loop's own ++i consumes the third, so the whole
            // sequence yields a single 'k'.
            i += 2;
            continue;
        }
        // Only A–Z are shifted. Bytes 0x80 and above pass through unchanged, so other non-ASCII
        // letters keep their case.
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    }
    return out;
}

bool names_certificate_problem(std::string_view text) {
    // Plain substring search, so "certificate" alone already matches wherever "peer certificate"
    // would. A hit anywhere in the text counts.
    static constexpr std::string_view kWords[] = {"peer certificate", "unknown issuer", "untrusted", "certificate",
                                                  "cert_e_"};
    std::string lower = lower_for_search(text);
    for (auto w : kWords) {
        if (lower.find(w) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Builds "<number> <phrase>" by a linear scan of kReasons. For example, 404 gives "404 Not Found"
// and 599 gives "599 <unknown status code>". A negative number keeps its minus sign from
// std::to_string.
std::string status_text(int status) {
    std::string out = std::to_string(status);
    out.push_back(' ');
    for (const auto& [code, phrase] : kReasons) {
        if (code == status) {
            out.append(phrase);
            return out;
        }
    }
    out.append("<unknown status code>");
    return out;
}

bool is_certificate_error(const SendError& error) {
    // The TLS flag decides first. The texts are searched only without it, the message before the
    // causes, stopping at the first match.
    if (error.certificate) return true;
    if (names_certificate_problem(error.message)) return true;
    for (const auto& cause : error.causes) {
        if (names_certificate_problem(cause)) return true;
    }
    return false;
}

std::string describe_error_chain(std::string_view context, const SendError& error) {
    std::string out;
    // With an empty context no ": " is written, so the message leads the text.
    if (!context.empty()) {
        out.append(context);
        out.append(": ");
    }
    out.append(error.message);
    // Causes are joined in stored order, outermost first. For example, context "fetch", message
    // "m" and causes {"a","b"} give "fetch: m ← a ← b".
    for (const auto& cause : error.causes) {
        out.append(" \u2190 ");
        out.append(cause);
    }
    return out;
}

std::string url_for_display(std::string_view url) {
    // Cut at the first '?' or '#' without parsing. This is returned when curl cannot create a
    // handle or cannot parse the URL.
    std::string fallback(url.substr(0, url.find_first_of("?#")));
    CURLU* h = curl_url();
    if (h == nullptr) return fallback;
    std::string text(url);
    std::string out = fallback;
    // CURLU_NON_SUPPORT_SCHEME lets URLs with schemes libcurl does not support still parse.
    // Setting a part to nullptr removes it from the URL rebuilt below.
    if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        curl_url_set(h, CURLUPART_QUERY, nullptr, 0);
        curl_url_set(h, CURLUPART_FRAGMENT, nullptr, 0);
        curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0);
        char* s = nullptr;
        // If the rebuilt URL cannot be read, out keeps the cut fallback.
        if (curl_url_get(h, CURLUPART_URL, &s, 0) == CURLUE_OK && s != nullptr) out = s;
        // curl_free does nothing on the nullptr left by a failed get, so this runs on both paths.
        curl_free(s);
    }
    // The handle is released whether or not parsing succeeded, before the result is returned.
    curl_url_cleanup(h);
    return out;
}

}  // namespace kavro::http
