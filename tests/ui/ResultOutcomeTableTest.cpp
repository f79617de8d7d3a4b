// The result window over the outcomes of a run, in both languages: a change half made (the
// renewal added, the old certificate still there), a card key written with its first
// certificate, rows in two stores, and a store the run skipped.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QTableWidget>

#include <algorithm>

#include "TestCertificates.h"
#include "certs/Fingerprint.h"
#include "common/StringTable.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/CPINDlg.h"
#include "ui/CTaskListDlg.h"
#include "ui/QtText.h"
#include "ui/TaskListEvents.h"

namespace {

using VtrCommon::Language;

// One language with the words the window must show in it. Each reason part is looked for inside
// the paragraph on its own, so the order of the parts and the text between them are not checked.
struct ResultCase {
    Language language;
    QString storeHeader;
    QStringList reasonParts;  // parts of the paragraph below the list
};

class ResultOutcomeTableTest : public ::testing::TestWithParam<ResultCase> {
  protected:
    // The language is shared by the whole process, and TearDown also runs after a failed ASSERT,
    // so a Hungarian case cannot pass its language on to the next test.
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }
};

const ResultCase kCases[] = {
    {Language::English,
     QStringLiteral("Store"),
     {QStringLiteral("in the personal store Shared database: the renewed certificate was "
                     "added, the old one could not be deleted: SEC_ERROR_READ_ONLY"),
      QStringLiteral("Firefox — work was skipped: a question the store needed was cancelled or "
                     "not answered")}},
    {Language::Hungarian,
     QString::fromUtf8("Tároló"),
     {QString::fromUtf8("hely: a személyes tároló (Shared database), ok: a megújított "
                        "tanúsítvány bekerült, a régi nem törölhető: SEC_ERROR_READ_ONLY"),
      QString::fromUtf8("Firefox — work kimaradt, ok: a tároló egy szükséges kérdése "
                        "megszakadt vagy megválaszolatlan maradt")}},
};

}  // namespace

TEST_P(ResultOutcomeTableTest, EveryOutcomeIsShownWithItsStore) {
    const ResultCase& c = GetParam();
    VtrCommon::SetLanguage(c.language);
    // Both certificates carry the same name, so only their fingerprints can show which is the old
    // one and which the renewal. These owners must outlive the set and the map below, which hold
    // raw pointers.
    X509Ptr oldShared = MakeTestCertificate("Shared User");
    X509Ptr newShared = MakeTestCertificate("Shared User");
    X509Ptr newKey = MakeTestCertificate("Key User");
    RenewalOutcome outcome;
    // Only the shared certificate is listed here. The card key had none to list, so its row has to
    // come from outcome.changes alone.
    outcome.processedCertificates.insert(oldShared.get());
    AppliedChange halfMade;
    halfMade.row = 0;
    halfMade.oldFingerprint = GetCertificateFingerprint(oldShared.get());
    halfMade.reason = {FailureKind::StoreOldNotDeleted, {}, "SEC_ERROR_READ_ONLY"};
    halfMade.where = "/home/u/.pki/nssdb";
    // The reason must name the store by this name, not by the path in where. The place is left at
    // its default, which the expected text words as the personal store.
    halfMade.storeName = "Shared database";
    // The change counts as failed because succeeded is left unset, yet it carries a new
    // fingerprint: the renewal did get into the store.
    halfMade.newFingerprint = GetCertificateFingerprint(newShared.get());
    AppliedChange keyRow;
    keyRow.row = 1;
    keyRow.succeeded = true;
    keyRow.place = ChangePlace::Token;
    keyRow.where = "alice";
    keyRow.storeName = "alice";
    // There is no old certificate to describe or fingerprint, so these two texts take its place;
    // oldMark is expected in the old fingerprint column.
    keyRow.oldText = "no certificate has been installed yet";
    keyRow.oldMark = "the key labelled \"k1\"";
    keyRow.newFingerprint = GetCertificateFingerprint(newKey.get());
    outcome.changes = {halfMade, keyRow};
    // A skipped store changes no certificate, so it adds no row: the table keeps two rows, and the
    // store appears in the paragraph and the saved report.
    outcome.skippedStores.push_back(
        {"Firefox — work", {FailureKind::StoreQuestionCancelled, {}, {}}});
    const NewCertificateMap renewed{{halfMade.newFingerprint, newShared.get()},
                                    {keyRow.newFingerprint, newKey.get()}};

    CCertRefreshResultDlg dialog(BuildResultReport(renewed, outcome, DescribeTestCertificate));

    const QTableWidget& list = *dialog.resultList();
    ASSERT_EQ(list.rowCount(), 2);
    ASSERT_EQ(list.columnCount(), static_cast<int>(CCertRefreshResultDlg::kColumnCount));
    EXPECT_EQ(list.horizontalHeaderItem(CCertRefreshResultDlg::kStoreColumn)->text(),
              c.storeHeader);
    // The half-made change failed, and still names the renewal that is in the store.
    EXPECT_EQ(list.item(0, CCertRefreshResultDlg::kStateColumn)->data(Qt::UserRole).toInt(),
              CCertRefreshResultDlg::kFailedImage);
    EXPECT_EQ(list.item(0, CCertRefreshResultDlg::kNewFingerprintColumn)->text(),
              ToQString(halfMade.newFingerprint));
    EXPECT_EQ(list.item(0, CCertRefreshResultDlg::kStoreColumn)->text(),
              QStringLiteral("Shared database"));
    // The card key had no certificate: its row is there, named by its label.
    EXPECT_EQ(list.item(1, CCertRefreshResultDlg::kOldFingerprintColumn)->text(),
              QStringLiteral("the key labelled \"k1\""));
    EXPECT_EQ(list.item(1, CCertRefreshResultDlg::kNewFingerprintColumn)->text(),
              ToQString(keyRow.newFingerprint));
    const QString reasons = dialog.failureReasons()->text();
    // The dialog is never shown, so isVisible() would be false for its children whatever their
    // state. isHidden() tells only whether the label itself was hidden.
    EXPECT_FALSE(dialog.failureReasons()->isHidden());
    for (const QString& part : c.reasonParts)
        EXPECT_TRUE(reasons.contains(part)) << reasons.toStdString();
    // The saved report has both rows and the skipped store.
    const std::vector<std::string> lines = dialog.ReportLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), keyRow.newFingerprint), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), halfMade.newFingerprint), lines.end());
    // The string is loaded in the language of the case, so one check serves both. All three
    // searches match a whole line, not a part of one.
    EXPECT_NE(std::find(lines.begin(), lines.end(), VtrCommon::LoadString(945)), lines.end());
}

