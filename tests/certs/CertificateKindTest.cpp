/*
 * Fixes the label that a certificate gets from its key usage, extended key usage, qualified
 * statements, start date and CA status. Each table row edits a set of options, the factory turns
 * them into a real certificate, and the resulting label is compared with the expected English
 * text. The rows are built to show precedence: CA status beats code signing, which beats key
 * usage, and signing certificates follow one of two rules depending on when they start. The label
 * language is shared state, so the tests set it before they compare. Null input, issued CAs and
 * the Hungarian labels are tested after the table.
 */
#include "certs/CertificateKind.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/StringTable.h"
#include "support/CertFactory.h"

using namespace TestSupport;

namespace {

using Encoding = TimeSpec::Encoding;

// The configure function receives options that already hold a key and changes only what its row is
// about; whatever it leaves alone keeps the factory's default, including a start date of
// yesterday.
struct KindCase {
    const char* name;
    std::function<void(CertOptions&)> configure;
    const char* expected;
};

// gtest finds this overload by the argument's type and uses it in failure messages; without it the
// structure would be printed as raw bytes.
void PrintTo(const KindCase& kindCase, std::ostream* out) {
    *out << kindCase.name;
}

// Gives a braced list a definite type for the assignment. An empty vector is not the same as
// leaving the option unset: the first writes an extension without entries, the second writes none,
// and the rows expect different labels.
std::vector<QcStatement> Statements(std::initializer_list<QcStatement> list) {
    return list;
}

// A signing key usage issued after the QcType cut-over.
void LaterSigning(CertOptions& o) {
    o.keyUsage = KeyUsage::kNonRepudiation;
    // Well past the cut-over of 2016-06-30 12:00:00, so the statements' content decides the label.
    o.notBefore = TimeSpec::AtUtc(2017, 1, 1);
}

// The counterpart from before the cut-over. It adds no statements, so it can also serve directly
// as the row for a signing certificate without them.
void EarlierSigning(CertOptions& o) {
    o.keyUsage = KeyUsage::kNonRepudiation;
    o.notBefore = TimeSpec::AtUtc(2015, 5, 1);
}

// Raw DER of a few ASN.1 values used to break extensions on purpose.
const std::vector<unsigned char> kDerInteger{0x02, 0x01, 0x05};
// Well formed on the outside but with the wrong kind of element within, so it gets past a check
// for a sequence and fails one level deeper than the plain integer does.
const std::vector<unsigned char> kDerSequenceOfInteger{0x30, 0x03, 0x02, 0x01, 0x05};

// Neighbouring rows often differ in one property only, so a failing pair points to the rule that
// moved. Changing a label or a precedence means going through the rows that share that property.
const KindCase kCases[] = {
    {"NoExtensions", [](CertOptions&) {}, "Certificate"},
    {"DigitalSignatureAlone", [](CertOptions& o) { o.keyUsage = KeyUsage::kDigitalSignature; },
     "Authentication certificate"},
    {"KeyAgreementAlone", [](CertOptions& o) { o.keyUsage = KeyUsage::kKeyAgreement; },
     "Authentication certificate"},
    {"DigitalSignatureAndKeyAgreement",
     [](CertOptions& o) { o.keyUsage = KeyUsage::kDigitalSignature | KeyUsage::kKeyAgreement; },
     "Authentication certificate"},
    {"AuthenticationWhateverTheExtendedUsage",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kDigitalSignature;
         // Neither purpose is code signing, so the key usage alone decides.
         o.extendedKeyUsage = std::vector<std::string>{Oid::kEmailProtection, Oid::kServerAuth};
     },
     "Authentication certificate"},
    {"KeyAndDataEncipherment",
     [](CertOptions& o) { o.keyUsage = KeyUsage::kKeyEncipherment | KeyUsage::kDataEncipherment; },
     "Encryption certificate"},
    {"KeyEnciphermentAlone", [](CertOptions& o) { o.keyUsage = KeyUsage::kKeyEncipherment; },
     "Encryption certificate"},
    {"KeyEnciphermentWithDigitalSignature",
     [](CertOptions& o) { o.keyUsage = KeyUsage::kKeyEncipherment | KeyUsage::kDigitalSignature; },
     "Certificate"},
    {"EarlierNonRepudiationWithAnyStatements",
     [](CertOptions& o) {
         EarlierSigning(o);
         // Before the cut-over any statement will do, even one that names neither compliance nor a
         // type.
         o.qcStatements = Statements({{Oid::kQcSscd, {}, {}}});
     },
     "Qualified signing certificate"},
    {"EarlierNonRepudiationWithEmptyStatements",
     [](CertOptions& o) {
         EarlierSigning(o);
         // The extension is present but lists nothing, and its presence is enough under the older
         // rule.
         o.qcStatements = std::vector<QcStatement>{};
     },
     "Qualified signing certificate"},
    {"EarlierNonRepudiationWithUndecodableStatements",
     [](CertOptions& o) {
         EarlierSigning(o);
         // Adds the statements extension as raw bytes that are not a statement list. The older
         // rule still says qualified, so it must not depend on decoding succeeding.
         o.extraExtensions.push_back({Oid::kQcStatements, kDerInteger});
     },
     "Qualified signing certificate"},
    {"EarlierNonRepudiationWithoutStatements", EarlierSigning, "Signing certificate"},
    {"EarlierNonRepudiationAndDigitalSignature",
     [](CertOptions& o) {
         EarlierSigning(o);
         // Has to come after the helper, which sets the key usage itself and would otherwise
         // overwrite this combination. Digital signature may accompany non-repudiation without
         // changing the label.
         o.keyUsage = KeyUsage::kNonRepudiation | KeyUsage::kDigitalSignature;
     },
     "Signing certificate"},
    {"NonRepudiationWithDecipherOnly",
     [](CertOptions& o) {
         EarlierSigning(o);
         // Any bit other than digital signature next to non-repudiation takes the certificate out
         // of the signing group, as the next row shows with key encipherment.
         o.keyUsage = KeyUsage::kNonRepudiation | KeyUsage::kDecipherOnly;
     },
     "Certificate"},
    {"NonRepudiationWithKeyEncipherment",
     [](CertOptions& o) {
         EarlierSigning(o);
         o.keyUsage = KeyUsage::kNonRepudiation | KeyUsage::kKeyEncipherment;
     },
     "Certificate"},
    {"LaterComplianceAndEsign",
     [](CertOptions& o) {
         LaterSigning(o);
         // The pair needed after the cut-over: compliance makes it qualified, the esign type makes
         // it signing.
         o.qcStatements =
             Statements({QcStatement::Compliance(), QcStatement::Type({Oid::kQcTypeEsign})});
     },
     "Qualified signing certificate"},
    {"LaterComplianceAfterEsign",
     [](CertOptions& o) {
         LaterSigning(o);
         // The same two statements in reverse order give the same label, so the search must not
         // stop at the first one.
         o.qcStatements =
             Statements({QcStatement::Type({Oid::kQcTypeEsign}), QcStatement::Compliance()});
     },
     "Qualified signing certificate"},
    {"LaterEsignWithoutCompliance",
     [](CertOptions& o) {
         LaterSigning(o);
         // Without compliance the type still counts, but the label loses "Qualified".
         o.qcStatements = Statements({QcStatement::Type({Oid::kQcTypeEsign})});
     },
     "Signing certificate"},
    {"LaterEsignAndWeb",
     [](CertOptions& o) {
         LaterSigning(o);
         // One type too many: esign together with web is not treated as esign, and the result is
         // the plain label even with compliance present.
         o.qcStatements = Statements(
             {QcStatement::Compliance(), QcStatement::Type({Oid::kQcTypeEsign, Oid::kQcTypeWeb})});
     },
     "Certificate"},
    {"LaterEsignAndUnknownType",
     [](CertOptions& o) {
         LaterSigning(o);
         // An unrecognised type is not skipped either; it spoils the match just as web does.
         o.qcStatements = Statements(
             {QcStatement::Compliance(), QcStatement::Type({Oid::kQcTypeEsign, "1.2.3.4"})});
     },
     "Certificate"},
    {"LaterComplianceAndEseal",
     [](CertOptions& o) {
         LaterSigning(o);
         o.qcStatements =
             Statements({QcStatement::Compliance(), QcStatement::Type({Oid::kQcTypeEseal})});
     },
     "Qualified sealing certificate"},
    {"LaterEsealWithoutCompliance",
     [](CertOptions& o) {
         LaterSigning(o);
         // Mirrors the esign row: the type alone gives sealing, without "Qualified".
         o.qcStatements = Statements({QcStatement::Type({Oid::kQcTypeEseal})});
     },
     "Sealing certificate"},
    {"LaterEsignAndEsealInTwoStatements",
     [](CertOptions& o) {
         LaterSigning(o);
         // Types are gathered over all type statements. Reading only the first would give
         // "Qualified signing certificate" here instead of the plain label.
         o.qcStatements =
             Statements({QcStatement::Compliance(), QcStatement::Type({Oid::kQcTypeEsign}),
                         QcStatement::Type({Oid::kQcTypeEseal})});
     },
     "Certificate"},
    {"LaterComplianceWithoutType",
     [](CertOptions& o) {
         LaterSigning(o);
         // Compliance alone says nothing about the purpose, so no signing or sealing label
         // follows.
         o.qcStatements = Statements({QcStatement::Compliance(), {Oid::kQcSscd, {}, {}}});
     },
     "Certificate"},
    {"LaterWithoutStatements", LaterSigning, "Certificate"},
    {"LaterUndecodableStatements",
     [](CertOptions& o) {
         LaterSigning(o);
         // The same bytes as in the earlier row, with the opposite outcome: after the cut-over the
         // content is needed, and unreadable content gives nothing to go by.
         o.extraExtensions.push_back({Oid::kQcStatements, kDerInteger});
     },
     "Certificate"},
    {"LaterTypeInfoNotASequence",
     [](CertOptions& o) {
         LaterSigning(o);
         // The type statement is there, but its info is an integer instead of a list of types.
         o.qcStatements = Statements({QcStatement::Compliance(), {Oid::kQcType, {}, kDerInteger}});
     },
     "Certificate"},
    {"LaterTypeInfoUndecodable",
     [](CertOptions& o) {
         LaterSigning(o);
         // Here the info is a sequence, but its element cannot be read as a type.
         o.qcStatements =
             Statements({QcStatement::Compliance(), {Oid::kQcType, {}, kDerSequenceOfInteger}});
     },
     "Certificate"},
    {"LaterTypeWithoutInfo",
     [](CertOptions& o) {
         LaterSigning(o);
         // A type statement with no info at all counts as naming no type.
         o.qcStatements = Statements({QcStatement::Compliance(), {Oid::kQcType, {}, {}}});
     },
     "Certificate"},
    {"LaterDigitalSignatureAndNonRepudiation",
     [](CertOptions& o) {
         LaterSigning(o);
         // Digital signature is tolerated beside non-repudiation under the statement rule too, not
         // only under the older one.
         o.keyUsage = KeyUsage::kNonRepudiation | KeyUsage::kDigitalSignature;
         o.qcStatements =
             Statements({QcStatement::Compliance(), QcStatement::Type({Oid::kQcTypeEsign})});
     },
     "Qualified signing certificate"},
    // The cut-over instant 2016-06-30 12:00:00 still takes the older rule, a second later the
    // statement rule, in both time encodings. The statements name no type, so the two rules
    // give different labels.
    {"CutOverInstantUtcTime",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kNonRepudiation;
         o.notBefore = TimeSpec::AtUtc(2016, 6, 30, 12, 0, 0, Encoding::UtcTime);
         o.qcStatements = Statements({QcStatement::Compliance()});
     },
     "Qualified signing certificate"},
    {"SecondAfterCutOverUtcTime",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kNonRepudiation;
         o.notBefore = TimeSpec::AtUtc(2016, 6, 30, 12, 0, 1, Encoding::UtcTime);
         o.qcStatements = Statements({QcStatement::Compliance()});
     },
     "Certificate"},
    {"CutOverInstantGeneralizedTime",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kNonRepudiation;
         // Equal instants must compare as equal whichever encoding holds them; comparing the texts
         // would go wrong, since one has a four-digit year and the other two digits.
         o.notBefore = TimeSpec::AtUtc(2016, 6, 30, 12, 0, 0, Encoding::GeneralizedTime);
         o.qcStatements = Statements({QcStatement::Compliance()});
     },
     "Qualified signing certificate"},
    {"SecondAfterCutOverGeneralizedTime",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kNonRepudiation;
         o.notBefore = TimeSpec::AtUtc(2016, 6, 30, 12, 0, 1, Encoding::GeneralizedTime);
         o.qcStatements = Statements({QcStatement::Compliance()});
     },
     "Certificate"},
    {"CutOverInstantWithoutStatements",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kNonRepudiation;
         // The older rule turns missing statements into "Signing certificate", while the later one
         // would give "Certificate", so this row also tells which rule was applied at the instant
         // itself.
         o.notBefore = TimeSpec::AtUtc(2016, 6, 30, 12, 0, 0, Encoding::UtcTime);
     },
     "Signing certificate"},
    {"CodeSigningOnly",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kDigitalSignature;
         // The key usage by itself would give "Authentication certificate"; code signing as the
         // only purpose takes precedence.
         o.extendedKeyUsage = std::vector<std::string>{Oid::kCodeSigning};
     },
     "Code signing certificate"},
    {"CodeSigningOnlyWithoutKeyUsage",
     [](CertOptions& o) { o.extendedKeyUsage = std::vector<std::string>{Oid::kCodeSigning}; },
     "Code signing certificate"},
    {"CodeSigningOnlyOverridesSigning",
     [](CertOptions& o) {
         // On its own this start date with a statement would be a qualified signing certificate,
         // so the row shows code signing overriding even that.
         EarlierSigning(o);
         o.qcStatements = Statements({QcStatement::Compliance()});
         o.extendedKeyUsage = std::vector<std::string>{Oid::kCodeSigning};
     },
     "Code signing certificate"},
    {"CodeSigningOnlyOverridesUnmatchedKeyUsage",
     [](CertOptions& o) {
         // This mixture matches no key usage rule and would end as "Certificate" without the
         // purpose below.
         o.keyUsage = KeyUsage::kKeyEncipherment | KeyUsage::kDigitalSignature;
         o.extendedKeyUsage = std::vector<std::string>{Oid::kCodeSigning};
     },
     "Code signing certificate"},
    {"CodeSigningWithClientAuth",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kDigitalSignature;
         // A second recognised purpose means code signing is no longer the only one, and the label
         // falls back to the key usage.
         o.extendedKeyUsage = std::vector<std::string>{Oid::kCodeSigning, Oid::kClientAuth};
     },
     "Authentication certificate"},
    {"CodeSigningWithUnrecognisedPurpose",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kKeyEncipherment;
         // An unrecognised purpose does not count as a second one, so code signing still stands
         // alone. Compare the row above, where client authentication cancels it.
         o.extendedKeyUsage = std::vector<std::string>{Oid::kCodeSigning, "1.3.6.1.4.1.99999.1"};
     },
     "Code signing certificate"},
    {"UnrecognisedPurposeAlone",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kKeyEncipherment;
         // An unrecognised purpose is ignored here as well, leaving key encipherment to decide.
         o.extendedKeyUsage = std::vector<std::string>{"1.3.6.1.4.1.99999.1"};
     },
     "Encryption certificate"},
    {"UndecodableKeyUsageCountsAsAbsent",
     [](CertOptions& o) {
         // Writes an unreadable key usage extension by its OID. The keyUsage option stays unset,
         // so the certificate does not also carry a readable one.
         o.extraExtensions.push_back({"2.5.29.15", kDerInteger, true});
         o.extendedKeyUsage = std::vector<std::string>{Oid::kCodeSigning};
     },
     "Code signing certificate"},
    {"UndecodableExtendedKeyUsageCountsAsAbsent",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kDigitalSignature;
         // The broken extension is the extended key usage, and the readable key usage still gives
         // its label.
         o.extraExtensions.push_back({"2.5.29.37", kDerInteger});
     },
     "Authentication certificate"},
    {"OtherMalformedExtensionLeavesUsagesReadable",
     [](CertOptions& o) {
         o.keyUsage = KeyUsage::kKeyEncipherment;
         o.extendedKeyUsage = std::vector<std::string>{Oid::kCodeSigning};
         // A broken extension that the label does not depend on must not hide the two usages that
         // it does.
         o.extraExtensions.push_back({"2.5.29.14", kDerInteger});  // subjectKeyIdentifier
     },
     "Code signing certificate"},
    {"NotCaByBasicConstraints",
     [](CertOptions& o) {
         // The option has three states: unset, false and true. An explicit false must lead to the
         // same ordinary rules as leaving it out.
         o.basicConstraintsCa = false;
         o.keyUsage = KeyUsage::kDigitalSignature;
     },
     "Authentication certificate"},
    {"SelfSignedCa",
     [](CertOptions& o) {
         // No issuer is set, so the factory signs the certificate with its own key, which makes
         // this CA a root.
         o.basicConstraintsCa = true;
         o.keyUsage = KeyUsage::kKeyCertSign | KeyUsage::kCrlSign;
     },
     "Root certification authority certificate"},
    {"SelfSignedCaWithCodeSigning",
     [](CertOptions& o) {
         o.basicConstraintsCa = true;
         // CA status is decided before the code signing rule, which would otherwise match since
         // this is the only purpose.
         o.extendedKeyUsage = std::vector<std::string>{Oid::kCodeSigning};
     },
     "Root certification authority certificate"},
    {"CaWithSigningKeyUsageAndStatements",
     [](CertOptions& o) {
         o.basicConstraintsCa = true;
         // Non-repudiation and a statement are both present, yet the CA label wins over any
         // signing rule.
         o.keyUsage = KeyUsage::kKeyCertSign | KeyUsage::kNonRepudiation;
         o.qcStatements = Statements({QcStatement::Compliance()});
     },
     "Root certification authority certificate"},
    {"VersionOneSelfSigned", [](CertOptions& o) { o.version = 1; },
     "Root certification authority certificate"},
    // Another extension being malformed changes nothing about being a CA.
    {"SelfSignedCaWithAMalformedExtension",
     [](CertOptions& o) {
         o.basicConstraintsCa = true;
         o.keyUsage = KeyUsage::kKeyCertSign | KeyUsage::kCrlSign;
         o.extraExtensions.push_back({"2.5.29.14", kDerInteger});  // subjectKeyIdentifier
     },
     "Root certification authority certificate"},
    {"CaByKeyUsageAloneWithAMalformedExtension",
     [](CertOptions& o) {
         // There are no basic constraints here; the certificate signing bit alone is enough for
         // this self-signed certificate to count as a CA.
         o.keyUsage = KeyUsage::kKeyCertSign;
         o.extraExtensions.push_back({"2.5.29.14", kDerInteger});  // subjectKeyIdentifier
     },
     "Root certification authority certificate"},
    {"BasicConstraintsCaWithoutCertSignAndAMalformedExtension",
     [](CertOptions& o) {
         o.basicConstraintsCa = true;
         // The basic constraints claim a CA, but the key usage is present without the certificate
         // signing bit. That denies the claim, so the ordinary rules apply and digital signature
         // gives the label.
         o.keyUsage = KeyUsage::kDigitalSignature;
         o.extraExtensions.push_back({"2.5.29.35", kDerInteger});  // authorityKeyIdentifier
     },
     "Authentication certificate"},
    {"NotCaWithAMalformedExtension",
     [](CertOptions& o) {
         o.basicConstraintsCa = false;
         // The broken extension must not turn an ordinary certificate into a CA, nor keep its key
         // usage from being read.
         o.keyUsage = KeyUsage::kKeyEncipherment;
         o.extraExtensions.push_back({"2.5.29.14", kDerInteger});
     },
     "Encryption certificate"},
};

