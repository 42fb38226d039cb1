// Every row of a query, in pages fetched at the same time.
#include "kavro/supabase/paged.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "kavro/supabase/rest.hpp"

namespace kavro::supabase {

namespace {

// Later pages one fetch may start. A total this far beyond the first page is no table the
// program keeps (10,000,000 rows at 1000 a page); asking for it would only exhaust memory.
constexpr std::uint64_t kMaxLaterPages = 10000;

struct PageOutcome {
    std::size_t index = 0;
    std::optional<Result<Json>> result;
};

rt::Task<PageOutcome> fetch_page_task(std::size_t index, SupabaseConfig config, std::string path) {
    PageOutcome out;
    out.index = index;
    out.result.emplace(co_await get_json(std::move(config), std::move(path)));
    co_return out;
}

}  // namespace

rt::Task<Result<std::vector<Json>>> fetch_all_pages(SupabaseConfig config, std::string path) {
    const std::string sep = path.find('?') != std::string::npos ? "&" : "?";
    auto first = co_await select_with_count(config, path + sep + "limit=" + std::to_string(PAGE_SIZE) + "&offset=0",
                                            true);
    if (!first) co_return std::move(first).take_error();
    Json& first_rows = first.value().value;
    if (!first_rows.is_array()) co_return err("返回格式错误");
    const std::uint64_t n = first_rows.size();
    const std::optional<std::uint64_t> total = first.value().total;

    std::vector<Json> rows;
    rows.reserve(first_rows.size());
    for (auto& row : first_rows) rows.push_back(std::move(row));
    if (!total || n == 0 || *total <= n) co_return rows;

    const std::uint64_t later = (*total - n + n - 1) / n;  // rounded up, without overflow
    if (later > kMaxLaterPages) {
        co_return err("分页任务失败: 记录总数 " + std::to_string(*total) + " 超出分页上限");
    }

    std::vector<std::optional<Json>> pages(later);
    {
        rt::TaskSet<PageOutcome> set;
        for (std::uint64_t k = 1; k <= later; ++k) {
            set.spawn(fetch_page_task(static_cast<std::size_t>(k - 1), config,
                                      path + sep + "limit=" + std::to_string(n) + "&offset=" + std::to_string(k * n)));
        }
        // Leaving this block early drops the set, which cancels every page still running.
        for (;;) {
            std::optional<PageOutcome> done;
            try {
                done = co_await set.next();
            } catch (const std::exception& e) {
                co_return err(std::string("分页任务失败: ") + e.what());
            } catch (...) {
                co_return err("分页任务失败: unknown error");
            }
            if (!done) break;
            Result<Json>& page = *done->result;
            if (!page) co_return std::move(page).take_error();
            if (!page.value().is_array()) co_return err("返回格式错误");
            pages[done->index] = std::move(page).value();
        }
    }
    for (auto& page : pages) {
        for (auto& row : *page) rows.push_back(std::move(row));
    }
    co_return rows;
}

}  // namespace kavro::supabase
