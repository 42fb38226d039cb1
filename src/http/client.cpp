// The HTTP engine: one curl multi handle driven by one dedicated I/O thread. Coroutines hand
// their transfer to the thread and are resumed on their own executor when it ends, so no
// pool worker ever waits on the network. Every curl call happens on the I/O thread.
#include "kavro/http/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kavro/build_settings.hpp"
#include "kavro/common/utf8.hpp"

namespace kavro::http {

namespace detail {
extern const unsigned char kCaBundlePem[];
extern const std::size_t kCaBundlePemSize;
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Certificates
// ---------------------------------------------------------------------------------------

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CertList = std::vector<X509Ptr>;

// Every certificate of a PEM text, in order; empty when any part cannot be parsed or the
// text holds none (all or nothing).
CertList parse_pem_certs(std::string_view pem) {
    CertList out;
    if (pem.empty()) return out;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return out;
    for (;;) {
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (x == nullptr) break;
        out.emplace_back(x);
    }
    unsigned long e = ERR_peek_last_error();
    // The loop ends with "no start line" at the end of the text; anything else is a fault.
    bool clean_end = e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE);
    ERR_clear_error();
    BIO_free(bio);
    // A BEGIN marker count that differs from the parsed count means a damaged entry.
    std::size_t markers = 0;
    for (std::size_t pos = 0; (pos = pem.find("-----BEGIN CERTIFICATE-----", pos)) != std::string_view::npos; ++pos) {
        ++markers;
    }
    if (!clean_end || markers != out.size()) out.clear();
    return out;
}

// Whether every certificate of the embedded bundle parses; checked once.
bool bundle_parses() {
    static const bool parses = [] {
        bool ok = !parse_pem_certs(ca_bundle_pem()).empty();
        if (!ok) std::fprintf(stderr, "[kavro] the embedded CA bundle could not be parsed; no extra roots\n");
        return ok;
    }();
    return parses;
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The test build's extra CA, read when a client is made (the test fixture writes it).
std::string test_extra_ca_pem() {
    if constexpr (!settings::kTestBuild) {
        return {};
    } else {
        const char* path = settings::kTestExtraCa;
        if (path == nullptr || *path == '\0') return {};
        return read_file(path);
    }
}

// curl's own CA file (Debian: /etc/ssl/certs/ca-certificates.crt).
const std::string& system_ca_file() {
    static const std::string* path = [] {
        std::string p = "/etc/ssl/certs/ca-certificates.crt";
        if (CURL* h = curl_easy_init()) {
            char* info = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_CAINFO, &info) == CURLE_OK && info != nullptr) p = info;
            curl_easy_cleanup(h);
        }
        return new std::string(p);
    }();
    return *path;
}

}  // namespace

std::string_view ca_bundle_pem() {
    return {reinterpret_cast<const char*>(detail::kCaBundlePem), detail::kCaBundlePemSize};
}

// ---------------------------------------------------------------------------------------
// Response helpers
// ---------------------------------------------------------------------------------------

namespace {
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

std::string Response::text() const {
    if (body_error) return {};
    return to_valid_utf8(body);
}

// ---------------------------------------------------------------------------------------
// The engine
// ---------------------------------------------------------------------------------------

namespace {

// The coroutine waiting for a transfer, type-erased. complete() resumes it on its own
// executor; only the I/O thread calls it, at most once.
class Completion {
  public:
    virtual ~Completion() = default;
    virtual void complete(asio::error_code ec, SendResult result) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
  public:
    explicit HandlerCompletion(Handler h) : handler_(std::move(h)) {}
    void complete(asio::error_code ec, SendResult result) override {
        auto ex = asio::get_associated_executor(handler_, rt::executor());
        asio::post(ex, [h = std::move(handler_), ec, r = std::move(result)]() mutable {
            // Cleared on the handler's own executor, where its cancellation is emitted too.
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec, std::move(r));
        });
    }

  private:
    Handler handler_;
};

}  // namespace

class ClientImpl {
  public:
    ClientImpl(const TrustStore& trust, std::chrono::seconds max_idle);
    ~ClientImpl();

