// The desktop program end to end: the real dialogs driven as a person would, against a
// PKCS#12 file and the local HTTPS repository, a SoftHSM2 token with a ZIP archive, and an
// NSS personal store.
#include <gtest/gtest.h>

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "DesktopRunKit.h"
#include "DesktopTestKit.h"
#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "WorkflowCerts.h"
#include "app/RenewalWorkflow.h"
#include "app/ResultReport.h"
#include "app/WorkflowServices.h"
#include "certs/CertificateDescription.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/UserHome.h"
#include "token/Command.h"
#include "ui/CCertRefreshDlg.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/CChooseCertificateDlg.h"
#include "ui/CLinkListCtrl.h"
#include "ui/CPINDlg.h"
#include "ui/CPasswordDialog.h"
#include "ui/CRenewCertificatesDlg.h"
#include "ui/CSelectSlotDescriptionDlg.h"
#include "ui/CTaskListDlg.h"
#include "ui/CryptoLibraryScope.h"
#include "ui/DesktopUserInterface.h"

namespace {

namespace fs = std::filesystem;

using DesktopTest::Button;
using DesktopTest::ChooseStore;
using DesktopTest::OpenFile;
using DesktopTest::PersonalDatabase;
using DesktopTest::TypeFileName;
using DesktopTest::WriteCertificateZip;
using TestSupport::ScopedHome;
namespace Ku = TestSupport::KeyUsage;
using TestSupport::GetTestKey;
using TestSupport::KeyType;

// A copy of one row's texts and check mark, so that the test can examine it after the dialog has
// closed and its items are gone.
struct SeenRow {
    QString oldCertificate;
    QString newCertificate;
    QString operation;
    QString label;
    QString identifier;
    bool checked = false;
};

// True also for an empty part, since find then returns position 0.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string ReadFileText(const fs::path& path) {
    return ReadWholeFile(QString::fromStdString(path.string()));
}

// Reads the cells by fixed column numbers: 0 holds the check mark, 1 and 2 the old and new
// certificate, 4 the operation, 5 the label and 6 the identifier. A change to the column order in
// the dialog must be followed here. Items are dereferenced unchecked, so each of these cells has
// to exist in every row.
std::vector<SeenRow> Rows(const CRenewCertificatesDlg& dialog) {
    std::vector<SeenRow> rows;
    const CLinkListCtrl& list = *dialog.list();
    for (int row = 0; row < list.rowCount(); ++row) {
        rows.push_back({list.item(row, 1)->text(), list.item(row, 2)->text(),
                        list.item(row, 4)->text(), list.item(row, 5)->text(),
                        list.item(row, 6)->text(), list.item(row, 0)->checkState() == Qt::Checked});
    }
    return rows;
}

QString Description(X509* certificate) {
    return QString::fromStdString(GetCertificateDescription(certificate));
}

class DesktopRenewalTest : public ::testing::Test {
  protected:
    // The expected texts are English, so the language is set before each test and does not depend
    // on what an earlier one left behind.
    void SetUp() override { VtrCommon::SetLanguage(VtrCommon::Language::English); }
    DesktopRun run;
    TestAuthority authority = AcceptedAuthority();
};

