/*
 * Checks the texts shown for a certificate: common names, GeneralizedTime text, the description
 * line and the validity period. Nearly all cases build a real certificate from a CertOptions and
 * compare the whole returned string; the time conversions work on bare ASN1_TIME values instead.
 * The description also depends on the language chosen with SetLanguage, a setting that outlasts a
 * single test, so a test that reads a description must set it first and one that picks Hungarian
 * must set English again.
 */
#include <gtest/gtest.h>

#include "certs/CertificateDescription.h"
#include "certs/CertificateTime.h"
#include "certs/CommonName.h"
#include "common/StringTable.h"
#include "support/CertFactory.h"

using namespace TestSupport;
using Encoding = TimeSpec::Encoding;

namespace {

// Only the key and the subject are set and the rest keeps the CertOptions defaults, so a
// difference between two results can come only from the subject.
X509Ptr WithSubject(Name subject) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    options.subject = std::move(subject);
    return MakeCertificate(options);
}

using Asn1TimePtr = std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)>;

// ASN1_STRING_set stores the bytes without checking that they form a time, which is how "garbage"
// and month 13 get into a time object at all. ASN1_TIME is the same C type as ASN1_STRING, so
// ASN1_TIME_free may release it.
Asn1TimePtr TimeOf(int type, const std::string& text) {
    Asn1TimePtr time(ASN1_STRING_type_new(type), ASN1_TIME_free);
    ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size()));
    return time;
}

// SetUp runs before each TEST_F of this fixture, so the expected English wording does not depend
// on which test ran before.
class EnglishTexts : public ::testing::Test {
  protected:
    void SetUp() override { VtrCommon::SetLanguage(VtrCommon::Language::English); }
};

}  // namespace

// "Zoe" comes first in the subject, so taking the first entry found would fail here.
TEST(CommonName, SmallestOfSeveralCommonNames) {
    X509Ptr certificate = WithSubject(CommonNames({"Zoe", "Adam"}));
    EXPECT_EQ(GetSubjectCommonName(certificate.get()), "Adam");
}

// "Zoe" wins over "zed" because 'Z' is 0x5A and 'z' is 0x7A; ignoring case would give "zed". The
// winner stands in the middle, so neither the first nor the last entry is right by luck.
TEST(CommonName, ComparedByteWise) {
    // "É" starts with 0xC3, above every ASCII letter.
    X509Ptr certificate = WithSubject(CommonNames({"Émile", "Zoe", "zed"}));
    EXPECT_EQ(GetSubjectCommonName(certificate.get()), "Zoe");
}

// A subject without a CN and a null certificate give the same empty text, so a caller cannot tell
// the two apart by the result.
TEST(CommonName, NoneGivesEmptyText) {
    X509Ptr certificate = WithSubject({{"O", "Example"}, {"C", "HU", V_ASN1_PRINTABLESTRING}});
    EXPECT_EQ(GetSubjectCommonName(certificate.get()), "");
    EXPECT_EQ(GetSubjectCommonName(nullptr), "");
    EXPECT_EQ(GetIssuerCommonName(nullptr), "");
}

// The result is UTF-8 whatever type the name is stored in. BMPString has two bytes per character
// and cannot hold "𝄞" (U+1D11E), so that character is tried as UniversalString, with four. In the
// T61String row the single byte 0xC1 must come out as the two bytes 0xC3 0x81.
TEST(CommonName, OtherStringTypesAreConvertedToUtf8) {
    const struct {
        NameEntry entry;
        const char* expected;
    } cases[] = {
        {{"CN", "Árvíztűrő tükörfúrógép", V_ASN1_BMPSTRING}, "Árvíztűrő tükörfúrógép"},
        {{"CN", "Ünnepi 𝄞", V_ASN1_UNIVERSALSTRING}, "Ünnepi 𝄞"},
        {{"CN", "Plain Name", V_ASN1_PRINTABLESTRING}, "Plain Name"},
        {{"CN", "mail@example.test", V_ASN1_IA5STRING}, "mail@example.test"},
        {{"CN", "\xC1rv\xEDz", V_ASN1_T61STRING, true}, "Árvíz"},  // read as Latin-1
    };
    for (const auto& c : cases) {
        // One entry per subject: with several, picking the smallest could hide a value that was
        // not converted.
        X509Ptr certificate = WithSubject({c.entry});
        EXPECT_EQ(GetSubjectCommonName(certificate.get()), c.expected) << c.expected;
    }
}