    CURLSH* share() const { return share_; }
    long max_idle_seconds() const { return max_idle_seconds_; }
    bool system() const { return system_; }
    // The trusted roots as one PEM text; empty with the system store alone (curl's defaults).
    const std::optional<std::string>& blob() const { return blob_; }

  private:
    CURLSH* share_ = nullptr;
    long max_idle_seconds_ = kMaxIdleSeconds;
    bool system_ = true;
    std::optional<std::string> blob_;
};

namespace {

struct Job {
    std::shared_ptr<ClientImpl> client;
    std::unique_ptr<Completion> completion;
    std::string url;
    std::string display_url;
    std::string method;
    std::shared_ptr<const std::string> body;  // none: no body
    std::vector<std::string> header_lines;
    std::optional<std::chrono::milliseconds> timeout;
    std::string proxy;                         // "" = no proxy
    std::string no_proxy;                      // empty = none
    std::shared_ptr<const Download> download;  // streamed body (Client::download)
    bool download_started = false;
    std::uint64_t download_bytes = 0;  // of the 2xx body handed over
    bool too_large = false;            // the body went over the download's maximum
    std::string redirect_target;       // the Location of the last followed redirect

    // I/O thread only:
    CURL* easy = nullptr;
    curl_slist* slist = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    Response response;
    bool headers_done = false;
    bool finished = false;
    bool cancelled = false;
    // Times curl was about to send the request. A pooled connection that dies before the
    // first reply byte makes curl send the request again on a fresh connection; the second
    // send is refused, so every request goes out once and the dead connection is a failure.
    int sends = 0;
    // Redirects followed so far: each one is a request of its own, sent once.
    int redirects = 0;
    bool resend_refused = false;
};

class Engine {
  public:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        // Without these curl keeps four idle connections for every transfer it has seen in
        // flight and opens one per transfer to a host: a burst left hundreds of sockets open.
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
        thread_ = std::thread([this] { run(); });
        rt::at_shutdown([this] { stop(); });
    }

