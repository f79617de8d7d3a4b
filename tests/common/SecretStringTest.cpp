/*
 * Checks that a secret's buffer is zeroed before it is given back, whether through destruction,
 * growth, assignment or clearing. A hook installed for each test reports every buffer at its
 * release, and the tests read those reports. Other tests cover moving, explicit copying and
 * printing, which must not reveal the text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/SecretString.h"

namespace {

// What the release hook saw: per buffer given back, its size and whether every byte was zero.
struct Released {
    std::size_t capacity;
    bool wiped;
};
// A static inside a function is built on first use, so it does not depend on the order in which
// globals are initialised.
std::vector<Released>& Seen() {
    static std::vector<Released> seen;
    return seen;
}

// Looks at the whole capacity and not just the text's length, so leftovers behind the end count as
// not wiped. It has to read the buffer during the call, while the memory is still valid.
void Observe(const char* buffer, std::size_t capacity) {
    const bool wiped = std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; });
    Seen().push_back({capacity, wiped});
}

class SecretStringTest : public testing::Test {
  protected:
    void SetUp() override {
        Seen().clear();
        SetSecretReleaseObserverForTests(&Observe);
    }
    void TearDown() override { SetSecretReleaseObserverForTests(nullptr); }
};

const std::string kPassword = "correct horse battery staple";

TEST_F(SecretStringTest, WipedWhenDestroyed) {
    { const SecretString secret(kPassword); }
    ASSERT_EQ(Seen().size(), 1u);
    // Strictly greater, because the terminating zero needs a byte too: 28 characters take at least
    // 29.
    EXPECT_GT(Seen()[0].capacity, kPassword.size());
    EXPECT_TRUE(Seen()[0].wiped);
}

TEST_F(SecretStringTest, MovingHandsTheBufferOverAndLeavesTheSourceEmpty) {
    SecretString source(kPassword);
    const char* buffer = source.c_str();
    SecretString target(std::move(source));
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): that is the point
    EXPECT_STREQ(source.c_str(), "");
    EXPECT_EQ(target.c_str(), buffer);  // the same buffer: no copy was made
    EXPECT_EQ(target.view(), kPassword);
    EXPECT_TRUE(Seen().empty());

    // Assigning over a secret wipes the one it held.
    SecretString other("another secret");
    target = std::move(other);
    // The one release is the buffer with the password that target held; the buffer of other
    // changed hands and was not given back.
    ASSERT_EQ(Seen().size(), 1u);
    EXPECT_TRUE(Seen()[0].wiped);
    EXPECT_EQ(target.view(), "another secret");
    EXPECT_TRUE(other.empty());  // NOLINT(bugprone-use-after-move)
}

TEST_F(SecretStringTest, GrowingWipesTheOutgrownBuffer) {
    SecretString secret;
    std::string expected;
    // 200 characters and then the 28 of the password make 228, or 229 bytes with the terminator,
    // which forces several moves to a larger buffer.
    for (int i = 0; i < 200; ++i) {
        secret.PushBack(static_cast<char>('a' + i % 26));
        expected.push_back(static_cast<char>('a' + i % 26));
    }
    secret.Append(kPassword);
    expected += kPassword;
    EXPECT_EQ(secret.view(), expected);
    EXPECT_EQ(secret.c_str()[secret.size()], '\0');
    ASSERT_GE(Seen().size(), 2u);  // 32 -> 64 -> 128 -> 256 bytes at least
    for (const Released& released : Seen()) EXPECT_TRUE(released.wiped);
}

TEST_F(SecretStringTest, AssignAndClearWipe) {
    SecretString secret(kPassword);
    secret.Assign("short");
    EXPECT_EQ(secret.view(), "short");
    secret.PopBack();
    EXPECT_EQ(secret.view(), "shor");
    secret.Clear();
    EXPECT_TRUE(secret.empty());
    // Assign, PopBack and Clear together give back a single buffer, and it must be zeroed.
    ASSERT_EQ(Seen().size(), 1u);
    EXPECT_TRUE(Seen()[0].wiped);
}

TEST_F(SecretStringTest, TakeFromWipesTheWholeStdString) {
    std::string typed(100, 'x');  // past any small-string buffer
    // Assigning 28 characters over 100 leaves the terminator at index 28 and old x characters from
    // 29 to 99, as long as the string keeps its buffer. Wiping only size() bytes would miss them.
    typed = kPassword;            // shorter: the old text sits behind the end
    const std::size_t capacity = typed.capacity();
    const char* buffer = typed.data();
    const SecretString secret = SecretString::TakeFrom(typed);
    EXPECT_EQ(secret.view(), kPassword);
    EXPECT_TRUE(typed.empty());
    // Stops the test if the string has moved to another buffer, since the next line would then
    // read freed memory.
    ASSERT_EQ(typed.data(), buffer);
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == '\0'; }));
}

TEST_F(SecretStringTest, CopiesOnlyWhenAskedAndNeverPrints) {
    const SecretString secret(kPassword);
    const SecretString copy = secret.Copy();
    EXPECT_EQ(copy, secret);
    EXPECT_NE(copy.c_str(), secret.c_str());
    // An accidental copy, such as passing by value, must fail to compile, because it would put the
    // secret into a second buffer unnoticed.
    static_assert(!std::is_copy_constructible_v<SecretString>);
    static_assert(!std::is_copy_assignable_v<SecretString>);
    static_assert(std::is_nothrow_move_constructible_v<SecretString>);

    std::ostringstream out;
    out << secret;
    EXPECT_EQ(out.str(), "(secret)");
    // GoogleTest prints values this way when an assertion fails, so a failing test does not write
    // the secret to its log.
    EXPECT_EQ(testing::PrintToString(secret), "(secret)");
}

TEST_F(SecretStringTest, EmptyHoldsNoBuffer) {
    const SecretString empty("");
    EXPECT_TRUE(empty.empty());
    EXPECT_STREQ(empty.c_str(), "");
}

}  // namespace
