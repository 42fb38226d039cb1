// The bridge's reading of page messages: what it refuses, with which text, and what it hands
// on. A message is outside input: its shape, nesting and size are the sender's choice.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "kavro/shell/bridge_protocol.hpp"
#include "kavro/shell/shell.hpp"

namespace {

using namespace kavro;
using namespace kavro::shell;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string message(const std::string& rest) {
    return R"({"id":1,"key":")" + std::string(kKey) + R"(","cmd":"test_echo")" + rest + "}";
}

TEST(BridgeMessage, RefusalsCarryTheBridgeTexts) {
    const std::string too_deep = "bridge refused: message too large (at least 128 levels, at most 127)";
    struct Case {
        std::string name;
        std::string text;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"key\":", kMalformedMessage},
        {"not an object", "[1,2]", kMalformedMessage},
        {"empty", "", kMalformedMessage},
        {"trailing bytes", message("") + "x", kMalformedMessage},
        {"no key", R"({"cmd":"test_echo"})", kUnknownSender},
        {"wrong key", R"({"key":"nope","cmd":"test_echo"})", kUnknownSender},
        {"key not a text", R"({"key":5,"cmd":"test_echo"})", kUnknownSender},
        {"no command", R"({"key":")" + std::string(kKey) + R"("})", kMalformedMessage},
        {"command not a text", R"({"key":")" + std::string(kKey) + R"(","cmd":[]})", kMalformedMessage},
        {"byte above 255", message(R"(,"bytes":[1,256])"), kMalformedMessage},
        {"negative byte", message(R"(,"bytes":[-1])"), kMalformedMessage},
        {"byte not a number", message(R"(,"bytes":["a"])"), kMalformedMessage},
        // The page's bridge refuses these itself, but the handler must not trust the shape: the
        // depth bound's text (the page's), to the sender with the key only.
        {"arguments nested 100,000 deep", message(",\"args\":" + nested(100000)), too_deep},
        {"arguments one level past the bound", message(",\"args\":" + nested(127)), too_deep},
        {"an unread member past the bound", message(",\"extra\":{\"a\":" + nested(126) + "}"), too_deep},
        {"nested past the bound, a wrong key", R"({"key":"nope","args":)" + nested(1000) + "}", kUnknownSender},
        {"key nested 100,000 deep", R"({"key":)" + nested(100000) + "}", kUnknownSender},
        {"unclosed deep nesting", message(",\"args\":" + std::string(1000000, '[')), kMalformedMessage},
    };
    for (const Case& c : cases) {
        auto r = read_bridge_message(c.text, kKey);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

// The resident size's peak (kB) since it was last reset; resets it for what follows.
std::size_t peak_kb(bool reset) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::size_t kb = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) kb = std::stoul(line.substr(6));
    }
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    return kb;
}
std::size_t resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// What the reader builds from a message is bounded by the message's length, whatever it holds:
// 40 Mi numbers as an extra argument (80 Mi characters, under the length bound) are refused by
// the bound on values before a value is built, and 40 MiB of bytes are read as bytes. Either
// way the peak stays within four times the text and 200 MB.
TEST(BridgeMessage, WhatItBuildsIsBoundedByTheTextWhateverItHolds) {
    std::string zeros = "[0";
    for (std::size_t i = 1; i < 40 * 1024 * 1024; ++i) zeros += ",0";
    zeros += "]";
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"40 Mi numbers among the arguments", message(R"(,"args":{"config":{},"extra":)" + zeros + "}"), false},
        {"40 MiB of bytes", message(R"(,"bytes":)" + zeros), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peak_kb(true);
        const std::size_t before = resident_kb();
        auto r = read_bridge_message(c.text, kKey);
        const std::size_t grown_mb = (peak_kb(false) - before) / 1024;
        EXPECT_LE(grown_mb, 4 * c.text.size() / (1024 * 1024) + 200);
        ASSERT_EQ(r.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::get<std::vector<std::uint8_t>>(r->payload).size(), 40u * 1024 * 1024);
        } else {
            EXPECT_TRUE(std::regex_match(
                r.error(), std::regex(R"(bridge refused: message too large \(\d+ values, at most 1048576\))")))
                << r.error();
        }
    }
}

// The bound on values: a message of as many as it allows is read; one more is refused with the
// bridge's text, and only to the sender with the key.
TEST(BridgeMessage, RefusesMoreValuesThanTheBoundWithItsText) {
    const auto with_values = [](std::size_t n, std::string_view key) {
        // The message's members (call number, key, command: three), the arguments' object and
        // its member, and the array's elements: n values in all.
        std::string text = R"({"id":1,"key":")" + std::string(key) + R"(","cmd":"test_echo","args":{"v":[0)";
        for (std::size_t i = 1; i < n - 5; ++i) text += ",0";
        return text + "]}}";
    };
    auto at_bound = read_bridge_message(with_values(kMaxMessageValues, kKey), kKey);
    ASSERT_TRUE(at_bound.ok()) << at_bound.error();
    EXPECT_EQ(std::get<Json>(at_bound->payload)["v"].size(), kMaxMessageValues - 5);
    auto over = read_bridge_message(with_values(kMaxMessageValues + 1, kKey), kKey);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "bridge refused: message too large (1048577 values, at most 1048576)");
    auto stranger = read_bridge_message(with_values(kMaxMessageValues + 1, "other"), kKey);
    ASSERT_FALSE(stranger.ok());
    EXPECT_EQ(stranger.error(), kUnknownSender);
}

