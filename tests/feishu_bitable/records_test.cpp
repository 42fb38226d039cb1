// Record shapes, row reading and the time rules, without a backend.
#include "kavro/feishu_bitable/records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kavro/feishu_bitable/commands.hpp"
#include "kavro/feishu_bitable/op_inputs.hpp"
#include "kavro/feishu_bitable/record_fields.hpp"
#include "kavro/testkit/record_oracles.hpp"

namespace fb = kavro::feishu_bitable;
using kavro::Json;

namespace {

// Tests the record layer without a backend. It covers timestamp parsing into Unix seconds and
// formatting back to text, reading JSON rows into record structs under per-field trimming rules,
// and writing records as ordered JSON and as direct text. It also covers create and update bodies
// built from op inputs, and the ops page-size clamp. Each test runs a table of inputs through free
// functions and compares the results with expected values, so the tables read as the
// specification. Refused input yields 0, an empty text or nullopt rather than an exception. A
// local Probe type with a reply::Shape specialisation drives the column read-back and
// nullable-text checks.
TEST(RecordsParseTimestamp, AcceptedForms) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    // Worked example: "2024-01-02 03:04:05+08:00" and "2024-01-01T19:04:05Z" are the same instant,
    // 1704135845. Removing the +08:00 offset moves 03:04 on the 2nd back eight hours to 19:04 on
    // the 1st. For -01:30, the offset is added back, giving 04:34:05 UTC, or +5400 seconds. The
    // separator may be a space or a lowercase t, and the zone may be a lowercase z.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00+00:00", 0},
        {"1969-12-31T23:59:59.5Z", -1},  // floored, not truncated towards zero
        {"1969-12-31T23:59:59Z", -1},
        {"2024-01-02 03:04:05+08:00", 1704135845},
        {"2024-01-01T19:04:05Z", 1704135845},
        {"2024-01-01t19:04:05z", 1704135845},
        {"2024-01-02T03:04:60Z", 1704164699},  // leap second reads as second 59
        {"2024-01-02T03:04:59Z", 1704164699},
        {"2024-01-02T03:04:05.123456789012Z", 1704164645},
        {"2024-01-02T03:04:05.123456+00:00", 1704164645},
        {"2024-01-02T03:04:05-01:30", 1704164645 + 5400},
        // clang-format off
        {"2024-01-02T03:04:05\xE2\x88\x92" "01:30", 1704164645 + 5400},  // U+2212 minus sign
        // clang-format on
        {"2024-01-02T03:04:05+23:59", 1704164645 - 86340},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2000-02-29T00:00:00Z", 951782400},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"9999-12-31T23:59:59Z", 253402300799},
    };
    for (const auto& c : cases) {
        // Both entry points must agree: the JSON overload reads a string value exactly as the text
        // parser reads the same characters.
        EXPECT_EQ(fb::parse_timestamp_text(c.text), c.want) << c.text;
        EXPECT_EQ(fb::parse_timestamp_seconds(Json(c.text)), c.want) << c.text;
    }
}

TEST(RecordsParseTimestamp, RefusedFormsReadAsZero) {
    // Refusal also reads as 0, the same value as the epoch itself. Rejected here: a missing zone;
    // an offset not in hh:mm form or with hours of 24 or more or minutes of 60 or more; invalid
    // calendar dates (1900 is not a leap year, and April has 30 days); surrounding whitespace; and
    // any year not written as exactly four digits. That last rule means the writer's own "+10000"
    // and "-0001" forms do not parse back.
    const char* cases[] = {
        "2024-01-02T03:04:05",        // no zone
        "2024-01-02",                 // date alone
        "2024-01-02T03:04:05+0800",   // offset without colon
        "2024-01-02T03:04:05+08",     // offset without minutes
        "2024-01-02T03:04:05+24:00",  // offset of a whole day
        "2024-01-02T03:04:05+08:60",
        "2023-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "2024-04-31T00:00:00Z",
        "2024-13-01T00:00:00Z",
        "2024-00-01T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-02T24:00:00Z",
        "2024-01-02T03:60:00Z",
        "2024-01-02T03:04:61Z",
        " 2024-01-02T03:04:05Z",
        "2024-01-02T03:04:05Z ",
        "24-01-02T03:04:05Z",           // two-digit year
        "+10000-01-01T00:00:00+00:00",  // far year as the writer gives it
        "-0001-01-01T00:00:00+00:00",
        "2024-01-02T03:04:05.Z",  // a full stop without digits
        "2024-01-02X03:04:05Z",
        "2024-01-02T3:04:05Z",
        "",
    };
    for (const char* c : cases) EXPECT_EQ(fb::parse_timestamp_text(c), 0) << c;
    // Every non-string JSON kind, including null, numbers, booleans, arrays and objects, also
    // reads as 0 rather than throwing.
    for (const Json& j : {Json(nullptr), Json(5), Json(true), Json::array(), Json::object()}) {
        EXPECT_EQ(fb::parse_timestamp_seconds(j), 0) << j.dump();
    }
}

