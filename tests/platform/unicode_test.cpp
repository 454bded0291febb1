/*
 * Tests conversion between UTF-8 and UTF-16 for valid, broken and random text. The two plain
 * conversions undo each other on valid input but treat errors differently: broken UTF-8 turns into
 * U+FFFD, while a lone surrogate in UTF-16 stays visible as ill-formed output. A third function
 * replaces lone surrogates and so gives text that the JSON library accepts.
 */
#include "alm/platform/Unicode.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace {

using platform::utf16ToUtf8;
using platform::utf8ToUtf16;

struct ValidCase {
    char const* name;
    std::string utf8;
    std::u16string utf16;
};

TEST(Unicode, ValidTextConvertsBothWays) {
    // The "limits" row holds the first and last code points of each encoded length. It contains a
    // NUL, so both strings are given their lengths: 16 bytes, and 8 units because the last code
    // point takes a surrogate pair.
    ValidCase const cases[] = {
        {"empty", "", u""},
        {"ascii", "plain ascii text, longer than eight bytes",
         u"plain ascii text, longer than eight bytes"},
        {"two-byte", "caf\xC3\xA9", u"caf\u00E9"},
        {"three-byte", "\xE2\x82\xAC 5", u"\u20AC 5"},
        {"four-byte pair", "\xF0\x9F\x98\x80!", u"\U0001F600!"},
        {"limits",
         std::string("\x00\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 16),
         std::u16string(u"\u0000\u007F\u0080\u07FF\u0800\uFFFF\U0010FFFF", 8)},
        {"mixed after ascii run", "abcdefghij\xC3\xA9klmnopqrs\xE2\x82\xAC",
         u"abcdefghij\u00E9klmnopqrs\u20AC"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.name;
        EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.name;
    }
}

TEST(Unicode, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
    struct Case {
        char const* name;
        std::string input;
        std::u16string expected;
    };
    // One U+FFFD stands for the longest start of a sequence that could still have become valid. E2
    // 82 is such a start and gives one, while C0 can never begin a character, so C0 AF gives two.
    // After ED the byte A0 is not allowed, so ED A0 80 gives three. The split literal keeps "b"
    // out of the hex escape before it.
    Case const cases[] = {
        {"stray continuation",
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"truncated three-byte at end", "a\xE2\x82", u"a\uFFFD"},
        {"truncated then ascii", "\xE2\x82z", u"\uFFFDz"},
        {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"invalid lead bytes", "\xF5\xFF", u"\uFFFD\uFFFD"},
        {"truncated four-byte", "\xF0\x9F\x98", u"\uFFFD"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.input), c.expected) << c.name;
    }
}

TEST(Unicode, LoneSurrogatesStayIllFormedSoJsonRejectsThem) {
    for (std::u16string const& text :
         {std::u16string(u"a") + char16_t(0xD800) + u"b", std::u16string(1, char16_t(0xDC00)),
          std::u16string(u"x") + char16_t(0xDBFF)}) {
        std::string const utf8 = utf16ToUtf8(text);
        EXPECT_EQ(utf8.find("\xEF\xBF\xBD"), std::string::npos) << "no silent replacement";
        try {
            (void)nlohmann::json(utf8).dump();
            ADD_FAILURE() << "the JSON library accepted a lone surrogate";
        } catch (nlohmann::json::type_error const& e) {
            // The library's error number for a string that is not valid UTF-8; it is raised by
            // dump, not when the value is built.
            EXPECT_EQ(e.id, 316);
        }
    }
}

TEST(Unicode, RandomValidTextRoundTrips) {
    // A fixed seed makes each run use the same texts, so a failure can be repeated.
    std::mt19937 random(42);
    std::uniform_int_distribution<std::uint32_t> plane(0, 3);
    for (int round = 0; round < 200; ++round) {
        std::u16string text;
        for (int i = 0; i < 64; ++i) {
            std::uint32_t cp = 0;
            switch (plane(random)) {
                case 0:
                    cp = random() % 0x80;
                    break;
                case 1:
                    // The largest value is 0xD7FF, just below the surrogates; the next case starts
                    // again at 0xE000, just above them, and ends at 0xFFFF.
                    cp = 0x80 + random() % (0xD800 - 0x80);
                    break;
                case 2:
                    cp = 0xE000 + random() % 0x2000;
                    break;
                default:
                    // The largest value is 0x10FFFF, the end of Unicode.
                    cp = 0x10000 + random() % 0x100000;
                    break;
            }
            if (cp >= 0x10000) {
                // Splits the 20 bits above 0x10000 into two halves of ten. For U+1F600 the rest is
                // 0xF600, which gives 0xD83D and 0xDE00.
                text += char16_t(0xD800 + ((cp - 0x10000) >> 10));
                text += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                text += char16_t(cp);
            }
        }
        ASSERT_EQ(utf8ToUtf16(utf16ToUtf8(text)), text);
    }
}

}  // namespace

namespace {

TEST(Unicode, ValidUtf8FormReplacesOnlyLoneSurrogates) {
    struct Case {
        std::u16string input;
        std::string expected;
    };
    // In the last row both halves are present but in the wrong order, so they form no pair and
    // each gets its own replacement. The first row shows that a proper pair is kept.
    Case const cases[] = {
        {u"plain \u00E9\U0001F600", "plain \xC3\xA9\xF0\x9F\x98\x80"},
        {std::u16string(u"a") + char16_t(0xD800) + u"b",
         "a\xEF\xBF\xBD"
         "b"},
        {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
        {std::u16string(u"x") + char16_t(0xDBFF), "x\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xDC00)) + char16_t(0xD800), "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (auto const& c : cases) {
        std::string const utf8 = platform::utf16ToValidUtf8(c.input);
        EXPECT_EQ(utf8, c.expected);
        EXPECT_NO_THROW((void)nlohmann::json(utf8).dump());
    }
}

}  // namespace
