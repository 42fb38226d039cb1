// Test access to the local backend started by the CTest fixture `local_backend`.
// Blocking (libcurl easy handles): for test code only. Every admin call that fails throws
// std::runtime_error with the status and body, so a broken fixture shows at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::testkit {

// One HTTP exchange without the program's client: no redirect followed, no proxy.
struct RawReply {
    long status = 0;                                           // 0 when nothing came back
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;                                          // bytes
    std::string error;                                         // curl's text when status is 0
    // First header of that name (case-insensitive), "" when absent.
    std::string header(std::string_view name) const;
};

struct RawRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;     // sent when non-empty or when method is POST/PUT/PATCH
    std::string ca_file;  // https: trust this CA file only ("" = system store)
    long timeout_ms = 30000;
};

RawReply raw_request(const RawRequest& request);

class Backend {
  public:
    // The backend of this test run (reads $KAVRO_TEST_BACKEND_STATE once); throws when the
    // fixture did not start it.
    static Backend& get();

    const std::string& http_url() const { return http_; }                // "http://127.0.0.1:P"
    const std::string& https_url() const { return https_; }              // "https://localhost:Q"
    const std::string& ca_file() const { return ca_file_; }              // CA of the https certificate
    const std::string& other_ca_file() const { return other_ca_file_; }  // an unrelated CA
    const std::string& key() const { return key_; }
    const std::string& exchange_key() const { return exchange_key_; }
    const std::string& upload_key() const { return upload_key_; }

    // {base_url = http_url(), key = key()} and the https twin.
    supabase::SupabaseConfig config() const;
    supabase::SupabaseConfig https_config() const;

    // Empties every table; clears faults, scripts, the request log, blobs, storage objects
    // and sign-in codes.
    void reset();

    // Runs SQL on the backend's database; rows as JSON objects (times in ISO form).
    Json sql(const std::string& query);
    Json sql(const std::string& query, const Json& params);  // %s placeholders, JSON array

    // Fault rules (see tools/local_backend/README.md). Returns the rule's id.
    long add_fault(const Json& rule);
    void clear_faults();
    Json faults();  // the rules with "hits" and "remaining"

    // Every request except admin ones: [{method, path, headers: [[name, value]...], body,
    // body_base64 (only when not UTF-8), status, aborted?, reset?, fault?, scheme, seq}].
    Json request_log();
    // The entries of request_log() whose path (with query) begins with `path_prefix`, in order.
    Json request_log(const std::string& path_prefix);
    void clear_log();
    // Polls the log until `done(log)` holds (a client that went away is noticed within about
    // half a second); returns the last log read, whether or not it held by the deadline.
    Json wait_for_log(const std::function<bool(const Json&)>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Queues scripted replies (an object, or an array of objects).
    void script_ai(const Json& replies);
    void script_qa(const Json& replies);

    // Bytes stored by a blob PUT at that blob path; throws when there is none.
    std::string blob(const std::string& path);
    Json blobs();  // [{path, size, content_type}]

    // A public storage object: GET /storage/v1/object/public/<bucket>/<path>.
    void put_storage_object(const std::string& bucket, const std::string& path, const std::string& bytes,
                            const std::string& content_type = "application/json");

    // Sign-in: a code the exchange function accepts (`times` < 0: any number of times),
    // the user the authorisation page issues codes for, and every known code.
    void add_oauth_code(const std::string& code, const Json& user_reply, int times = -1);
    void set_oauth_user(const Json& user);
    Json oauth_codes();

    // A plain admin call: method and path under the http address; returns the reply.
    RawReply admin(const std::string& method, const std::string& path, const std::string& body = "");

  private:
    Backend() = default;
    Json admin_json(const std::string& method, const std::string& path, const std::string& body = "");

    std::string http_, https_, ca_file_, other_ca_file_, key_, exchange_key_, upload_key_;
};

}  // namespace kavro::testkit
