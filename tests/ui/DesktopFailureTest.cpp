// Failed renewals in the desktop program end to end: the reason of each failed change is on
// screen without hovering and in the saved report, in English and Hungarian.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include <filesystem>

#include "DesktopRunKit.h"
#include "DesktopTestKit.h"
#include "ModalDriver.h"
#include "WorkflowCerts.h"
#include "app/ResultReport.h"
#include "certs/CertificateDescription.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "fault/FaultModuleHandle.h"
#include "stores/Pkcs12Rewrite.h"
#include "support/CertFactory.h"
#include "token/SoftHsmToken.h"
#include "ui/CCertRefreshDlg.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/CPINDlg.h"
#include "ui/CPasswordDialog.h"
#include "ui/CRenewCertificatesDlg.h"
#include "ui/CTaskListDlg.h"

namespace {

namespace fs = std::filesystem;
using DesktopTest::Button;
using DesktopTest::ChooseStore;
using DesktopTest::TypeFileName;
using TestSupport::GetTestKey;
using TestSupport::KeyType;
using VtrCommon::Language;

// True also for an empty part, since find then returns position 0.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class DesktopFailureTest : public ::testing::Test {
  protected:
    // The tests end in Hungarian, so English is restored for whatever runs next.
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }
    DesktopRun run;
    TestAuthority authority = AcceptedAuthority();
};

// The renewed file's name is taken by another file: the row is marked failed in words, the
// reason names that file below the list, and the saved report says the same.
TEST_F(DesktopFailureTest, PfxFileWhoseRenewedNameIsTakenShowsAndSavesTheReason) {
    EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 40);
    const X509Ptr old = IssueUserCertificate(authority, key, "Gail Example", 700, 15);
    // Issued for the same key and name as the old certificate, which is what makes it a renewal of
    // it.
    const X509Ptr renewed = IssueUserCertificate(authority, key, "Gail Example", 1, 730);
    const fs::path pfx = run.Path("gail.p12");
    WritePkcs12WithOpenssl(pfx, key, old.get(), "secret");
    // The new file's name follows from the old path and the end date of the renewed certificate,
    // so the test can work it out beforehand and occupy it with a foreign file.
    const std::string target = *RenewedPkcs12Path(pfx.string(), X509_get0_notAfter(renewed.get()));
    TestSupport::WriteFile(target, std::string("someone else's file"));
    run.StartRepository({renewed.get()});
    // The reason in the window's language, never the English sentence in Hungarian.
    const std::string reason = "the file " + target +
                               " already exists and does not hold the renewed certificate; it "
                               "was left as it is";
    const std::string reasonHu = "a(z) " + target +
                                 " fájl már létezik, és nem a megújított tanúsítványt "
                                 "tartalmazza; változatlanul maradt";
    // Each reason identifies the certificate by its subject followed by the fingerprint in
    // brackets.
    const std::string oldFp = " (" + GetCertificateFingerprint(old.get()) + ")";
    struct Case {
        Language language;
        std::string failedWord;
        std::string shown;   // below the list
        std::string result;  // the report's "Result" lines
    };
    // The same failure is run once per language. That works because the failed renewal leaves both
    // the old file and the foreign one in place, so the second pass meets the same collision.
    for (const Case& c : {
             Case{Language::English, "failed",
                  "Failed: Certificate - Subject: Gail Example" + oldFp + " in the new file " +
                      target + ": " + reason,
                  "Result\r\nfailed in the new file " + target + ": " + reason + "\r\n"},
             Case{Language::Hungarian, "sikertelen",
                  "Sikertelen: Tanúsítvány - Tulajdonos: Gail Example" + oldFp +
                      ", hely: az új fájl (" + target + "), ok: " + reasonHu,
                  "Eredmény\r\nsikertelen, hely: az új fájl (" + target + "), ok: " + reasonHu +
                      "\r\n"},
         }) {
        SCOPED_TRACE(c.failedWord);
        VtrCommon::SetLanguage(c.language);
        // Named after the failed word, so each language saves a report of its own and the second
        // cannot be checked against the first one's text.
        const fs::path report = run.Path("report-" + c.failedWord + ".txt");
        int state = -1;
        QString failedCell;
        bool reasonsShown = false;
        QString reasons;
        ModalDriver driver;
        // Steps run in the order in which the windows open. Saving opens a file dialog above the
        // result window, so the result window is met a second time before it can be closed.
        ChooseStore(driver, 1)
            .Then<QFileDialog>([&pfx](QFileDialog& dialog) { TypeFileName(dialog, pfx); })
            .Then<CPasswordDialog>([](CPasswordDialog& dialog) {
                dialog.passwordEdit()->setText(QStringLiteral("secret"));
                Button(dialog, "okButton")->click();
            })
            .Then<CRenewCertificatesDlg>(
                [](CRenewCertificatesDlg& dialog) { dialog.okButton()->click(); })
            .Then<CCertRefreshResultDlg>([&](CCertRefreshResultDlg& dialog) {
                const QTableWidget& list = *dialog.resultList();
                // The state is kept as a number under Qt::UserRole, apart from the cell's text, so
                // the check does not depend on the language.
                state =
                    list.item(0, CCertRefreshResultDlg::kStateColumn)->data(Qt::UserRole).toInt();
                failedCell = list.item(0, CCertRefreshResultDlg::kNewCertificateColumn)->text();
                // Read while the window is open, because visibility would be false after it has
                // closed.
                reasonsShown = dialog.failureReasons()->isVisible();
                reasons = dialog.failureReasons()->text();
                dialog.saveButton()->click();
            })
            .Then<QFileDialog>([&report](QFileDialog& dialog) { TypeFileName(dialog, report); })
            .Then<CCertRefreshResultDlg>(
                [](CCertRefreshResultDlg& dialog) { dialog.closeButton()->click(); });
        run.Run();
        EXPECT_TRUE(driver.AllStepsRan());

        EXPECT_EQ(state, CCertRefreshResultDlg::kFailedImage);
        EXPECT_EQ(failedCell.toStdString(), c.failedWord);
        EXPECT_TRUE(reasonsShown);
        EXPECT_EQ(reasons.toStdString(), c.shown);
        const std::string saved = ReadWholeFile(QString::fromStdString(report.string()));
        EXPECT_TRUE(Contains(saved, c.result)) << saved;
        // The foreign file must keep its content, otherwise the refusal told to the person would
        // be untrue.
        EXPECT_EQ(ReadWholeFile(QString::fromStdString(target)), "someone else's file");
    }
}

