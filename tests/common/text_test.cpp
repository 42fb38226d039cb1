#include "kavro/common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kavro::text::is_blank;
using kavro::text::percent_encode;
using kavro::text::trim;

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

const std::vector<char32_t> kWhiteSpace = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                           0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                           0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

TEST(Trim, EveryWhiteSpaceCharacterAtBothEnds) {
    for (char32_t c : kWhiteSpace) {
        const std::string ws = utf8(c);
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
        EXPECT_EQ(trim(ws + "项目A" + ws), "项目A");
        EXPECT_EQ(trim(ws + ws + "x"), "x");
        EXPECT_EQ(trim("x" + ws + ws), "x");
        EXPECT_TRUE(is_blank(ws));
        EXPECT_EQ(trim(ws), "");
    }
}

TEST(Trim, CharactersThatAreNotWhiteSpaceStay) {
    // Zero-width space, word joiner, BOM, Mongolian vowel separator, NUL, DEL: not White_Space.
    for (char32_t c : {char32_t(0x200B), char32_t(0x2060), char32_t(0xFEFF), char32_t(0x180E), char32_t(0x00),
                       char32_t(0x7F), char32_t(0x1F)}) {
        const std::string s = utf8(c) + "a" + utf8(c);
        EXPECT_EQ(trim(s), s) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Trim, TrailingBytesOfOtherCharactersAreNotWhiteSpace) {
    // Texts whose last bytes equal the tail of a white-space character's UTF-8 form.
    const std::vector<std::string> texts = {
        "内",              // E5 86 85: ends in 0x85 like U+0085 (C2 85)
        "丠",              // E4 B8 A0: ends in 0xA0 like U+00A0 (C2 A0)
        "一",              // E4 B8 80: ends in 0x80
        "\xE4\x80\x80",    // U+4000: ends in 80 80 like U+3000 (E3 80 80) and U+2000 (E2 80 80)
        "\xEA\x80\x80",    // U+A000
        "\xE5\x9A\x80",    // U+5680: ends in 9A 80 like U+1680 (E1 9A 80)
        "\xE5\x80\xA8",    // U+5028: ends in 80 A8 like U+2028
        "\xE5\x81\x9F",    // U+505F: ends in 81 9F like U+205F
        "\xC3\x85",        // Å: C3 85
        "\xC3\xA0",        // à: C3 A0
        "问题已处理内",    // a sentence ending in 内
        "内\xE3\x80\x80",  // 内 then an ideographic space
    };
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const std::string expect = t == "内\xE3\x80\x80" ? "内" : t;
        EXPECT_EQ(trim(t), expect);
        EXPECT_EQ(trim(" " + t + "\t"), expect);
        EXPECT_EQ(trim("\xE3\x80\x80" + t + "\xC2\xA0"), expect);
        EXPECT_FALSE(is_blank(t));
    }
}

TEST(Trim, InsideUnchangedAndEdgeCases) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"a", "a"},
        {"  a b\t c  ", "a b\t c"},
        {"\xE3\x80\x80中\xE3\x80\x80文\xE3\x80\x80", "中\xE3\x80\x80文"},
        {"\xC2\x85\xC2\xA0 \n", ""},
        {"a\xC2\x85", "a"},
        // Ill-formed bytes are text, not white space.
        {"\x85", "\x85"},
        {" \xA0 ", "\xA0"},
        {"\xC2", "\xC2"},
        {" \xE3\x80", "\xE3\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << c.in;
        EXPECT_EQ(is_blank(c.in), c.out.empty()) << c.in;
    }
}

TEST(PercentEncode, Table) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"&=,()", "%26%3D%2C%28%29"},
        {"a/b?c#d%e+f", "a%2Fb%3Fc%23d%25e%2Bf"},
        {"!*'\":;@$[]{}|\\^`<>", "%21%2A%27%22%3A%3B%40%24%5B%5D%7B%7D%7C%5C%5E%60%3C%3E"},
        {"内", "%E5%86%85"},
        {"待处理", "%E5%BE%85%E5%A4%84%E7%90%86"},
        {std::string("\x00\x1F\x7F\xFF", 4), "%00%1F%7F%FF"},
        {"kavro://oauth-callback", "kavro%3A%2F%2Foauth-callback"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

}  // namespace
