// HTTP clients of the program: libcurl multi handles driven by one dedicated I/O thread,
// completed on the caller's executor, so no pool worker ever waits on the network.
//
//  - primary_client(): the system CA store plus every certificate of the embedded bundle.
//  - fallback_client(): the embedded bundle alone (one more try after a certificate error).
//  - make_plain_client(): the system CA store only, made for one call (AI endpoint, code
//    exchange) and dropped with it.
// Every client: only http and https, no redirects followed, hostname verification on,
// TLS 1.2 or newer, HTTP/2 where the server offers it, connections reused per client,
// proxies from HTTP_PROXY / HTTPS_PROXY / ALL_PROXY / NO_PROXY (either letter case).
// In test builds the file named by settings::kTestExtraCa (when set) is trusted by every client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavro/common/result.hpp"
#include "kavro/runtime/runtime.hpp"

namespace kavro::http {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent in this order; a name may repeat (each is its own header line). A value holding
    // CR, LF or NUL makes the send fail without any request going out.
    std::vector<Header> headers;
    // Bytes sent as the body; none for a request without a body.
    std::optional<std::string> body;
    // The body when `body` is none: bytes that others hold too (a request sent once more on
    // another client shares its body instead of copying it).
    std::shared_ptr<const std::string> shared_body;
    // Covers the whole exchange, from connecting until the body has been read. None: wait
    // as long as the connection stays open.
    std::optional<std::chrono::milliseconds> timeout;

    Request& header(std::string name, std::string value) {
        headers.push_back(Header{std::move(name), std::move(value)});
        return *this;
    }
};

// A failure of the HTTP client: the error's own display text and its causes, outermost
// first. The message names what failed and where: "error sending request for url ({url})"
// when no reply came, "builder error" (with "for url ({url})" once the URL could be read)
// when the request was refused before sending, kDecodeErrorText when the body could not be
// read; the causes go from the phase ("client error (Connect)", "client error
// (SendRequest)", "operation timed out") to the system's own words ("tcp connect error:
// Connection refused (os error 111)", "Connection refused (os error 111)").
// A URL inside any of these texts never carries its query or fragment.
struct SendError {
    std::string message;
    std::vector<std::string> causes;
    // Set when the TLS layer rejected the server's certificate chain (curl's codes of
    // certificate problems). is_certificate_error also reads the texts.
    bool certificate = false;
    // The libcurl code behind the failure (0 for failures found before sending).
    int curl_code = 0;
    // Downloads: the time-out, the connect time-out or the low-speed limit ended the transfer.
    bool timed_out = false;
    // Downloads: the body went over Download::max_body_bytes (or declared a larger length).
    bool too_large = false;
    // Downloads: a redirect to an address that is not https was refused; its target, shown
    // without query and password.
    std::optional<std::string> refused_redirect;
};

// The display text of a failed decoding of a reply body (also the message of
// Response::body_error).
inline constexpr std::string_view kDecodeErrorText = "error decoding response body";

struct Response {
    int status = 0;
    // The final response's header lines in the order received (names as the server wrote
    // them; HTTP/2 names are lower case).
    std::vector<Header> headers;
    std::string body;  // raw bytes
    // Set when the status line and headers arrived but the body could not be read whole
    // (connection reset, time-out): the reply counts as sent, its body as unreadable.
    std::optional<SendError> body_error;

    // The first value of a header, names compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // The body as text: made valid UTF-8 (U+FFFD for bad bytes); the empty text when the
    // body could not be read.
    std::string text() const;
};

// The outcome of one send: a response (whatever its status) or the client's error.
class SendResult {
  public:
    SendResult() : error_(SendError{}) {}
    SendResult(Response r) : response_(std::move(r)) {}  // NOLINT: implicit by design
    SendResult(SendError e) : error_(std::move(e)) {}    // NOLINT

    bool ok() const { return response_.has_value(); }
    explicit operator bool() const { return ok(); }
    Response& response() & { return *response_; }
    const Response& response() const& { return *response_; }
    Response&& response() && { return std::move(*response_); }
    const SendError& error() const { return *error_; }

  private:
    std::optional<Response> response_;
    std::optional<SendError> error_;
};

// Which roots a client trusts.
struct TrustStore {
    bool system = true;         // the operating system's store (Debian's CA file and folder)
    std::string extra_pem;      // further trusted roots, PEM text (all or nothing)
    bool test_extra_ca = true;  // test builds: also trust settings::kTestExtraCa
};

