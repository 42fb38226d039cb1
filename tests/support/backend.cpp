/*
 * Sends blocking HTTP requests through libcurl easy handles and wraps the admin endpoints of a
 * local test backend. raw_request builds a fresh handle for each call and collects the body and
 * headers into a RawReply through two callbacks; a transport failure comes back as status 0 with
 * curl's error text, not as an exception. Backend::get reads the backend's addresses and keys
 * once, from a JSON file named by an environment variable. The admin helpers then send requests to
 * the http address, and admin_json turns any non-2xx reply into std::runtime_error.
 */
#include "kavro/testkit/backend.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kavro::testkit {

namespace {

std::once_flag g_curl_once;

void init_curl() {
    // call_once runs curl_global_init a single time, even when several test threads call
    // raw_request, and always before the first curl_easy_init.
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Returning size * n tells curl the whole chunk was taken; any other count aborts the transfer
// with an error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// curl calls this once per header line, including status lines and the blank line at the end. A
// status line clears the headers gathered so far, so only the last response's headers remain.
// Lines without a colon are dropped. For example, "Content-Type:  text/plain\r\n" is stored as
// ("Content-Type", "text/plain"): the name is kept as sent and leading spaces and tabs are cut
// from the value.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* reply = static_cast<RawReply*>(user);
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        reply->headers.clear();  // a new response (after 100 Continue)
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        size_t start = value.find_first_not_of(" \t");
        value = start == std::string::npos ? "" : value.substr(start);
        reply->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

// Case folding covers only ASCII A–Z; any other byte must match exactly, and strings of different
// lengths never match.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Leaves only the RFC 3986 unreserved characters as they are. Every other byte, '/' included,
// becomes %XX in upper-case hex, so "a/b c" turns into "a%2Fb%20c".
std::string pct(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// Returns the first match in arrival order; an absent header and a header with an empty value both
// give "".
std::string RawReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return "";
}

RawReply raw_request(const RawRequest& request) {
    init_curl();
    RawReply reply;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    CURL* c = curl.get();
    // curl writes its detailed message here only on failure; it is read after curl_easy_perform
    // and must stay alive until then.
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Ignoring proxy environment variables, following no redirects and not using signals for the
    // timeout keeps each request pointed at the local address and usable from test threads.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    if (!request.ca_file.empty()) {
        // Clearing CAPATH as well makes the given file the only trust source, so the default CA
        // directory cannot also validate the server.
        curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    const std::string& m = request.method;
    // HEAD uses NOBODY so curl does not wait for a body; every other verb besides GET is sent as
    // written via CUSTOMREQUEST.
    if (m == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    // POST, PUT and PATCH get a body even when it is empty, so they go out with Content-Length 0.
    // POSTFIELDS points into request.body, which must stay unchanged until perform returns.
    if (!request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // The unique_ptr frees the header list on every return after this point, and keeps it alive
    // through perform.
    std::unique_ptr<curl_slist, SlistDeleter> list;
    curl_slist* raw = nullptr;
    bool has_ct = false;
    for (const auto& [k, v] : request.headers) {
        if (iequals(k, "Content-Type")) has_ct = true;
        raw = curl_slist_append(raw, (k + ": " + v).c_str());
    }
    // application/json is added only when there is a body and no Content-Type was given under any
    // letter case.
    if (!has_ct && !request.body.empty()) raw = curl_slist_append(raw, "Content-Type: application/json");
    // An empty "Expect:" stops curl from sending Expect: 100-continue and waiting for the interim
    // reply before it sends large bodies.
    raw = curl_slist_append(raw, "Expect:");
    list.reset(raw);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        reply.status = 0;
        reply.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return reply;
    }
    // Any HTTP answer counts as success here, 4xx and 5xx included; callers judge the status.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

Backend& Backend::get() {
    // The static's initialiser runs once and the Backend is never freed. If it throws, because the
    // variable is unset or empty, the file cannot be read, or "http" or "key" is missing, the next
    // call tries again. The other fields default to "".
    static Backend* instance = [] {
        const char* path = std::getenv("KAVRO_TEST_BACKEND_STATE");
        if (path == nullptr || *path == '\0') {
            throw std::runtime_error(
                "KAVRO_TEST_BACKEND_STATE is not set: run this test through CTest (fixture local_backend)");
        }
        Json s = Json::parse(read_file(path));
        auto* b = new Backend();
        b->http_ = s.at("http").get<std::string>();
        b->https_ = s.value("https", "");
        b->ca_file_ = s.value("ca_file", "");
        b->other_ca_file_ = s.value("other_ca_file", "");
        b->key_ = s.at("key").get<std::string>();
        b->exchange_key_ = s.value("exchange_key", "");
        b->upload_key_ = s.value("upload_key", "");
        return b;
    }();
    return *instance;
}

supabase::SupabaseConfig Backend::config() const { return {http_, key_}; }
supabase::SupabaseConfig Backend::https_config() const { return {https_, key_}; }

RawReply Backend::admin(const std::string& method, const std::string& path, const std::string& body) {
    RawRequest r;
    r.method = method;
    r.url = http_ + path;
    r.body = body;
    // Admin calls get 60 s, twice the 30 s RawRequest default.
    r.timeout_ms = 60000;
    return raw_request(r);
}

Json Backend::admin_json(const std::string& method, const std::string& path, const std::string& body) {
    RawReply reply = admin(method, path, body);
    // Status 0 from a transport failure also throws here. The message joins the body and curl's
    // error text, one of which is normally empty.
    if (reply.status < 200 || reply.status > 299) {
        throw std::runtime_error("local backend " + method + " " + path + " answered " + std::to_string(reply.status) +
                                 ": " + reply.body + reply.error);
    }
    return Json::parse(reply.body);
}

void Backend::reset() { admin_json("POST", "/__admin/reset"); }

Json Backend::sql(const std::string& query) { return admin_json("POST", "/__admin/sql", Json{{"sql", query}}.dump()); }

Json Backend::sql(const std::string& query, const Json& params) {
    return admin_json("POST", "/__admin/sql", Json{{"sql", query}, {"params", params}}.dump());
}

long Backend::add_fault(const Json& rule) {
    return admin_json("POST", "/__admin/faults", rule.dump()).at("id").get<long>();
}

void Backend::clear_faults() { admin_json("DELETE", "/__admin/faults"); }
Json Backend::faults() { return admin_json("GET", "/__admin/faults"); }
Json Backend::request_log() { return admin_json("GET", "/__admin/log"); }
// Keeps entries whose path starts with the prefix; an entry with no path counts as "", so it
// matches only an empty prefix.
Json Backend::request_log(const std::string& path_prefix) {
    Json out = Json::array();
    for (const auto& e : request_log()) {
        if (e.value("path", "").rfind(path_prefix, 0) == 0) out.push_back(e);
    }
    return out;
}
void Backend::clear_log() { admin_json("DELETE", "/__admin/log"); }

Json Backend::wait_for_log(const std::function<bool(const Json&)>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        Json log = request_log();
        // done is checked after each read, so even a zero timeout reads and tests the log once.
        // The log is returned whether done held or not, so the caller must check again.
        if (done(log) || std::chrono::steady_clock::now() >= deadline) return log;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
void Backend::script_ai(const Json& replies) { admin_json("POST", "/__admin/ai/script", replies.dump()); }
void Backend::script_qa(const Json& replies) { admin_json("POST", "/__admin/qa/script", replies.dump()); }

std::string Backend::blob(const std::string& path) {
    // Uses the plain reply: only status 200 is accepted, and the body comes back as raw bytes, not
    // parsed as JSON.
    RawReply reply = admin("GET", "/__admin/blob?path=" + pct(path));
    if (reply.status != 200) {
        throw std::runtime_error("no blob at " + path + " (" + std::to_string(reply.status) + ")");
    }
    return reply.body;
}

Json Backend::blobs() { return admin_json("GET", "/__admin/blobs"); }

void Backend::put_storage_object(const std::string& bucket, const std::string& path, const std::string& bytes,
                                 const std::string& content_type) {
    RawRequest r;
    r.method = "PUT";
    // Bucket and path are encoded separately, so slashes inside path reach the backend as %2F
    // within a single segment.
    r.url = http_ + "/__admin/storage/" + pct(bucket) + "/" + pct(path);
    r.body = bytes;
    r.headers = {{"Content-Type", content_type}};
    RawReply reply = raw_request(r);
    if (reply.status != 200) {
        throw std::runtime_error("storage upload failed: " + std::to_string(reply.status) + " " + reply.body);
    }
}

void Backend::add_oauth_code(const std::string& code, const Json& user_reply, int times) {
    Json body{{"code", code}, {"user", user_reply}};
    // A negative times leaves the field out of the request body.
    if (times >= 0) body["times"] = times;
    admin_json("POST", "/__admin/oauth/codes", body.dump());
}

void Backend::set_oauth_user(const Json& user) { admin_json("POST", "/__admin/oauth/user", user.dump()); }
Json Backend::oauth_codes() { return admin_json("GET", "/__admin/oauth/codes"); }

}  // namespace kavro::testkit