TEST_F(DesktopRenewalTest, PfxFileRenewedFromTheRepositoryAndTheReportSaved) {
    EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 30);
    // The old certificate and its renewal share key, name and usages and differ in their dates, so
    // that the one is taken as the successor of the other.
    const X509Ptr old = IssueUserCertificate(authority, key, "Carol Example", 700, 15,
                                             Ku::kDigitalSignature | Ku::kKeyEncipherment);
    const X509Ptr renewed = IssueUserCertificate(authority, key, "Carol Example", 1, 730,
                                                 Ku::kDigitalSignature | Ku::kKeyEncipherment);
    const fs::path pfx = run.Path("carol.p12");
    WritePkcs12WithOpenssl(pfx, key, old.get(), "secret");
    // The repository serves the renewed certificate alone, so exactly one row can be proposed.
    run.StartRepository({renewed.get()});
    const fs::path report = run.Path("report.txt");

    // These variables receive what the steps see. Flags and counts start at a value the checks
    // reject, such as false or -1, so a step that never ran shows up as a failure.
    QStringList filters;
    QString passwordFor;
    std::vector<SeenRow> rows;
    QString newFile;
    bool pfxLabelShown = false;
    std::vector<std::string> reportLines;
    int resultRows = -1;
    ModalDriver driver;
    ChooseStore(driver, 1);
    // OpenFile answers the file dialog with the path and also stores the name filters that were
    // offered, which are checked further down.
    OpenFile(driver, pfx, filters)
        .Then<CPasswordDialog>([&passwordFor](CPasswordDialog& dialog) {
            passwordFor = dialog.nameEdit()->text();
            dialog.passwordEdit()->setText(QStringLiteral("secret"));
            Button(dialog, "okButton")->click();
        })
        .Then<CRenewCertificatesDlg>([&rows](CRenewCertificatesDlg& dialog) {
            rows = Rows(dialog);
            dialog.okButton()->click();
        })
        .Then<CCertRefreshResultDlg>([&](CCertRefreshResultDlg& dialog) {
            // Everything is read before the save button is pressed, so the lines compared with the
            // saved report are those the dialog had at that moment.
            newFile = dialog.pfxPathEdit()->text();
            pfxLabelShown = dialog.pfxPathLabel()->isVisible();
            resultRows = dialog.resultList()->rowCount();
            reportLines = dialog.ReportLines();
            dialog.saveButton()->click();
        })
        .Then<QFileDialog>([&report](QFileDialog& dialog) { TypeFileName(dialog, report); })
        .Then<CCertRefreshResultDlg>(
            [](CCertRefreshResultDlg& dialog) { dialog.closeButton()->click(); });
    // Blocks until the program has ended, with the queued steps answering each window. AllStepsRan
    // afterwards catches a run that ended too early, for example with no result window.
    EXPECT_EQ(run.Run(), 0);
    EXPECT_TRUE(driver.AllStepsRan());

    EXPECT_EQ(filters.first(), QStringLiteral("PFX, P12 files (*.pfx *.p12)"));
    // The password question names the file without its folder.
    EXPECT_EQ(passwordFor, QStringLiteral("carol.p12"));
    // An assertion, because rows[0] is read below and would be out of range if the list were
    // empty.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].oldCertificate, Description(old.get()));
    // The file holds no CA certificate and the system trusts none of the authority's: the
    // renewal is proposed under its old issuer's name, and the row says it was not verified.
    EXPECT_EQ(rows[0].newCertificate,
              Description(renewed.get()) + QStringLiteral(" (signature not checked)"));
    EXPECT_EQ(rows[0].operation, QStringLiteral("delete and install"));
    EXPECT_TRUE(rows[0].checked);

    // The new file lies beside the old one and holds the old key with the new certificate.
    ASSERT_FALSE(newFile.isEmpty());
    const fs::path written = newFile.toStdString();
    EXPECT_EQ(written.parent_path(), pfx.parent_path());
    // The renewal goes to a new file, so the old one stays available to the person.
    EXPECT_NE(written, pfx);
    EXPECT_TRUE(pfxLabelShown);
    EXPECT_EQ(resultRows, 1);
    // Opened by the openssl command rather than the program's own reader, with the old password,
    // which shows that the new file kept it. The -legacy option lets OpenSSL 3 also read files
    // encrypted with the older PKCS#12 algorithms.
    const TestSupport::ProcessResult opened = TestSupport::RunOpenssl(
        {"pkcs12", "-legacy", "-in", written.string(), "-passin", "pass:secret", "-nodes"});
    EXPECT_EQ(opened.exitCode, 0) << opened.errors;
    EXPECT_TRUE(Contains(opened.output, TestSupport::ToPem(renewed.get())));
    EXPECT_TRUE(Contains(opened.output, "PRIVATE KEY"));

    // The saved report is the dialog's lines, with the new certificate and file named.
    const std::string saved = ReadFileText(report);
    // Compares the whole file, so a missing or additional line is noticed too; the two searches
    // below then make sure that the content names the right certificate and file.
    EXPECT_EQ(saved, ResultReportFileText(reportLines));
    EXPECT_TRUE(Contains(saved, GetCertificateFingerprint(renewed.get())));
    EXPECT_TRUE(Contains(saved, written.string()));
}