    // Runs `fn` on the I/O thread; once that thread has ended (after stop()), on the caller's
    // thread: every command is then harmless (no transfer is left, a new one is refused).
    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mu_);
            if (!ended_) {
                queue_.push_back(std::move(fn));
                fn = nullptr;
            }
        }
        if (fn) {
            fn();
            return;
        }
        curl_multi_wakeup(multi_);
    }

    void start(std::shared_ptr<Job> job) {
        post([this, job = std::move(job)]() mutable { do_start(std::move(job)); });
    }
    void cancel(std::shared_ptr<Job> job) {
        post([this, job = std::move(job)] { do_cancel(job); });
    }

    // Frees a dropped client's share (its pool's connections are closed with it).
    void drop_share(CURLSH* share) {
        post([this, share] {
            pools_.erase(share);
            curl_share_cleanup(share);
        });
    }

    // Part of rt::shutdown(): refuses new transfers, cancels those in flight (their
    // completions are posted to their executors, which still run), and joins the I/O thread
    // once every command handed to it has run.
    void stop() {
        post([this] { close(); });
        {
            std::lock_guard lock(mu_);
            stop_requested_ = true;
        }
        curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        for (;;) {
            std::vector<std::function<void()>> cmds;
            {
                std::lock_guard lock(mu_);
                if (stop_requested_ && queue_.empty()) {
                    ended_ = true;
                    return;
                }
                cmds.swap(queue_);
            }
            for (auto& c : cmds) c();
            int still = 0;
            curl_multi_perform(multi_, &still);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
            }
            curl_multi_poll(multi_, nullptr, 0, sweep_idle_pools(), nullptr);
        }
    }

    // curl closes a pooled connection that is past its age or that the peer closed only when
    // a transfer of the same pool looks for a connection, so after a burst the idle ones
    // stayed open (in CLOSE-WAIT once the server hung up) until the next request. While a
    // pool may hold idle connections, it is swept every kSweepEvery: a transfer that can
    // connect nowhere (a Unix socket path below a file, which cannot exist) makes curl look,
    // and close what is dead or too old, without touching a connection in use. Returns how
    // long the loop may wait, in milliseconds.
    int sweep_idle_pools() {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_sweep_) {
            next_sweep_ = now + kSweepEvery;
            for (auto it = pools_.begin(); it != pools_.end();) {
                Pool& pool = it->second;
                prune_pool(it->first, pool.max_idle_seconds);
                // curl counts the age in whole seconds and closes a connection only past it;
                // once a sweep came that late after the last transfer, nothing idle is left.
                const auto quiet = std::chrono::seconds(pool.max_idle_seconds + 1) + 2 * kSweepEvery;
                if (pool.running == 0 && now - pool.last_end >= quiet) {
                    it = pools_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep_ - now).count();
        return pools_.empty() ? 1000 : static_cast<int>(std::clamp<long long>(wait, 0, 1000));
    }

    static void prune_pool(CURLSH* share, long max_idle_seconds) {
        CURL* easy = curl_easy_init();
        if (easy == nullptr) return;
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        curl_easy_setopt(easy, CURLOPT_URL, "http://localhost/");
        curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, "/dev/null/none");
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, max_idle_seconds);
        (void)curl_easy_perform(easy);
        curl_easy_cleanup(easy);
    }

    // A transfer of `job` was handed to curl: its pool is swept from now on.
    void transfer_started(const Job& job) {
        Pool& pool = pools_[job.client->share()];
        pool.max_idle_seconds = job.client->max_idle_seconds();
        ++pool.running;
    }
    void transfer_ended(const Job& job) {
        auto it = pools_.find(job.client->share());
        if (it == pools_.end()) return;
        --it->second.running;
        it->second.last_end = std::chrono::steady_clock::now();
    }

    void do_start(std::shared_ptr<Job> job);
    void do_cancel(const std::shared_ptr<Job>& job);
    void close() {
        closed_ = true;
        auto running = std::move(running_);
        running_.clear();
        for (auto& [easy, job] : running) {
            release(*job);
            complete(job, asio::error::operation_aborted, SendResult{});
        }
    }
    void finish(CURL* easy, CURLcode code);
    void release(Job& job) {
        if (job.easy != nullptr) {
            curl_multi_remove_handle(multi_, job.easy);
            curl_easy_cleanup(job.easy);
            job.easy = nullptr;
            transfer_ended(job);
        }
        if (job.slist != nullptr) {
            curl_slist_free_all(job.slist);
            job.slist = nullptr;
        }
    }
    void complete(const std::shared_ptr<Job>& job, asio::error_code ec, SendResult r) {
        job->finished = true;
        auto c = std::move(job->completion);
        job->client.reset();  // a dropped client's share is freed once its last transfer ends
        if (c) c->complete(ec, std::move(r));
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::function<void()>> queue_;  // guarded by mu_
    bool stop_requested_ = false;               // guarded by mu_
    bool ended_ = false;                        // guarded by mu_: the I/O thread has returned
    bool closed_ = false;                       // I/O thread: no new transfer is started
    std::unordered_map<CURL*, std::shared_ptr<Job>> running_;

    // I/O thread: the connection pools (clients' shares) that may hold idle connections.
    struct Pool {
        long max_idle_seconds = kMaxIdleSeconds;
        int running = 0;  // transfers of the pool handed to curl and not yet released
        std::chrono::steady_clock::time_point last_end = std::chrono::steady_clock::now();
    };
    static constexpr std::chrono::seconds kSweepEvery{1};
    std::unordered_map<CURLSH*, Pool> pools_;
    std::chrono::steady_clock::time_point next_sweep_ = std::chrono::steady_clock::now();
};

Engine& engine() {
    // Never destroyed: rt::shutdown() stops its thread; the object outlives every static.
    static Engine* e = new Engine();
    return *e;
}

