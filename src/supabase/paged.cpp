// Every row of a query, the later pages fetched a window at a time.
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

// Later pages in flight at once: new ones start as earlier ones finish, so a table of many
// small pages never holds thousands of requests (and sockets) open at the same time.
constexpr std::uint64_t kPagesInFlight = PAGES_IN_FLIGHT;

template <class Piece>
using Convert = std::function<Piece(Json& rows)>;

template <class Piece>
struct PageOutcome {
    std::size_t index = 0;
    std::optional<Result<Piece>> result;
};

// One later page: fetched, checked and converted in its own task. The task owns copies of
// everything it uses, so it may outlive a fetch that ended early.
template <class Piece>
rt::Task<PageOutcome<Piece>> fetch_page_task(std::size_t index, SupabaseConfig config, std::string path,
                                             Convert<Piece> convert) {
    PageOutcome<Piece> out;
    out.index = index;
    auto page = co_await get_json(std::move(config), std::move(path));
    if (!page) {
        out.result.emplace(std::move(page).take_error());
    } else if (!page.value().is_array()) {
        out.result.emplace(err(kBadShape));
    } else {
        out.result.emplace(convert(page.value()));
    }
    co_return out;
}

template <class Piece>
rt::Task<Result<std::vector<Piece>>> fetch_pages(SupabaseConfig config, std::string path, Convert<Piece> convert) {
    const std::string sep = path.find('?') != std::string::npos ? "&" : "?";
    auto first =
        co_await select_with_count(config, path + sep + "limit=" + std::to_string(PAGE_SIZE) + "&offset=0", true);
    if (!first) co_return std::move(first).take_error();
    Json& first_rows = first.value().value;
    if (!first_rows.is_array()) co_return err(kBadShape);
    const std::uint64_t n = first_rows.size();
    const std::optional<std::uint64_t> total = first.value().total;

    std::vector<Piece> pieces;
    if (!total || n == 0 || *total <= n) {
        pieces.push_back(convert(first_rows));
        co_return pieces;
    }

    const std::uint64_t later = (*total - n + n - 1) / n;  // rounded up, without overflow
    if (later > kMaxLaterPages) {
        co_return err("分页任务失败: 记录总数 " + std::to_string(*total) + " 超出分页上限");
    }

    std::vector<std::optional<Piece>> pages(later);
    {
        rt::TaskSet<PageOutcome<Piece>> set;
        std::uint64_t next_page = 1;
        auto start_next = [&] {
            const std::uint64_t k = next_page++;
            set.spawn(fetch_page_task<Piece>(
                static_cast<std::size_t>(k - 1), config,
                path + sep + "limit=" + std::to_string(n) + "&offset=" + std::to_string(k * n), convert));
        };
        while (next_page <= later && next_page <= kPagesInFlight) start_next();
        // The first page is converted while the later ones are on their way.
        pieces.reserve(later + 1);
        pieces.push_back(convert(first_rows));
        // Leaving this block early drops the set, which cancels every page still running.
        for (;;) {
            std::optional<PageOutcome<Piece>> done;
            try {
                done = co_await set.next();
            } catch (const std::exception& e) {
                co_return err(std::string("分页任务失败: ") + e.what());
            } catch (...) {
                co_return err("分页任务失败: unknown error");
            }
            if (!done) break;
            Result<Piece>& page = *done->result;
            if (!page) co_return std::move(page).take_error();
            pages[done->index] = std::move(page).value();
            if (next_page <= later) start_next();
        }
    }
    for (auto& page : pages) pieces.push_back(std::move(*page));
    co_return pieces;
}

}  // namespace

rt::Task<Result<std::vector<Json>>> fetch_all_pages(SupabaseConfig config, std::string path) {
    auto pages = co_await fetch_pages<std::vector<Json>>(std::move(config), std::move(path), [](Json& rows) {
        std::vector<Json> out;
        out.reserve(rows.size());
        for (auto& row : rows) out.push_back(std::move(row));
        return out;
    });
    if (!pages) co_return std::move(pages).take_error();
    if (pages->size() == 1) co_return std::move(pages->front());
    std::size_t count = 0;
    for (const auto& page : *pages) count += page.size();
    std::vector<Json> rows;
    rows.reserve(count);
    for (auto& page : *pages) {
        for (auto& row : page) rows.push_back(std::move(row));
    }
    co_return rows;
}

rt::Task<Result<std::vector<std::string>>> fetch_all_pages_converted(SupabaseConfig config, std::string path,
                                                                     PageConverter convert) {
    co_return co_await fetch_pages<std::string>(std::move(config), std::move(path), std::move(convert));
}

}  // namespace kavro::supabase
