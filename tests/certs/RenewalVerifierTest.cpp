// Whether a renewal is the authority's: certification-path validation against the store's
// CA certificates and the system's trust anchors, with the CA certificates that came with
// the renewals and those downloaded from a renewal's "CA issuers" address.

#include "certs/RenewalVerifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "support/CertFactory.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

using namespace TestSupport;

namespace {

// The old certificate and the renewals are issued for this same key, asked for with 24. The
// colleague in a later test takes 25, so its key stays apart from the renewed user's.
EVP_PKEY* UserKey() {
    return GetTestKey(KeyType::EcP256, 24);
}

// SSL_CERT_FILE names the system's anchors for OpenSSL: a file of our own, or an empty one.
class SystemAnchors {
  public:
    // An empty list still writes a file, one without certificates, so that the anchors installed
    // on the machine running the tests cannot turn a refusal into a genuine verdict.
    explicit SystemAnchors(const std::vector<X509*>& anchors) {
        const auto file = directory_.path() / "anchors.pem";
        std::string pem;
        for (X509* anchor : anchors) pem += ToPem(anchor);
        WriteFile(file, pem);
        const char* old = std::getenv("SSL_CERT_FILE");
        // The text is copied before setenv runs, because POSIX allows setenv to invalidate the
        // pointer that getenv returned.
        if (old != nullptr) old_ = old;
        setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    // The body runs before the members are destroyed, so the variable is put back while the file
    // it names still exists. The environment belongs to the whole process, so two live objects of
    // this class must nest strictly, the later one going first.
    ~SystemAnchors() {
        if (old_) {
            setenv("SSL_CERT_FILE", old_->c_str(), 1);
        } else {
            unsetenv("SSL_CERT_FILE");
        }
    }

  private:
    TempDir directory_;
    // No value means the variable was not set at all, which the destructor must tell from a
    // variable set to an empty text.
    std::optional<std::string> old_;
};

// Selects the CA certificate that gives the renewal its issuer name and the key that signs it. The
// two belong together except for WrongKey, which pairs the issuing CA's certificate with the
// forged CA's key.
enum class Signer { Issuing, Rekeyed, OtherIssuing, Forged, Foreign, WrongKey };

// Every renewal has the same subject, key and validity, from just before now (-1) to well ahead
// (400), so that the verdicts of two rows can differ only through the signer and the certificates
// at hand.
X509Ptr Renewal(const TestPki& pki, Signer signer) {
    switch (signer) {
        case Signer::Issuing:
            return TestPki::Issue(UserKey(), "Renewed User", pki.issuing.get(), pki.issuingKey, -1,
                                  400);
        case Signer::Rekeyed:
            return TestPki::Issue(UserKey(), "Renewed User", pki.rekeyed.get(), pki.rekeyedKey, -1,
                                  400);
        case Signer::OtherIssuing:
            return TestPki::Issue(UserKey(), "Renewed User", pki.otherIssuing.get(),
                                  pki.otherIssuingKey, -1, 400);
        case Signer::Forged:
            return TestPki::Issue(UserKey(), "Renewed User", pki.forged.get(), pki.forgedKey, -1,
                                  400);
        case Signer::Foreign:
            return TestPki::Issue(UserKey(), "Renewed User", pki.foreignIssuing.get(),
                                  pki.foreignIssuingKey, -1, 400);
        case Signer::WrongKey:
            // Names the issuing CA, key identifier and all, but another key signed it.
            return TestPki::Issue(UserKey(), "Renewed User", pki.issuing.get(), pki.forgedKey, -1,
                                  400);
    }
    // Reached only by a value outside the enumerators, since each case returns. Without a default
    // label the compiler can warn when a new signer has no case.
    return nullptr;
}

// One row of the table: who signed the renewal, where CA certificates can be found, and the answer
// expected. The four masks combine with |, as in kRoot | kIssuing, and kNone leaves a source
// empty.
struct VerdictCase {
    const char* name;
    Signer signer;
    unsigned store;      // the store's own CA certificates
    // Unlike the other masks, this one is not passed to Certificates: the test looks at these two
    // bits alone, so any other bit here would be ignored silently.
    unsigned system;     // the system's anchors (kRoot, kForeign: that root)
    unsigned delivered;  // came with the renewals
    unsigned fetched;    // served at the renewal's "CA issuers" address
    bool withOld;        // a certificate row (else a key without a certificate)
    // Has an effect only together with withOld, as the old certificate is otherwise not handed to
    // the verifier.
    bool oldExpired;
    RenewalVerdict::Kind kind;
    // None goes with both Genuine and Unchecked; every Refused row names its reason.
    RenewalRefusal refusal;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VerdictCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const VerdictCase& verdictCase, std::ostream* out) {
    *out << verdictCase.name;
}

using Kind = RenewalVerdict::Kind;

// Neighbouring rows mostly differ in one source, which shows what decides the verdict. A re-keyed
// CA that was delivered is Genuine with the root among the system's anchors; take that root away
// and the same renewal is Refused with NoTrustedPath. A bad signature is caught only with the
// issuing CA at hand: the WrongKey renewal is BadSignature with it in the store and Unchecked with
// nothing.
const VerdictCase kCases[] = {
    {"SameIssuingCaHeldInTheStore", Signer::Issuing, kIssuing, kNone, kNone, kNone, true, false,
     Kind::Genuine, RenewalRefusal::None},
    {"SameIssuingCaDeliveredRootInTheStore", Signer::Issuing, kRoot, kNone, kIssuing, kNone, true,
     false, Kind::Genuine, RenewalRefusal::None},
    {"ExpiredOldCertificateIssuerAtHand", Signer::Issuing, kIssuing, kNone, kNone, kNone, true,
     true, Kind::Genuine, RenewalRefusal::None},
    {"RekeyedCaDeliveredRootInTheStore", Signer::Rekeyed, kRoot | kIssuing, kNone, kRekeyed, kNone,
     true, false, Kind::Genuine, RenewalRefusal::None},
    {"RekeyedCaDeliveredRootInTheSystem", Signer::Rekeyed, kIssuing, kRoot, kRekeyed, kNone, true,
     false, Kind::Genuine, RenewalRefusal::None},
    {"RekeyedCaOnlyAtItsAddress", Signer::Rekeyed, kIssuing, kRoot, kNone, kRekeyed, true, false,
     Kind::Genuine, RenewalRefusal::None},
    // More evidence never makes the answer worse: without the root the re-key cannot be told
    // from a forgery, so it is refused, and the reason says what would let it through.
    {"RekeyedCaDeliveredRootNotTrusted", Signer::Rekeyed, kIssuing, kNone, kRekeyed, kNone, true,
     false, Kind::Refused, RenewalRefusal::NoTrustedPath},
    {"RekeyedCaNotAtHandRootNotTrusted", Signer::Rekeyed, kIssuing, kNone, kNone, kNone, true,
     false, Kind::Refused, RenewalRefusal::NoTrustedPath},
    {"OtherAcceptedCaUnderTheTrustedRoot", Signer::OtherIssuing, kRoot | kIssuing, kNone,
     kOtherIssuing, kNone, true, false, Kind::Genuine, RenewalRefusal::None},
    {"ForgedCaDeliveredRealCaInTheStore", Signer::Forged, kIssuing, kNone, kForged, kNone, true,
     false, Kind::Refused, RenewalRefusal::NoTrustedPath},
    {"ForgedCaAtItsAddressRealCaInTheStore", Signer::Forged, kIssuing, kRoot, kNone, kForged, true,
     false, Kind::Refused, RenewalRefusal::NoTrustedPath},
    {"ForgedCaRealCaDeliveredRootInTheSystem", Signer::Forged, kNone, kRoot, kIssuing, kNone, true,
     false, Kind::Refused, RenewalRefusal::NoTrustedPath},
    {"ForgedExpiredOldCertificateStillAnchors", Signer::Forged, kIssuing, kNone, kNone, kNone, true,
     true, Kind::Refused, RenewalRefusal::NoTrustedPath},
    {"WrongKeyUnderTheIssuingCaName", Signer::WrongKey, kIssuing, kNone, kNone, kNone, true, false,
     Kind::Refused, RenewalRefusal::BadSignature},
    {"WrongKeyWithNothingAtHand", Signer::WrongKey, kNone, kNone, kNone, kNone, true, false,
     Kind::Unchecked, RenewalRefusal::None},
    // Nothing at hand anchors the authority: only the old issuer's name is there to go by.
    {"ForgedCaWithoutAnyCaAtHand", Signer::Forged, kNone, kNone, kForged, kNone, true, false,
     Kind::Unchecked, RenewalRefusal::None},
    {"OtherAcceptedCaWithoutAnyCaAtHand", Signer::OtherIssuing, kNone, kNone, kNone, kNone, true,
     false, Kind::Refused, RenewalRefusal::OtherIssuerUnverifiable},
    {"ForeignCa", Signer::Foreign, kIssuing, kNone, kForeign, kNone, true, false, Kind::Refused,
     RenewalRefusal::ForeignIssuer},
    {"ForeignCaTrustedBySystem", Signer::Foreign, kIssuing, kForeign, kForeign, kNone, true, false,
     Kind::Refused, RenewalRefusal::ForeignIssuer},
    // A key without a certificate: a verified path from an accepted issuing CA, or nothing.
    {"KeyWithItsCaInTheStore", Signer::Issuing, kIssuing, kNone, kNone, kNone, false, false,
     Kind::Genuine, RenewalRefusal::None},
    {"KeyWithoutItsCa", Signer::Issuing, kNone, kNone, kNone, kNone, false, false, Kind::Refused,
     RenewalRefusal::Unverifiable},
    {"KeyWithAForgedCa", Signer::Forged, kIssuing, kRoot, kForged, kNone, false, false,
     Kind::Refused, RenewalRefusal::Unverifiable},
    {"KeyWithAForeignCa", Signer::Foreign, kIssuing, kNone, kForeign, kNone, false, false,
     Kind::Refused, RenewalRefusal::NotAcceptedIssuer},
};

class RenewalVerifierTest : public ::testing::TestWithParam<VerdictCase> {};

// Builds the row's certificates, sets the system's anchors, then judges the renewal twice with one
// verifier. The verifier is handed raw pointers, so pki, old and renewal are declared before it
// and outlive it.
TEST_P(RenewalVerifierTest, JudgesByTheCertificationPath) {
    const VerdictCase& c = GetParam();
    const TestPki pki;
    std::vector<X509*> systemAnchors;
    if (c.system & kRoot) systemAnchors.push_back(pki.root.get());
    if (c.system & kForeign) systemAnchors.push_back(pki.foreignRoot.get());
    // Has to be a named object made before the verifier: a temporary would restore SSL_CERT_FILE
    // at the end of this statement, and the judging would then see the machine's own anchors.
    const SystemAnchors system(systemAnchors);
    // The last two numbers bound the validity relative to now: -400 to -10 has already ended, -300
    // to 30 is still running. The old certificate comes from the issuing CA in every row, whoever
    // signed the renewal.
    const X509Ptr old = TestPki::Issue(UserKey(), "Renewed User", pki.issuing.get(), pki.issuingKey,
                                       c.oldExpired ? -400 : -300, c.oldExpired ? -10 : 30);
    const X509Ptr renewal = Renewal(pki, c.signer);
    std::vector<X509*> delivered = pki.Certificates(c.delivered);
    // The renewal itself is among the delivered certificates, next to the CA certificates, so the
    // verifier has to cope with an end-entity certificate in that list.
    delivered.push_back(renewal.get());
    int fetches = 0;
    RenewalVerifier::IssuerFetch fetch;
    // With nothing to serve, fetch stays empty, and the verifier must reach its verdict without a
    // function to call.
    if (c.fetched != kNone) {
        // Serves the row's certificates whichever certificate it is asked about, and counts the
        // calls. The captures are references, which is sound because the verifier does not outlive
        // this test body.
        fetch = [&](X509*) {
            ++fetches;
            return pki.Certificates(c.fetched);
        };
    }

    // Both issuing names are accepted in every row, so OtherIssuing fails only for want of
    // evidence, while Foreign is refused by name even when the system trusts its root.
    const RenewalVerifier verifier({TestPki::kIssuingName, TestPki::kOtherIssuingName},
                                   pki.Certificates(c.store), delivered, fetch);
    const RenewalVerdict verdict = verifier.Judge(c.withOld ? old.get() : nullptr, renewal.get());

    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.refusal, c.refusal);
    if (verdict.kind == Kind::Genuine) {
        // The path's issuing CA comes first; a root never does.
        ASSERT_FALSE(verdict.intermediates.empty());
        // X509_NAME_cmp returns 0 for equal names, so this ties the first intermediate to the
        // renewal's issuer.
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(verdict.intermediates.front()),
                                X509_get_issuer_name(renewal.get())),
                  0);
        for (X509* ca : verdict.intermediates) {
            EXPECT_NE(X509_cmp(ca, pki.root.get()), 0);
        }
    } else {
        // A verdict other than Genuine must not hand out CA certificates, as nothing has vouched
        // for them.
        EXPECT_TRUE(verdict.intermediates.empty());
    }
    // The same question twice gets the same answer without asking the network again.
    const int fetchesBefore = fetches;
    EXPECT_EQ(verifier.Judge(c.withOld ? old.get() : nullptr, renewal.get()).kind, c.kind);
    EXPECT_EQ(fetches, fetchesBefore);
    // An upper bound and not an exact count: a row without a fetch function stays at 0, while
    // RekeyedCaOnlyAtItsAddress needs its one fetch to find the CA.
    EXPECT_LE(fetches, 1);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores, or GoogleTest rejects it.
