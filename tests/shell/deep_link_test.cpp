/*
 * Checks three pieces of the shell's deep-link handling, each against a table of inputs and
 * expected outputs. DeepLink::link_from_args picks a link out of the program's arguments only when
 * there are exactly two of them and the second parses as a URL of a listed scheme.
 * second_instance_line renders the arguments as a quoted, escaped list with code and state values
 * masked, and redact_link_secrets does that masking alone. is_url_list accepts a deep-link payload
 * only as a JSON array of absolute URLs.
 */
#include <gtest/gtest.h>

#include "kavro/lib/run.hpp"
#include "kavro/shell/plugins.hpp"

namespace {

using kavro::shell::DeepLink;

// A link counts only as the second of exactly two arguments, so a flag before it, anything after
// it, or an empty vector gives nullopt.
TEST(DeepLinkArgs, OnlyTheProgramAndOneLinkOfTheSchemeCount) {
    const std::vector<std::string> schemes = {"kavro"};
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {{"/usr/bin/kavro"}, std::nullopt},
        {{"/usr/bin/kavro", "kavro://oauth-callback?code=a&state=b"}, "kavro://oauth-callback?code=a&state=b"},
        {{"/usr/bin/kavro", "kavro://oauth-callback?code=a&state=b", "extra"}, std::nullopt},
        {{"/usr/bin/kavro", "--flag", "kavro://x"}, std::nullopt},
        {{"/usr/bin/kavro", "https://example.com/"}, std::nullopt},
        {{"/usr/bin/kavro", "not a url"}, std::nullopt},
        {{"/usr/bin/kavro", "kavro"}, std::nullopt},
        {{"/usr/bin/kavro", ""}, std::nullopt},
        {{"/usr/bin/kavro", "kavro-app://localhost/"}, std::nullopt},
        // Schemes compare without letter case, as URL parsers lower-case them.
        {{"/usr/bin/kavro", "KAVRO://x"}, "KAVRO://x"},
        {{"/usr/bin/kavro", "kavro:foo"}, "kavro:foo"},
        {{"/usr/bin/kavro", "kavro://a b"}, std::nullopt},
        // The link must parse as a URL: its port is a number up to 65535, its host well formed.
        {{"/usr/bin/kavro", "kavro://h:99999"}, std::nullopt},
        {{"/usr/bin/kavro", "kavro://h:65536/x"}, std::nullopt},
        {{"/usr/bin/kavro", "kavro://h:8x"}, std::nullopt},
        {{"/usr/bin/kavro", "kavro://:80"}, std::nullopt},
        {{"/usr/bin/kavro", "kavro://[::1"}, std::nullopt},
        {{"/usr/bin/kavro", "kavro://a<b/"}, std::nullopt},
        {{"/usr/bin/kavro", "kavro://a^b?code=1"}, std::nullopt},
        {{"/usr/bin/kavro", "kavro://h:65535/x"}, "kavro://h:65535/x"},
        {{"/usr/bin/kavro", "kavro://h:/x"}, "kavro://h:/x"},
        {{"/usr/bin/kavro", "kavro://[::1]:80/"}, "kavro://[::1]:80/"},
        {{"/usr/bin/kavro", "kavro://u:p@h:1/x?y=1:2#z"}, "kavro://u:p@h:1/x?y=1:2#z"},
        {{"/usr/bin/kavro", "kavro://"}, "kavro://"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeepLink::link_from_args(c.args, schemes), c.link)
            << (c.args.size() > 1 ? c.args[1] : std::string("<none>"));
    }
}

