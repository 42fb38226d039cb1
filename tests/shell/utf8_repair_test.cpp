// Bytes that are not UTF-8 are repaired by one rule wherever the program meets them: a reply's
// text on the ordinary way (kavro::to_valid_utf8) and a large answer in the web-process module
// (utf8_to_utf16) each give one U+FFFD per maximal ill-formed subsequence, as the page's own
// decoder does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro/common/utf8.hpp"
#include "utf16_text.hpp"

namespace {

using kavro::shell::gtk::utf8_to_utf16;

std::u16string module_decoded(const std::string& utf8, unsigned threads) {
    std::u16string out(utf8.size(), u'\0');
    out.resize(utf8_to_utf16(utf8, out.data(), threads));
    return out;
}

struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;  // what the page's decoder makes of them
};

// The cases of the web's decoder (the WHATWG Encoding standard's UTF-8 decoder, which the
// engine's TextDecoder follows).
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"well-formed", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", u"a\u00E9\u4E2D\U0001F600"},
        {"a cut three-byte sequence", "\xE4\xB8", u"\uFFFD"},
        {"a cut four-byte sequence", "\xF0\x9F\x98", u"\uFFFD"},
        {"a cut sequence before ASCII", "\xE4\xB8x", u"\uFFFDx"},
        {"two cut sequences in a row", "\xE4\xB8\xF0\x9F\x98", u"\uFFFD\uFFFD"},
        {"a lone continuation byte", "a\x80z", u"a\uFFFDz"},
        {"continuation bytes alone, each", "\x80\xBF\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"an overlong two-byte form", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"an overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"bytes that never start a sequence", "\xF5\xFF\xFE", u"\uFFFD\uFFFD\uFFFD"},
        {"a lead byte followed by a new lead", "\xE4\xE4\xB8\xAD", u"\uFFFD\u4E2D"},
        {"a cut sequence at the end", "ok\xF0\x9F", u"ok\uFFFD"},
        {"the last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    return all;
}

TEST(Utf8Repair, EachMaximalIllFormedSubsequenceIsOneReplacementOnBothPaths) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // The ordinary way: the repaired UTF-8, as the page decodes it.
        const std::string repaired = kavro::to_valid_utf8(c.bytes);
        EXPECT_TRUE(kavro::is_valid_utf8(repaired));
        EXPECT_EQ(module_decoded(repaired, 1), c.text);
        // The module's decoder on the bytes as they came.
        EXPECT_EQ(module_decoded(c.bytes, 1), c.text);
        EXPECT_EQ(kavro::to_valid_utf8(repaired), repaired);
    }
}

// A large text decoded by several threads: each case at the start of every part, where the
// decoder cuts the text, and inside a part.
TEST(Utf8Repair, ALargeTextDecodedInPartsRepairsAsTheOrdinaryWay) {
    const std::size_t part = 1024 * 1024;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (int k = 0; k < 3; ++k) {
            text.append(part - 2 - text.size() % part, 'x');
            text += c.bytes;
        }
        text += "end";
        const std::u16string decoded = module_decoded(text, 3);
        EXPECT_EQ(decoded, module_decoded(text, 1));
        EXPECT_EQ(decoded, module_decoded(kavro::to_valid_utf8(text), 3));
    }
}

}  // namespace
