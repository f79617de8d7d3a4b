// Who may have issued a renewal: the issuer names and signatures a certificate must show
// before it may replace an old one.

#include "certs/RenewalIssuers.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/CertFactory.h"

using namespace TestSupport;

namespace {

const char* const kAcceptedName = "Ardenta Issuing CA 03";
const char* const kOtherAcceptedName = "Ardenta Issuing CA 07";

struct Authorities {
    X509Ptr issuing = MakeCaCertificate(kAcceptedName, GetTestKey(KeyType::EcP256, 20));
    // Claims the issuing CA's name with a key of its own.
    X509Ptr impostor = MakeCaCertificate(kAcceptedName, GetTestKey(KeyType::EcP256, 21));
    X509Ptr otherAccepted = MakeCaCertificate(kOtherAcceptedName, GetTestKey(KeyType::EcP256, 22));
    X509Ptr nobody = MakeCaCertificate("Nobody CA", GetTestKey(KeyType::EcP256, 23));
};

EVP_PKEY* UserKey() {
    return GetTestKey(KeyType::EcP256, 24);
}

X509Ptr Issue(X509* issuer, EVP_PKEY* issuerKey, int notAfterDays) {
    CertOptions options;
    options.key = UserKey();
    options.subject = CommonNames({"Renewed User"});
    options.issuerCertificate = issuer;
    options.issuerKey = issuerKey;
    options.notAfter = TimeSpec::DaysFromNow(notAfterDays);
    return MakeCertificate(options);
}

struct IssuerCase {
    const char* name;
    // The renewal, issued by one of the authorities (`a`) with a signing key of their choice.
    std::function<X509Ptr(const Authorities& a)> renewal;
    bool caInTheStore;       // the issuing CA is among the store's own certificates
    bool impostorDelivered;  // the impostor CA came with the renewals
    std::string refusal;     // empty: accepted
};

void PrintTo(const IssuerCase& issuerCase, std::ostream* out) {
    *out << issuerCase.name;
}

const std::string kForeign =
    "its issuer is neither the old certificate's issuer nor an accepted issuing CA";
const std::string kBadSignature = "its signature does not verify with the issuer's certificate";

const IssuerCase kCases[] = {
    {"GenuineRenewal",
     [](const Authorities& a) {
         return Issue(a.issuing.get(), GetTestKey(KeyType::EcP256, 20), 400);
     },
     true, false, ""},
    {"ForeignIssuer",
     [](const Authorities& a) {
         return Issue(a.nobody.get(), GetTestKey(KeyType::EcP256, 23), 400);
     },
     true, false, kForeign},
    {"AcceptedIssuerWithABadSignature",
     [](const Authorities& a) {
         return Issue(a.issuing.get(), GetTestKey(KeyType::EcP256, 21), 400);
     },
     true, false, kBadSignature},
    // Another CA than the old certificate's needs its certificate at hand.
    {"AcceptedIssuerWithoutTheCaAtHand",
     [](const Authorities& a) {
         return Issue(a.otherAccepted.get(), GetTestKey(KeyType::EcP256, 22), 400);
     },
     true, false, kRefusalIssuerNotAtHand},
    {"SameIssuerAsTheOldCertificateWithoutTheCaAtHand",
     [](const Authorities& a) {
         return Issue(a.issuing.get(), GetTestKey(KeyType::EcP256, 20), 400);
     },
     false, false, ""},
    // A CA certificate that came with the renewals never outweighs the store's own.
    {"ImpostorDeliveredWithItsOwnSignature",
     [](const Authorities& a) {
         return Issue(a.impostor.get(), GetTestKey(KeyType::EcP256, 21), 400);
     },
     true, true, kBadSignature},
    // A delivered CA certificate that chains to nothing of the user's counts for nothing:
    // without any CA at hand the old issuer's name is all there is to go by.
    {"BadSignatureAgainstAnUnanchoredDeliveredCa",
     [](const Authorities& a) {
         return Issue(a.issuing.get(), GetTestKey(KeyType::EcP256, 23), 400);
     },
     false, true, ""},
};

class RenewalIssuersTest : public ::testing::TestWithParam<IssuerCase> {};

TEST_P(RenewalIssuersTest, RefusesWhatTheAuthorityDidNotIssue) {
    const Authorities authorities;
    const X509Ptr old = Issue(authorities.issuing.get(), GetTestKey(KeyType::EcP256, 20), 30);
    const X509Ptr renewal = GetParam().renewal(authorities);
    std::vector<X509*> own = {old.get()};
    if (GetParam().caInTheStore) own.push_back(authorities.issuing.get());
    std::vector<X509*> delivered = {renewal.get()};
    if (GetParam().impostorDelivered) delivered.push_back(authorities.impostor.get());

    const RenewalIssuers issuers({kAcceptedName, kOtherAcceptedName}, own, delivered);

    EXPECT_EQ(issuers.Refusal(old.get(), renewal.get()), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(Cases, RenewalIssuersTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<IssuerCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RenewalIssuers, RefusalTextNamesSubjectIssuerAndReason) {
    const Authorities authorities;
    const X509Ptr renewal = Issue(authorities.nobody.get(), GetTestKey(KeyType::EcP256, 23), 400);
    EXPECT_EQ(RenewalRefusalText(renewal.get(), kForeign),
              "Renewed certificate refused, subject \"CN=Renewed User\", issuer \"CN=Nobody "
              "CA\": " +
                  kForeign);
}

}  // namespace