TEST(SecondInstanceLine, ListsTheArgumentsEscapedWithSecretsHidden) {
    using kavro::lib::second_instance_line;
    EXPECT_EQ(second_instance_line({"/usr/bin/kavro"}),
              "[kavro] second instance opened with [\"/usr/bin/kavro\"], deep link event should re-fire");
    // Only the values after code= and state= become ***; the parameter names and the rest of the
    // link are kept.
    EXPECT_EQ(second_instance_line({"/opt/kavro", "kavro://oauth-callback?code=a&state=b"}),
              "[kavro] second instance opened with [\"/opt/kavro\", \"kavro://oauth-callback?code=***&state=***\"], "
              "deep link event should re-fire");
    // Quotes and backslashes are escaped and a newline becomes \n, while the non-ASCII letters are
    // written raw.
    EXPECT_EQ(
        second_instance_line({"k", "a\"b\\c", "衡川\n"}),
        "[kavro] second instance opened with [\"k\", \"a\\\"b\\\\c\", \"衡川\\n\"], deep link event should re-fire");
}

// The line quotes each argument as every other debug text does: format characters beyond
// ASCII (a right-to-left override, a zero-width space) are shown escaped, not written raw.
TEST(SecondInstanceLine, ShowsFormatCharactersEscaped) {
    using kavro::lib::second_instance_line;
    const std::pair<std::string, std::string> cases[] = {
        // clang-format off
        {"a\u202eb", "\"a\\u{202e}b\""},
        {"a\u200bb", "\"a\\u{200b}b\""},
        {"a\x1b[0m", "\"a\\u{1b}[0m\""},
        {"a\x7f", "\"a\\u{7f}\""},
        {"\xef\xbb\xbfx", "\"\\u{feff}x\""},
        // clang-format on
    };
    for (const auto& [arg, shown] : cases) {
        EXPECT_EQ(second_instance_line({"k", arg}),
                  "[kavro] second instance opened with [\"k\", " + shown + "], deep link event should re-fire")
            << arg;
    }
}

TEST(SecondInstanceLine, RedactsOnlyCodeAndStateValues) {
    using kavro::lib::redact_link_secrets;
    // A parameter is masked only under its exact name: codex and xcode are kept, as is a bare code
    // with no "=", but an empty value after code= is still masked.
    const std::pair<std::string, std::string> cases[] = {
        {"kavro://oauth-callback?code=a&state=b", "kavro://oauth-callback?code=***&state=***"},
        {"kavro://x?state=s&other=1&code=c#frag", "kavro://x?state=***&other=1&code=***#frag"},
        {"kavro://x?codex=1&xcode=2", "kavro://x?codex=1&xcode=2"},
        {"kavro://x?code", "kavro://x?code"},
        {"kavro://x", "kavro://x"},
        {"/usr/bin/kavro", "/usr/bin/kavro"},
        {"kavro://x?code=&&state=1", "kavro://x?code=***&&state=***"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_link_secrets(in), out) << in;
}

// The payload must be an array, which may be empty, and each element must be a text that parses as
// an absolute URL.
TEST(DeepLinkPayload, OnlyAListOfAbsoluteUrls) {
    using kavro::Json;
    using kavro::lib::is_url_list;
    EXPECT_TRUE(is_url_list(Json::parse(R"(["kavro://oauth-callback?code=a&state=b"])")));
    EXPECT_TRUE(is_url_list(Json::array()));
    EXPECT_FALSE(is_url_list(Json::parse(R"("kavro://x")")));
    EXPECT_FALSE(is_url_list(Json::parse(R"(["kavro://x", 5])")));
    EXPECT_FALSE(is_url_list(Json::parse(R"(["no url"])")));
    // The port 99999 is past 65535, so the URL does not parse.
    EXPECT_FALSE(is_url_list(Json::parse(R"(["kavro://h:99999"])")));
    // A scheme with "//" but no host, an empty host before a port, or a host holding "|" is
    // refused, while mailto, which has no "//", passes.
    EXPECT_FALSE(is_url_list(Json::parse(R"(["https://"])")));
    EXPECT_FALSE(is_url_list(Json::parse(R"(["https://:443/x"])")));
    EXPECT_FALSE(is_url_list(Json::parse(R"(["https://a|b/"])")));
    EXPECT_TRUE(is_url_list(Json::parse(R"(["https://example.com:443/a", "mailto:a@b.cn"])")));
    EXPECT_FALSE(is_url_list(Json::parse(R"({"url": "kavro://x"})")));
}

}  // namespace
