// Where the whole-project fetch of op records spends its time inside the program, stage by
// stage, with the program's own functions:
//   network  every page sent and its body received (first page with the count, the rest at once)
//   read     the page bodies read as JSON, on one thread
//   build    the rows turned into op records, on one thread (the value writers' input)
//   write    the rows written as the reply's JSON text straight from the rows, as the command
//            writes them, on one thread
//   command  the whole command as the program runs it (its own split of the work over the
//            worker pool), reply text included
// Usage: fetch_breakdown BASE_URL KEY PROJECT_ID RUNS   (prints one JSON object of medians, ms)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/feishu_bitable/records.hpp"
#include "kavro/feishu_bitable/tables.hpp"
#include "kavro/http/client.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/supabase/paged.hpp"
#include "kavro/supabase/rest.hpp"

namespace fb = kavro::feishu_bitable;
namespace sb = kavro::supabase;
namespace rt = kavro::rt;
namespace http = kavro::http;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Also called on pool workers, where the run-time cannot be ended in order (a worker cannot
// join the pool): the process ends at once, without running static destructors under threads
// that still run.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fetch_breakdown: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// The page bodies of the fetch, as the paged fetch asks for them.
rt::Task<std::vector<std::string>> fetch_bodies(sb::SupabaseConfig cfg, std::string path) {
    const std::string sep = path.find('?') != std::string::npos ? "&" : "?";
    auto first = co_await http::send_with_fallback(
        "bench", sb::build_select_request(cfg, path + sep + "limit=1000&offset=0", true));
    if (!first) fail(first.error());
    std::vector<std::string> bodies;
    auto range = first->header("content-range");
    const auto total = range ? sb::parse_content_range_total(*range) : std::nullopt;
    bodies.push_back(first->text());
    auto rows = sb::parse_reply_json(bodies.front());
    if (!rows || !rows->is_array()) fail("first page is not a JSON array");
    const std::uint64_t n = rows->size();
    if (!total || n == 0 || *total <= n) co_return bodies;
    rt::TaskSet<std::pair<std::size_t, std::string>> set;
    const std::uint64_t later = (*total - n + n - 1) / n;
    for (std::uint64_t k = 1; k <= later; ++k) {
        std::string p = path + sep + "limit=" + std::to_string(n) + "&offset=" + std::to_string(k * n);
        set.spawn(
            [](sb::SupabaseConfig c, std::string p, std::size_t i) -> rt::Task<std::pair<std::size_t, std::string>> {
                auto r = co_await http::send_with_fallback("bench", sb::build_select_request(c, p, false));
                if (!r) fail(r.error());
                co_return std::pair<std::size_t, std::string>(i, r->text());
            }(cfg, std::move(p), static_cast<std::size_t>(k)));
    }
    bodies.resize(later + 1);
    while (auto done = co_await set.next()) bodies[done->first] = std::move(done->second);
    co_return bodies;
}

// The command's value as the bridge gets it: JSON text, written by the command itself or by
// the reply from its JSON value.
template <class T>
std::string command_text(kavro::reply::Text<T> text) {
    return std::move(text.text);
}
[[maybe_unused]] std::string command_text(const kavro::OrderedJson& value) {
    return value.dump(-1, ' ', false, kavro::OrderedJson::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: fetch_breakdown BASE_URL KEY PROJECT_ID RUNS");
    sb::SupabaseConfig cfg{argv[1], argv[2]};
    const std::string project = argv[3];
    const int runs = std::max(1, std::atoi(argv[4]));
    const std::string path = kavro::feishu_bitable::tables::ops_records_of_project_path(project);

    std::vector<double> network, read, build, write, command;
    std::size_t count = 0, bytes = 0;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        std::vector<std::string> bodies = rt::block_on(fetch_bodies(cfg, path));
        network.push_back(ms_since(t));

        t = Clock::now();
        std::vector<kavro::Json> rows;
        for (const auto& b : bodies) {
            auto page = sb::parse_reply_json(b);
            if (!page) fail(page.error());
            for (auto& row : *page) rows.push_back(std::move(row));
        }
        read.push_back(ms_since(t));

        t = Clock::now();
        std::vector<fb::OpsRecord> list;
        list.reserve(rows.size());
        for (const auto& row : rows) list.push_back(fb::read_ops_record_row(row));
        build.push_back(ms_since(t));

        t = Clock::now();
        std::string text = "[";
        for (const auto& row : rows) {
            if (text.size() > 1) text += ',';
            fb::fields::append_row<fb::OpsRecord>(text, row);
        }
        text += ']';
        write.push_back(ms_since(t));
        count = list.size();
        bytes = text.size();

        t = Clock::now();
        auto value = rt::block_on(fb::fetch_ops_records(cfg, project));
        if (!value) fail(value.error());
        const std::string reply = command_text(std::move(value).value());
        command.push_back(ms_since(t));
        if (reply.size() != bytes) fail("the command's reply differs from the staged one");
    }
    std::printf(
        "{\"rows\":%zu,\"reply_bytes\":%zu,\"network_ms\":%.2f,\"read_ms\":%.2f,\"build_ms\":%.2f,"
        "\"write_ms\":%.2f,\"command_ms\":%.2f}\n",
        count, bytes, median(network), median(read), median(build), median(write), median(command));
    rt::shutdown();
    return 0;
}