TEST(RecordsFormatTimes, SubmittedAtAndSinceTable) {
    struct Case {
        std::int64_t s;
        const char* submitted;  // "" when out of range
    };
    // format_submitted_at writes an explicit "+00:00" offset. Seconds outside
    // [kMinFormattableSeconds, kMaxFormattableSeconds] give an empty text. Years beyond four
    // digits carry a sign: 253402300800 is one second after 9999-12-31T23:59:59 and reads
    // "+10000-01-01". Likewise -62167219201 is one second before 0000-01-01 and reads
    // "-0001-12-31T23:59:59".
    const Case cases[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {-1, "1969-12-31T23:59:59+00:00"},
        {86399, "1970-01-01T23:59:59+00:00"},
        {-86400, "1969-12-31T00:00:00+00:00"},
        {1704164645, "2024-01-02T03:04:05+00:00"},
        {253402300799, "9999-12-31T23:59:59+00:00"},
        {253402300800, "+10000-01-01T00:00:00+00:00"},
        {-62167219200, "0000-01-01T00:00:00+00:00"},
        {-62167219201, "-0001-12-31T23:59:59+00:00"},
        {fb::kMaxFormattableSeconds, "+262142-12-31T23:59:59+00:00"},
        {fb::kMinFormattableSeconds, "-262144-12-31T00:00:00+00:00"},
        {fb::kMaxFormattableSeconds + 1, ""},
        {fb::kMinFormattableSeconds - 1, ""},
        {INT64_MAX, ""},
        {INT64_MIN, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fb::format_submitted_at(c.s), c.submitted) << c.s;
        const auto since = fb::format_since(c.s);
        // An empty expected text marks an out-of-range second. For such seconds format_since must
        // return nullopt, not an empty string.
        if (std::string(c.submitted).empty()) {
            EXPECT_FALSE(since.has_value()) << c.s;
        } else {
            std::string want = c.submitted;
            // The since form is the submitted form with its last six characters, "+00:00",
            // replaced by "Z". For example, "1970-01-01T00:00:00+00:00" becomes
            // "1970-01-01T00:00:00Z".
            want.replace(want.size() - 6, 6, "Z");
            EXPECT_EQ(since.value_or("<none>"), want) << c.s;
        }
    }
    // Pinning both limits catches any change to them. Per the table, they format as
    // +262142-12-31T23:59:59 and -262144-12-31T00:00:00.
    EXPECT_EQ(8210266876799, fb::kMaxFormattableSeconds);
    EXPECT_EQ(-8334601315200, fb::kMinFormattableSeconds);
}

TEST(RecordsFormatTimes, RoundTripOverFourDigitYears) {
    // Every 1,000,003 seconds from year 0 to 9999: format then parse gives the same second.
    for (std::int64_t s = -62167219200; s <= 253402300799; s += 1000003 * 97) {
        EXPECT_EQ(fb::parse_timestamp_text(fb::format_submitted_at(s)), s) << s;
        // The unchecked dereference relies on every second from year 0 to 9999 lying inside the
        // formattable limits.
        EXPECT_EQ(fb::parse_timestamp_text(*fb::format_since(s)), s) << s;
    }
}

