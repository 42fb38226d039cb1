/*
 * Checks the text that json::compact and json::pretty produce. A Json value writes object keys
 * sorted by their bytes, and an OrderedJson value keeps the order in which its keys were inserted.
 * The cases cover string escaping with ill-formed UTF-8 replaced, number formatting for integers,
 * doubles and f32_value, and two-blank indentation. A final case reads the output back with
 * json_reader to show that parse and write return the same text and value.
 */
#include "kavro/common/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kavro/common/json_reader.hpp"

namespace {

using namespace kavro;

TEST(JsonWriter, CompactBodiesSortKeysByBytesAndKeepUtf8) {
    Json body;
    body["b"] = 1;
    body["a"] = "内容";
    body["B"] = nullptr;
    body["_x"] = true;
    body["中"] = Json::array({1, "x"});
    body["é"] = Json::object();
    body["aa"] = Json::array();
    // Keys compare byte by byte, so "B" (0x42) comes before "_x" (0x5F), which comes before the
    // lowercase keys. "a" sorts before its extension "aa", and the multi-byte keys "é" (lead byte
    // 0xC3) and "中" (0xE4) come last.
    EXPECT_EQ(json::compact(body), R"({"B":null,"_x":true,"a":"内容","aa":[],"b":1,"é":{},"中":[1,"x"]})");

    // The writer of ordered records keeps their order.
    OrderedJson rec;
    rec["record_id"] = "r";
    rec["name"] = "n";
    rec["count"] = 2;
    EXPECT_EQ(json::compact(rec), R"({"record_id":"r","name":"n","count":2})");
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"内😀\xE2\x80\xA8", "\"内😀\xE2\x80\xA8\""},
        // Ill-formed UTF-8 is written as U+FFFD, never thrown on.
        {"a\xFF"
         "b\xC3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::compact(Json(c.in)), c.out);
        // For a scalar, pretty writes the same text as compact because there is nothing to indent.
        EXPECT_EQ(json::pretty(OrderedJson(c.in)), c.out);
    }
    Json bad_key;
    // Object keys go through the same replacement as string values.
    bad_key["k\xFF"] = "v";
    EXPECT_EQ(json::compact(bad_key), "{\"k\xEF\xBF\xBD\":\"v\"}");
}

TEST(JsonWriter, Numbers) {
    struct Case {
        Json in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {Json(0), "0"},
        {Json(-1), "-1"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(1.0), "1.0"},
        {Json(1.5), "1.5"},
        {Json(-0.0), "-0.0"},
        {Json(0.1), "0.1"},
        {Json(1e19), "1e19"},
        {Json(1.5e-7), "1.5e-7"},
        {Json(0.00001), "0.00001"},
        {Json(1e16), "1e16"},
        {Json(1234567890123456.0), "1234567890123456.0"},
        {Json(std::nan("")), "null"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
        {Json(json::f32_value(0.85f)), "0.85"},
        {Json(json::f32_value(1.0f)), "1.0"},
        {Json(json::f32_value(0.1f)), "0.1"},
        {Json(json::f32_value(1e-7f)), "1e-7"},
        {Json(static_cast<double>(0.85f)), "0.8500000238418579"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::compact(c.in), c.out);
}

TEST(JsonWriter, PrettyUsesTwoBlanks) {
    OrderedJson v;
    v["endpoint"] = "https://api.example.com/v1";
    v["api_key"] = "";
    v["list"] = OrderedJson::array({1, OrderedJson::object(), OrderedJson::array()});
    v["nested"] = OrderedJson::object({{"a", nullptr}});
    EXPECT_EQ(json::pretty(v),
              "{\n"
              "  \"endpoint\": \"https://api.example.com/v1\",\n"
              "  \"api_key\": \"\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {},\n"
              "    []\n"
              "  ],\n"
              "  \"nested\": {\n"
              "    \"a\": null\n"
              "  }\n"
              "}");
    EXPECT_EQ(json::pretty(OrderedJson::object()), "{}");
    EXPECT_EQ(json::pretty(OrderedJson::array()), "[]");
    // Pretty output of a Json object keeps the byte-sorted key order, so "a" comes before "b" even
    // though "b" was given first.
    EXPECT_EQ(json::pretty(Json::object({{"b", 1}, {"a", 2}})), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(JsonWriter, ReaderReadsWhatTheWriterWrote) {
    // parse_ordered keeps the source key order, which is why "z" can still come before "a" when
    // the value is written back.
    auto v = json::parse_ordered(R"({"z":[1,-2,1.5,"内\n",null,true],"a":{"k":1e19}})");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(json::compact(*v), R"({"z":[1,-2,1.5,"内\n",null,true],"a":{"k":1e19}})");
    auto back = json::parse_ordered(json::pretty(*v));
    ASSERT_TRUE(back.ok());
    // The pretty text, newlines and indentation included, must parse back to a value equal to the
    // one that was written.
    EXPECT_EQ(*back, *v);
}

}  // namespace