// ---- curl callbacks -------------------------------------------------------------------

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* job = static_cast<Job*>(user);
    if (job->download && job->response.status >= 200 && job->response.status < 300) {
        if (!job->download_started) {
            job->download_started = true;
            curl_off_t length = -1;
            curl_easy_getinfo(job->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (job->download->on_start) {
                job->download->on_start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                                    : std::nullopt);
            }
        }
        const std::uint64_t max = job->download->max_body_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
        if (size * n > max - job->download_bytes) {
            // A body without a declared length (or a longer one than declared) stops here.
            job->too_large = true;
            return 0;
        }
        job->download_bytes += size * n;
        if (job->download->on_chunk && !job->download->on_chunk(std::string_view(data, size * n))) return 0;
        return size * n;
    }
    if (job->download && job->response.body.size() + size * n > job->download->max_error_body_bytes) {
        // The body of an answer that is no download is kept only up to its cap.
        job->response.body.append(data, job->download->max_error_body_bytes - job->response.body.size());
        return 0;
    }
    job->response.body.append(data, size * n);
    return size * n;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* job = static_cast<Job*>(user);
    std::string_view line(data, size * n);
    Response& r = job->response;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: an interim (1xx) answer's headers are dropped.
        r.headers.clear();
        job->headers_done = false;
        auto sp = line.find(' ');
        r.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        return size * n;
    }
    if (line == "\r\n" || line == "\n") {
        // A redirect that is followed is not the reply.
        const bool followed =
            job->download && job->download->follow_https_redirects && r.status >= 300 && r.status < 400;
        if (followed) {
            ++job->redirects;
            job->redirect_target = url_for_display(r.header("Location").value_or(""));
        }
        if ((r.status >= 200 || r.status < 100) && !followed) job->headers_done = true;
        return size * n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
        // An obsolete folded continuation line.
        r.headers.back().value += " ";
        r.headers.back().value += std::string(trim_ows(line));
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    r.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
    return size * n;
}

// Called by curl right before it sends a request on a connection (new or reused): the first
// request and each followed redirect go out once; anything more is curl resending a request
// whose pooled connection died.
int on_prereq(void* user, char*, char*, int, int) {
    auto* job = static_cast<Job*>(user);
    if (++job->sends > 1 + job->redirects) {
        job->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// ---- error texts ----------------------------------------------------------------------

bool is_connect_phase(CURLcode c) {
    switch (c) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return true;
        default: return false;
    }
}

// Failures where the server's certificate chain was rejected or could not be checked.
bool is_certificate_code(CURLcode c) {
    return c == CURLE_PEER_FAILED_VERIFICATION || c == CURLE_SSL_CACERT_BADFILE || c == CURLE_SSL_ISSUER_ERROR;
}

std::string curl_detail(const Job& job, CURLcode code) {
    std::string s(job.errbuf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.empty()) s = curl_easy_strerror(code);
    return to_valid_utf8(s);
}

SendError send_error(const Job& job, CURLcode code) {
    SendError e;
    e.message = "error sending request for url (" + job.display_url + ")";
    e.curl_code = static_cast<int>(code);
    e.certificate = is_certificate_code(code);
    e.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    std::string detail = curl_detail(job, code);
    // A followed redirect whose target's scheme is not allowed.
    if (job.redirects > 0 && code == CURLE_UNSUPPORTED_PROTOCOL) e.refused_redirect = job.redirect_target;
    if (code == CURLE_OPERATION_TIMEDOUT) {
        e.causes = {"operation timed out", detail};
        return e;
    }
    if (is_connect_phase(code)) {
        e.causes.push_back("client error (Connect)");
        long os_errno = 0;
        if (code == CURLE_COULDNT_CONNECT && job.easy != nullptr &&
            curl_easy_getinfo(job.easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
            std::string sys = std::strerror(static_cast<int>(os_errno));
            std::string os = sys + " (os error " + std::to_string(os_errno) + ")";
            e.causes.push_back("tcp connect error: " + os);
            e.causes.push_back(os);
        } else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
            e.causes.push_back("dns error: " + detail);
        } else {
            e.causes.push_back(detail);
        }
        return e;
    }
    e.causes = {"client error (SendRequest)", detail};
    return e;
}

// A request that failed before any reply, for a reason found outside curl's codes.
SendError send_request_error(const Job& job, std::string cause) {
    SendError e;
    e.message = "error sending request for url (" + job.display_url + ")";
    e.causes = {"client error (SendRequest)", std::move(cause)};
    return e;
}

// The request went out on a reused connection that closed before any reply byte came.
SendError dead_connection_error(const Job& job) {
    SendError e = send_request_error(job, "connection closed before message completed");
    e.curl_code = static_cast<int>(CURLE_GOT_NOTHING);
    return e;
}

SendError body_error(const Job& job, CURLcode code) {
    SendError e;
    e.message = std::string(kDecodeErrorText);
    e.curl_code = static_cast<int>(code);
    e.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    std::string detail = curl_detail(job, code);
    if (job.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        e.too_large = true;
        e.causes = {"the body is larger than " + std::to_string(job.download->max_body_bytes.value_or(0)) + " bytes"};
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        e.causes = {"operation timed out", detail};
    } else {
        e.causes = {"error reading a body from connection", detail};
    }
    return e;
}

// What this transfer is: its address, the protocols and redirects allowed, the callbacks that
// take its reply, and its time and size limits.
void set_transfer_options(CURL* easy, Job& job) {
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &job);
    curl_easy_setopt(easy, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (job.download && job.download->follow_https_redirects) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, job.client->max_idle_seconds());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, job.errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (job.timeout) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(job.timeout->count()));
    }
    if (const Download* d = job.download.get()) {
        if (d->connect_timeout) {
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d->connect_timeout->count()));
        }
        if (d->low_speed_bytes > 0 && d->low_speed_time.count() > 0) {
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(d->low_speed_bytes));
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(d->low_speed_time.count()));
        }
        if (d->max_body_bytes) {
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*d->max_body_bytes));
        }
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &job);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &job);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &job);
}

