// The bridge's reading of page messages: what it refuses, with which text, and what it hands
// on. A message is outside input: its shape, nesting and size are the sender's choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro/shell/shell.hpp"

namespace {

using namespace kavro;
using namespace kavro::shell;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string message(const std::string& rest) {
    return R"({"id":1,"key":")" + std::string(kKey) + R"(","cmd":"test_echo")" + rest + "}";
}

TEST(BridgeMessage, RefusalsCarryTheBridgeTexts) {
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
        {"lone surrogate", message(R"(,"args":{"value":"\ud800"})"), kMalformedMessage},
        // The page's bridge cannot build these, but the handler must not trust the shape.
        {"arguments nested 100,000 deep", message(",\"args\":" + nested(100000)), kMalformedMessage},
        {"key nested 100,000 deep", R"({"key":)" + nested(100000) + "}", kMalformedMessage},
        {"arguments past the reader's limit", message(",\"args\":" + nested(127)), kMalformedMessage},
        {"unclosed deep nesting", message(",\"args\":" + std::string(1000000, '[')), kMalformedMessage},
    };
    for (const Case& c : cases) {
        auto r = read_bridge_message(c.text, kKey);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(BridgeMessage, HandsOnTheCommandAndItsPayload) {
    auto plain = read_bridge_message(message(R"(,"args":{"value":"内容","n":[1,{"a":null}]})"), kKey);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain->command, "test_echo");
    const Json& args = std::get<Json>(plain->payload);
    EXPECT_EQ(args["value"], "内容");
    EXPECT_EQ(args["n"][1]["a"], nullptr);

    // Without arguments: an empty object, as the page sends for none.
    auto none = read_bridge_message(message(""), kKey);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(std::get<Json>(none->payload), Json::object());

    auto bytes = read_bridge_message(message(R"(,"bytes":[0,127,255],"args":{"ignored":1})"), kKey);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->payload), (std::vector<std::uint8_t>{0, 127, 255}));

    // Nesting within the reader's limit (127 levels, the message object being one) passes.
    auto deep = read_bridge_message(message(",\"args\":" + nested(126)), kKey);
    ASSERT_TRUE(deep.ok()) << deep.error();

    // A large text passes whole, NUL escapes included.
    const std::string big(10 * 1024 * 1024, 'x');
    auto large = read_bridge_message(message(R"(,"args":{"value":")" + big + R"(\u0000"})"), kKey);
    ASSERT_TRUE(large.ok());
    EXPECT_EQ(std::get<Json>(large->payload)["value"].get_ref<const std::string&>().size(), big.size() + 1);
}

}  // namespace