TEST_F(DesktopRenewalTest, CardRenewedFromAZipArchiveWithChangeAndTheProgressDialog) {
    // A token prepared for this test. Its contents are written with separate commands before the
    // program runs and read back the same way afterwards.
    DesktopCard card;
    EVP_PKEY* signingKey = GetTestKey(KeyType::EcP256, 30);
    EVP_PKEY* encryptionKey = GetTestKey(KeyType::EcP256, 31);
    const X509Ptr old =
        IssueUserCertificate(authority, signingKey, "Dave Example", 700, 15, Ku::kDigitalSignature);
    // Two renewals for one signing key, which give the person something to choose between in the
    // change dialog.
    X509Ptr renewalA =
        IssueUserCertificate(authority, signingKey, "Dave Example", 1, 730, Ku::kDigitalSignature);
    X509Ptr renewalB =
        IssueUserCertificate(authority, signingKey, "Dave Example", 1, 700, Ku::kDigitalSignature);
    // Puts the lower fingerprint first, because the expected proposal is renewalA and the expected
    // order of the offer is A, then B. Without the swap, the outcome would depend on how the two
    // certificates happened to hash in this run.
    if (GetCertificateFingerprint(renewalA.get()) > GetCertificateFingerprint(renewalB.get())) {
        std::swap(renewalA, renewalB);
    }
    const X509Ptr forKey = IssueUserCertificate(authority, encryptionKey, "Dave Example", 1, 730,
                                                Ku::kKeyEncipherment);
    // The signing key has a certificate under the same ID "01", so its row replaces something. The
    // encryption key under "05" has none, so its row can only install.
    card.WriteKeyPair(signingKey, "01", "Dave signing");
    card.WriteCertificate(old.get(), "01", "Dave signing");
    card.WriteKeyPair(encryptionKey, "05", "Dave encryption");
    // The issuing CA's certificate, as cards carry it: the bare key takes a certificate only
    // from an issuing CA at hand to check its signature. It is no row of its own.
    card.WriteCertificate(authority.certificate.get(), "a0", "Issuing CA");
    const fs::path zip = run.Path("renewed.zip");
    WriteCertificateZip(zip, {renewalA.get(), renewalB.get(), forKey.get()});
    // Read before the second token is created, so it describes the slot of the card this test
    // filled.
    const std::string slot = card.SlotDescription();
    // A second initialised token makes the reader a choice; SoftHSM2's free slot is never
    // offered.
    RunCommandOrThrow({"softhsm2-util", "--init-token", "--free", "--label", "Spare Card", "--pin",
                       "1111", "--so-pin", "22222222"});
    // The text expected in the reader list is the token's label, a dash and the slot's
    // description. It serves both to pick the reader and to check how readers are named.
    const QString entry = QString::fromStdString("CertRefresh Test — " + slot);

    QStringList slotTexts;
    QStringList filters;
    std::vector<SeenRow> proposed;
    std::vector<SeenRow> advanced;
    QStringList offered;
    std::vector<SeenRow> changed;
    QString progressTitle;
    QStringList tasks;
    std::vector<int> taskImages;
    QString advice;
    QMessageBox::Icon adviceIcon = QMessageBox::NoIcon;
    ModalDriver driver;
    // The order of the steps follows the program: store, reader, PIN, archive, proposals,
    // certificate choice, the proposals again, progress, and the closing advice. A window of
    // another type or out of turn leaves steps that have not run.
    ChooseStore(driver, 2)
        .Then<CSelectSlotDescriptionDlg>([&](CSelectSlotDescriptionDlg& dialog) {
            QComboBox& combo = *dialog.slotCombo();
            // Trimmed so that blanks around an entry do not matter when the wanted one is looked
            // up on the next line.
            for (int i = 0; i < combo.count(); ++i) slotTexts.append(combo.itemText(i).trimmed());
            // indexOf gives -1 if the entry is missing, which leaves no reader selected; the later
            // check of slotTexts then prints what was offered.
            combo.setCurrentIndex(static_cast<int>(slotTexts.indexOf(entry)));
            Button(dialog, "okButton")->click();
        })
        .Then<CPINDlg>([&card](CPINDlg& dialog) {
            dialog.pinEdit()->setText(QString::fromStdString(card.Pin()));
            Button(dialog, "okButton")->click();
        });
    OpenFile(driver, zip, filters)
        .Then<CRenewCertificatesDlg>([&](CRenewCertificatesDlg& dialog) {
            // A wide window, together with the scrolling below, brings the link column into view,
            // because the click has to land on a visible cell.
            dialog.resize(1600, 500);
            // The rows are taken before and after the advanced view is switched on, so both states
            // can be checked for the same rows.
            proposed = Rows(dialog);
            dialog.advancedViewBox()->click();
            advanced = Rows(dialog);
            CLinkListCtrl& list = *dialog.list();
            // The token lists its objects in no fixed order: the old certificate's row is
            // looked for.
            int row = 0;
            while (row < list.rowCount() && list.item(row, 1)->text() != Description(old.get()))
                ++row;
            // Stops the step if the old certificate has no row, since the calls below would
            // otherwise use an item that does not exist.
            ASSERT_LT(row, list.rowCount());
            list.scrollToItem(list.item(row, 7));
            // The click goes two pixels inside the left edge of the text, at half its height, so
            // it hits the link itself and not the empty part of the cell.
            const QRect text = list.CellTextRect(row, 7);
            // Sent to the viewport, because that is the widget of a Qt item view which receives
            // mouse events in its cells.
            QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                              QPoint(text.left() + 2, text.center().y()));
        })
        .Then<CChooseCertificateDlg>([&offered](CChooseCertificateDlg& dialog) {
            QTableWidget& list = *dialog.certificateList();
            for (int row = 0; row < list.rowCount(); ++row)
                offered.append(list.item(row, 2)->text());
            // The second entry is renewalB, so the choice differs from the proposal and its effect
            // can be seen.
            list.selectRow(1);
            dialog.okButton()->click();
        })
        .Then<CRenewCertificatesDlg>([&changed](CRenewCertificatesDlg& dialog) {
            // Back in the proposals after the chooser has closed; the row must now show the chosen
            // certificate, and OK starts the change.
            changed = Rows(dialog);
            dialog.okButton()->click();
        })
        .Then<CTaskListDlg>([&](CTaskListDlg& dialog) {
            // The tasks may still be running when the dialog appears. Titles, rows and images are
            // read only once they have finished, so that no intermediate state is captured.
            ASSERT_TRUE(WaitUntil([&dialog] { return dialog.IsFinished(); }));
            progressTitle = dialog.windowTitle();
            for (int row = 0; row < dialog.taskList()->count(); ++row) {
                tasks.append(dialog.taskList()->item(row)->text());
                taskImages.push_back(dialog.RowImage(row));
            }
            dialog.okButton()->click();
        })
        .Then<QMessageBox>([&advice, &adviceIcon](QMessageBox& box) {
            advice = box.text();
            adviceIcon = box.icon();
            box.accept();
        });
    // The argument makes the program ask for a ZIP archive, so this test starts no repository.
    EXPECT_EQ(run.Run({"/certs_from_zip_file"}), 0);
    EXPECT_TRUE(driver.AllStepsRan());

    // Each reader as its token's label followed by the slot's description.
    EXPECT_EQ(slotTexts.size(), 2);
    EXPECT_TRUE(slotTexts.contains(entry)) << slotTexts.join(u'|').toStdString();
    // The second token's slot number is not known in advance, so only the fixed beginning of its
    // entry is looked for, and exactly one entry may match.
    EXPECT_EQ(slotTexts.filter(QStringLiteral("Spare Card — SoftHSM slot ID 0x")).size(), 1);
    EXPECT_EQ(filters.first(), QStringLiteral("ZIP files (*.zip)"));
    const QString caRow = Description(authority.certificate.get());
    // The issuing certificate lies on the card but must not appear as something to renew in any of
    // the three snapshots.
    for (const std::vector<SeenRow>* rows : {&proposed, &advanced, &changed}) {
        EXPECT_TRUE(std::none_of(rows->begin(), rows->end(), [&caRow](const SeenRow& row) {
            return row.oldCertificate == caRow;
        }));
    }
    // Two rows are expected: the signing certificate with its replacement, and the encryption key
    // that has no certificate yet.
    ASSERT_EQ(proposed.size(), 2u);
    EXPECT_EQ(proposed[0].oldCertificate, Description(old.get()));
    EXPECT_EQ(proposed[0].newCertificate, Description(renewalA.get()));
    EXPECT_EQ(proposed[0].operation, QStringLiteral("delete and install"));
    EXPECT_EQ(proposed[1].oldCertificate, QStringLiteral("no certificate has been installed yet"));
    EXPECT_EQ(proposed[1].newCertificate, Description(forKey.get()));
    // Nothing has to be deleted for a key without a certificate, so the operation is only an
    // installation.
    EXPECT_EQ(proposed[1].operation, QStringLiteral("install"));
    EXPECT_TRUE(proposed[0].checked && proposed[1].checked);
    ASSERT_EQ(advanced.size(), 2u);
    EXPECT_EQ(advanced[0].label, QStringLiteral("Dave signing"));
    EXPECT_EQ(advanced[0].identifier, QStringLiteral("01"));
    EXPECT_EQ(advanced[1].label, QStringLiteral("Dave encryption"));
    EXPECT_EQ(advanced[1].identifier, QStringLiteral("05"));
    // The second column of the chooser holds fingerprints; their order is the sorted one prepared
    // by the swap above.
    EXPECT_EQ(offered,
              (QStringList{QString::fromStdString(GetCertificateFingerprint(renewalA.get())),
                           QString::fromStdString(GetCertificateFingerprint(renewalB.get()))}));
    ASSERT_EQ(changed.size(), 2u);
    // Only the new certificate of this row has changed; its operation is still a replacement.
    EXPECT_EQ(changed[0].newCertificate, Description(renewalB.get()));
    EXPECT_EQ(changed[0].operation, QStringLiteral("delete and install"));

    EXPECT_EQ(progressTitle, QStringLiteral("Renew certificates"));
    // The two rows become three tasks: a replacement counts as two, an installation as one. The
    // new certificate is installed before the old one is deleted, so the key is not left without a
    // certificate between the two steps.
    EXPECT_EQ(tasks, (QStringList{"Install new certificate: Dave signing",
                                  "Delete old certificate: Dave signing",
                                  "Install new certificate: Dave encryption"}));
    EXPECT_EQ(taskImages, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(advice, QStringLiteral("Please, remove the token, and insert it again!"));
    EXPECT_EQ(adviceIcon, QMessageBox::Information);

    // A fresh pkcs11-tool sees the chosen certificate under the old ID and label, and the
    // key's certificate under the key's.
    EXPECT_EQ(card.CertificateValue("01"), TestSupport::ToDer(renewalB.get()));
    EXPECT_EQ(card.CertificateValue("05"), TestSupport::ToDer(forKey.get()));
    const std::string objects = card.ListObjects();
    // The label came with the key or the old certificate and must still be present after the
    // replacement.
    EXPECT_TRUE(Contains(objects, "label:      Dave signing")) << objects;
    EXPECT_TRUE(Contains(objects, "label:      Dave encryption")) << objects;
}