// A card that refuses to delete the old certificate object: the card has no result window,
// so the failure, with the token and the module's answer, is told in a message after the
// tasks.
TEST_F(DesktopFailureTest, CardFailureIsToldWithTheTokenAndTheReason) {
    DesktopCard card;
    EVP_PKEY* key = GetTestKey(KeyType::EcP256, 41);
    const X509Ptr old = IssueUserCertificate(authority, key, "Hugo Example", 700, 15);
    const X509Ptr renewed = IssueUserCertificate(authority, key, "Hugo Example", 1, 730);
    // The key pair and the old certificate share the ID "01", which is how PKCS#11 objects on a
    // token are matched with each other.
    card.WriteKeyPair(key, "01", "Hugo signing");
    card.WriteCertificate(old.get(), "01", "Hugo signing");
    run.StartRepository({renewed.get()});
    FaultModuleHandle module;
    ASSERT_TRUE(module->ForwardTo(SoftHsmToken::kModulePath));
    module->FailCall("C_DestroyObject", CKR_DEVICE_MEMORY);
    // The path has to be set before run.Run(), so that the program loads this module instead of
    // the default one.
    setenv("CERTREFRESH_PKCS11_MODULE", module.path().c_str(), 1);

    struct Case {
        Language language;
        std::string start;
        std::string place;
    };
    // The Hungarian text is split after its opening quotation mark because the C of "CertRefresh"
    // is a hexadecimal digit and would otherwise be read as part of the escape \x9E.
    for (const Case& c : {
             Case{Language::English, "Failed: ", ") in the token \"CertRefresh Test\": "},
             Case{Language::Hungarian, "Sikertelen: ",
                  "), hely: a(z) \xE2\x80\x9E"
                  "CertRefresh Test\xE2\x80\x9D token, ok: "},
         }) {
        SCOPED_TRACE(c.start);
        VtrCommon::SetLanguage(c.language);
        QString message;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        ModalDriver driver;
        ChooseStore(driver, 2)
            .Then<CPINDlg>([&card](CPINDlg& dialog) {
                dialog.pinEdit()->setText(QString::fromStdString(card.Pin()));
                Button(dialog, "okButton")->click();
            })
            .Then<CRenewCertificatesDlg>(
                [](CRenewCertificatesDlg& dialog) { dialog.okButton()->click(); })
            .Then<CTaskListDlg>([](CTaskListDlg& dialog) {
                // The tasks may still be running when the dialog appears, so the step waits for
                // them to finish before it presses OK.
                ASSERT_TRUE(WaitUntil([&dialog] { return dialog.IsFinished(); }));
                dialog.okButton()->click();
            })
            .Then<QMessageBox>([&message, &icon](QMessageBox& box) {
                message = box.text();
                icon = box.icon();
                box.accept();
            });
        // The first run installed the new certificate: the token changed and is to be
        // inserted again. The second run's one change, deleting the old certificate, fails
        // again and changes nothing.
        if (c.language == Language::English) {
            driver.Then<QMessageBox>([](QMessageBox& box) { box.accept(); });
        }
        run.Run();
        EXPECT_TRUE(driver.AllStepsRan());

        EXPECT_EQ(icon, QMessageBox::Critical);
        const std::string shown = message.toStdString();
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the message begins with this text.
        EXPECT_EQ(shown.rfind(c.start + GetCertificateDescription(old.get()) + " (" +
                                  GetCertificateFingerprint(old.get()) + c.place,
                              0),
                  0u)
            << shown;
        // CKR_DEVICE_MEMORY is 0x31 in PKCS#11, shown here as eight hexadecimal digits.
        EXPECT_TRUE(Contains(shown, "Error code: 00000031")) << shown;
    }
    module->FinalizeForwarded();
}

}  // namespace
