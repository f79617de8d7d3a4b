/*
 * Checks the conversion of bytes to hex text and back. HexToBytes takes the number of bytes from
 * the text, while HexToBytesInto fills a caller's buffer with exactly the count asked for and
 * refuses text too short for it. Both check every character, even those they do not decode.
 */
#include "certs/Hex.h"

#include <gtest/gtest.h>

using Bytes = std::vector<unsigned char>;

// Leading zeros are kept, so 0x0F gives "0f" and the text is always twice as long as the data.
TEST(BytesToHex, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(BytesToHex(Bytes{0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(BytesToHex(Bytes{}), "");
    EXPECT_EQ(BytesToHex(Bytes{0xFF, 0x0F, 0xF0}), "ff0ff0");
}

TEST(HexToBytes, Cases) {
    const struct {
        const char* text;
        bool ok;
        Bytes bytes;
    } cases[] = {
        {"00AB10", true, {0x00, 0xAB, 0x10}},
        {"00ab10", true, {0x00, 0xAB, 0x10}},
        {"aBcD", true, {0xAB, 0xCD}},
        {"abc", true, {0xAB}},  // the odd last character is checked, not decoded
        {"abg", false, {}},     // checked although it would not be decoded
        {"zz", false, {}},
        {"a", false, {}},
        {"", false, {}},
        {"0x12", false, {}},
        {"12 34", false, {}},
    };
    for (const auto& c : cases) {
        // Starting with a byte in place shows that a successful call replaces the old content and
        // does not append to it.
        Bytes bytes{0x55};
        EXPECT_EQ(HexToBytes(c.text, bytes), c.ok) << c.text;
        // After a refusal the content of the vector is not checked, so callers should not count on
        // it.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(HexToBytesInto, DecodesExactlyTheRequestedBytes) {
    unsigned char buffer[3] = {0x55, 0x55, 0x55};
    EXPECT_TRUE(HexToBytesInto("A1b2", buffer, 2));
    EXPECT_EQ(buffer[0], 0xA1);
    EXPECT_EQ(buffer[1], 0xB2);
    // The third byte keeps its filler, so nothing was written past the two requested.
    EXPECT_EQ(buffer[2], 0x55);

    const std::string fingerprint = "0123456789abcdef0123456789ABCDEF01234567";
    unsigned char digest[20] = {};
    EXPECT_TRUE(HexToBytesInto(fingerprint, digest, sizeof digest));
    EXPECT_EQ(digest[19], 0x67);
    EXPECT_TRUE(HexToBytesInto("a1b2c3", buffer, 2));  // longer text: the first 2n decoded
}

TEST(HexToBytesInto, Refusals) {
    unsigned char buffer[4] = {};
    EXPECT_FALSE(HexToBytesInto("a1b2", nullptr, 2));
    EXPECT_FALSE(HexToBytesInto("a1b2", buffer, 0));
    EXPECT_FALSE(HexToBytesInto("a1b", buffer, 2));  // shorter than 2n: refused, never read past
    EXPECT_FALSE(HexToBytesInto("", buffer, 1));
    EXPECT_FALSE(HexToBytesInto("a1x2", buffer, 2));
    EXPECT_FALSE(HexToBytesInto("a1b2zz", buffer, 2));  // every character must be a hex digit
}
