// Every row of a query, fetched in pages: the first page (limit 1000, offset 0) with an
// exact count, then the later pages, sized by the first page's row count, PAGES_IN_FLIGHT at a
// time (a new one as each finishes), merged in offset order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kavro/common/json.hpp"
#include "kavro/common/result.hpp"
#include "kavro/runtime/runtime.hpp"
#include "kavro/supabase/config.hpp"

namespace kavro::supabase {

inline constexpr std::uint64_t PAGE_SIZE = 1000;
// Later pages of one fetch in flight at once: as many as the HTTP client keeps connections
// for (kMaxIdleConnections), so that a table of tens of thousands of rows is asked for in one
// round trip and its connections are there for the next fetch.
inline constexpr std::uint64_t PAGES_IN_FLIGHT = 32;

// Failure texts: the first page's text unchanged; a page's get_json text unchanged;
// "返回格式错误" for a page that is not an array; "分页任务失败: {}" for a page task that
// ended abnormally. The first failure in finish order ends the fetch and cancels the rest.
rt::Task<Result<std::vector<Json>>> fetch_all_pages(SupabaseConfig config, std::string path);

// The same fetch, with each page's rows turned into a piece by `convert` inside the page's own
// task, so that reading and converting the pages runs on the worker pool at once. Gives the
// pieces in page order, the first page's first; the failure texts are those above.
using PageConverter = std::function<std::string(Json& rows)>;
rt::Task<Result<std::vector<std::string>>> fetch_all_pages_converted(SupabaseConfig config, std::string path,
                                                                     PageConverter convert);

}  // namespace kavro::supabase
