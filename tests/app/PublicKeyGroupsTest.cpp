// The grouping text of public keys: one text per key whatever the encoding and whether it
// is read from a certificate or from a key, different texts for different keys.

#include "app/PublicKeyGroups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ProposalTestKit.h"

using namespace ProposalTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Uses EXPECT because the fatal ASSERT macros only work in functions returning void. On a missing
// text the failure is recorded and the empty fallback lets the test go on without throwing.
std::string TextOf(X509* certificate) {
    const std::optional<std::string> text = CanonicalPublicKey(certificate);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

std::string TextOf(const EVP_PKEY* key) {
    const std::optional<std::string> text = CanonicalPublicKey(key);
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

EvpPkeyPtr Ed25519Key() {
    // The result is null if key generation fails, so the caller has to check it before use.
    return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

}  // namespace

TEST(CanonicalPublicKey, OneTextPerKeyFromCertificatesAndKeys) {
    EvpPkeyPtr compressed = CompressedCopy(EcKey(0));
    EvpPkeyPtr edwards = Ed25519Key();
    ASSERT_TRUE(edwards);
    // The table holds bare pointers, so the compressed and Ed25519 keys are kept alive by the
    // locals above it.
    const struct {
        const char* name;
        EVP_PKEY* key;
        EVP_PKEY* sameKey;  // another form of the key, certified too
    } cases[] = {
        {"EC", EcKey(0), compressed.get()},
        {"RSA", RsaKey(0), RsaKey(0)},
        {"Ed25519", edwards.get(), edwards.get()},
    };
    std::vector<std::string> texts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X509Ptr certificate = MakeCert(c.key, -1, 30);
        // Built from the other form of the key: for EC one certificate carries the uncompressed
        // point and this one the compressed point, yet both must give the same text.
        X509Ptr other = MakeCert(c.sameKey, -1, 30);
        const std::string text = TextOf(certificate.get());
        EXPECT_EQ(TextOf(other.get()), text);
        EXPECT_EQ(TextOf(c.key), text);
        EXPECT_EQ(TextOf(c.sameKey), text);
        EXPECT_EQ(TextOf(X509_get0_pubkey(certificate.get())), text);
        texts.push_back(text);
    }
    // Second keys of the same type show that the text depends on the key itself and not just on
    // its algorithm.
    texts.push_back(TextOf(EcKey(1)));
    texts.push_back(TextOf(RsaKey(1)));
    // adjacent_find compares neighbours only, so sorting first brings any equal texts together.
    // Five texts are checked: one from each of the three cases and two from the extra keys.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
}

TEST(CanonicalPublicKey, NothingWithoutAKey) {
    // The cast picks the overload, since a bare nullptr would fit both the key and the certificate
    // version.
    EXPECT_FALSE(CanonicalPublicKey(static_cast<const EVP_PKEY*>(nullptr)));
    EXPECT_FALSE(CanonicalPublicKey(static_cast<X509*>(nullptr)));
}

TEST(PublicKeyGroups, CandidatesKeepTheOrderOfAddition) {
    EvpPkeyPtr compressed = CompressedCopy(EcKey(0));
    X509Ptr a = MakeCert(EcKey(0), -1, 30);
    X509Ptr b = MakeCert(compressed.get(), -1, 30);
    X509Ptr c = MakeCert(EcKey(1), -1, 30);
    PublicKeyGroups<int> groups;
    groups.Add(a.get(), 1);
    // Added between the two certificates of key 0, so the expected 1, 3 shows that another key's
    // entry neither joins the group nor disturbs its order.
    groups.Add(c.get(), 2);
    groups.Add(b.get(), 3);
    groups.Add(static_cast<const EVP_PKEY*>(nullptr), 4);  // no key: never offered
    EXPECT_THAT(groups.Candidates(EcKey(0)), ElementsAre(1, 3));
    EXPECT_THAT(groups.Candidates(b.get()), ElementsAre(1, 3));
    EXPECT_THAT(groups.Candidates(EcKey(1)), ElementsAre(2));
    EXPECT_THAT(groups.Candidates(RsaKey(0)), IsEmpty());
    // Looking up a null key does not find the value 4 that was added with one.
    EXPECT_THAT(groups.Candidates(static_cast<const EVP_PKEY*>(nullptr)), IsEmpty());
}