INSTANTIATE_TEST_SUITE_P(Cases, RenewalVerifierTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VerdictCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RenewalVerifier, AnEndEntityCertificateOfTheStoreAnchorsNothing) {
    // The store's other user certificates are no CA: a renewal signed by one is not trusted.
    const TestPki pki;
    const SystemAnchors system({});
    const X509Ptr colleague = TestPki::Issue(GetTestKey(KeyType::EcP256, 25), "Colleague",
                                             pki.issuing.get(), pki.issuingKey, -1, 300);
    const X509Ptr old =
        TestPki::Issue(UserKey(), "Renewed User", pki.issuing.get(), pki.issuingKey, -300, 30);
    // Signed with the colleague's own key, asked for with 25 as above, so the signature matches
    // the certificate it names. The colleague's certificate in turn comes from the issuing CA in
    // the store, so each signature in the chain fits.
    const X509Ptr renewal = TestPki::Issue(UserKey(), "Renewed User", colleague.get(),
                                           GetTestKey(KeyType::EcP256, 25), -1, 400);
    const RenewalVerifier verifier({TestPki::kIssuingName}, {pki.issuing.get(), colleague.get()},
                                   {renewal.get()});
    EXPECT_EQ(verifier.Judge(old.get(), renewal.get()).kind, Kind::Refused);
}