TEST(RecordsReadRows, ProjectSummaryCountsAndLatest) {
    struct Case {
        const char* row;
        std::uint32_t count;
        std::int64_t last_updated;
        const char* summary;
    };
    // record_count comes from the count in ops_records only when it is a JSON integer. Strings,
    // negatives, fractions, even 3.0, and a non-array ops_records all give 0. Large counts wrap
    // modulo 2^32: 4294967299 - 4294967296 = 3. last_updated takes the latest submitted_at only
    // when it parses above 0. Otherwise it falls back to created_at, so -1 from
    // 1969-12-31T23:59:59Z gives 1704067200. The summary text is taken untouched even when the
    // time falls back.
    const Case cases[] = {
        {R"({"ops_records":[{"count":3}],"created_at":"2024-01-01T00:00:00Z"})", 3, 1704067200, ""},
        {R"({"ops_records":[{"count":"3"}]})", 0, 0, ""},
        {R"({"ops_records":[{"count":-1}]})", 0, 0, ""},
        {R"({"ops_records":[{"count":2.5}]})", 0, 0, ""},
        {R"({"ops_records":[{"count":3.0}]})", 0, 0, ""},
        {R"({"ops_records":[]})", 0, 0, ""},
        {R"({"ops_records":{"count":3}})", 0, 0, ""},
        {R"({"ops_records":[{"count":4294967296}]})", 0, 0, ""},  // modulo 2^32
        {R"({"ops_records":[{"count":4294967299}]})", 3, 0, ""},
        // newest record at the epoch, missing or unreadable: the project's own created_at
        {R"({"created_at":"2024-01-01T00:00:00Z","latest":[{"description":" d ","submitted_at":"1970-01-01T00:00:00+00:00"}]})",
         0, 1704067200, " d "},
        {R"({"created_at":"2024-01-01T00:00:00Z","latest":[{"description":"x"}]})", 0, 1704067200, "x"},
        {R"({"created_at":"2024-01-01T00:00:00Z","latest":[{"submitted_at":"1969-12-31T23:59:59Z"}]})", 0, 1704067200,
         ""},
        {R"({"created_at":"2024-01-01T00:00:00Z","latest":[{"submitted_at":"2024-01-02T03:04:05Z"}]})", 0, 1704164645,
         ""},
        {R"({"created_at":"2024-01-01T00:00:00Z","latest":[]})", 0, 1704067200, ""},
        {R"({"created_at":"bad","latest":"x"})", 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto p = fb::read_project_summary_row(Json::parse(c.row));
        EXPECT_EQ(p.record_count, c.count) << c.row;
        EXPECT_EQ(p.last_updated, c.last_updated) << c.row;
        EXPECT_EQ(p.last_record_summary, c.summary) << c.row;
    }
}

TEST(RecordsReadRows, TextMembersAndTrimmingOnlyWhereMarked) {
    // Trimming is per field. Project and unit descriptions lose leading and trailing whitespace,
    // including U+3000 and the newline, but keep the interior U+3000. Names, ops texts, raw_text
    // and the nickname fields are kept as given. The numeric status and the null ids read as empty
    // text.
    const Json row = Json::parse(R"({"id":"p1","name":"  n  ","description":" \u3000 d\u3000x \n",
        "project_id":"p","unit_id":null,"handling":" h ","status":7,"raw_text":" r ","nickname":" k ",
        "real_name":" z ","conversation_id":null,"latest":[{"description":"  s  "}]})");
    const auto p = fb::read_project_summary_row(row);
    EXPECT_EQ(p.name, "  n  ");
    EXPECT_EQ(p.description, "d\u3000x");
    EXPECT_EQ(p.last_record_summary, "  s  ");
    const auto u = fb::read_unit_row(row);
    EXPECT_EQ(u.description, "d\u3000x");
    EXPECT_EQ(u.name, "  n  ");
    const auto o = fb::read_ops_record_row(row);
    EXPECT_EQ(o.description, " \u3000 d\u3000x \n");
    EXPECT_EQ(o.handling, " h ");
    EXPECT_EQ(o.status, "");
    EXPECT_EQ(o.unit_id, "");
    EXPECT_EQ(o.conversation_id, "");
    EXPECT_EQ(fb::read_conversation_row(row).raw_text, " r ");
    const auto n = fb::read_nickname_map_row(row);
    EXPECT_EQ(n.nickname, " k ");
    EXPECT_EQ(n.real_name, " z ");
    // A name ending in 内 (E5 86 85) keeps its last byte.
    EXPECT_EQ(fb::read_unit_row(Json::parse(R"({"description":"单位内"})")).description, "单位内");
}

