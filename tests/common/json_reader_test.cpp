/*
 * Checks that json::parse and json::parse_ordered accept the same texts and fail with the same
 * message, line and column. Numbers must keep their unsigned, signed or float kind, floats must
 * read as strtod reads them and come back unchanged through json::compact, and lone surrogate
 * escapes must read as U+FFFD. The second half reads whole texts into structs through a RecordSpec
 * that pairs each field name with a member pointer. read_record, read_record_list and read_value
 * take a record as an object or as an array in field order, and report missing, repeated and
 * mistyped fields at exact positions.
 */
#include "kavro/common/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "kavro/common/json_writer.hpp"

namespace {

using namespace kavro;

struct ParseCase {
    std::string text;
    std::string error;  // empty: parses
};

TEST(JsonParse, ErrorsHaveTheReaderTextsAndPositions) {
    // Raw UTF-8 is checked once the string has been read to its end, so its faults point at the
    // closing quote, column 5 for the three-byte surrogate. "1." and "1e" end early and fail as
    // EOF, while "1.x" fails as an invalid number at the x. Exponents past the 32-bit range still
    // read when the value is zero, as 0e99999999999999 and 1e-99999999999999 show.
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
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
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
        {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
        // White space is the four of JSON only; signs, leading zeros and bare points fail.
        {"\f1", "expected value at line 1 column 1"},
        {"\v1", "expected value at line 1 column 1"},
        // clang-format off
        {"\xC2\xA0" "1", "expected value at line 1 column 1"},
        // clang-format on
        {"1\f", "trailing characters at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {"-01", "invalid number at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        // An exponent past the 32-bit range fails at the digit that passes it.
        {"1e2147483648", "number out of range at line 1 column 12"},
        {"1e21474836470", "number out of range at line 1 column 13"},
        // Raw UTF-8 must be well-formed: no encoded surrogate, no cut-off sequence.
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
        // Accepted.
        {std::string(127, '[') + std::string(127, ']'), ""},
        {" \t\n\r[1, 2.5, \"x\", null, true, false, {}, []] \n", ""},
        {"\"\\ud83d\\ude00 \\\" \\\\ \\/ \\b\\f\\n\\r\\t\"", ""},
        {"1e-400", ""},
        {"123456789012345678901234567890", ""},
        {"\"\\uDBFF\\uDFFF\"", ""},
        {"1e-99999999999999", ""},
        {"0e99999999999999", ""},
        {"[" + std::string(126, '[') + std::string(126, ']') + "]", ""},
    };
    // Each text goes through both parsers, which must agree on acceptance and on the whole error
    // text.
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

// A non-negative integer that fits 64 unsigned bits is unsigned, and a negative one that fits 64
// signed bits is signed. Anything with a point or an exponent, "-0", or a value past those ranges
// is a float: 18446744073709551616 is one past the unsigned maximum and -9223372036854775809 is
// one below the signed minimum.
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
    // Each text is compared with strtod's reading of the same text, and all but one must also
    // write back to exactly the text read.
    const std::vector<std::string> texts = {
        "1.2345678901232345e19",
        "0.1",
        "0.85",
        "1.5e-7",
        "2.2250738585072014e-308",
        "5e-324",
        "1e308",
        "1.7976931348623157e308",
        "9007199254740993.0",
        "1.2345678901234568e20",
        "-3.0000000000000004",
        "4.35052e-313",
        "0.30000000000000004",
    };
    for (const std::string& t : texts) {
        auto v = json::parse(t);
        ASSERT_TRUE(v.ok()) << t << ": " << v.error();
        ASSERT_TRUE(v->is_number_float()) << t;
        EXPECT_EQ(v->get<double>(), std::strtod(t.c_str(), nullptr)) << t;
        // 9007199254740993 is 2^53 + 1, which no double holds. It reads as a neighbouring double,
        // so its written form differs and only the value is checked.
        if (t != "9007199254740993.0") {
            EXPECT_EQ(json::compact(*v), t) << t;
        }
    }
    // Long integers past u64 and long fractions are floats rounded once.
    struct Case {
        std::string text;
        double value;
    };
    // 18446744073709551617 is 2^64 + 1 and rounds to 2^64. The long fraction lies just past the
    // exact value of the double nearest 0.1 and still rounds to it. -1e-400 underflows to a zero
    // that keeps its minus sign.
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
        // == treats 0.0 and -0.0 as equal, so the sign is compared separately.
        EXPECT_EQ(std::signbit(v->get<double>()), std::signbit(c.value)) << c.text;
    }
    // Values inside an array take the same path. 2.5e-324 lies just above half of the smallest
    // subnormal, about 4.94e-324, so it rounds up to that subnormal rather than down to zero.
    auto g = json::parse("[1.2345678901232345e19, 2.5e-324]");
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ((*g)[0].get<double>(), 1.2345678901232345e19);
    EXPECT_EQ((*g)[1].get<double>(), 5e-324);
    // 1e309 exceeds the largest double and fails at its last digit.
    EXPECT_EQ(json::parse("1e309").error(), "number out of range at line 1 column 5");
}

// The ends of the double range follow the correctly rounded value: a text that rounds to the
// largest double reads as it, one that rounds beyond fails; below half the smallest
// subnormal the value is a zero of the text's sign.
TEST(JsonParse, RangeEndsFollowTheRoundedValue) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads as strtod has it
    };
    // The largest double is about 1.7976931348623157e308, and the halfway point to 2^1024 is about
    // 1.7976931348623158079e308. Texts below that point, 1.797693134862315807e308 included, read
    // as the largest double, while 1.79769313486231597e308 is past it and fails at its last byte.
    // Long digit runs are offset by the exponent, so 0.(400 zeros)1e400 reads as 0.1. At the small
    // end 3e-324 rounds up to the smallest subnormal, and 2e-324 is below half of it and reads as
    // zero.
    const std::vector<Case> cases = {
        {"1.7976931348623157e308", ""},
        {"1.7976931348623158e308", ""},
        {"1.797693134862315807e308", ""},
        {"17976931348623158e292", ""},
        {"1.79769313486231597e308", "number out of range at line 1 column 23"},
        {"-1.79769313486231597e308", "number out of range at line 1 column 24"},
        {"1" + std::string(309, '0'), "number out of range at line 1 column 310"},
        {"0." + std::string(400, '0') + "1e400", ""},
        {"1" + std::string(400, '0') + "e-400", ""},
        {"3e-324", ""},
        {"2e-324", ""},
        {"-2e-324", ""},
        {"2.2250738585072011e-308", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = json::parse(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error(), c.error);
            continue;
        }
        ASSERT_TRUE(v.ok()) << v.error();
        ASSERT_TRUE(v->is_number_float());
        const double want = std::strtod(c.text.c_str(), nullptr);
        EXPECT_EQ(v->get<double>(), want);
        EXPECT_EQ(std::signbit(v->get<double>()), std::signbit(want));
    }
}