// Where the transfer may connect and whom it trusts: the client's pool and roots, TLS 1.2 or
// newer with the peer and its host name checked, and the proxy the environment named.
void set_connection_options(CURL* easy, const Job& job) {
    const ClientImpl& client = *job.client;
    curl_easy_setopt(easy, CURLOPT_SHARE, client.share());
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (client.blob()) {
        // The blob replaces curl's CA file; the system's hashed folder stays only when the
        // client trusts the system store.
        if (!client.system()) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        }
        const std::string& pem = *client.blob();
        curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, job.proxy.c_str());
    if (!job.no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, job.no_proxy.c_str());
}

// What goes out: the method, the body as given, and the header lines in the caller's order.
void set_request_content(CURL* easy, Job& job) {
    if (job.body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, job.body->data());
        if (job.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, job.method.c_str());
    } else if (job.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (job.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, job.method.c_str());
    }
    for (const auto& line : job.header_lines) job.slist = curl_slist_append(job.slist, line.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, job.slist);
}

void Engine::do_start(std::shared_ptr<Job> job) {
    if (job->cancelled || closed_) {
        complete(job, asio::error::operation_aborted, SendResult{});
        return;
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        complete(job, {}, SendResult(send_request_error(*job, "out of memory")));
        return;
    }
    job->easy = easy;
    transfer_started(*job);
    set_transfer_options(easy, *job);
    set_connection_options(easy, *job);
    set_request_content(easy, *job);

    CURLMcode mc = curl_multi_add_handle(multi_, easy);
    if (mc != CURLM_OK) {
        release(*job);
        complete(job, {}, SendResult(send_request_error(*job, curl_multi_strerror(mc))));
        return;
    }
    running_.emplace(easy, std::move(job));
}

void Engine::do_cancel(const std::shared_ptr<Job>& job) {
    if (job->finished) return;
    if (job->easy == nullptr) {
        job->cancelled = true;  // not started yet: do_start answers it
        return;
    }
    running_.erase(job->easy);
    release(*job);
    complete(job, asio::error::operation_aborted, SendResult{});
}