// "Aaron", the empty value and "Abel" all sort before "Zed", so if one of them were not skipped it
// would be returned instead.
TEST(CommonName, UnconvertibleAndEmptyValuesAreSkipped) {
    // A name value may be any string type, but a BIT STRING has no UTF-8 form. (Malformed
    // UTF8String or BMPString values never get this far: OpenSSL 3 refuses such names.)
    X509Ptr certificate = WithSubject({{"CN", "Aaron", V_ASN1_BIT_STRING, true},
                                       {"CN", "", V_ASN1_UTF8STRING, true},
                                       {"CN", "Abel", V_ASN1_BIT_STRING, true},
                                       {"CN", "Zed"}});
    // Makes sure the unusable entries really are in the certificate; had they been dropped while
    // it was built, the next check would pass without anything being skipped.
    ASSERT_EQ(X509_NAME_entry_count(X509_get_subject_name(certificate.get())), 4);
    EXPECT_EQ(GetSubjectCommonName(certificate.get()), "Zed");
    X509Ptr nothingUsable = WithSubject({{"CN", "Aaron", V_ASN1_BIT_STRING, true}});
    EXPECT_EQ(GetSubjectCommonName(nothingUsable.get()), "");
}

// The issuer name is set directly, with no issuer certificate. The O value "Ardenta" is a prefix
// of the expected name and sorts before it, so the check also fails if attributes other than CN
// are considered.
TEST(CommonName, IssuerNameIsReadFromTheIssuer) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    options.subject = CommonNames({"Holder"});
    options.issuer = Name{{"O", "Ardenta"}, {"CN", "Ardenta Issuing CA 03"}, {"CN", "X"}};
    X509Ptr certificate = MakeCertificate(options);
    EXPECT_EQ(GetIssuerCommonName(certificate.get()), "Ardenta Issuing CA 03");
    EXPECT_EQ(GetSubjectCommonName(certificate.get()), "Holder");
}

// A UTCTime has a two-digit year: 50 to 99 mean 19xx and 00 to 49 mean 20xx, so "49..." becomes
// 2049 and "50..." becomes 1950. A valid GeneralizedTime comes back as it is, with its fraction or
// offset: 14:00 at +0200 is not turned into 12:00Z. Text that is no time, such as one with month
// 13, gives an empty result.
TEST(GeneralizedTimeText, Conversions) {
    const struct {
        int type;
        const char* encoded;
        const char* expected;
    } cases[] = {
        {V_ASN1_UTCTIME, "160630120000Z", "20160630120000Z"},
        {V_ASN1_UTCTIME, "491231235959Z", "20491231235959Z"},
        {V_ASN1_UTCTIME, "500101000000Z", "19500101000000Z"},
        {V_ASN1_UTCTIME, "991231235959Z", "19991231235959Z"},
        {V_ASN1_GENERALIZEDTIME, "20160630120000Z", "20160630120000Z"},
        {V_ASN1_GENERALIZEDTIME, "20510102030405Z", "20510102030405Z"},
        {V_ASN1_GENERALIZEDTIME, "20160630120000.25Z", "20160630120000.25Z"},
        {V_ASN1_GENERALIZEDTIME, "20160630140000+0200", "20160630140000+0200"},
        {V_ASN1_UTCTIME, "garbage", ""},
        {V_ASN1_UTCTIME, "161330120000Z", ""},
        {V_ASN1_GENERALIZEDTIME, "", ""},
    };
    for (const auto& c : cases) {
        Asn1TimePtr time = TimeOf(c.type, c.encoded);
        EXPECT_EQ(GetGeneralizedTimeText(time.get()), c.expected) << c.encoded;
    }
    EXPECT_EQ(GetGeneralizedTimeText(nullptr), "");
}

