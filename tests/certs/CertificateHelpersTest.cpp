/*
 * Tests the small certificate helpers for validity at a moment, public key equality and DER
 * encoding. Validity and key comparison are driven by tables whose rows become named tests, while
 * clock-based, null and unreadable input have tests of their own. Several tests also require an
 * empty OpenSSL error queue afterwards, because an error left behind could be taken for the
 * failure of a later, unrelated call.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <string>

#include "certs/CertificateValidity.h"
#include "certs/DerEncoding.h"
#include "certs/SamePublicKey.h"
#include "support/CertFactory.h"

using namespace TestSupport;

namespace {

// A fixed window, far from "now", so that the moments below are exact.
const time_t kNotBefore = UtcTime(2030, 3, 1, 12, 0, 0);
// The table of moments is computed from both bounds, so they have to be defined above it: within
// one source file such values are initialised in order of definition.
const time_t kNotAfter = UtcTime(2031, 3, 1, 12, 0, 0);

// The cases' names name the tests.
template <typename Case>
std::string NameOf(const testing::TestParamInfo<Case>& info) {
    // gtest accepts only letters, digits and underscores in these names and needs them unique
    // within a suite, which limits what a row may be called.
    return info.param.name;
}

// Sets both ends explicitly, so the result does not depend on the day the tests run.
X509Ptr WindowCertificate() {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    options.notBefore = TimeSpec::At(kNotBefore);
    options.notAfter = TimeSpec::At(kNotAfter);
    return MakeCertificate(options);
}

// The two answers are separate: before the window a certificate is neither valid nor expired, and
// no row has both true.
struct MomentCase {
    const char* name;
    time_t when;
    bool valid;
    bool expired;
};

// notBefore is inclusive, notAfter exclusive.
const MomentCase kMoments[] = {
    {"LongBefore", kNotBefore - 86400, false, false},
    {"SecondBeforeNotBefore", kNotBefore - 1, false, false},
    {"AtNotBefore", kNotBefore, true, false},
    {"Inside", kNotBefore + 86400, true, false},
    {"SecondBeforeNotAfter", kNotAfter - 1, true, false},
    {"AtNotAfter", kNotAfter, false, true},
    {"Expired", kNotAfter + 86400, false, true},
};

class ValidityTest : public testing::TestWithParam<MomentCase> {};

// At notAfter itself the answers swap together: one second earlier gives valid and not expired,
// the instant itself gives expired and not valid.
TEST_P(ValidityTest, AnswersForTheMoment) {
    const X509Ptr certificate = WindowCertificate();
    EXPECT_EQ(IsValidAt(certificate.get(), GetParam().when), GetParam().valid);
    EXPECT_EQ(IsExpiredAt(certificate.get(), GetParam().when), GetParam().expired);
}

INSTANTIATE_TEST_SUITE_P(Moments, ValidityTest, testing::ValuesIn(kMoments), NameOf<MomentCase>);

// The window ends lie at least about a day from the present, so a slow run or a small clock shift
// cannot change the answers.
TEST(ValidityNowTest, FollowsTheClock) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    const X509Ptr current = MakeCertificate(options);  // from yesterday for a year
    EXPECT_TRUE(IsValidNow(current.get()));
    EXPECT_FALSE(IsExpiredNow(current.get()));

    // The same options are reused with both ends replaced; changing only notAfter would leave the
    // default start of yesterday in place.
    options.notBefore = TimeSpec::DaysFromNow(-10);
    options.notAfter = TimeSpec::DaysFromNow(-1);
    const X509Ptr expired = MakeCertificate(options);
    EXPECT_FALSE(IsValidNow(expired.get()));
    EXPECT_TRUE(IsExpiredNow(expired.get()));

    // Not valid yet must not be reported as expired.
    options.notBefore = TimeSpec::DaysFromNow(1);
    options.notAfter = TimeSpec::DaysFromNow(10);
    const X509Ptr future = MakeCertificate(options);
    EXPECT_FALSE(IsValidNow(future.get()));
    EXPECT_FALSE(IsExpiredNow(future.get()));
}

// The start keeps its default of yesterday and only the end is unreadable. The expected outcome is
// that such an end neither invalidates nor expires the certificate, and that the failed comparison
// leaves no OpenSSL error queued.
TEST(ValidityNowTest, ATimeThatCannotBeComparedDecidesNothing) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    options.notAfter = TimeSpec::Text("not a time", TimeSpec::Encoding::GeneralizedTime);
    const X509Ptr certificate = MakeCertificate(options);
    EXPECT_TRUE(IsValidNow(certificate.get()));
    EXPECT_FALSE(IsExpiredNow(certificate.get()));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

struct KeyCase {
    const char* name;
    KeyType type;
    // Slot in the key pool: the same type and slot give the same key object, another slot a
    // different key.
    size_t index;
    bool same;
};

// Compared with the EC P-256 key number 0.
const KeyCase kKeys[] = {
    {"SameKey", KeyType::EcP256, 0, true},
    {"OtherKeySameAlgorithm", KeyType::EcP256, 1, false},
    {"DifferentAlgorithm", KeyType::Rsa2048, 0, false},
};

class SamePublicKeyTest : public testing::TestWithParam<KeyCase> {};

// Puts one pair of keys through each helper: key with key, certificate's key with certificate's
// key, certificate with key, and certificate with certificate. The four must agree on every row.
TEST_P(SamePublicKeyTest, ComparesKeysAndCertificates) {
    EVP_PKEY* reference = GetTestKey(KeyType::EcP256, 0);
    EVP_PKEY* other = GetTestKey(GetParam().type, GetParam().index);
    CertOptions options;
    options.key = reference;
    const X509Ptr referenceCertificate = MakeCertificate(options);
    // Only the key is changed between the two certificates. In the SameKey row they are still two
    // separate objects, so equality cannot come from comparing certificate pointers.
    options.key = other;
    const X509Ptr otherCertificate = MakeCertificate(options);

    // The test keys are private keys: they compare by their public half.
    EXPECT_EQ(IsSamePublicKey(reference, other), GetParam().same);
    EXPECT_EQ(IsSamePublicKey(X509_get0_pubkey(referenceCertificate.get()),
                              X509_get0_pubkey(otherCertificate.get())),
              GetParam().same);
    EXPECT_EQ(CertificateHasKey(referenceCertificate.get(), other), GetParam().same);
    EXPECT_EQ(HaveSamePublicKey(referenceCertificate.get(), otherCertificate.get()),
              GetParam().same);
    // Comparing an EC key with an RSA key is an ordinary "no" and must not leave an error behind.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, SamePublicKeyTest, testing::ValuesIn(kKeys), NameOf<KeyCase>);

// Two missing certificates do not match each other either, so a caller cannot take a pair of
// failed lookups for a match.
TEST(SamePublicKeyTest, MissingIsNeverTheSame) {
    EVP_PKEY* key = GetTestKey(KeyType::EcP256, 0);
    EXPECT_FALSE(IsSamePublicKey(nullptr, key));
    EXPECT_FALSE(IsSamePublicKey(key, nullptr));
    EXPECT_FALSE(CertificateHasKey(nullptr, key));
    EXPECT_FALSE(HaveSamePublicKey(nullptr, nullptr));
}

TEST(DerEncodingTest, CertificateRoundTrips) {
    const X509Ptr certificate = WindowCertificate();
    const std::vector<unsigned char> der = CertificateDer(certificate.get());
    ASSERT_FALSE(der.empty());
    // d2i functions move the pointer they are given past what they read, so a separate cursor is
    // used and der.data() stays available for the check below.
    const unsigned char* cursor = der.data();
    const X509Ptr decoded(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    ASSERT_TRUE(decoded);
    // The cursor must stop exactly at the end: no byte is left over after the certificate.
    EXPECT_EQ(cursor, der.data() + der.size());
    EXPECT_EQ(X509_cmp(decoded.get(), certificate.get()), 0);
    EXPECT_EQ(CertificateDer(decoded.get()), der);
}

// Uses the generic encoder with two different i2d functions, a name and a public key, and decodes
// each result with its d2i counterpart.
TEST(DerEncodingTest, AnyObjectThroughItsEncoder) {
    const X509Ptr certificate = WindowCertificate();
    const std::vector<unsigned char> name = EncodeDer(
        i2d_X509_NAME, static_cast<const X509_NAME*>(X509_get_subject_name(certificate.get())));
    ASSERT_FALSE(name.empty());
    const unsigned char* cursor = name.data();
    X509_NAME* decoded = d2i_X509_NAME(nullptr, &cursor, static_cast<long>(name.size()));
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(X509_NAME_cmp(decoded, X509_get_subject_name(certificate.get())), 0);
    // This name is held by a raw pointer and needs freeing by hand; the assertion above can leave
    // the test early only when there is nothing to free.
    X509_NAME_free(decoded);

    const std::vector<unsigned char> key =
        EncodeDer(i2d_PUBKEY, static_cast<const EVP_PKEY*>(X509_get0_pubkey(certificate.get())));
    // The cursor is set again because decoding the name moved it to the end of the other buffer.
    cursor = key.data();
    const EvpPkeyPtr decodedKey(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(key.size())));
    ASSERT_TRUE(decodedKey);
    EXPECT_TRUE(CertificateHasKey(certificate.get(), decodedKey.get()));
}

TEST(DerEncodingTest, NothingIsEmpty) {
    EXPECT_TRUE(CertificateDer(nullptr).empty());
    // The null is cast because a bare nullptr would not tell the encoder template which object
    // type is meant.
    EXPECT_TRUE(EncodeDer(i2d_X509_NAME, static_cast<const X509_NAME*>(nullptr)).empty());
}

}  // namespace