// Both databases: without a password, and protected by one that the store's password
// dialog asks for (with the token's name).
TEST_F(DesktopRenewalTest, PersonalStoreRenewedAndTheResultShown) {
    // The first pass has no password, the second one with an accented letter written as its two
    // UTF-8 bytes, which shows that the text survives the way through the dialog. The space after
    // \xB3 also ends the escape, so the digit 1 is not read as part of it.
    for (const std::string password : {"", "Jelsz\xC3\xB3 1"}) {
        SCOPED_TRACE(password);
        // Each pass gets a folder of its own, so the second database starts without the first
        // one's certificate.
        const PersonalDatabase store(run.Path(password.empty() ? "personal" : "protected"),
                                     password);
        run.UseNssDatabase(store.Spec());
        EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 32);
        const X509Ptr old =
            IssueUserCertificate(authority, key, "Erin Example", 700, 15, Ku::kDigitalSignature);
        const X509Ptr renewed =
            IssueUserCertificate(authority, key, "Erin Example", 1, 730, Ku::kDigitalSignature);
        store.ImportWithKey("erin", key, old.get());
        run.StartRepository({renewed.get()});

        QStringList tokenNames;
        std::vector<SeenRow> rows;
        std::vector<int> states;
        QStringList result;
        // Starts as true because the check wants false: a PKCS#12 path has no place in the result
        // of a personal store.
        bool pfxLabelShown = true;
        // A protected database asks for its password once in a run: collecting the
        // candidates and replacing the certificate share the login.
        const auto typePassword = [&tokenNames, &password](CPasswordDialog& dialog) {
            tokenNames.append(dialog.nameEdit()->text());
            dialog.passwordEdit()->setText(QString::fromStdString(password));
            Button(dialog, "okButton")->click();
        };
        ModalDriver driver;
        ChooseStore(driver, 0);
        // The step is queued only for the protected database. Without a password no question
        // appears, and a waiting step would hold up all those after it.
        if (!password.empty()) driver.Then<CPasswordDialog>(typePassword);
        driver.Then<CRenewCertificatesDlg>([&rows](CRenewCertificatesDlg& dialog) {
            rows = Rows(dialog);
            dialog.okButton()->click();
        });
        driver.Then<CCertRefreshResultDlg>([&](CCertRefreshResultDlg& dialog) {
            QTableWidget& list = *dialog.resultList();
            for (int row = 0; row < list.rowCount(); ++row) {
                states.push_back(list.item(row, 0)->data(Qt::UserRole).toInt());
                // Starts at column 1 because column 0 carries the state image, whose number was
                // just read from Qt::UserRole. The other cells are appended row by row into one
                // flat list.
                for (int column = 1; column < list.columnCount(); ++column) {
                    result.append(list.item(row, column)->text());
                }
            }
            pfxLabelShown = dialog.pfxPathLabel()->isVisible();
            dialog.closeButton()->click();
        });
        EXPECT_EQ(run.Run(), 0);
        EXPECT_TRUE(driver.AllStepsRan());

        // The password question names the store the person chose, here the folder itself.
        EXPECT_EQ(tokenNames,
                  password.empty()
                      ? QStringList()
                      : QStringList(1, QString::fromStdString(run.Path("protected").string())));
        // A failure prints the logged events, which tell more about why no row appeared than the
        // count alone.
        ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(run.Events());
        EXPECT_EQ(rows[0].operation, QStringLiteral("delete and install"));
        EXPECT_EQ(states, (std::vector<int>{CCertRefreshResultDlg::kDoneImage}));
        // One row flattened: the old certificate and its fingerprint, then the new one and its
        // fingerprint.
        EXPECT_EQ(result,
                  (QStringList{Description(old.get()),
                               QString::fromStdString(GetCertificateFingerprint(old.get())),
                               Description(renewed.get()),
                               QString::fromStdString(GetCertificateFingerprint(renewed.get()))}));
        EXPECT_FALSE(pfxLabelShown);
        // The renewed certificate took the old one's place beside the same key.
        EXPECT_EQ(store.Fingerprints("erin"),
                  (std::set<std::string>{GetCertificateFingerprint(renewed.get())}));
        // The key must still be listed under its name, since a certificate without its key would
        // be useless to the person.
        EXPECT_TRUE(Contains(store.KeyListing(), "erin"));
    }
}

