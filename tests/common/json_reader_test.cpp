#include "kavro/common/json_reader.hpp"

#include <gtest/gtest.h>

#include "kavro/common/json_writer.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace kavro;

struct ParseCase {
    std::string text;
    std::string error;  // empty: parses
};

TEST(JsonParse, ErrorsHaveTheReaderTextsAndPositions) {
    const std::vector<ParseCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"{} 1", "trailing characters at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\u00zz\"", "invalid escape at line 1 column 7"},
        {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
        {"\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\n\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"True", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
        {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
        {std::string(128, '[') + std::string(128, ']'),
         "recursion limit exceeded at line 1 column 128"},
        // Accepted.
        {std::string(127, '[') + std::string(127, ']'), ""},
        {" \t\n\r[1, 2.5, \"x\", null, true, false, {}, []] \n", ""},
        {"\"\\ud83d\\ude00 \\\" \\\\ \\/ \\b\\f\\n\\r\\t\"", ""},
        {"1e-400", ""},
        {"123456789012345678901234567890", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::parse(c.text);
        auto o = json::parse_ordered(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
            EXPECT_TRUE(o.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            ASSERT_FALSE(o.ok());
            EXPECT_EQ(o.error(), c.error);
        }
    }
}

TEST(JsonParse, NumbersKeepTheirKinds) {
    auto v = json::parse(
        "[0, 5, -1, -0, 1.0, 1.5, 1e2, 18446744073709551615, 18446744073709551616, "
        "-9223372036854775808, "
        "-9223372036854775809, 0.1, 1e-400]");
    ASSERT_TRUE(v.ok()) << v.error();
    const Json& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_TRUE(a[1].is_number_unsigned());
    EXPECT_TRUE(a[2].is_number_integer() && !a[2].is_number_unsigned());
    EXPECT_EQ(a[2].get<std::int64_t>(), -1);
    EXPECT_TRUE(a[3].is_number_float());  // "-0" is a float
    EXPECT_TRUE(std::signbit(a[3].get<double>()));
    EXPECT_TRUE(a[4].is_number_float());
    EXPECT_TRUE(a[5].is_number_float());
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_EQ(a[7].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(a[8].is_number_float());
    EXPECT_EQ(a[9].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(a[10].is_number_float());
    EXPECT_EQ(a[11].get<double>(), 0.1);
    EXPECT_EQ(a[12].get<double>(), 0.0);
}

// Floats read with correct rounding: each text is the shortest form of a double, which the
// writers produce, so reading it and writing it again must give the same text.
TEST(JsonParse, FloatsRoundCorrectlyAndSurviveTheWriters) {
    const std::vector<std::string> texts = {
        "1.2345678901232345e19", "0.1",   "0.85", "1.5e-7", "2.2250738585072014e-308",
        "5e-324",                "1e308", "1.7976931348623157e308",
        "9007199254740993.0",    "1.2345678901234568e20",  "-3.0000000000000004",
        "4.35052e-313",          "0.30000000000000004",
    };
    for (const std::string& t : texts) {
        auto v = json::parse(t);
        ASSERT_TRUE(v.ok()) << t << ": " << v.error();
        ASSERT_TRUE(v->is_number_float()) << t;
        EXPECT_EQ(v->get<double>(), std::strtod(t.c_str(), nullptr)) << t;
        if (t != "9007199254740993.0") {
            EXPECT_EQ(json::compact(*v), t) << t;
        }
    }
    // Long integers past u64 and long fractions are floats rounded once.
    struct Case {
        std::string text;
        double value;
    };
    const std::vector<Case> cases = {
        {"18446744073709551617", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775808.0},
        {"0.10000000000000000555111512312578270211815834045410156250001", 0.1},
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"1.2345678901232345e19", 1.2345678901232345e19},
    };
    for (const Case& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
        EXPECT_EQ(v->get<double>(), c.value) << c.text;
        EXPECT_EQ(std::signbit(v->get<double>()), std::signbit(c.value)) << c.text;
    }
    auto f = json::read_value<double>("[1.2345678901232345e19]");
    EXPECT_FALSE(f.ok());
    auto g = json::read_value<std::vector<double>>("[1.2345678901232345e19, 2.5e-324]");
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ((*g)[0], 1.2345678901232345e19);
    EXPECT_EQ((*g)[1], 5e-324);
    EXPECT_EQ(json::parse("1e309").error(), "number out of range at line 1 column 5");
}

TEST(JsonParse, StringsAndDuplicateKeys) {
    auto s = json::parse("\"\\u5185\\ud83d\\ude00\\u0000内\"");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->get<std::string>(), std::string("内😀\0内", 11));

    auto j = json::parse("{\"b\":1,\"a\":2,\"b\":3}");
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(*j, Json::parse(R"({"a":2,"b":3})"));

    auto o = json::parse_ordered("{\"b\":1,\"a\":2,\"b\":3}");
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->dump(), R"({"b":3,"a":2})");
}

// A record with the kinds the program's files and replies use.
struct User {
    std::string open_id;
    std::string name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> email;
    std::uint32_t count = 0;
    std::int64_t at = 0;
};

const json::RecordSpec<User>& user_spec() {
    static const json::RecordSpec<User> spec{"User",
                                             {
                                                 json::field("open_id", &User::open_id),
                                                 json::field("name", &User::name),
                                                 json::field("avatar_url", &User::avatar_url),
                                                 json::field("email", &User::email),
                                                 json::field("count", &User::count),
                                                 json::field("at", &User::at),
                                             }};
    return spec;
}

struct RecordCase {
    std::string text;
    std::string error;  // empty: reads
};

TEST(JsonRecord, ObjectForm) {
    const std::string full =
        R"({"open_id":"ou_1","name":"张三","avatar_url":"https://a","email":null,"count":7,"at":-5})";
    const std::vector<RecordCase> cases = {
        {full, ""},
        {R"({"open_id":"a","name":"b","count":0,"at":0})", ""},  // optional keys absent
        {R"({"zz":[1,{"q":"\udc00"}],"open_id":"a","zz":1e999,"name":"b","count":1,"at":9223372036854775807})",
         ""},
        {" \n" + full + " \n", ""},
        // A repeat of an own field, even of an optional one, even with the same value.
        {R"({"open_id":"a","open_id":"b"})", "duplicate field `open_id` at line 1 column 24"},
        {R"({"open_id":"a","open_id" :"a"})", "duplicate field `open_id` at line 1 column 25"},
        {R"({"email":null,"email":null})", "duplicate field `email` at line 1 column 21"},
        // Missing required fields: the first in field order, after the closing brace.
        {R"({"open_id":"a"})", "missing field `name` at line 1 column 15"},
        {R"({"open_id":"a"  })", "missing field `name` at line 1 column 17"},
        {"{}", "missing field `open_id` at line 1 column 2"},
        {"{\n}", "missing field `open_id` at line 2 column 1"},
        {R"({"open_id":"a","name":"b","at":1})", "missing field `count` at line 1 column 33"},
        // Kinds and ranges.
        {R"({"open_id":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"open_id":null})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"open_id":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 15"},
        {R"({"open_id":1.5})",
         "invalid type: floating point `1.5`, expected a string at line 1 column 14"},
        {R"({"open_id":{}})", "invalid type: map, expected a string at line 1 column 11"},
        {R"({"open_id":[1]})", "invalid type: sequence, expected a string at line 1 column 11"},
        {R"({"email":7})", "invalid type: integer `7`, expected a string at line 1 column 10"},
        {R"({"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
        {R"({"count":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"({"count":1.0})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
        {R"({"count":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 12"},
        {R"({"count":"a\"b\n内\u00a0\u0301'"})",
         "invalid type: string \"a\\\"b\\n内\\u{a0}\\u{301}'\", expected u32 at line 1 column 33"},
        {R"({"at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
        {R"({"at":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 26"},
        {R"({"at":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 9"},
        // The record itself of another kind.
        {"5", "invalid type: integer `5`, expected struct User at line 1 column 1"},
        {"null", "invalid type: null, expected struct User at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct User at line 1 column 3"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF" + full, "expected value at line 1 column 1"},
        {full + " x", "trailing characters at line 1 column " + std::to_string(full.size() + 2)},
        {full + "{}", "trailing characters at line 1 column " + std::to_string(full.size() + 1)},
        // Syntax inside the record and in skipped values.
        {R"({"open_id":"a",)", "EOF while parsing a value at line 1 column 15"},
        {R"({"open_id":"a",})", "trailing comma at line 1 column 16"},
        {R"({"open_id" "a"})", "expected `:` at line 1 column 12"},
        {R"({"zz":[1,}})", "expected value at line 1 column 10"},
        {R"({"zz":{"a" 1}})", "expected `:` at line 1 column 12"},
        {R"({"zz":"\q"})", "invalid escape at line 1 column 9"},
        {R"({"zz":-})", "invalid number at line 1 column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::read_record(c.text, user_spec());
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }

    auto u = json::read_record(full, user_spec());
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->open_id, "ou_1");
    EXPECT_EQ(u->name, "张三");
    EXPECT_EQ(u->avatar_url, "https://a");
    EXPECT_EQ(u->email, std::nullopt);
    EXPECT_EQ(u->count, 7u);
    EXPECT_EQ(u->at, -5);
}

TEST(JsonRecord, ArrayFormInFieldOrder) {
    const std::vector<RecordCase> cases = {
        {R"(["a","b",null,"e",1,2])", ""},
        {R"(["a","b","c"])",
         "invalid length 3, expected struct User with 6 elements at line 1 column 13"},
        {"[]", "invalid length 0, expected struct User with 6 elements at line 1 column 2"},
        {R"(["a","b",null,null,1,2,3])", "trailing characters at line 1 column 24"},
        {R"(["a","b",null,null,1,2,])", "trailing comma at line 1 column 24"},
        {R"(["a",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
        {R"(["a","b",null,null,-1,2])",
         "invalid value: integer `-1`, expected u32 at line 1 column 21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::read_record(c.text, user_spec());
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->open_id, "a");
            EXPECT_EQ(r->email, "e");
            EXPECT_EQ(r->at, 2);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

struct Item {
    std::string id;
    float score = 0;
};
struct Reply {
    std::vector<Item> items;
    std::optional<Item> first;
    Json extra;
    std::vector<std::string> tags;
    bool flag = false;
    std::int32_t small = 0;
    std::string note;
};

const json::RecordSpec<Item>& item_spec() {
    static const json::RecordSpec<Item> spec{
        "Item", {json::field("id", &Item::id), json::field("score", &Item::score)}};
    return spec;
}
const json::RecordSpec<Reply>& reply_spec() {
    static const json::RecordSpec<Reply> spec{
        "Reply",
        {
            json::field("items", &Reply::items, item_spec()),
            json::field("first", &Reply::first, item_spec()),
            json::field("extra", &Reply::extra),
            json::field("tags", &Reply::tags, json::Missing::Default),
            json::field("flag", &Reply::flag, json::Missing::Default),
            json::field("small", &Reply::small, json::Missing::Default),
            json::field("note", &Reply::note, json::Missing::Default),
        }};
    return spec;
}

TEST(JsonRecord, NestedRecordsListsAnyAndDefaults) {
    auto r = json::read_record(
        R"({"items":[{"id":"a","score":0.85},["b",1]],"first":null,"extra":{"k":[1,"x"]}})",
        reply_spec());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->items.size(), 2u);
    EXPECT_EQ(r->items[0].id, "a");
    EXPECT_EQ(r->items[0].score, 0.85f);
    EXPECT_EQ(r->items[1].score, 1.0f);
    EXPECT_FALSE(r->first.has_value());
    EXPECT_EQ(r->extra, Json::parse(R"({"k":[1,"x"]})"));
    EXPECT_TRUE(r->tags.empty());
    EXPECT_FALSE(r->flag);

    const std::vector<RecordCase> cases = {
        {R"({"items":[{"id":"a"}],"extra":1})", "missing field `score` at line 1 column 20"},
        {R"({"items":{},"extra":1})", "invalid type: map, expected a sequence at line 1 column 9"},
        {R"({"items":[],"first":{"id":"a","score":"x"},"extra":1})",
         "invalid type: string \"x\", expected f32 at line 1 column 41"},
        {R"({"items":[]})", "missing field `extra` at line 1 column 12"},
        {R"({"items":[],"extra":null,"small":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 43"},
        {R"({"items":[],"extra":null,"flag":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 33"},
        {R"({"items":[],"extra":null,"tags":["a",1]})",
         "invalid type: integer `1`, expected a string at line 1 column 38"},
        {R"({"items":[],"extra":null,"small":-2147483648,"tags":["a"],"flag":true})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto x = json::read_record(c.text, reply_spec());
        if (c.error.empty()) {
            EXPECT_TRUE(x.ok()) << x.error();
        } else {
            ASSERT_FALSE(x.ok());
            EXPECT_EQ(x.error(), c.error);
        }
    }

    // Array form: a default field may be missing at the end.
    auto a = json::read_record(R"([[],null,5])", reply_spec());
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->extra, Json(5));
}

TEST(JsonRecord, ListsValuesAndRecordsFromParsedValues) {
    auto list =
        json::read_record_list(R"([{"id":"a","score":1},{"id":"b","score":2}])", item_spec());
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].id, "b");

    auto not_list = json::read_record_list(R"({"id":"a"})", item_spec());
    ASSERT_FALSE(not_list.ok());
    EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence at line 1 column 0");

    auto empty = json::read_record_list("[]", item_spec());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    auto texts = json::read_value<std::vector<std::string>>(R"(["a","内"])");
    ASSERT_TRUE(texts.ok());
    EXPECT_EQ(texts->at(1), "内");
    auto bad = json::read_value<std::vector<std::string>>(R"(["a",1])");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid type: integer `1`, expected a string at line 1 column 6");
    auto text = json::read_value<std::string>("\"上传成功\"");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "上传成功");

    // From a parsed value: the same rules, texts without a position.
    auto from = json::read_record_from(Json::parse(R"({"id":5,"score":1})"), item_spec());
    ASSERT_FALSE(from.ok());
    EXPECT_EQ(from.error(), "invalid type: integer `5`, expected a string");
    auto from_ordered = json::read_record_from(
        OrderedJson::parse(R"({"score":1.5,"id":"z","other":[]})"), item_spec());
    ASSERT_TRUE(from_ordered.ok()) << from_ordered.error();
    EXPECT_EQ(from_ordered->score, 1.5f);
    auto missing = json::read_record_from(Json::parse(R"({"id":"x"})"), item_spec());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "missing field `score`");
}

}  // namespace