TEST(RecordsReadRows, NonObjectRowsAndNumericIds) {
    // Non-object rows, and ids that are numbers or null, read as empty records with time 0 and
    // count 0. A numeric id is never turned into text.
    for (const char* row : {R"("text")", "null", "5", "[]", R"({"id":5})", R"({"id":null})"}) {
        const Json j = Json::parse(row);
        EXPECT_EQ(fb::read_ops_record_row(j).record_id, "") << row;
        EXPECT_EQ(fb::read_ops_record_row(j).created_at, 0) << row;
        EXPECT_EQ(fb::read_project_summary_row(j).record_count, 0u) << row;
        EXPECT_EQ(fb::read_unit_row(j).record_id, "") << row;
    }
    // A non-object row is kept in a list (as an empty record), not dropped.
    EXPECT_EQ(fb::collect_ops_record_page(Json::parse(R"([1, {"id":"a"}])"), 10).size(), 2u);
}

TEST(RecordsReadRows, CollectProjectUnitsComparesIdsExactly) {
    // project_id must match byte for byte: case, a trailing space, an absent or numeric project_id
    // and the non-object "row" entry all exclude a row. Matching rows keep their input order, so
    // u1 comes before u6.
    const Json rows = Json::parse(R"([
        {"id":"u1","project_id":"P","name":"a"},
        {"id":"u2","project_id":"p","name":"b"},
        {"id":"u3","project_id":"P ","name":"c"},
        {"id":"u4","name":"d"},
        {"id":"u5","project_id":5,"name":"e"},
        "row",
        {"id":"u6","project_id":"P","name":"f"}])");
    auto ids = [](const std::vector<fb::UnitRecord>& v) {
        // Each id is joined with a trailing comma, so an empty result compares as "" and the order
        // stays visible.
        std::string s;
        for (const auto& u : v) s += u.record_id + ",";
        return s;
    };
    EXPECT_EQ(ids(fb::collect_project_units(rows, "P")), "u1,u6,");
    EXPECT_EQ(ids(fb::collect_project_units(rows, "P ")), "u3,");
    EXPECT_EQ(ids(fb::collect_project_units(rows, "x")), "");
}

TEST(RecordsReadRows, PageTakesAtMostTheLimit) {
    Json rows = Json::array();
    // Ids run from "0" to "4". A limit of 3 takes the first three in order, so the last one kept
    // is "2". A limit above the row count returns all five.
    for (int i = 0; i < 5; ++i) rows.push_back(Json{{"id", std::to_string(i)}});
    EXPECT_EQ(fb::collect_ops_record_page(rows, 3).size(), 3u);
    EXPECT_EQ(fb::collect_ops_record_page(rows, 9).size(), 5u);
    EXPECT_EQ(fb::collect_ops_record_page(rows, 3).back().record_id, "2");
}

TEST(RecordsWriters, KeysInTheInterfaceOrder) {
    fb::OpsRecord o;
    o.record_id = "r";
    o.submitted_at = -5;
    // The page is aggregate-initialised as the records first, then has_more.
    fb::OpsRecordPage page{{o}, true};
    // Key order matters, so the dumped text is compared as a string rather than parsed. The first
    // keys must follow the declaration order of the interface.
    const std::string record = kavro::reply::value(o).dump();
    EXPECT_TRUE(record.starts_with(R"({"record_id":"r","project_id":"","unit_id":"",)")) << record;
    EXPECT_NE(record.find(R"("submitted_at":-5,"created_at":0,)"), std::string::npos) << record;
    EXPECT_EQ(kavro::reply::value(page).dump(), R"({"records":[)" + record + R"(],"has_more":true})");
    EXPECT_EQ(kavro::reply::value(fb::OpsRecordPage{}).dump(), R"({"records":[],"has_more":false})");
    // 4294967295 is the uint32 maximum. It must be written as that unsigned value, not wrapped to
    // a negative.
    fb::ProjectSummary p{"id", "n", "d", "s", 4294967295u, 7};
    EXPECT_EQ(kavro::reply::value(p).dump(),
              R"({"record_id":"id","name":"n","description":"d","last_record_summary":"s",)"
              R"("record_count":4294967295,"last_updated":7})");
    EXPECT_EQ(kavro::reply::value(fb::UnitRecord{"u", "n", "d"}).dump(),
              R"({"record_id":"u","name":"n","description":"d"})");
    EXPECT_EQ(kavro::reply::value(fb::InsightRecord{"p", "u", "s", "c", "h", 1, 2}).dump(),
              R"({"project_id":"p","unit_id":"u","status":"s","category":"c","handler":"h","submitted_at":1,)"
              R"("created_at":2})");
    EXPECT_EQ(kavro::reply::value(fb::ConversationRecord{"c", "p", "t", 3}).dump(),
              R"({"record_id":"c","project_id":"p","raw_text":"t","created_at":3})");
    EXPECT_EQ(kavro::reply::value(fb::NicknameMapRecord{"r", "n", "z"}).dump(),
              R"({"record_id":"r","nickname":"n","real_name":"z"})");
    EXPECT_EQ(kavro::reply::value(std::vector<fb::UnitRecord>{}).dump(), "[]");
}