// An escaped NUL stays inside the string: 内 (3 bytes), the pair giving 😀 (4), NUL (1) and 内 again
// (3) make 11 bytes. A repeated key keeps its last value; parse_ordered keeps the key where it
// first appeared, so "b" stays first but holds 3.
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

// A surrogate's escape that is not half of a pair reads as U+FFFD, each one alone, and what
// follows it as its own; in a whole value, in a record's text and in a key alike. The escape
// itself must still be whole.
TEST(JsonParse, LoneSurrogateEscapesReadAsReplacementCharacter) {
    // The UTF-8 bytes of U+FFFD.
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("\ud800")", fffd},
        {R"("\udc00")", fffd},
        {R"("\udfff\ud800")", fffd + fffd},
        {R"("a\ud800b")", "a" + fffd + "b"},
        {R"("\ud800\n")", fffd + "\n"},
        {R"("\ud800\u0041")", fffd + "A"},
        {R"("\ud800\ud800")", fffd + fffd},
        {R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
        {R"("\ude00\ud83d")", fffd + fffd},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("\ud800\\")", fffd + "\\"},
    };
    // The tree parser and read_value must decode each case the same way.
    for (const auto& [text, decoded] : cases) {
        SCOPED_TRACE(text);
        auto s = json::parse(text);
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(s->get<std::string>(), decoded);
        auto v = json::read_value<std::string>(text);
        ASSERT_TRUE(v.ok()) << v.error();
        EXPECT_EQ(*v, decoded);
    }
    // Keys decode like values, and dump writes the U+FFFD bytes raw.
    auto keyed = json::parse(R"({"\udc00":"\ud800x"})");
    ASSERT_TRUE(keyed.ok()) << keyed.error();
    EXPECT_EQ(keyed->dump(), "{\"" + fffd + "\":\"" + fffd + "x\"}");

    // A lone high surrogate does not excuse a damaged next escape. Bad hex is reported at the
    // escape's fourth digit, column 13, and a text cut short fails at its last byte.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {R"("\ud800\u00zz")", "invalid escape at line 1 column 13"},
        {R"("\ud800\)", "EOF while parsing a string at line 1 column 8"},
        {R"("\ud800\u)", "EOF while parsing a string at line 1 column 9"},
        {R"("\ud800\u12)", "EOF while parsing a string at line 1 column 11"},
        {R"("\ud800)", "EOF while parsing a string at line 1 column 7"},
    };
    for (const auto& [text, error] : broken) {
        SCOPED_TRACE(text);
        auto s = json::parse(text);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), error);
    }
}