TEST_F(EnglishTexts, DescriptionNamesKindAndSubject) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    options.subject = CommonNames({"Test User"});
    options.keyUsage = KeyUsage::kNonRepudiation;
    options.notBefore = TimeSpec::AtUtc(2015, 1, 1);
    X509Ptr certificate = MakeCertificate(options);
    EXPECT_EQ(GetCertificateDescription(certificate.get()),
              "Signing certificate - Subject: Test User");
}

// The organisation does not stand in for the missing common name; the fixed part of the text
// stays, trailing blank included.
TEST_F(EnglishTexts, DescriptionWithoutCommonNameEndsWithColonAndBlank) {
    X509Ptr certificate = WithSubject({{"O", "Example"}});
    EXPECT_EQ(GetCertificateDescription(certificate.get()), "Certificate - Subject: ");
}

TEST(CertificateDescription, HungarianDescription) {
    CertOptions options;
    options.key = GetTestKey(KeyType::EcP256, 0);
    options.subject = CommonNames({"Teszt Elek"});
    options.keyUsage = KeyUsage::kDigitalSignature;
    X509Ptr certificate = MakeCertificate(options);
    VtrCommon::SetLanguage(VtrCommon::Language::Hungarian);
    EXPECT_EQ(GetCertificateDescription(certificate.get()),
              "Hitelesítő tanúsítvány - Tulajdonos: Teszt Elek");
    // EXPECT_EQ lets the test go on after a mismatch, so this line is reached either way. With an
    // ASSERT above, a failure would leave Hungarian set for the tests that follow.
    VtrCommon::SetLanguage(VtrCommon::Language::English);
}

// In the second row a shift to local time would show: 23:59:59 on 1 March becomes 2 March east of
// Greenwich, and 00:00:01 becomes 28 February west of it. The two dates are read independently, so
// an unreadable one leaves the other intact, and either may be UTCTime or GeneralizedTime.
TEST(ValidityText, Dates) {
    const struct {
        TimeSpec notBefore;
        TimeSpec notAfter;
        const char* expected;
    } cases[] = {
        {TimeSpec::AtUtc(2017, 3, 1), TimeSpec::AtUtc(2019, 3, 1), "2017. 03. 01. - 2019. 03. 01."},
        // The date as encoded (UTC), never shifted to local time.
        {TimeSpec::AtUtc(2017, 3, 1, 23, 59, 59), TimeSpec::AtUtc(2019, 3, 1, 0, 0, 1),
         "2017. 03. 01. - 2019. 03. 01."},
        {TimeSpec::AtUtc(1999, 12, 31, 12, 0, 0, Encoding::UtcTime),
         TimeSpec::AtUtc(2051, 7, 9, 0, 0, 0, Encoding::GeneralizedTime),
         "1999. 12. 31. - 2051. 07. 09."},
        {TimeSpec::AtUtc(2020, 1, 2, 0, 0, 0, Encoding::GeneralizedTime),
         TimeSpec::AtUtc(2021, 11, 12, 0, 0, 0, Encoding::UtcTime),
         "2020. 01. 02. - 2021. 11. 12."},
        // Unreadable dates are shown as hyphens in their place.
        {TimeSpec::AtUtc(2017, 3, 1), TimeSpec::Text("garbage", Encoding::UtcTime),
         "2017. 03. 01. - ----. --. --."},
        {TimeSpec::Text("20171301000000Z", Encoding::GeneralizedTime), TimeSpec::AtUtc(2019, 3, 1),
         "----. --. --. - 2019. 03. 01."},
    };
    for (const auto& c : cases) {
        CertOptions options;
        options.key = GetTestKey(KeyType::EcP256, 0);
        options.notBefore = c.notBefore;
        options.notAfter = c.notAfter;
        X509Ptr certificate = MakeCertificate(options);
        EXPECT_EQ(GetValidityText(certificate.get()), c.expected);
    }
}

// This is not the layout used for unreadable dates: two of those make 13 + 3 + 13 = 29 characters
// with dots and blanks, while a null certificate gives 36 unbroken hyphens.
TEST(ValidityText, MissingCertificateGivesThirtySixHyphens) {
    EXPECT_EQ(GetValidityText(nullptr), std::string(36, '-'));
}