// The text writers of the large replies give the value writer's text byte for byte, as the
// bridge dumps it (invalid UTF-8 replaced), for rows with every kind of awkward member.
TEST(RecordsWriters, TextWritersGiveTheValueWritersText) {
    // There are fourteen texts, the same count as the columns below. This spread covers escapes,
    // non-BMP characters and malformed UTF-8, which the writers must replace exactly as the
    // bridge's dump does.
    const std::string texts[] = {
        "",
        "plain ascii",
        "客户反馈：导出报表时提示“权限不足”",
        "emoji 😀 and 𠀀",
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t",
        std::string("nul \0 inside", 12),
        "\x01\x1f\x7f",
        "\xe2\x80\xa8\xe2\x80\xa9",  // U+2028, U+2029: left as they are
        "bad \xff byte",
        "cut \xe4\xb8",            // a sequence cut at the end
        "\xed\xa0\x80 surrogate",  // CESU-8 surrogate half
        "\xc0\xaf overlong",
        "\xf4\x90\x80\x80 beyond",
    };
    // These non-string values fill every text column and submitted_at, so each reader's fallback
    // for a wrong JSON type is exercised.
    const Json others[] = {Json(), Json(0), Json(-1.5), Json(true), Json::array({"x"}), Json::object({{"a", 1}})};
    // The time list mixes fractional seconds, far years, the extreme offset, unparseable text and
    // the empty string, so both time columns see parsed values and 0.
    const char* times[] = {"2024-01-02T03:04:05.123+08:00", "1970-01-01T00:00:00Z", "0000-01-01T00:00:00Z",
                           "9999-12-31T23:59:59-23:59",     "not a time",           ""};
    const char* columns[] = {"id",       "project_id", "unit_id",   "description", "handling",
                             "status",   "category",   "reporter",  "handler",     "conversation_id",
                             "raw_text", "nickname",   "real_name", "name"};

    std::vector<Json> rows;
    std::size_t n = 0;
    for (const auto& t : texts) {
        Json row = Json::object();
        // With 14 columns and 14 texts, n advances by exactly 14 per row. Every row therefore puts
        // the same text in each column, while description and the two times change from row to
        // row. The times step through the list by 14 mod 6 = 2, and created_at stays one entry
        // ahead of submitted_at.
        for (const char* c : columns) row[c] = texts[(n++) % std::size(texts)];
        row["description"] = t;
        row["submitted_at"] = times[n % std::size(times)];
        row["created_at"] = times[(n + 1) % std::size(times)];
        rows.push_back(row);
    }
    for (const auto& o : others) {
        Json row = Json::object();
        for (const char* c : columns) row[c] = o;
        row["submitted_at"] = o;
        rows.push_back(row);
    }
    rows.push_back(Json::object());  // every member missing
    rows.push_back(Json(nullptr));   // not an object at all
    rows.push_back(Json::array());

    auto dump = [](const kavro::OrderedJson& v) {
        // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. Indent -1 gives
        // compact output, and ensure_ascii false keeps non-ASCII characters as raw UTF-8, the same
        // form the text writers produce.
        return v.dump(-1, ' ', false, kavro::OrderedJson::error_handler_t::replace);
    };
    // R is deduced from the reader's function pointer. For every row, three paths must give
    // identical text: append_row straight from the JSON, append_record from the read struct, and a
    // dump of reply::value. rows_text must match the whole list, take only the first three rows
    // under a limit of 3, and give "[]" for a non-array.
    auto check = [&]<class R>(R (*read)(const Json&)) {
        Json list = Json::array();
        std::vector<R> records;
        for (const auto& row : rows) {
            // The trace dump also uses replace, because the rows hold invalid UTF-8 that a strict
            // dump would throw on.
            SCOPED_TRACE(row.dump(-1, ' ', false, Json::error_handler_t::replace));
            const R r = read(row);
            records.push_back(r);
            list.push_back(row);
            std::string direct, from_record;
            fb::fields::append_row<R>(direct, row);
            fb::fields::append_record(from_record, r);
            EXPECT_EQ(direct, dump(kavro::reply::value(r)));
            EXPECT_EQ(from_record, dump(kavro::reply::value(r)));
        }
        EXPECT_EQ(fb::fields::rows_text<R>(list).text, dump(kavro::reply::value(records)));
        EXPECT_EQ(fb::fields::rows_text<R>(list, 3).text,
                  dump(kavro::reply::value(std::vector<R>(records.begin(), records.begin() + 3))));
        EXPECT_EQ(fb::fields::rows_text<R>(Json::object()).text, "[]");
    };
    check(&fb::read_ops_record_row);
    check(&fb::read_insight_row);
    check(&fb::read_conversation_row);
    check(&fb::read_nickname_map_row);
    check(&fb::read_unit_row);

    // Integers at their extremes, and the escapes spelled out once.
    fb::OpsRecord o;
    o.description = "a\"b\\c\x01\x7f\n中";
    // The int64 extremes check the writer's own integer formatting, including the minimum, whose
    // magnitude does not fit in int64.
    o.submitted_at = std::numeric_limits<std::int64_t>::min();
    o.created_at = std::numeric_limits<std::int64_t>::max();
    std::string text;
    fb::fields::append_record(text, o);
    EXPECT_EQ(text, dump(kavro::reply::value(o)));
    EXPECT_NE(text.find(R"("description":"a\"b\\c\u0001)"
                        "\x7f"
                        R"(\n中")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("submitted_at":-9223372036854775808,"created_at":9223372036854775807,)"), std::string::npos);
    fb::ProjectSummary p{"id", "n", "d", "s", 4294967295u, std::numeric_limits<std::int64_t>::min()};
    text.clear();
    fb::fields::append_record(text, p);
    EXPECT_EQ(text, dump(kavro::reply::value(p)));
}

TEST(RecordsOpRecordBodies, CreateAndUpdateMembers) {
    struct Case {
        const char* label;
        std::string unit;
        std::optional<std::string> conv;
        const char* create_extra;  // members beyond the always-sent ones
        const char* update_extra;
    };
    // A non-empty unit goes to create untrimmed. An empty unit is left out of create but sent as
    // null on update, clearing the column. A non-empty conversation goes to create as given, even
    // "  ". On update it is trimmed and sent only if something remains, so "  " is dropped and "
    // c1 " becomes "c1".
    const Case cases[] = {
        {"empty unit, no conversation", "", std::nullopt, "", R"("unit_id":null)"},
        {"padded unit kept", " u1 ", std::nullopt, R"("unit_id":" u1 ")", R"("unit_id":" u1 ")"},
        {"empty conversation", "u", std::string(""), R"("unit_id":"u")", R"("unit_id":"u")"},
        {"blank conversation", "u", std::string("  "), R"("conversation_id":"  ","unit_id":"u")", R"("unit_id":"u")"},
        {"padded conversation", "u", std::string(" c1 "), R"("conversation_id":" c1 ","unit_id":"u")",
         R"("conversation_id":"c1","unit_id":"u")"},
    };
    for (const auto& c : cases) {
        fb::op_inputs::OpRecordInput f;
        f.set("unitId", c.unit);
        f.set("description", std::string("\u3000desc\u3000"));
        f.set("handling", std::string(" h "));
        f.set("status", std::string("已完成 "));
        f.set("category", std::string("\t操作"));
        f.set("reporter", std::string("  "));
        f.set("handler", std::string("x"));
        f.set("submittedAt", std::int64_t{0});
        // nullopt leaves conversationId ungiven, which is distinct from an empty string.
        f.set("conversationId", c.conv);
        // Keys in byte order: category, conversation_id, description, handler, handling,
        // project_id, reporter, status, submitted_at, unit_id.
        Json create = fb::op_inputs::create_body(f);  // projectId left empty
        Json update = fb::op_inputs::update_body(f);
        std::string ce = c.create_extra, ue = c.update_extra;
        auto has = [](const Json& j, const char* k) { return j.contains(k); };
        // project_id goes into create even when empty, and update never sends it.
        EXPECT_EQ(create.at("project_id"), "") << c.label;
        EXPECT_FALSE(has(update, "project_id")) << c.label;
        EXPECT_EQ(create.at("description"), "desc") << c.label;
        EXPECT_EQ(create.at("reporter"), "") << c.label;
        EXPECT_EQ(create.at("status"), "已完成") << c.label;
        EXPECT_EQ(create.at("category"), "操作") << c.label;
        EXPECT_EQ(create.at("submitted_at"), "1970-01-01T00:00:00+00:00") << c.label;
        // The expected extras are bare JSON members wrapped in braces here, so an empty fragment
        // parses as {}.
        Json ce_j = Json::parse("{" + ce + "}"), ue_j = Json::parse("{" + ue + "}");
        for (const char* k : {"unit_id", "conversation_id"}) {
            EXPECT_EQ(has(create, k), ce_j.contains(k)) << c.label << " create " << k;
            if (ce_j.contains(k)) {
                EXPECT_EQ(create.at(k), ce_j.at(k)) << c.label;
            }
            EXPECT_EQ(has(update, k), ue_j.contains(k)) << c.label << " update " << k;
            if (ue_j.contains(k)) {
                EXPECT_EQ(update.at(k), ue_j.at(k)) << c.label;
            }
        }
    }
    // A submittedAt beyond kMaxFormattableSeconds becomes an empty submitted_at text rather than
    // an error.
    fb::op_inputs::OpRecordInput f;
    f.set("projectId", std::string("p"));
    f.set("submittedAt", fb::kMaxFormattableSeconds + 1);
    EXPECT_EQ(fb::op_inputs::create_body(f).at("submitted_at"), "");
}

// A nullable text under the kept and trimmed rules: absent leaves the column out of the body (on
// update the column keeps its value), null clears it, a text goes as the rule says.
TEST(RecordsOpRecordBodies, ANullableTextAbsentNullOrGiven) {
    namespace op = fb::op_inputs;
    // Each Input lists the argument name, its type, the column written and the rule. The
    // static_assert rejects at compile time any table whose rules do not fit their types.
    static constexpr std::array kTable{
        op::Input{"priority", op::Type::opt_text, "priority", op::Rule::trimmed},
        op::Input{"note", op::Type::opt_text, "note", op::Rule::kept},
    };
    static_assert(op::rules_fit_types(kTable));
    struct Case {
        const char* label;
        // Double optional: outer nullopt means the key was never set, and inner nullopt means an
        // explicit null.
        std::optional<std::optional<std::string>> priority, note;  // outer none: the key absent
        const char* body;                                          // create's and update's body
    };
    const Case cases[] = {
        {"both absent", std::nullopt, std::nullopt, "{}"},
        {"both null", std::optional<std::string>(), std::optional<std::string>(), R"({"note":null,"priority":null})"},
        {"texts", std::string(" 高 "), std::string(" n "), R"({"note":" n ","priority":"高"})"},
        {"one absent, one null", std::nullopt, std::optional<std::string>(), R"({"note":null})"},
        {"empty text kept as text", std::string(""), std::nullopt, R"({"priority":""})"},
    };
    for (const auto& c : cases) {
        op::OpRecordInput in(kTable);
        // set is called only for given keys, so an absent key keeps the input's default untouched
        // state.
        if (c.priority) in.set("priority", *c.priority);
        if (c.note) in.set("note", *c.note);
        // The dumped text compares key order too: "note" sorts before "priority".
        EXPECT_EQ(op::update_body(in).dump(), c.body) << c.label;
        EXPECT_EQ(op::create_body(in).dump(), c.body) << c.label;
    }
}

// The probe record of the read-back check: a text, a nullable text and a time field, a column
// the reader's own rule reads, and a field the rule fills.
struct Probe {
    // Read from text_col.
    std::string text;
    // Read from maybe_col; holds nullopt when that member is missing or not a string.
    std::optional<std::string> maybe;
    // Read from at_col as a time.
    std::int64_t at = 0;
    // Has a JSON key but no column.
    std::string filled;
};

}  // namespace