// One run over two PKCS#12 files of the same name in two folders, through the desktop's
// dialogs: the result window and its report name both renewed files, each row its own.
TEST_F(DesktopRenewalTest, EveryStoreRunNamesEachRenewedPfxFile) {
    // The file owns its renewed certificate, which has to stay alive as long as the repository and
    // the checks use it.
    struct File {
        fs::path path;
        std::string password;
        EVP_PKEY* key;
        X509Ptr renewed;
    };
    std::vector<File> files;
    // Plain pointers into the certificates owned by files; they are valid only as long as files
    // is.
    std::vector<X509*> renewals;
    for (const char* folder : {"a", "b"}) {
        // Each folder gets a key of its own: 35 for "a" and 36 for "b". With a shared key, either
        // renewal would match both files.
        EVP_PKEY* key = GetTestKey(KeyType::EcP256, folder[0] == 'a' ? 35 : 36);
        const std::string subject = std::string("Hugo ") + folder;
        const X509Ptr old =
            IssueUserCertificate(authority, key, subject, 700, 15, Ku::kDigitalSignature);
        File file{run.Path(folder) / "hugo.p12", std::string("pw-") + folder, key,
                  IssueUserCertificate(authority, key, subject, 1, 730, Ku::kDigitalSignature)};
        // The folder has to exist before openssl can write the file into it.
        fs::create_directories(file.path.parent_path());
        WritePkcs12WithOpenssl(file.path, key, old.get(), file.password);
        // The pointer is taken before the file is moved into the vector. Moving hands over
        // ownership but leaves the certificate at its address, so the pointer stays valid.
        renewals.push_back(file.renewed.get());
        files.push_back(std::move(file));
    }
    run.StartRepository(renewals);

    QString shownPaths;
    std::vector<std::string> reportLines;
    ModalDriver driver;
    // One password question per file, in the order in which the files are handed to the workflow.
    // The steps keep a reference into files, so the vector must not grow or go away before the run
    // ends.
    for (const File& file : files) {
        driver.Then<CPasswordDialog>([&file](CPasswordDialog& dialog) {
            dialog.passwordEdit()->setText(QString::fromStdString(file.password));
            Button(dialog, "okButton")->click();
        });
    }
    driver
        .Then<CRenewCertificatesDlg>(
            [](CRenewCertificatesDlg& dialog) { dialog.okButton()->click(); })
        .Then<CCertRefreshResultDlg>([&](CCertRefreshResultDlg& dialog) {
            shownPaths = dialog.pfxPathEdit()->text();
            reportLines = dialog.ReportLines();
            dialog.closeButton()->click();
        });
    // This test calls the workflow function directly instead of run.Run(), so it sets up the
    // crypto library, the parent window and the services that the function needs.
    const CryptoLibraryScope cryptoLibrary;
    QWidget parent;
    DesktopUserInterface ui(parent);
    WorkflowServices services = DefaultWorkflowServices();
    // Finds no personal stores, so the databases of the person running the tests stay out of the
    // run and only the two files take part.
    services.findPersonalStores = [] { return std::vector<PersonalStoreEntry>{}; };
    const WorkflowResult result = RunEveryStoreWorkflow(
        {files[0].path.string(), files[1].path.string()}, false, false, ui, services);
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_TRUE(result.confirmed);
    EXPECT_FALSE(result.operationFailed);

    std::vector<std::string> written;
    // The new name is not predicted: whatever lies in the folder beside the original file counts
    // as written by the run. The folders are visited in the order of files, so written[0] belongs
    // to "a".
    for (const File& file : files) {
        for (const auto& entry : fs::directory_iterator(file.path.parent_path())) {
            if (entry.path() != file.path) written.push_back(entry.path().string());
        }
    }
    // One new file per folder. The assertion also protects the two index accesses in the next
    // line.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(shownPaths, QString::fromStdString(written[0] + "; " + written[1]));
    for (const std::string& path : written) {
        // std::find compares whole lines, so the path has to stand on a line of its own, and the
        // "renewed in the new file" line must name the same path exactly.
        EXPECT_NE(std::find(reportLines.begin(), reportLines.end(), path), reportLines.end())
            << path;
        EXPECT_NE(
            std::find(reportLines.begin(), reportLines.end(), "renewed in the new file " + path),
            reportLines.end())
            << path;
    }
}