void Engine::finish(CURL* easy, CURLcode code) {
    auto it = running_.find(easy);
    if (it == running_.end()) return;
    std::shared_ptr<Job> job = std::move(it->second);
    running_.erase(it);
    SendResult result;
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 0) job->response.status = static_cast<int>(status);
        result = SendResult(std::move(job->response));
    } else if (job->resend_refused) {
        result = SendResult(dead_connection_error(*job));
    } else if (job->headers_done || (code == CURLE_FILESIZE_EXCEEDED && job->response.status != 0)) {
        // The reply's head arrived: sent, with an unreadable body.
        job->response.body_error = body_error(*job, code);
        job->response.body.clear();
        result = SendResult(std::move(job->response));
    } else {
        result = SendResult(send_error(*job, code));
    }
    release(*job);
    complete(job, {}, std::move(result));
}

// ---- request preparation (caller's thread) ------------------------------------------

SendError builder_error(std::string message, std::string cause) {
    SendError e;
    e.message = std::move(message);
    e.causes.push_back(std::move(cause));
    return e;
}

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::string env_value(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

// Returns the scheme in lower case ("http"/"https"), or an error.
std::variant<std::string, SendError> check_url(const std::string& url) {
    // A URL needs "scheme:" at its start; anything else is relative.
    std::size_t colon = url.find(':');
    bool has_scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]));
    for (std::size_t i = 0; has_scheme && i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) has_scheme = false;
    }
    if (!has_scheme) return builder_error("builder error", "relative URL without a base");
    std::string scheme = url.substr(0, colon);
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme != "http" && scheme != "https") {
        return builder_error("builder error for url (" + url_for_display(url) + ")", "URL scheme is not allowed");
    }
    CURLU* h = curl_url();
    if (h == nullptr) return builder_error("builder error", "out of memory");
    CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(h);
    if (rc != CURLUE_OK) return builder_error("builder error", curl_url_strerror(rc));
    return scheme;
}