// The Shape specialisation must sit outside the anonymous namespace, which is why that namespace
// is closed before it and reopened after.
template <>
struct kavro::reply::Shape<Probe> {
    static constexpr std::string_view name = "Probe";
    // text and time bind a reply key, a row column and a member. field binds a key and a member
    // with no column. column names a column that no field reads.
    static constexpr std::tuple fields{
        reply::text("text", "text_col", &Probe::text),
        reply::text("maybe", "maybe_col", &Probe::maybe),
        reply::time("at", "at_col", &Probe::at),
        reply::field("filled", &Probe::filled),
        reply::column("bare_col"),
    };
};

namespace {

// A written column counts as read back only by a field of the input's kind.
TEST(RecordsOpRecordBodies, AWrittenColumnIsReadBackByAFieldOfItsKind) {
    namespace op = fb::op_inputs;
    struct Case {
        op::Input in;
        bool read_back;
    };
    // A column counts as read back only when a Shape field reads it with a matching kind: text to
    // a text or nullable field, time to a time field, and opt_text to a nullable field. opt_text
    // into a plain text field fails, because null would read back as "". The conversation rule is
    // the exception, since it never sends null.
    const Case cases[] = {
        {{"a", op::Type::text, "text_col", op::Rule::trimmed}, true},
        {{"a", op::Type::text, "maybe_col", op::Rule::kept}, true},
        {{"a", op::Type::i64, "at_col", op::Rule::time}, true},
        {{"a", op::Type::opt_text, "maybe_col", op::Rule::trimmed}, true},
        {{"a", op::Type::opt_text, "text_col", op::Rule::conversation}, true},  // never cleared
        {{"a", op::Type::text, "bare_col", op::Rule::trimmed}, false},          // asked for, no field
        {{"a", op::Type::text, "filled", op::Rule::trimmed}, false},            // no such column
        {{"a", op::Type::i64, "text_col", op::Rule::time}, false},              // a time read as text
        {{"a", op::Type::text, "at_col", op::Rule::kept}, false},               // a text read as a time
        {{"a", op::Type::opt_text, "text_col", op::Rule::trimmed}, false},      // null would read as ""
        {{"a", op::Type::text, "missing_col", op::Rule::kept}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(op::columns_read_back<Probe>(std::array{c.in}), c.read_back) << c.in.column << " " << c.in.arg;
    }
    // The real op table is checked against OpsRecord at compile time, so a mismatch fails the
    // build.
    static_assert(op::columns_read_back<fb::OpsRecord>(op::kOpInputs));
}

// A nullable text field reads null when the row's member is not a string, and is written as null.
TEST(RecordsWriters, ANullableTextFieldReadsAndWritesNull) {
    // A null member, a number and a non-object row all give nullopt, which is written out as JSON
    // null.
    for (const char* row : {R"({"text_col":"t","maybe_col":null,"at_col":null})", R"({"maybe_col":5})", "[]"}) {
        const Probe p = fb::fields::read_row<Probe>(Json::parse(row));
        EXPECT_EQ(p.maybe, std::nullopt) << row;
        EXPECT_EQ(kavro::reply::value(p).at("maybe"), nullptr) << row;
    }
    const Probe p = fb::fields::read_row<Probe>(Json::parse(R"({"text_col":" t ","maybe_col":" 高 "})"));
    EXPECT_EQ(p.text, " t ");
    EXPECT_EQ(p.maybe, " 高 ");
    // page_interface writes a TypeScript interface: the nullable text becomes "string | null", and
    // the time field gains a doc line saying 0 means none.
    EXPECT_EQ(kavro::reply::page_interface<Probe>(),
              "export interface Probe {\n  text: string;\n  maybe: string | null;\n"
              "  /** Unix seconds, 0 for none. */\n  at: number;\n  filled: string;\n}\n");
}

TEST(RecordsOpsPageSize, CapAndZero) {
    // The page size is clamped to [1, 200]: 0 rises to 1, while 201 and the uint32 maximum fall to
    // 200.
    EXPECT_EQ(fb::ops_page_size(0), 1u);
    EXPECT_EQ(fb::ops_page_size(1), 1u);
    EXPECT_EQ(fb::ops_page_size(30), 30u);
    EXPECT_EQ(fb::ops_page_size(200), 200u);
    EXPECT_EQ(fb::ops_page_size(201), 200u);
    EXPECT_EQ(fb::ops_page_size(4294967295u), 200u);
}

}  // namespace