// The refusal text is compared whole, so a change of wording or of the way names are printed fails
// here. The text for an unchecked signature only has to contain the issuer.
TEST(RenewalVerifier, EventTextsNameSubjectIssuerAndReason) {
    const TestPki pki;
    const X509Ptr renewal = Renewal(pki, Signer::Foreign);
    EXPECT_EQ(RenewalRefusalEvent(renewal.get(), RenewalRefusal::ForeignIssuer),
              "Renewed certificate refused, subject \"CN=Renewed User\", issuer \"CN=Nobody "
              "Issuing CA\": its issuer is neither the old certificate's issuer nor an accepted "
              "issuing CA");
    EXPECT_NE(UncheckedSignatureText(renewal.get()).find("CN=Nobody Issuing CA"),
              std::string::npos);
}

TEST(RenewalRefusal, EveryReasonHasWordsInBothLanguagesAndAKeyword) {
    // An enum class cannot be walked through, so the reasons are listed by hand; a new one is
    // covered only once it is added here.
    for (const RenewalRefusal refusal :
         {RenewalRefusal::ForeignIssuer, RenewalRefusal::NotAcceptedIssuer,
          RenewalRefusal::BadSignature, RenewalRefusal::NoTrustedPath, RenewalRefusal::InvalidPath,
          RenewalRefusal::Unverifiable, RenewalRefusal::OtherIssuerUnverifiable}) {
        const std::string english = RenewalRefusalText(refusal, VtrCommon::Language::English);
        const std::string hungarian = RenewalRefusalText(refusal, VtrCommon::Language::Hungarian);
        EXPECT_FALSE(english.empty());
        EXPECT_FALSE(hungarian.empty());
        EXPECT_NE(english, hungarian);
        EXPECT_FALSE(RenewalRefusalKeyword(refusal).empty());
    }
    // None is not a reason, so its keyword is empty.
    EXPECT_TRUE(RenewalRefusalKeyword(RenewalRefusal::None).empty());
}

}  // namespace
