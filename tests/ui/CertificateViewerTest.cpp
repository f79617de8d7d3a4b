/*
 * Tests how a certificate is decoded into CertificateDetails and how the viewer dialog shows it.
 * Certificates are made on the spot with fixed names, dates and usages, turned into DER and given
 * to ReadCertificateDetails or ViewCertificate, so each expected text is known in advance; the
 * fingerprints are compared with those the openssl command computes. The viewer tests run once per
 * language and queue a ModalDriver step before the modal call. That step copies what it needs into
 * local variables, and the checks follow once the window has closed.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QWidget>

#include <algorithm>
#include <cctype>

#include "DesktopTestKit.h"
#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "common/StringTable.h"
#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "ui/CCertificateViewDlg.h"
#include "ui/CertificateDetails.h"

namespace {

using TestSupport::CertOptions;
using VtrCommon::Language;
namespace Ku = TestSupport::KeyUsage;

// Every field the tests compare is fixed here, so a change to a name, date, serial or usage must
// be repeated in the expected texts. The subject mixes a PrintableString country with accented
// UTF-8 text to show that both come out readable.
X509Ptr MakeSigningCertificate() {
    CertOptions options;
    options.key = TestSupport::GetTestKey(TestSupport::KeyType::Rsa2048, 0);
    options.subject = {{"C", "HU", V_ASN1_PRINTABLESTRING},
                       {"O", "Ardenta Zrt."},
                       {"CN", "Árvíztűrő Tükörfúrógép"}};
    options.issuer = TestSupport::CommonNames({"Ardenta Issuing CA 01"});
    options.serial = 0x1234abcd;
    options.notBefore = TestSupport::TimeSpec::AtUtc(2024, 3, 1, 8, 30, 0);
    options.notAfter = TestSupport::TimeSpec::AtUtc(2027, 2, 28, 23, 59, 59);
    options.keyUsage = Ku::kDigitalSignature | Ku::kNonRepudiation;
    options.extendedKeyUsage =
        std::vector<std::string>{TestSupport::Oid::kClientAuth, TestSupport::Oid::kEmailProtection};
    return TestSupport::MakeCertificate(options);
}

// The fingerprint as the openssl command prints it, in the program's lower-case form.
std::string OpensslFingerprint(X509* certificate, const std::string& digest) {
    // The folder is a local object that holds the file openssl reads, so it has to live until the
    // command has finished.
    const TestSupport::TempDir folder("certrefresh-viewer");
    TestSupport::WriteDerFile(folder / "cert.der", certificate);
    const TestSupport::ProcessResult result =
        TestSupport::RunOpenssl({"x509", "-inform", "DER", "-in", (folder / "cert.der").string(),
                                 "-noout", "-fingerprint", "-" + digest});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    // Keeps what follows the equals sign, then drops colons and the line end and lowers the case:
    // "sha1 Fingerprint=AB:CD" with its newline becomes "abcd". Without an equals sign, npos + 1
    // wraps to 0 and the whole output is kept, so the comparison in the caller fails.
    std::string text = result.output.substr(result.output.find('=') + 1);
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == ':' || c == '\n'; }),
        text.end());
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST(CertificateDetails, NameEveryPartOfTheCertificate) {
    const X509Ptr certificate = MakeSigningCertificate();
    const std::optional<CertificateDetails> details =
        ReadCertificateDetails(TestSupport::ToDer(certificate.get()));
    // An assertion rather than an expectation, because the lines below dereference the optional.
    ASSERT_TRUE(details);
    EXPECT_EQ(details->subject, "C = HU, O = Ardenta Zrt., CN = Árvíztűrő Tükörfúrógép");
    EXPECT_EQ(details->issuer, "CN = Ardenta Issuing CA 01");
    // The serial 0x1234abcd is shown as lower-case hexadecimal digits without a prefix.
    EXPECT_EQ(details->serialNumber, "1234abcd");
    EXPECT_EQ(details->notBefore, "2024-03-01 08:30:00 UTC");
    EXPECT_EQ(details->notAfter, "2027-02-28 23:59:59 UTC");
    // The expected value comes from a separate openssl process, so an error in the program's own
    // hashing cannot hide in both sides.
    EXPECT_EQ(details->sha1Fingerprint, OpensslFingerprint(certificate.get(), "sha1"));
    EXPECT_EQ(details->sha256Fingerprint, OpensslFingerprint(certificate.get(), "sha256"));
    EXPECT_EQ(details->keyType, "RSA");
    EXPECT_EQ(details->keyBits, 2048);
    EXPECT_EQ(details->keyUsage, (std::vector<std::string>{"digitalSignature", "nonRepudiation"}));
    EXPECT_EQ(details->extendedKeyUsage,
              (std::vector<std::string>{"TLS Web Client Authentication (1.3.6.1.5.5.7.3.2)",
                                        "E-mail Protection (1.3.6.1.5.5.7.3.4)"}));
    EXPECT_NE(details->textDump.find("Certificate:"), std::string::npos);
    EXPECT_NE(details->textDump.find("CN = Árvíztűrő Tükörfúrógép"), std::string::npos);
    EXPECT_NE(details->textDump.find("Digital Signature, Non Repudiation"), std::string::npos);
    // The PEM text must match the test kit's encoding exactly, while the dump above is only
    // searched for a few parts.
    EXPECT_EQ(details->pem, TestSupport::ToPem(certificate.get()));
}

TEST(CertificateDetails, EcKeysNameTheirCurveAndMissingExtensionsGiveEmptyLists) {
    // No usages are set, so the certificate has neither extension; the details must still be
    // returned, with empty lists instead of a failure.
    CertOptions options;
    options.key = TestSupport::GetTestKey(TestSupport::KeyType::EcP256, 0);
    const X509Ptr certificate = TestSupport::MakeCertificate(options);
    const std::optional<CertificateDetails> details =
        ReadCertificateDetails(TestSupport::ToDer(certificate.get()));
    ASSERT_TRUE(details);
    EXPECT_EQ(details->keyType, "EC (prime256v1)");
    EXPECT_EQ(details->keyBits, 256);
    EXPECT_TRUE(details->keyUsage.empty());
    EXPECT_TRUE(details->extendedKeyUsage.empty());
}

TEST(CertificateDetails, BytesThatAreNotOneCertificateGiveNothing) {
    std::vector<unsigned char> der = TestSupport::ToDer(MakeSigningCertificate().get());
    // One byte short of a full certificate. Together with the copy that has one byte too many, it
    // shows that the input must be exactly one certificate, with nothing missing and nothing after
    // it.
    std::vector<unsigned char> truncated(der.begin(), der.end() - 1);
    std::vector<unsigned char> trailing = der;
    trailing.push_back(0);
    for (const std::vector<unsigned char>& bytes :
         {std::vector<unsigned char>{}, std::vector<unsigned char>{0x30, 0x03, 0x02, 0x01, 0x01},
          truncated, trailing}) {
        // The size in the message tells the cases apart: 0, 5, and one less or one more than the
        // full length.
        EXPECT_FALSE(ReadCertificateDetails(bytes)) << bytes.size();
    }
}

class CertificateViewerTest : public ::testing::Test {
  protected:
    // The language set by a test outlives it, so English is restored for the tests that follow.
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }
    QWidget parent_;
};

TEST_F(CertificateViewerTest, ShowsTheCertificateReadOnlyUnderTheTitleCertificate) {
    const X509Ptr certificate = MakeSigningCertificate();
    for (const Language language : {Language::English, Language::Hungarian}) {
        VtrCommon::SetLanguage(language);
        QString title;
        QString subject;
        QString key;
        QString usage;
        // Starts as true and is combined with each field's state, so a single editable field turns
        // it false for good.
        bool readOnly = true;
        QStringList pages;
        QString pem;
        ModalDriver driver;
        driver.Then<CCertificateViewDlg>([&](CCertificateViewDlg& viewer) {
            title = viewer.windowTitle();
            subject = viewer.field(QStringLiteral("subject"))->text();
            key = viewer.field(QStringLiteral("publicKey"))->text();
            usage = viewer.field(QStringLiteral("keyUsage"))->text();
            for (const char* name :
                 {"subject", "issuer", "serialNumber", "notBefore", "notAfter", "sha1", "sha256",
                  "publicKey", "keyUsage", "extendedKeyUsage"}) {
                QLineEdit* field = viewer.field(QString::fromLatin1(name));
                ASSERT_NE(field, nullptr) << name;
                readOnly = readOnly && field->isReadOnly();
            }
            readOnly =
                readOnly && viewer.textDump()->isReadOnly() && viewer.pemText()->isReadOnly();
            for (int page = 0; page < viewer.pages()->count(); ++page) {
                pages.append(ShownText(viewer.pages()->tabText(page)));
            }
            pem = viewer.pemText()->toPlainText();
            viewer.accept();
        });
        // Returns only after the step above has accepted the window, so the captured texts are
        // complete when they are checked.
        ViewCertificate(&parent_, TestSupport::ToDer(certificate.get()));
        EXPECT_TRUE(driver.AllStepsRan());
        const bool english = language == Language::English;
        EXPECT_EQ(title, english ? QStringLiteral("Certificate") : QStringLiteral("Tanúsítvány"));
        EXPECT_EQ(subject, QStringLiteral("C = HU, O = Ardenta Zrt., CN = Árvíztűrő Tükörfúrógép"));
        EXPECT_EQ(key,
                  english ? QStringLiteral("RSA, 2048 bits") : QStringLiteral("RSA, 2048 bit"));
        // The usage names stay the same in both languages; only the title, the page names and the
        // unit of the key size are translated.
        EXPECT_EQ(usage, QStringLiteral("digitalSignature, nonRepudiation"));
        EXPECT_TRUE(readOnly);
        EXPECT_EQ(pages, english ? (QStringList{"General", "Details", "PEM"})
                                 : (QStringList{"Általános", "Részletek", "PEM"}));
        EXPECT_EQ(pem.toStdString(), TestSupport::ToPem(certificate.get()));
    }
}

TEST_F(CertificateViewerTest, BytesThatDoNotDecodeShowFailedToViewTheCertificate) {
    DesktopEventCapture capture;
    for (const Language language : {Language::English, Language::Hungarian}) {
        VtrCommon::SetLanguage(language);
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        ModalDriver driver;
        driver.Then<QMessageBox>([&](QMessageBox& box) {
            text = box.text();
            icon = box.icon();
            box.accept();
        });
        // Three bytes cannot hold a certificate, so a critical message box appears in place of the
        // viewer.
        ViewCertificate(&parent_, {0x30, 0x82, 0x01});
        EXPECT_TRUE(driver.AllStepsRan());
        EXPECT_EQ(text.toStdString(), VtrCommon::LoadString(113, language));
        EXPECT_EQ(icon, QMessageBox::Critical);
    }
    // The loop compares the box with the string table alone; this line pins the English wording
    // itself.
    EXPECT_EQ(VtrCommon::LoadString(113, Language::English), "Failed to view the certificate!");
}

}  // namespace