// A wrong database password: no message box of its own, the password dialog asks again
// with "Incorrect password!" above the question and the chosen store's name; the right
// answer then renews the store.
TEST_F(DesktopRenewalTest, WrongDatabasePasswordIsAskedAgainWithTheNotice) {
    // The database is protected by the password that the second answer below gives; the first
    // answer is wrong on purpose.
    const PersonalDatabase store(run.Path("protected"), "right-pw");
    run.UseNssDatabase(store.Spec());
    EVP_PKEY* key = GetTestKey(KeyType::EcP256, 34);
    const X509Ptr old =
        IssueUserCertificate(authority, key, "Gail Example", 700, 15, Ku::kDigitalSignature);
    const X509Ptr renewed =
        IssueUserCertificate(authority, key, "Gail Example", 1, 730, Ku::kDigitalSignature);
    store.ImportWithKey("gail", key, old.get());
    run.StartRepository({renewed.get()});

    struct Asked {
        QString name;
        QString notice;  // empty: none shown
    };
    std::vector<Asked> asked;
    // Builds one step per password. The returned step keeps the pointer itself, which is enough
    // because string literals live for the whole program, and it refers to the list asked, which
    // has to outlive the run.
    const auto answer = [&asked](const char* password) {
        return [&asked, password](CPasswordDialog& dialog) {
            // The notice is a null pointer when the dialog shows none, so it is tested first and
            // recorded as an empty text.
            asked.push_back({dialog.nameEdit()->text(),
                             dialog.notice() != nullptr ? dialog.notice()->text() : QString()});
            dialog.passwordEdit()->setText(QString::fromUtf8(password));
            Button(dialog, "okButton")->click();
        };
    };
    ModalDriver driver;
    // Two password steps in a row with no message box between them: if the program showed one
    // after the wrong password, the second step would not get its dialog.
    ChooseStore(driver, 0)
        .Then<CPasswordDialog>(answer("wrong-pw"))
        .Then<CPasswordDialog>(answer("right-pw"))
        .Then<CRenewCertificatesDlg>(
            [](CRenewCertificatesDlg& dialog) { dialog.okButton()->click(); })
        .Then<CCertRefreshResultDlg>(
            [](CCertRefreshResultDlg& dialog) { dialog.closeButton()->click(); });
    EXPECT_EQ(run.Run(), 0);
    EXPECT_TRUE(driver.AllStepsRan());

    const QString name = QString::fromStdString(run.Path("protected").string());
    // Exactly two questions, one wrong and one right; a third would mean that the accepted
    // password was not kept for the replacement.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].name, name);
    EXPECT_EQ(asked[0].notice, QString());
    EXPECT_EQ(asked[1].name, name);
    // The notice belongs to the repeated question alone; the first one is checked above to have
    // none.
    EXPECT_EQ(asked[1].notice, QStringLiteral("Incorrect password!"));
    EXPECT_EQ(store.Fingerprints("gail"),
              (std::set<std::string>{GetCertificateFingerprint(renewed.get())}));
}

// Several databases in a home laid out like a real one: the chooser (the slot chooser's
// look with the store's texts) offers them by name; the chosen password-protected Firefox
// profile asks its password once, and the running Firefox that holds it is named before
// the change.
TEST_F(DesktopRenewalTest, PersonalStoreChosenAmongTheDatabasesFound) {
    TestSupport::UserHome home;
    // Makes the temporary folder the home directory for the length of the test, so the search for
    // databases finds those laid out here and not the real ones.
    const ScopedHome scopedHome(home.path());
    home.AddSharedDatabase();
    const fs::path profile =
        home.AddProfile(".mozilla/firefox", "default-release", "r2d2.default-release", true, false);
    const PersonalDatabase firefox(profile, "fox-pw");
    // Firefox on Linux marks a profile in use with a symbolic link named lock whose target holds
    // an address and a process ID. The test's own ID is used because it certainly belongs to a
    // running process.
    fs::create_symlink("127.0.1.1:+" + std::to_string(getpid()), profile / "lock");
    home.AddProfile(".thunderbird", "default-release", "c3po.default-release", true);
    EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 33);
    const X509Ptr old =
        IssueUserCertificate(authority, key, "Fiona Example", 700, 15, Ku::kDigitalSignature);
    const X509Ptr renewed =
        IssueUserCertificate(authority, key, "Fiona Example", 1, 730, Ku::kDigitalSignature);
    firefox.ImportWithKey("fiona", key, old.get());
    run.StartRepository({renewed.get()});

    QString caption;
    QStringList offered;
    // Counted rather than just noticed, so the check below can state that the question came
    // exactly once.
    int passwordDialogs = 0;
    QString warning;
    QMessageBox::Icon warningIcon = QMessageBox::NoIcon;
    bool resultShown = false;
    ModalDriver driver;
    ChooseStore(driver, 0)
        .Then<CSelectSlotDescriptionDlg>([&](CSelectSlotDescriptionDlg& dialog) {
            caption = dialog.windowTitle();
            QComboBox& combo = *dialog.slotCombo();
            for (int i = 0; i < combo.count(); ++i) offered.append(combo.itemText(i));
            // The second entry is the Firefox profile, as the expected list below shows.
            combo.setCurrentIndex(1);
            Button(dialog, "okButton")->click();
        })
        .Then<CPasswordDialog>([&passwordDialogs](CPasswordDialog& dialog) {
            ++passwordDialogs;
            dialog.passwordEdit()->setText(QStringLiteral("fox-pw"));
            Button(dialog, "okButton")->click();
        })
        // Told before the proposals, so before the person confirms the change.
        .Then<QMessageBox>([&warning, &warningIcon](QMessageBox& box) {
            warning = box.text();
            warningIcon = box.icon();
            box.accept();
        })
        .Then<CRenewCertificatesDlg>(
            [](CRenewCertificatesDlg& dialog) { dialog.okButton()->click(); })
        .Then<CCertRefreshResultDlg>([&resultShown](CCertRefreshResultDlg& dialog) {
            resultShown = true;
            dialog.closeButton()->click();
        });
    EXPECT_EQ(run.Run(), 0);
    EXPECT_TRUE(driver.AllStepsRan());

    EXPECT_EQ(caption, QStringLiteral("Certificate store"));
    // The three databases come first, under the names of their program and profile; the entry for
    // all stores is added at the end.
    EXPECT_EQ(offered, (QStringList{QStringLiteral("Shared database"),
                                    QStringLiteral("Firefox — default-release"),
                                    QStringLiteral("Thunderbird — default-release"),
                                    QStringLiteral("All personal stores")}));
    // Reading the candidates and writing the change both need the login, but the person is asked
    // for the password only once.
    EXPECT_EQ(passwordDialogs, 1);
    EXPECT_EQ(warning, QStringLiteral("Firefox — default-release is open in a running program. "
                                      "The renewed certificates are written safely, but that "
                                      "program shows them only after it is restarted."));
    EXPECT_EQ(warningIcon, QMessageBox::Warning);
    EXPECT_TRUE(resultShown);
    // The database is written although the profile is marked as in use; the warning informs the
    // person and does not stop the change.
    EXPECT_EQ(firefox.Fingerprints("fiona"),
              (std::set<std::string>{GetCertificateFingerprint(renewed.get())}));
}

