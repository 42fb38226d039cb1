// The JSON reader and the reply writer on a large records reply: a 20,000-row page set of op
// records (the rows' shape as the backend sends them: ids, texts in Chinese with escapes,
// times, nulls)
//   - read whole with the program's reader, side by side with nlohmann-json's own parser as
//     the anchor;
//   - the rows read written back as the reply's text (a list of op records), by the value
//     writer (an OrderedJson per record, then dumped: how the reply was written before) and
//     by the text writer straight from the rows (how the command writes it).
// All four alternate within one run; each figure is the median of RUNS rounds.
// Usage: json_read [ROWS [RUNS]]   (prints one JSON object: MiB, medians in ms, ratios)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/json_reader.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/feishu_bitable/records.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string uuid(unsigned n, unsigned salt) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012x", n * 2654435761u, salt & 0xFFFF, n % 0xFFF,
                  (n * 7) % 0xFFF, n * 40503u + salt);
    return buf;
}

std::string reply(unsigned rows) {
    static const char* descriptions[] = {
        R"(客户反馈：导出报表时提示 \"权限不足\"，重新登录后仍然出现。)",
        R"(配置同步失败\n步骤：打开设置 → 保存 → 刷新页面，值恢复为默认。)",
        R"(Network timeout on upload (>30 s); retried 3 times, error code E-1042.)",
        R"(用户希望在列表中按“处理人”筛选，并能批量修改状态。\t附截图两张。)",
    };
    static const char* statuses[] = {"搁置", "待回复", "处理中", "已完成"};
    static const char* categories[] = {"操作", "配置", "数据", "业务", "需求", "体验", "网络", "其它"};
    std::string out = "[";
    for (unsigned n = 0; n < rows; ++n) {
        if (n > 0) out += ',';
        out += R"({"id":")" + uuid(n, 1) + R"(","project_id":")" + uuid(7, 2) + R"(","unit_id":")" + uuid(n % 40, 3) +
               R"(","description":")" + descriptions[n % 4] + R"(","handling":")" +
               (n % 3 == 0 ? "" : "已联系客户，待验证。") + R"(","status":")" + statuses[n % 4] + R"(","category":")" +
               categories[n % 8] + R"(","reporter":"张三","handler":"李四","submitted_at":"2026-0)" +
               std::to_string(1 + n % 9) + "-1" + std::to_string(n % 10) + R"(T08:1)" + std::to_string(n % 10) +
               R"(:00+00:00","created_at":"2026-01-02T03:04:05.)" + std::to_string(100000 + n) +
               R"(+00:00","conversation_id":)" + (n % 5 == 0 ? "\"" + uuid(n, 4) + "\"" : "null") + "}";
    }
    return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned rows = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 20000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
    const std::string text = reply(rows);
    auto parsed = kavro::json::parse(text);
    if (!parsed) {
        std::fprintf(stderr, "json_read: %s\n", parsed.error().c_str());
        return 1;
    }
    const kavro::Json read_rows = std::move(parsed).value();
    namespace fb = kavro::feishu_bitable;
    auto value_writer = [&] {
        std::string out = "[";
        for (const auto& row : read_rows) {
            if (out.size() > 1) out += ',';
            out += kavro::reply::value(fb::read_ops_record_row(row))
                       .dump(-1, ' ', false, kavro::OrderedJson::error_handler_t::replace);
        }
        return out + "]";
    };
    auto text_writer = [&] { return fb::fields::rows_text<fb::OpsRecord>(read_rows).text; };
    if (value_writer() != text_writer()) {
        std::fprintf(stderr, "json_read: the two writers differ\n");
        return 1;
    }

    struct Contestant {
        const char* name;
        std::function<std::size_t()> read;  // the rows read
        std::vector<double> ms;
    };
    std::vector<Contestant> contestants = {
        {"program",
         [&] {
             auto v = kavro::json::parse(text);
             if (!v) {
                 std::fprintf(stderr, "json_read: %s\n", v.error().c_str());
                 std::exit(1);
             }
             return v->size();
         },
         {}},
        {"nlohmann", [&] { return kavro::Json::parse(text).size(); }, {}},
        {"value_writer", [&] { return value_writer().empty() ? 0 : read_rows.size(); }, {}},
        {"text_writer", [&] { return text_writer().empty() ? 0 : read_rows.size(); }, {}},
    };
    for (int r = 0; r < runs + 1; ++r) {
        for (auto& c : contestants) {
            const auto t0 = Clock::now();
            const std::size_t n = c.read();
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (n != rows) {
                std::fprintf(stderr, "json_read: %s read %zu rows\n", c.name, n);
                return 1;
            }
            if (r > 0) c.ms.push_back(ms);  // the first round warms the allocator
        }
    }
    std::printf("{\"rows\":%u,\"mib\":%.2f,\"runs\":%d", rows, text.size() / 1048576.0, runs);
    for (const auto& c : contestants) std::printf(",\"%s_ms\":%.2f", c.name, median(c.ms));
    const double read_ms = median(contestants[0].ms);
    std::printf(",\"program_vs_nlohmann\":%.3f,\"value_writer_vs_read\":%.3f,\"text_writer_vs_read\":%.3f}\n",
                read_ms / median(contestants[1].ms), median(contestants[2].ms) / read_ms,
                median(contestants[3].ms) / read_ms);
    return 0;
}