// The length bound is the JSON text's, in UTF-16 units as the page counts them: escapes count
// as written, a character beyond U+FFFF as two. Either way in, a longer text is refused.
TEST(BridgeMessage, RefusesATextOverTheLengthBoundWithItsLength) {
    const std::size_t max = bridge::kMaxMessageLength;
    const std::string head = message(R"(,"args":{"value":")");
    const std::string tail = "\"}}";
    const std::size_t room = max - head.size() - tail.size();
    struct Case {
        std::string name;
        std::string unit;        // repeated `n` times in a text argument
        std::size_t unit_units;  // its UTF-16 length as written
        std::size_t n;
    };
    const std::vector<Case> cases = {
        {"at the bound", "x", 1, room},
        {"one over", "x", 1, room + 1},
        {"control characters, as the escapes they are written as", "\\u0001", 6, room / 6 + 1},
        {"characters beyond U+FFFF, two each, within", "\xF0\x9F\x98\x80", 2, room / 2},
        {"characters beyond U+FFFF, two each, over", "\xF0\x9F\x98\x80", 2, room / 2 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The long text is built by doubling: a unit at a time takes most of a minute in the
        // sanitizer build.
        std::string body = c.unit;
        body.reserve(c.n * c.unit.size());
        while (body.size() * 2 <= c.n * c.unit.size()) body += body;
        body.append(body, 0, c.n * c.unit.size() - body.size());
        const std::string text = head + body + tail;
        const std::size_t units = head.size() + tail.size() + c.n * c.unit_units;
        auto r = read_bridge_message(text, kKey);
        if (units <= max) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "bridge refused: message too large (" + std::to_string(units) +
                                     " characters, at most " + std::to_string(max) + ")");
        }
    }
}

TEST(BridgeMessage, HandsOnTheCommandAndItsPayload) {
    auto plain = read_bridge_message(message(R"(,"args":{"value":"内容","n":[1,{"a":null}]})"), kKey);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->command, "test_echo");
    const Json& args = std::get<Json>(plain->payload);
    EXPECT_EQ(args["value"], "内容");
    EXPECT_EQ(args["n"][1]["a"], nullptr);

    // A lone surrogate (the page's JSON.stringify writes it as an escape) is U+FFFD, in the
    // arguments' texts and names alike.
    auto lone = read_bridge_message(message(R"(,"args":{"value":"a\ud800","\udc00":["\ud83d"]})"), kKey);
    ASSERT_TRUE(lone.ok()) << lone.error();
    EXPECT_EQ(std::get<Json>(lone->payload), Json::parse(R"({"value":"a\ufffd","\ufffd":["\ufffd"]})"));

    // Without arguments: an empty object, as the page sends for none.
    auto none = read_bridge_message(message(""), kKey);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(std::get<Json>(none->payload), Json::object());

    auto bytes = read_bridge_message(message(R"(,"bytes":[0,127,255],"args":{"ignored":1})"), kKey);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->payload), (std::vector<std::uint8_t>{0, 127, 255}));

    // Nesting within the bound (127 levels, the message object being one) passes.
    auto deep = read_bridge_message(message(",\"args\":" + nested(126)), kKey);
    ASSERT_TRUE(deep.ok()) << deep.error();

    // A large text passes whole, NUL escapes included.
    const std::string big(10 * 1024 * 1024, 'x');
    auto large = read_bridge_message(message(R"(,"args":{"value":")" + big + R"(\u0000"})"), kKey);
    ASSERT_TRUE(large.ok());
    EXPECT_EQ(std::get<Json>(large->payload)["value"].get_ref<const std::string&>().size(), big.size() + 1);
}

