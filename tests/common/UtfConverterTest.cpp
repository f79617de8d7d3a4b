/*
 * Checks conversion between UTF-8, UTF-16 and wide text, which refuses malformed input, and a
 * display conversion that replaces bad bytes instead. The wide conversions keep their results in a
 * pool the caller passes in, so the tests also watch its size.
 */
#include "common/UtfConverter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace UtfConverter;

namespace {
struct DecodeCase {
    const char* name;
    std::string bytes;
    bool valid;
    std::u32string expected;
};
}  // namespace

TEST(UtfConverter, StrictUtf8Decoding) {
    // The cases sit on both sides of each limit. F4 8F BF BF decodes to 0x10FFFF, the last code
    // point, and is valid; F4 90 80 80 would be 0x110000 and is not.
    const DecodeCase cases[] = {
        {"empty", "", true, U""},
        {"ascii", "abc", true, U"abc"},
        {"two-byte a-acute", "\xC3\xA1", true, U"\u00E1"},
        {"emoji", "\xF0\x9F\x98\x80", true, U"\U0001F600"},
        {"max scalar", "\xF4\x8F\xBF\xBF", true, U"\U0010FFFF"},
        {"overlong zero", std::string("\xC0\x80", 2), false, U""},
        {"lead C1", "\xC1\xBF", false, U""},
        {"overlong E0", "\xE0\x9F\xBF", false, U""},
        {"encoded surrogate", "\xED\xA0\x80", false, U""},
        {"last before surrogates", "\xED\x9F\xBF", true, U"\uD7FF"},
        {"overlong F0", "\xF0\x8F\xBF\xBF", false, U""},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, U""},
        {"lead F5", "\xF5\x80\x80\x80", false, U""},
        {"lone continuation", "\x80", false, U""},
        {"truncated at end", "a\xC3", false, U""},
        {"bad continuation", "\xE2\x28\xA1", false, U""},
    };
    for (const auto& c : cases) {
        StringPool pool;
        if (c.valid) {
            const wchar_t* wide = Utf8ToWide(c.bytes.c_str(), pool);
            // The cast relies on wchar_t being 32 bits wide, as it is on Linux.
            EXPECT_EQ(std::u32string(reinterpret_cast<const char32_t*>(wide)), c.expected) << c.name;
            // Even the empty text takes an entry in the pool.
            EXPECT_EQ(pool.size(), 1u) << c.name;
            EXPECT_TRUE(IsValidUtf8(c.bytes)) << c.name;
        } else {
            EXPECT_THROW(Utf8ToWide(c.bytes.c_str(), pool), ConversionErrorException) << c.name;
            EXPECT_EQ(pool.size(), 0u) << "failed conversion leaves the pool unchanged: " << c.name;
            EXPECT_FALSE(IsValidUtf8(c.bytes)) << c.name;
            // The UTF-16 conversion refuses the same bytes, but with a different exception type.
            EXPECT_THROW(Utf8ToUtf16(c.bytes), std::range_error) << c.name;
        }
    }
}

TEST(UtfConverter, NullTextThrows) {
    StringPool pool;
    EXPECT_THROW(Utf8ToWide(nullptr, pool), ConversionErrorException);
    EXPECT_THROW(WideToUtf8(nullptr, pool), ConversionErrorException);
}

TEST(UtfConverter, WideToUtf8) {
    StringPool pool;
    const wchar_t emoji[] = {static_cast<wchar_t>(0x1F600), 0};
    EXPECT_STREQ(WideToUtf8(emoji, pool), "\xF0\x9F\x98\x80");
    EXPECT_STREQ(WideToUtf8(L"jelsz\u00F3", pool), "jelsz\xC3\xB3");
    const wchar_t loneLow[] = {static_cast<wchar_t>(0xDC00), 0};
    EXPECT_THROW(WideToUtf8(loneLow, pool), ConversionErrorException);
    const wchar_t tooBig[] = {static_cast<wchar_t>(0x110000), 0};
    EXPECT_THROW(WideToUtf8(tooBig, pool), ConversionErrorException);
    // Four conversions were tried, but the lone surrogate and the value past 0x10FFFF added
    // nothing.
    EXPECT_EQ(pool.size(), 2u);
}

TEST(UtfConverter, Utf16RoundTripAndSurrogates) {
    // 0x1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
    // 0x200, give DE00.
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD83D, 0xDE00}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("T\xC3\xBAn\xC3\xA9")), "T\xC3\xBAn\xC3\xA9");
    // The three ways a pair can break: a low half alone, a high half at the end, and a high half
    // followed by an ordinary character.
    EXPECT_THROW(Utf16ToUtf8(std::u16string{0xDC00}), std::range_error);
    EXPECT_THROW(Utf16ToUtf8(std::u16string{u'a', 0xD83D}), std::range_error);
    EXPECT_THROW(Utf16ToUtf8(std::u16string{0xD83D, u'a'}), std::range_error);
}

TEST(UtfConverter, DisplayTextReplacesInvalidBytes) {
    EXPECT_EQ(ToDisplayUtf8("ok \xC3\xA1"), "ok \xC3\xA1");
    // The literal is split because a hex escape takes every hex digit that follows, and b is one.
    EXPECT_EQ(ToDisplayUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(ToDisplayUtf8("\xC3"), "\xEF\xBF\xBD");
    // After ED only 80 to 9F may follow, so ED fails by itself and A0 and 80 are then stray
    // continuation bytes: three replacements, not one.
    EXPECT_EQ(ToDisplayUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}