// The header lines curl is given: the caller's headers in order, each name a token and no
// value holding CR, LF or NUL, then the blanks that keep curl's own extras out.
std::variant<std::vector<std::string>, SendError> header_lines(const Request& request) {
    std::vector<std::string> lines;
    bool has_content_type = false;
    for (const auto& h : request.headers) {
        if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(),
                                           [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
            return builder_error("builder error", "invalid HTTP header name");
        }
        if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            return builder_error("builder error", "failed to parse header value");
        }
        if (iequals(h.name, "Content-Type")) has_content_type = true;
        // "Name;" is curl's way of sending a header with an empty value.
        lines.push_back(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // curl's own extras that the caller did not ask for.
    lines.push_back("Expect:");
    if ((request.body || request.shared_body) && !has_content_type) lines.push_back("Content-Type:");
    return lines;
}

// The proxy for a URL of `scheme` from the environment, upper case first, then lower case;
// "" for none.
std::string proxy_for(const std::string& scheme) {
    std::string proxy =
        scheme == "https" ? env_value("HTTPS_PROXY", "https_proxy") : env_value("HTTP_PROXY", "http_proxy");
    if (proxy.empty()) proxy = env_value("ALL_PROXY", "all_proxy");
    return proxy;
}

// Hands a prepared transfer to the engine and connects the caller's cancellation to it.
struct StartTransfer {
    std::shared_ptr<Job> job;

    template <class Handler>
    void operator()(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        job->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([j = job](asio::cancellation_type) { engine().cancel(j); });
        }
        engine().start(std::move(job));
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Clients
// ---------------------------------------------------------------------------------------

ClientImpl::ClientImpl(const TrustStore& trust, std::chrono::seconds max_idle)
    : max_idle_seconds_(static_cast<long>(max_idle.count())), system_(trust.system) {
    engine();  // curl_global_init before the first handle
    // Per client: its connection pool, DNS answers and TLS sessions, so a connection or a
    // session checked against one client's roots is never used by a client with other roots.
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

    std::string extra;
    if (!parse_pem_certs(trust.extra_pem).empty()) extra = trust.extra_pem;
    if (trust.test_extra_ca) {
        std::string test_ca = test_extra_ca_pem();
        if (!parse_pem_certs(test_ca).empty()) {
            if (!extra.empty() && extra.back() != '\n') extra.push_back('\n');
            extra += test_ca;
        }
    }
    if (!system_) {
        blob_ = std::move(extra);  // only these roots (none: nothing is trusted)
    } else if (!extra.empty()) {
        std::string pem = read_file(system_ca_file().c_str());
        if (!pem.empty() && pem.back() != '\n') pem.push_back('\n');
        blob_ = pem + extra;
    }
}

ClientImpl::~ClientImpl() {
    // No transfer uses the share any more (each holds its client); free it on the I/O thread.
    engine().drop_share(share_);
}

Client::Client(const TrustStore& trust, std::chrono::seconds max_idle)
    : impl_(std::make_shared<ClientImpl>(trust, max_idle)) {}
Client::~Client() = default;

rt::Task<SendResult> Client::send(Request request) { return send_with(std::move(request), nullptr); }

rt::Task<SendResult> Client::download(Request request, Download download) {
    return send_with(std::move(request), std::make_shared<const Download>(std::move(download)));
}

rt::Task<SendResult> Client::send_with(Request request, std::shared_ptr<const Download> download) {
    auto checked = check_url(request.url);
    if (auto* e = std::get_if<SendError>(&checked)) co_return std::move(*e);
    const std::string& scheme = std::get<std::string>(checked);

    auto lines = header_lines(request);
    if (auto* e = std::get_if<SendError>(&lines)) co_return std::move(*e);

    auto job = std::make_shared<Job>();
    job->client = impl_;
    job->header_lines = std::move(std::get<std::vector<std::string>>(lines));
    job->display_url = url_for_display(request.url);
    job->url = std::move(request.url);
    job->method = request.method.empty() ? std::string("GET") : std::move(request.method);
    job->body =
        request.body ? std::make_shared<const std::string>(std::move(*request.body)) : std::move(request.shared_body);
    job->timeout = request.timeout;
    job->proxy = proxy_for(scheme);
    job->no_proxy = env_value("NO_PROXY", "no_proxy");
    job->download = std::move(download);

    // An error code (operation_aborted after a cancellation) is thrown as asio::system_error.
    // The operation is a named value: g++ 12 may destroy temporaries of a co_await twice.
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code, SendResult)>(
        StartTransfer{std::move(job)}, asio::use_awaitable);
    SendResult result = co_await std::move(op);
    co_return result;
}

// ---------------------------------------------------------------------------------------
// The shared clients
// ---------------------------------------------------------------------------------------

namespace {

std::string bundle_pem_if_parsed() { return bundle_parses() ? std::string(ca_bundle_pem()) : std::string(); }

std::mutex g_override_mu;
std::shared_ptr<Client> g_override_primary;   // guarded by g_override_mu
std::shared_ptr<Client> g_override_fallback;  // guarded by g_override_mu

}  // namespace

std::shared_ptr<Client> primary_client() {
    {
        std::lock_guard lock(g_override_mu);
        if (g_override_primary) return g_override_primary;
    }
    static const std::shared_ptr<Client>* c =
        new std::shared_ptr<Client>(std::make_shared<Client>(TrustStore{true, bundle_pem_if_parsed(), true}));
    return *c;
}

std::shared_ptr<Client> fallback_client() {
    {
        std::lock_guard lock(g_override_mu);
        if (g_override_fallback) return g_override_fallback;
    }
    static const std::shared_ptr<Client>* c =
        new std::shared_ptr<Client>(std::make_shared<Client>(TrustStore{false, bundle_pem_if_parsed(), true}));
    return *c;
}

std::shared_ptr<Client> make_plain_client() { return std::make_shared<Client>(TrustStore{true, {}, true}); }

SharedClientOverride::SharedClientOverride(std::shared_ptr<Client> primary, std::shared_ptr<Client> fallback) {
    std::lock_guard lock(g_override_mu);
    g_override_primary = std::move(primary);
    g_override_fallback = std::move(fallback);
}

SharedClientOverride::~SharedClientOverride() {
    std::lock_guard lock(g_override_mu);
    g_override_primary.reset();
    g_override_fallback.reset();
}

}  // namespace kavro::http