// The call's number and its document's token are handed on only together and in range; any
// other shape leaves them out and the command still runs.
TEST(BridgeMessage, CallNumberAndDocumentTokenComeTogether) {
    struct Case {
        std::string name;
        std::string fields;
        std::uint64_t call;
        std::string document;
    };
    const std::string token(32, 'a');
    const std::vector<Case> cases = {
        {"both", R"("id":7,"doc":")" + token + "\"", 7, token},
        {"largest exact number", R"("id":9007199254740992,"doc":"t")", 9007199254740992ULL, "t"},
        {"token of 64", R"("id":1,"doc":")" + std::string(64, 'b') + "\"", 1, std::string(64, 'b')},
        {"no token", R"("id":7)", 0, ""},
        {"no number", R"("doc":")" + token + "\"", 0, ""},
        {"number zero", R"("id":0,"doc":"t")", 0, ""},
        {"number past exact", R"("id":9007199254740993,"doc":"t")", 0, ""},
        {"negative number", R"("id":-3,"doc":"t")", 0, ""},
        {"number as text", R"("id":"7","doc":"t")", 0, ""},
        {"fraction", R"("id":1.5,"doc":"t")", 0, ""},
        {"empty token", R"("id":7,"doc":"")", 0, ""},
        {"token of 65", R"("id":7,"doc":")" + std::string(65, 'c') + "\"", 0, ""},
        {"token not a text", R"("id":7,"doc":[1])", 0, ""},
    };
    for (const Case& c : cases) {
        auto r =
            read_bridge_message(R"({"key":")" + std::string(kKey) + R"(","cmd":"test_echo",)" + c.fields + "}", kKey);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        EXPECT_EQ(r->command, "test_echo") << c.name;
        EXPECT_EQ(r->call, c.call) << c.name;
        EXPECT_EQ(r->document, c.document) << c.name;
    }
}

// A large message's stand-in names the ticket of its text; the key is checked as for any
// message, and only a ticket that is a short text stands for a message.
TEST(BridgeMessage, AStandInNamesItsTicket) {
    struct Case {
        std::string name;
        std::string text;
        std::string staged;  // empty: refused
        std::string_view error;
    };
    const std::string key = R"("key":")" + std::string(kKey) + "\"";
    const std::string ticket(32, 'f');
    const std::vector<Case> cases = {
        {"a ticket", "{" + key + R"(,"staged":")" + ticket + "\"}", ticket, {}},
        {"a ticket with a command beside it", "{" + key + R"(,"cmd":"x","staged":"t"})", "t", {}},
        {"another key", R"({"key":"other","staged":")" + ticket + "\"}", "", kUnknownSender},
        {"no key", R"({"staged":")" + ticket + "\"}", "", kUnknownSender},
        {"empty ticket", "{" + key + R"(,"staged":""})", "", kMalformedMessage},
        {"ticket of 65", "{" + key + R"(,"staged":")" + std::string(65, 'f') + "\"}", "", kMalformedMessage},
        {"ticket not a text", "{" + key + R"(,"staged":7})", "", kMalformedMessage},
    };
    for (const Case& c : cases) {
        auto r = read_bridge_message(c.text, kKey);
        if (c.staged.empty()) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ(r->staged, c.staged) << c.name;
            EXPECT_EQ(r->call, 0u) << c.name;
        }
    }
    // An ordinary message stands for itself.
    auto plain = read_bridge_message(message(""), kKey);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->staged, "");
}

}  // namespace

// The answer's text: the mark, the envelope, and every character beyond ASCII as \u escapes,
// so that the page reads the same value from an all-ASCII text.
TEST(BridgeAnswer, TextIsTheMarkedEnvelopeInAscii) {
    struct Case {
        std::string name;
        bool ok;
        std::string json;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"ascii as it is", true, R"({"a":[1,"x\"\\\n"]})", "\r\t{\"ok\":true,\"value\":{\"a\":[1,\"x\\\"\\\\\\n\"]}}"},
        {"null value", true, "null", "\r\t{\"ok\":true,\"value\":null}"},
        {"error text", false, "\"\xE8\xAF\xB7\xE6\xB1\x82\xE5\xA4\xB1\xE8\xB4\xA5\"",
         "\r\t{\"ok\":false,\"error\":\"\\u8bf7\\u6c42\\u5931\\u8d25\"}"},
        {"two-byte and three-byte", true, "\"\xC3\xA9\xE2\x80\xA8\"", "\r\t{\"ok\":true,\"value\":\"\\u00e9\\u2028\"}"},
        {"beyond U+FFFF as a pair", true, "\"a\xF0\x9F\x98\x80z\"", "\r\t{\"ok\":true,\"value\":\"a\\ud83d\\ude00z\"}"},
        {"highest code point", true, "\"\xF4\x8F\xBF\xBF\"", "\r\t{\"ok\":true,\"value\":\"\\udbff\\udfff\"}"},
        {"lone continuation byte", true, "\"\x80\"", "\r\t{\"ok\":true,\"value\":\"\\ufffd\"}"},
        {"overlong form", true, "\"\xC0\xAF\"", "\r\t{\"ok\":true,\"value\":\"\\ufffd\\ufffd\"}"},
        {"surrogate in UTF-8", true, "\"\xED\xA0\x80\"", "\r\t{\"ok\":true,\"value\":\"\\ufffd\\ufffd\\ufffd\"}"},
        {"cut short at the end: one U+FFFD", true, "\"\xE8\xAF", "\r\t{\"ok\":true,\"value\":\"\\ufffd}"},
        {"cut short before ASCII: one U+FFFD", true, "\"\xF0\x9F\x98z\"", "\r\t{\"ok\":true,\"value\":\"\\ufffdz\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_text(c.ok, c.json), c.text);
    }
}