// A record with the kinds the program's files and replies use: texts, texts that may be null
// or absent, a text that may be absent.
struct User {
    std::string open_id;
    std::string name;
    // These two may be null or absent, and both read as nullopt.
    std::optional<std::string> avatar_url;
    std::optional<std::string> email;
    std::string count;
    std::string at;
};

// The spec is built once, on the first call, and shared by every read after it. Its field order is
// the order of the array form and the order in which a missing required field is searched for.
// "at", marked Missing::Default, may be absent and then reads as an empty string, while an absent
// count fails.
const json::RecordSpec<User>& user_spec() {
    static const json::RecordSpec<User> spec{"User",
                                             {
                                                 json::field("open_id", &User::open_id),
                                                 json::field("name", &User::name),
                                                 json::field("avatar_url", &User::avatar_url),
                                                 json::field("email", &User::email),
                                                 json::field("count", &User::count),
                                                 json::field("at", &User::at, json::Missing::Default),
                                             }};
    return spec;
}

struct RecordCase {
    std::string text;
    std::string error;  // empty: reads
};

// Each text reads as a user record, or fails with exactly its error text.
void expect_outcomes(const std::vector<RecordCase>& cases) {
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
}

TEST(JsonRecord, ObjectForm) {
    const std::string full =
        R"({"open_id":"ou_1","name":"张三","avatar_url":"https://a","email":null,"count":"7","at":"-5"})";
    const std::vector<RecordCase> cases = {
        {full, ""},
        {R"({"open_id":"a","name":"b","count":"0"})", ""},  // optional and default keys absent
        {R"({"zz":[1,{"q":"\udc00"}],"open_id":"a","zz":1e999,"name":"b","count":"1","at":"9"})", ""},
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
        {R"({"open_id":"a","name":"b","at":"1"})", "missing field `count` at line 1 column 35"},
        // Kinds: the value that came, described, and where it ends.
        {R"({"open_id":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
        {R"({"open_id":-1})", "invalid type: integer `-1`, expected a string at line 1 column 13"},
        {R"({"open_id":4294967296})", "invalid type: integer `4294967296`, expected a string at line 1 column 21"},
        {R"({"open_id":null})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"open_id":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
        {R"({"open_id":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 14"},
        {R"({"open_id":1.0})", "invalid type: floating point `1.0`, expected a string at line 1 column 14"},
        {R"({"open_id":1e3})", "invalid type: floating point `1000.0`, expected a string at line 1 column 14"},
        {R"({"open_id":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e18`, expected a string at line 1 column 31"},
        {R"({"open_id":{}})", "invalid type: map, expected a string at line 1 column 11"},
        {R"({"open_id":[1]})", "invalid type: sequence, expected a string at line 1 column 11"},
        {R"({"email":7})", "invalid type: integer `7`, expected a string at line 1 column 10"},
        // A value of the wrong kind is still read whole first: its own faults come first.
        {R"({"open_id":1e400})", "number out of range at line 1 column 16"},
        {R"({"open_id":1e)", "EOF while parsing a value at line 1 column 13"},
        {R"({"open_id":-)", "EOF while parsing a value at line 1 column 12"},
        // The record itself of another kind.
        {"5", "invalid type: integer `5`, expected struct User at line 1 column 1"},
        {"null", "invalid type: null, expected struct User at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct User at line 1 column 3"},
        {R"("a\"b\n内\u00a0\u0301'")",
         "invalid type: string \"a\\\"b\\n内\\u{a0}\\u{301}'\", expected struct User at line 1 column 24"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF" + full, "expected value at line 1 column 1"},
        {full + " x", "trailing characters at line 1 column " + std::to_string(full.size() + 2)},
        {full + "{}", "trailing characters at line 1 column " + std::to_string(full.size() + 1)},
        // Syntax inside the record.
        {R"({"open_id":"a",)", "EOF while parsing a value at line 1 column 15"},
        {R"({"open_id":"a",})", "trailing comma at line 1 column 16"},
        {R"({"open_id" "a"})", "expected `:` at line 1 column 12"},
        {"{\"open_id\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},  // keys are kept
    };
    expect_outcomes(cases);

    // Lone surrogates in field texts read as U+FFFD, as in plain parsing.
    auto lone = json::read_record(std::string(R"({"open_id":"\ud800","name":"a\udc00","count":"1"})"), user_spec());
    ASSERT_TRUE(lone.ok()) << lone.error();
    EXPECT_EQ(lone->open_id, "\xEF\xBF\xBD");
    EXPECT_EQ(lone->name, "a\xEF\xBF\xBD");

    auto u = json::read_record(full, user_spec());
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->open_id, "ou_1");
    EXPECT_EQ(u->name, "张三");
    EXPECT_EQ(u->avatar_url, "https://a");
    EXPECT_EQ(u->email, std::nullopt);
    EXPECT_EQ(u->count, "7");
    EXPECT_EQ(u->at, "-5");
    // Absent optional and default fields read as nullopt and as an empty string.
    auto defaults = json::read_record(R"({"open_id":"a","name":"b","count":"0"})", user_spec());
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->avatar_url, std::nullopt);
    EXPECT_EQ(defaults->at, "");
}

// The value of a key that is not a field is skipped: checked for its form (brackets, commas,
// escapes, number forms) with the texts below, not for number ranges, surrogate pairs,
// well-formed UTF-8 or depth.
TEST(JsonRecord, UnknownKeysValuesAreCheckedForTheirFormOnly) {
    // Skipped values go through a lighter pass. Nesting far past 127, 1e999, a raw 0xFF and lone
    // surrogates all pass it, and its errors differ from the parser's: "[1,]" gives "expected
    // value" rather than "trailing comma", and an unfinished number gives "invalid number" rather
    // than EOF. The same huge exponent passes under zz but fails under open_id, at its last digit,
    // column 43.
    const std::string fields = R"("open_id":"a","name":"b","count":"c")";
    const std::vector<RecordCase> cases = {
        {"{\"zz\":\"\\ud800\",\"zy\":\"\xFF\",\"zx\":{\"\xFF\":1e999}," + fields + "}", ""},
        {"{" + fields + ",\"zz\":" + std::string(5000, '[') + std::string(5000, ']') + "}", ""},
        {R"({"zz":1e21474836470,"open_id":1e21474836470})", "number out of range at line 1 column 43"},
        {R"({"zz":[1,}})", "expected value at line 1 column 10"},
        {R"({"zz":[1,]})", "expected value at line 1 column 10"},
        {R"({"zz":{"k":1,}})", "key must be a string at line 1 column 14"},
        {R"({"zz":{"k":1,)", "EOF while parsing an object at line 1 column 13"},
        {R"({"zz":{"a" 1}})", "expected `:` at line 1 column 12"},
        {R"({"zz":"\q"})", "invalid escape at line 1 column 9"},
        {"{\"zz\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {R"({"zz":-})", "invalid number at line 1 column 8"},
        {R"({"zz":-)", "invalid number at line 1 column 7"},
        {R"({"zz":1.)", "invalid number at line 1 column 8"},
        {R"({"zz":1e)", "invalid number at line 1 column 8"},
    };
    expect_outcomes(cases);
}

// Elements match fields by position. Only the trailing "at" may be left out; any other shortfall
// fails at the closing bracket with the count of all six fields. A seventh element is "trailing
// characters" at its first byte, column 28, and a mistyped element fails at its last byte, as -1
// does at column 21.
TEST(JsonRecord, ArrayFormInFieldOrder) {
    const std::vector<RecordCase> cases = {
        {R"(["a","b",null,"e","1","2"])", ""},
        {R"(["a","b",null,"e","1"])", ""},  // a default field may be missing at the end
        {R"(["a","b","c"])", "invalid length 3, expected struct User with 6 elements at line 1 column 13"},
        {"[]", "invalid length 0, expected struct User with 6 elements at line 1 column 2"},
        {R"(["a","b",null,null,"1","2","3"])", "trailing characters at line 1 column 28"},
        {R"(["a","b",null,null,"1","2",])", "trailing comma at line 1 column 28"},
        {R"(["a",5])", "invalid type: integer `5`, expected a string at line 1 column 6"},
        {R"(["a","b",null,null,-1,"2"])", "invalid type: integer `-1`, expected a string at line 1 column 21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = json::read_record(c.text, user_spec());
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->open_id, "a");
            EXPECT_EQ(r->email, "e");
            EXPECT_EQ(r->count, "1");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

struct Item {
    std::string id;
    std::string score;
};

// Two required string fields, built once like user_spec.
const json::RecordSpec<Item>& item_spec() {
    static const json::RecordSpec<Item> spec{"Item",
                                             {json::field("id", &Item::id), json::field("score", &Item::score)}};
    return spec;
}

// A list may mix object and array elements. Its own kind error is reported at column 0, unlike a
// record's, which points at the end of the value. Faults inside elements keep their own positions;
// a missing field points at the element's closing brace, column 11.
TEST(JsonRecord, ListsAndValues) {
    auto list = json::read_record_list(R"([{"id":"a","score":"1"},["b","2"]])", item_spec());
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].id, "b");
    EXPECT_EQ((*list)[1].score, "2");

    auto empty = json::read_record_list("[]", item_spec());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    const std::vector<RecordCase> list_errors = {
        {R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([{"id":"a"}])", "missing field `score` at line 1 column 11"},
        {R"([5])", "invalid type: integer `5`, expected struct Item at line 1 column 2"},
        {R"([{"id":"a","score":"1"},])", "trailing comma at line 1 column 25"},
        {R"([{"id":"a","score":"1"} {"id":"b","score":"2"}])", "expected `,` or `]` at line 1 column 25"},
    };
    for (const auto& c : list_errors) {
        SCOPED_TRACE(c.text);
        auto r = json::read_record_list(c.text, item_spec());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }

    // read_value reads the whole text as one value of the given type, with the same kind errors
    // and trailing check as records: a number fails at its last byte and null at its fourth.
    auto text = json::read_value<std::string>("\"上传成功\"");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "上传成功");
    const std::vector<RecordCase> value_errors = {
        {"1", "invalid type: integer `1`, expected a string at line 1 column 1"},
        {"null", "invalid type: null, expected a string at line 1 column 4"},
        {"\"a\" x", "trailing characters at line 1 column 5"},
    };
    for (const auto& c : value_errors) {
        SCOPED_TRACE(c.text);
        auto r = json::read_value<std::string>(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