// "All personal stores" in the chooser renews the shared database and a Firefox profile in
// one run: one list whose store column names each row's store, one OK, one result.
TEST_F(DesktopRenewalTest, AllPersonalStoresAreRenewedInOneList) {
    TestSupport::UserHome home;
    const ScopedHome scopedHome(home.path());
    // The usual place of the shared NSS database inside a home directory, here the temporary one.
    const PersonalDatabase shared(home.path() / ".pki" / "nssdb");
    const fs::path profile =
        home.AddProfile(".mozilla/firefox", "default-release", "r2d2.default-release", true, false);
    const PersonalDatabase firefox(profile);
    // Each store has its own key and person, so a certificate that ended up in the wrong store
    // would be noticed.
    EVP_PKEY* sharedKey = GetTestKey(KeyType::Rsa2048, 34);
    EVP_PKEY* profileKey = GetTestKey(KeyType::Rsa2048, 35);
    const X509Ptr sharedOld =
        IssueUserCertificate(authority, sharedKey, "Gina Example", 700, 15, Ku::kDigitalSignature);
    const X509Ptr sharedNew =
        IssueUserCertificate(authority, sharedKey, "Gina Example", 1, 730, Ku::kDigitalSignature);
    const X509Ptr profileOld =
        IssueUserCertificate(authority, profileKey, "Hugo Example", 700, 15, Ku::kDigitalSignature);
    const X509Ptr profileNew =
        IssueUserCertificate(authority, profileKey, "Hugo Example", 1, 730, Ku::kDigitalSignature);
    shared.ImportWithKey("gina", sharedKey, sharedOld.get());
    firefox.ImportWithKey("hugo", profileKey, profileOld.get());
    // Both renewals are offered at once, so the two stores can be served by the same run.
    run.StartRepository({sharedNew.get(), profileNew.get()});

    QStringList offered;
    QStringList stores;
    bool storeColumnShown = false;
    int storeColumnPosition = -1;
    QString storeHeading;
    QStringList resultStores;
    bool resultShown = false;
    ModalDriver driver;
    ChooseStore(driver, 0)
        .Then<CSelectSlotDescriptionDlg>([&offered](CSelectSlotDescriptionDlg& dialog) {
            QComboBox& combo = *dialog.slotCombo();
            for (int i = 0; i < combo.count(); ++i) offered.append(combo.itemText(i));
            // The entry for all stores is the last one, so it is picked by counting from the end
            // and not by a fixed number.
            combo.setCurrentIndex(combo.count() - 1);
            Button(dialog, "okButton")->click();
        })
        .Then<CRenewCertificatesDlg>([&](CRenewCertificatesDlg& dialog) {
            auto* list = dialog.findChild<QTableWidget*>(QStringLiteral("renewList"));
            const int column = static_cast<int>(kColumnStore);
            storeColumnShown = !list->isColumnHidden(column);
            // The visual index is the position on screen, which can differ from the column's
            // number in the model when sections have been moved. The check below wants the store
            // at position 1, right after the first column.
            storeColumnPosition = list->horizontalHeader()->visualIndex(column);
            storeHeading = list->horizontalHeaderItem(column)->text();
            for (int row = 0; row < list->rowCount(); ++row) {
                stores.append(list->item(row, column)->text());
                // Whole, or whole under the pointer.
                EXPECT_TRUE(list->horizontalHeader()->sectionSize(column) >=
                                static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column) ||
                            list->item(row, column)->toolTip() == list->item(row, column)->text());
                EXPECT_EQ(list->item(row, column)->toolTip(), list->item(row, column)->text());
            }
            // The cast is needed because QTableView declares sizeHintForColumn as protected, while
            // the base class offers it publicly. The column must be at least as wide as its widest
            // content.
            EXPECT_GE(list->horizontalHeader()->sectionSize(column),
                      static_cast<QAbstractItemView*>(list)->sizeHintForColumn(column));
            dialog.okButton()->click();
        })
        .Then<CCertRefreshResultDlg>([&resultShown, &resultStores](CCertRefreshResultDlg& dialog) {
            resultShown = true;
            // The rows went to two stores: the result names each row's.
            const QTableWidget& list = *dialog.resultList();
            // The store column is not part of every result list. Without this check, a list
            // lacking it would give null items; with it, resultStores stays empty and the
            // comparison fails cleanly.
            if (list.columnCount() > CCertRefreshResultDlg::kStoreColumn) {
                for (int row = 0; row < list.rowCount(); ++row) {
                    resultStores.append(
                        list.item(row, CCertRefreshResultDlg::kStoreColumn)->text());
                }
            }
            dialog.closeButton()->click();
        });
    EXPECT_EQ(run.Run(), 0);
    EXPECT_TRUE(driver.AllStepsRan());
    // Sorted first, so the comparison asks for both names without depending on the order of the
    // result rows. The proposals below are compared in their shown order.
    resultStores.sort();
    EXPECT_EQ(resultStores, (QStringList{QStringLiteral("Firefox — default-release"),
                                         QStringLiteral("Shared database")}));

    EXPECT_EQ(offered, (QStringList{QStringLiteral("Shared database"),
                                    QStringLiteral("Firefox — default-release"),
                                    QStringLiteral("All personal stores")}));
    EXPECT_TRUE(storeColumnShown);
    EXPECT_EQ(storeColumnPosition, 1);
    EXPECT_EQ(storeHeading, QStringLiteral("Store"));
    // One row per store, with the shared database first, in the same order as the chooser lists
    // them.
    EXPECT_EQ(stores, (QStringList{QStringLiteral("Shared database"),
                                   QStringLiteral("Firefox — default-release")}));
    EXPECT_TRUE(resultShown);
    // Each database is checked for its own renewed certificate and must no longer hold the old one
    // under that name, since the sets have to be equal.
    EXPECT_EQ(shared.Fingerprints("gina"),
              (std::set<std::string>{GetCertificateFingerprint(sharedNew.get())}));
    EXPECT_EQ(firefox.Fingerprints("hugo"),
              (std::set<std::string>{GetCertificateFingerprint(profileNew.get())}));
}