// A streamed download (Client::download). The body of a 2xx answer is handed over piece by
// piece and never kept; the body of any other answer is kept in Response::body as usual.
// The callbacks run on the client's I/O thread: they must be quick and must not block.
struct Download {
    // Once, before the first piece, with the answer's Content-Length when it has one.
    std::function<void(std::optional<std::uint64_t> content_length)> on_start;
    // Each received piece; false stops the transfer (the reply then has a body_error).
    std::function<bool(std::string_view chunk)> on_chunk;
    // Follows redirects to https addresses only (at most 5); others fail the send.
    bool follow_https_redirects = false;

    // Limits (none: no limit). Connecting, TLS included, must end within connect_timeout.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // The transfer fails when fewer than low_speed_bytes per second arrive for
    // low_speed_time, waiting for the answer included (a stalled or silent server).
    std::uint64_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // The body of a 2xx answer: a declared length above this fails before the first piece,
    // a body without a length fails once it goes over it (SendError::too_large).
    std::optional<std::uint64_t> max_body_bytes;
    // The body of any other answer is kept up to this size; a longer one ends the transfer
    // there (the reply then has a body_error, its status stays).
    std::size_t max_error_body_bytes = 64 * 1024;
};

// Connections one client opens to one host at a time; further transfers to it wait for one
// to come free. Far above what the program needs, far below a descriptor limit.
inline constexpr long kMaxHostConnections = 256;
// Idle connections a client keeps for reuse; past that the oldest is closed.
inline constexpr long kMaxIdleConnections = 32;
// A kept connection idle longer than this is closed: by the next transfer of its client, or
// within a few seconds by the engine while no transfer comes.
inline constexpr long kMaxIdleSeconds = 30;

class ClientImpl;

// A shared, thread-safe HTTP client. Copies of the shared_ptr share one connection pool.
class Client {
  public:
    // `max_idle`: how long a connection may stay idle in the pool (tests shorten it).
    explicit Client(const TrustStore& trust, std::chrono::seconds max_idle = std::chrono::seconds(kMaxIdleSeconds));
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and reads the whole reply. Cancelling the awaiting operation (Asio
    // per-operation cancellation, as rt::TaskSet does) removes the transfer at once; the
    // coroutine then sees asio::system_error(operation_aborted).
    rt::Task<SendResult> send(Request request);
    // Like send, but the body of a 2xx answer goes to `download` instead of the response.
    rt::Task<SendResult> download(Request request, Download download);

  private:
    rt::Task<SendResult> send_with(Request request, std::shared_ptr<const Download> download);

    std::shared_ptr<ClientImpl> impl_;
};

// The embedded Mozilla root bundle (PEM), made from Debian's ca-certificates at build time.
std::string_view ca_bundle_pem();

std::shared_ptr<Client> primary_client();     // created once, on first use
std::shared_ptr<Client> fallback_client();    // created once, on first use
std::shared_ptr<Client> make_plain_client();  // a new client with the system store alone

// Test builds: replaces the clients handed out by primary_client()/fallback_client() until
// the guard is dropped (nullptr keeps the real one).
class SharedClientOverride {
  public:
    SharedClientOverride(std::shared_ptr<Client> primary, std::shared_ptr<Client> fallback);
    ~SharedClientOverride();
    SharedClientOverride(const SharedClientOverride&) = delete;
    SharedClientOverride& operator=(const SharedClientOverride&) = delete;
};

// Yes when the error or one of its causes names a certificate problem ("peer certificate",
// "unknown issuer", "untrusted", "certificate", "cert_e_", in any letter case), or when
// the TLS layer flagged the chain.
bool is_certificate_error(const SendError& error);

// "{context}: {message} ← {cause1} ← {cause2}…"; the message alone (then the causes) when
// the context is empty.
std::string describe_error_chain(std::string_view context, const SendError& error);

// "404 Not Found"; "599 <unknown status code>" for a number without a standard phrase.
std::string status_text(int status);

// The URL as quoted in error texts: without query, fragment and password.
std::string url_for_display(std::string_view url);

// Sends on the primary client; after a send failure that is_certificate_error accepts, the
// same request once more on the fallback client. A response of any status is success.
// Failure texts: describe_error_chain(context, e); after a failed second try
// "{describe_error_chain(context, e1)}；TLS 兜底重试仍失败 ← {describe_error_chain("", e2)}".
rt::Task<Result<Response>> send_with_fallback(std::string context, Request request);
rt::Task<Result<Response>> send_with_fallback(std::shared_ptr<Client> primary, std::shared_ptr<Client> fallback,
                                              std::string context, Request request);

}  // namespace kavro::http