INSTANTIATE_TEST_SUITE_P(Languages, ResultOutcomeTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ResultCase>& info) {
                             // The name becomes the end of the test's name, as in
                             // EveryOutcomeIsShownWithItsStore/English. Every language but English
                             // is called Hungarian here, so a third one needs its own name: gtest
                             // refuses duplicates.
                             return std::string(info.param.language == Language::English
                                                    ? "English"
                                                    : "Hungarian");
                         });

// The progress window ends with how many of its tasks were done and how many failed, and
// the prompts name what they are for, in both languages.
TEST(ProgressAndPromptWords, SummaryPinAndFileDialogsSayWhatTheyAreFor) {
    const struct {
        Language language;
        QString summary;
        QString token;
    } cases[] = {
        {Language::English, QStringLiteral("Changes made: 1; failed: 1."),
         QStringLiteral("Token \"alice\"")},
        {Language::Hungarian, QString::fromUtf8("Elvégzett módosítások: 1; sikertelen: 1."),
         QString::fromUtf8("„alice” token")},
    };
    for (const auto& c : cases) {
        VtrCommon::SetLanguage(c.language);
        CTaskListDlg progress(QStringLiteral("Renew"), {"one", "two", "three"});
        // Three events are sent for three tasks, but the summary must read 1 and 1. So the event
        // with row -1 counts neither as done nor as failed, and neither does the third task, which
        // gets no result. postEvent takes ownership of each event.
        for (const auto& [kind, row] : {std::pair{0L, 0L}, {1L, 1L}, {2L, -1L}}) {
            QCoreApplication::postEvent(&progress,
                                        new TaskListEvent(kTaskListResultEvent, kind, row));
        }
        // Delivers the queued events at once, as no event loop runs here. Without it the summary
        // would be read before the window had handled any result.
        QCoreApplication::sendPostedEvents(&progress);
        EXPECT_FALSE(progress.summaryLine()->isHidden());
        EXPECT_EQ(progress.summaryLine()->text(), c.summary);

        CPINDlg pin(4, 8, nullptr, "alice");
        ASSERT_NE(pin.tokenName(), nullptr);
        EXPECT_EQ(pin.tokenName()->text(), c.token);
    }
    // This test has no fixture to restore the language, so it sets English again itself.
    VtrCommon::SetLanguage(Language::English);
}