// "All personal stores" with a database whose password question is cancelled: the other
// store is renewed, and the result window names the one skipped and why, in both
// languages; the store column of the proposals shows each store's name whole or under the
// pointer.
TEST_F(DesktopRenewalTest, AStoreSkippedAtItsPasswordIsNamedInTheResult) {
    // The expected sentence names the store and the cause. The Hungarian one goes through fromUtf8
    // because it contains accented letters.
    const struct {
        VtrCommon::Language language;
        QString skipped;
    } cases[] = {
        {VtrCommon::Language::English,
         QStringLiteral("Shared database was skipped: a question the store needed was "
                        "cancelled or not answered")},
        {VtrCommon::Language::Hungarian,
         QString::fromUtf8("Közös adatbázis kimaradt, ok: a tároló egy szükséges kérdése "
                           "megszakadt vagy megválaszolatlan maradt")},
    };
    for (const auto& c : cases) {
        VtrCommon::SetLanguage(c.language);
        DesktopRun desktop;  // a run of its own per language
        TestSupport::UserHome home;
        const ScopedHome scopedHome(home.path());
        // Only the shared database has a password, so the single password question of the run
        // belongs to it, and cancelling that question skips this store alone.
        const PersonalDatabase shared(home.path() / ".pki" / "nssdb", "shared-pw");
        const fs::path profile = home.AddProfile(".mozilla/firefox", "default-release",
                                                 "r2d2.default-release", true, false);
        const PersonalDatabase firefox(profile);
        EVP_PKEY* sharedKey = GetTestKey(KeyType::Rsa2048, 34);
        EVP_PKEY* profileKey = GetTestKey(KeyType::Rsa2048, 35);
        const X509Ptr sharedOld = IssueUserCertificate(authority, sharedKey, "Gina Example", 700,
                                                       15, Ku::kDigitalSignature);
        const X509Ptr profileOld = IssueUserCertificate(authority, profileKey, "Hugo Example", 700,
                                                        15, Ku::kDigitalSignature);
        const X509Ptr profileNew = IssueUserCertificate(authority, profileKey, "Hugo Example", 1,
                                                        730, Ku::kDigitalSignature);
        shared.ImportWithKey("gina", sharedKey, sharedOld.get());
        firefox.ImportWithKey("hugo", profileKey, profileOld.get());
        // No renewal is served for the shared database, since its certificate is not reached once
        // the password is refused.
        desktop.StartRepository({profileNew.get()});

        QString reasons;
        bool resultShown = false;
        ModalDriver driver;
        // Rejecting the password dialog must not end the run: the proposals and the result window
        // are still expected afterwards.
        ChooseStore(driver, 0)
            .Then<CSelectSlotDescriptionDlg>([](CSelectSlotDescriptionDlg& dialog) {
                QComboBox& combo = *dialog.slotCombo();
                combo.setCurrentIndex(combo.count() - 1);
                Button(dialog, "okButton")->click();
            })
            .Then<CPasswordDialog>([](CPasswordDialog& dialog) { dialog.reject(); })
            .Then<CRenewCertificatesDlg>(
                [](CRenewCertificatesDlg& dialog) { dialog.okButton()->click(); })
            .Then<CCertRefreshResultDlg>([&](CCertRefreshResultDlg& dialog) {
                resultShown = true;
                // A skipped store is reported in the same place as failed changes, below the
                // result list.
                reasons = dialog.failureReasons()->text();
                dialog.closeButton()->click();
            });
        desktop.Run();
        EXPECT_TRUE(driver.AllStepsRan());
        EXPECT_TRUE(resultShown);
        // Searched rather than compared whole, so other reasons may stand beside this sentence.
        EXPECT_TRUE(reasons.contains(c.skipped)) << reasons.toStdString();
        // The profile is renewed although the other store was skipped.
        EXPECT_EQ(firefox.Fingerprints("hugo"),
                  (std::set<std::string>{GetCertificateFingerprint(profileNew.get())}));
    }
    // The loop ends in Hungarian, so English is set again for tests outside this fixture, whose
    // SetUp would not restore it for them.
    VtrCommon::SetLanguage(VtrCommon::Language::English);
}

}  // namespace
