/*
 * Sends a question to the qa-proxy function and turns its JSON reply into a QaAnswer. ask_question
 * maps transport failures, non-2xx statuses, unreadable bodies and unparsable JSON to separate
 * errors, then reads the reply object. Its sources go through collect_qa_sources and
 * read_qa_source, where elements lacking the required texts are dropped instead of failing the
 * answer. Similarity numbers are narrowed to float through to_f32.
 */
#include <cmath>
#include <limits>
#include <utility>

#include "kavro/common/json_fields.hpp"
#include "kavro/common/json_reader.hpp"
#include "kavro/common/json_writer.hpp"
#include "kavro/rag/rag.hpp"

namespace kavro::rag {

namespace {

// The nearest 32-bit float; magnitudes past the largest float become infinities (a plain
// conversion of such a value is undefined).
float to_f32(double d) {
    // For example, 3.5e38 gives +inf, while 3.4e38 converts normally to the nearest float.
    constexpr double kOverflow = 3.4028235677973366e38;  // largest float plus half an ulp
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (std::fabs(d) >= kOverflow) return d > 0 ? kInf : -kInf;
    return static_cast<float>(d);
}

}  // namespace

std::optional<QaSource> read_qa_source(const OrderedJson& e) {
    if (!e.is_object()) return std::nullopt;
    const std::string* type = json::text_at(e, "source_type");
    if (type == nullptr) return std::nullopt;
    const std::string* content = json::text_at(e, "content");
    if (content == nullptr) return std::nullopt;
    QaSource s;
    s.source_type = *type;
    s.content = *content;
    // Any value is kept as it stands, including null or a non-object.
    if (auto m = e.find("metadata"); m != e.end()) s.metadata = *m;
    // A missing or non-numeric similarity leaves the default 0.
    if (auto sim = e.find("similarity"); sim != e.end() && sim->is_number()) {
        s.similarity = to_f32(sim->get<double>());
    }
    return s;
}

std::vector<QaSource> collect_qa_sources(const OrderedJson& elements) {
    std::vector<QaSource> out;
    if (!elements.is_array()) return out;
    for (const auto& e : elements) {
        if (auto s = read_qa_source(e)) out.push_back(std::move(*s));
    }
    return out;
}

rt::Task<Result<QaAnswer>> ask_question(supabase::SupabaseConfig config, std::string question, std::string project_id,
                                        std::chrono::milliseconds timeout) {
    http::Request req;
    req.method = "POST";
    req.url = config.base_url + "/functions/v1/qa-proxy";
    req.header("Authorization", "Bearer " + config.key);
    req.header("Content-Type", "application/json");
    Json body = Json::object();
    body["project_id"] = project_id;
    body["question"] = question;
    req.body = json::compact(body);
    req.timeout = timeout;
    auto sent = co_await http::send_with_fallback("问答请求失败", std::move(req));
    if (!sent) co_return std::move(sent).take_error();
    const http::Response& resp = *sent;
    if (resp.status < 200 || resp.status > 299) {
        co_return err("问答接口返回错误 " + http::status_text(resp.status) + ": " + resp.text());
    }
    if (resp.body_error) co_return err("读取响应失败: " + resp.body_error->message);
    // The raw bytes: a body that is not UTF-8 is not JSON (its repaired text could be).
    auto reply = json::parse_ordered(resp.body);
    // Malformed JSON and non-UTF-8 bytes both end here with the same text.
    if (!reply) co_return err("解析问答响应失败");
    const OrderedJson& v = *reply;
    QaAnswer answer;
    // A reply that is not an object, such as an array, gives an empty answer rather than an error.
    if (v.is_object()) {
        // Any `error` member, even null, ends the call before `answer` is read.
        if (auto e = v.find("error"); e != v.end()) co_return err(json::compact(*e));
        // A missing or non-text answer leaves an empty string.
        if (const std::string* a = json::text_at(v, "answer")) answer.answer = *a;
        if (auto s = v.find("sources"); s != v.end()) answer.sources = collect_qa_sources(*s);
    }
    co_return answer;
}

}  // namespace kavro::rag