class CertificateKindTest : public ::testing::TestWithParam<KindCase> {
  protected:
    // The expected labels are in English and the language outlives a single test, so it is set
    // before each row instead of relying on what ran earlier.
    void SetUp() override { VtrCommon::SetLanguage(VtrCommon::Language::English); }
};

TEST_P(CertificateKindTest, LabelFollowsTheRules) {
    CertOptions options;
    // Set before the row's function runs, so a row may replace it; a fixed pool key also avoids
    // generating one per row.
    options.key = GetTestKey(KeyType::EcP256, 0);
    GetParam().configure(options);
    X509Ptr certificate = MakeCertificate(options);
    EXPECT_EQ(GetCertificateKind(certificate.get()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, CertificateKindTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             // The row name becomes part of the test name, so it must be unique
                             // and made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

}  // namespace

// Null gets the plain label, the same one as for a certificate that matches no rule, so callers
// cannot tell the two apart by the text.
TEST(CertificateKind, MissingCertificateIsCertificate) {
    VtrCommon::SetLanguage(VtrCommon::Language::English);
    EXPECT_EQ(GetCertificateKind(nullptr), "Certificate");
}

// Both certificates are CAs; what separates them is the issuer. The first is self-signed and the
// second is signed by the first with a key of its own, so it loses "Root".
TEST(CertificateKind, CaIssuedByAnotherCa) {
    VtrCommon::SetLanguage(VtrCommon::Language::English);
    X509Ptr root = MakeCaCertificate("Root CA", GetTestKey(KeyType::EcP256, 0));
    X509Ptr issuing = MakeCaCertificate("Ardenta Issuing CA 01", GetTestKey(KeyType::EcP256, 1),
                                        root.get(), GetTestKey(KeyType::EcP256, 0));
    EXPECT_EQ(GetCertificateKind(root.get()), "Root certification authority certificate");
    EXPECT_EQ(GetCertificateKind(issuing.get()), "Certification authority certificate");
}

// Repeats the issued CA with a broken subject key identifier. It is assembled from options so that
// the raw extension can be added, and the label must stay that of an issued CA, neither root nor
// plain.
TEST(CertificateKind, CaIssuedByAnotherCaWithAMalformedExtension) {
    VtrCommon::SetLanguage(VtrCommon::Language::English);
    X509Ptr root = MakeCaCertificate("Root CA", GetTestKey(KeyType::EcP256, 0));
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 1);
    options.subject = CommonNames({"Ardenta Issuing CA 01"});
    options.issuerCertificate = root.get();
    // Must be the key from slot 0 that the root was made with; the new certificate's own key comes
    // from slot 1.
    options.issuerKey = GetTestKey(KeyType::EcP256, 0);
    options.basicConstraintsCa = true;
    options.keyUsage = KeyUsage::kKeyCertSign | KeyUsage::kCrlSign;
    options.extraExtensions.push_back({"2.5.29.14", kDerInteger});  // subjectKeyIdentifier
    X509Ptr issuing = MakeCertificate(options);
    EXPECT_EQ(GetCertificateKind(issuing.get()), "Certification authority certificate");
}

// Builds a qualified sealing certificate under the later rule and reads its label in Hungarian,
// which shows that the text is chosen at the time of the call and not fixed in one language.
TEST(CertificateKind, LabelsComeInTheUserInterfaceLanguage) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    options.keyUsage = KeyUsage::kNonRepudiation;
    options.notBefore = TimeSpec::AtUtc(2017, 1, 1);
    options.qcStatements =
        std::vector<QcStatement>{QcStatement::Compliance(), QcStatement::Type({Oid::kQcTypeEseal})};
    X509Ptr certificate = MakeCertificate(options);
    VtrCommon::SetLanguage(VtrCommon::Language::Hungarian);
    EXPECT_EQ(GetCertificateKind(certificate.get()), "Minősített bélyegző tanúsítvány");
    EXPECT_EQ(GetCertificateKind(nullptr), "Tanúsítvány");
    // Puts English back for whatever runs next in the same process. The checks above are EXPECTs,
    // which do not leave the test on failure, so a wrong label does not skip this line.
    VtrCommon::SetLanguage(VtrCommon::Language::English);
}
