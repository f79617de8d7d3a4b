// The dialogs on the screen this test program was given (ctest runs these tests again on
// 1024x768, on 1366x768 and 1920x1080 at QT_SCALE_FACTOR=1.5): every window opens inside
// the screen's free area; the proposals show the check box, both subjects, the validity
// and the operation whole at the opening size, the result window the state and the
// subject, in both languages (other columns may scroll); the advanced view widens the
// window around its centre. Pictures go to <build>/ui-screenshots/<screen>/.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "DesktopTestKit.h"
#include "RenewScenario.h"
#include "SampleReports.h"
#include "common/StringTable.h"
#include "support/CertFactory.h"
#include "ui/CAboutDlg.h"
#include "ui/CCertRefreshDlg.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/CCertificateViewDlg.h"
#include "ui/CChooseCertificateDlg.h"
#include "ui/CLinkListCtrl.h"
#include "ui/CPINDlg.h"
#include "ui/CPasswordDialog.h"
#include "ui/CRenewCertificatesDlg.h"
#include "ui/CSelectSlotDescriptionDlg.h"
#include "ui/CTaskListDlg.h"

namespace {

using VtrCommon::Language;
namespace Ku = ProposalTest::Ku;

constexpr Language kLanguages[] = {Language::English, Language::Hungarian};

QString LanguageSuffix(Language language) {
    return language == Language::English ? QStringLiteral("en") : QStringLiteral("hu");
}

// "1024x768", "1366x768-scale1.5": the screen as configured, before scaling.
QString ScreenName() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Scaled down, 1366 pixels are 910.67 points, which Qt rounds up.
    const qreal ratio = screen->devicePixelRatio();
    const QSize points = screen->geometry().size();
    QString name = QStringLiteral("%1x%2")
                       .arg(static_cast<int>(points.width() * ratio))
                       .arg(static_cast<int>(points.height() * ratio));
    const char* scale = std::getenv("QT_SCALE_FACTOR");
    if (scale != nullptr && *scale != '\0')
        name += QStringLiteral("-scale") + QString::fromLatin1(scale);
    return name;
}

QString PictureFolder() {
    const QString folder = QStringLiteral(CERTREFRESH_BINARY_DIR "/ui-screenshots/") + ScreenName();
    QDir().mkpath(folder);
    return folder;
}

void Save(QWidget& dialog, const QString& name, Language language) {
    dialog.grab().save(PictureFolder() + u'/' + name + u'-' + LanguageSuffix(language) +
                       QStringLiteral(".png"));
}

// The window with its frame lies inside the screen's free area.
void ExpectInsideTheFreeArea(const QWidget& dialog) {
    const QRect available = dialog.screen()->availableGeometry();
    const QRect frame = dialog.frameGeometry();
    EXPECT_TRUE(available.contains(frame))
        << "window " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
        << frame.height() << " on a free area of " << available.width() << "x"
        << available.height();
}

// The cell's text as the list shows it in its column's present width.
QString VisibleCellText(const QTableWidget& list, int row, int column) {
    const QTableWidgetItem* cell = list.item(row, column);
    if (cell == nullptr) return {};
    const int margin =
        2 * (list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1);
    const QFontMetrics metrics(cell->font());
    return metrics.elidedText(cell->text(), list.textElideMode(),
                              list.horizontalHeader()->sectionSize(column) - margin);
}

// Each key column lies in the visible part of the list. `whole` columns show every cell and
// the heading whole; in the others every certificate description still shows its
// subject's name (the text after ": ").
void ExpectKeyColumnsShown(QTableWidget& list, std::initializer_list<int> whole,
                           std::initializer_list<int> subjects) {
    QHeaderView& header = *list.horizontalHeader();
    const auto expectInView = [&](int column) {
        EXPECT_FALSE(header.isSectionHidden(column));
        const int left = header.sectionViewportPosition(column);
        EXPECT_GE(left, 0);
        EXPECT_LE(left + header.sectionSize(column), list.viewport()->width());
    };
    for (const int column : whole) {
        SCOPED_TRACE(::testing::Message() << "column " << column);
        expectInView(column);
        EXPECT_GE(header.sectionSize(column), header.sectionSizeHint(column));
        EXPECT_GE(header.sectionSize(column),
                  static_cast<QAbstractItemView&>(list).sizeHintForColumn(column));
    }
    for (const int column : subjects) {
        SCOPED_TRACE(::testing::Message() << "column " << column);
        expectInView(column);
        for (int row = 0; row < list.rowCount(); ++row) {
            const QString text = list.item(row, column)->text();
            // A shortened text shows whole under the mouse pointer.
            if (VisibleCellText(list, row, column) != text) {
                EXPECT_EQ(list.item(row, column)->toolTip(), text);
            }
            const qsizetype colon = text.lastIndexOf(QStringLiteral(": "));
            if (colon < 0) continue;
            EXPECT_TRUE(VisibleCellText(list, row, column).contains(text.mid(colon + 2)))
                << "row " << row << " shows \"" << VisibleCellText(list, row, column).toStdString()
                << "\" of \"" << text.toStdString() << "\"";
        }
    }
}

// A card whose holders have the longer names of real life.
struct LongNamesCard {
    LongNamesCard() {
        using namespace ProposalTest;
        old = MakeCert(EcKey(2), -700, 20, Ku::kDigitalSignature, "Kovács-Nagy Erzsébet Katalin");
        renewed.Add(
            MakeCert(EcKey(2), -1, 730, Ku::kDigitalSignature, "Kovács-Nagy Erzsébet Katalin"));
        oldEncryption =
            MakeCert(EcKey(3), -700, 20, Ku::kKeyEncipherment, "Szentgyörgyi-Horváth Benedek");
        renewed.Add(
            MakeCert(EcKey(3), -1, 730, Ku::kKeyEncipherment, "Szentgyörgyi-Horváth Benedek"));
        card.AddCertificate(1, old.get(), "Signing key of Erzsébet", "0a1b2c3d");
        card.AddCertificate(2, oldEncryption.get(), "Encryption key of Benedek", "0a1b2c3e");
        source = card.Source();
        model = std::make_unique<ProposalModel>(*source, renewed.Map());
    }

    ProposalTest::InMemoryCard card;
    ProposalTest::RenewedSet renewed;
    X509Ptr old;
    X509Ptr oldEncryption;
    std::optional<RenewalSource> source;
    std::unique_ptr<ProposalModel> model;
};

// The paragraph under the result list lies wholly between the list's frame and the row
// below it, at least its first line shows whole, and the rest is there to scroll to.
void ExpectReasonsBelowTheList(const CCertRefreshResultDlg& dialog) {
    const QWidget& area = *dialog.failureReasonsArea();
    const QLabel& reasons = *dialog.failureReasons();
    ASSERT_TRUE(area.isVisible());
    const QRect list = dialog.resultList()->geometry();
    const QRect paragraph = area.geometry();
    EXPECT_GT(paragraph.top(), list.bottom())
        << "list " << list.top() << "-" << list.bottom() << ", paragraph " << paragraph.top();
    EXPECT_LE(paragraph.bottom(), dialog.pfxPathEdit()->geometry().top());
    EXPECT_LE(paragraph.bottom(), dialog.printButton()->geometry().top());
    EXPECT_GE(paragraph.height(), reasons.fontMetrics().lineSpacing());
    EXPECT_GE(reasons.height(), reasons.heightForWidth(reasons.width()));
}

class SmallScreen : public ::testing::Test {
  protected:
    void SetUp() override { VtrCommon::SetLanguage(Language::English); }
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }
};

TEST_F(SmallScreen, ProposalsShowWhatChangesAtTheOpeningSize) {
    for (const Language language : kLanguages) {
        SCOPED_TRACE(LanguageSuffix(language).toStdString());
        VtrCommon::SetLanguage(language);
        CardScenario card;
        StoreScenario store;
        LongNamesCard longNames;
        const std::pair<const char*, ProposalModel*> cases[] = {
            {"renew-card", card.model.get()},
            {"renew-store", store.model.get()},
            {"renew-long-names", longNames.model.get()}};
        for (const auto& [name, model] : cases) {
            SCOPED_TRACE(name);
            CRenewCertificatesDlg dialog(*model, {});
            dialog.show();
            QCoreApplication::processEvents();
            EXPECT_EQ(dialog.size(), dialog.initialSize());
            ExpectInsideTheFreeArea(dialog);
            ExpectKeyColumnsShown(
                *dialog.list(),
                {static_cast<int>(kColumnCheck), static_cast<int>(kColumnValidity),
                 static_cast<int>(kColumnOperation)},
                {static_cast<int>(kColumnOldCertificate), static_cast<int>(kColumnNewCertificate)});
            Save(dialog, QString::fromLatin1(name), language);
            // The advanced view keeps them and stays inside the free area.
            dialog.advancedViewBox()->click();
            QCoreApplication::processEvents();
            ExpectInsideTheFreeArea(dialog);
            ExpectKeyColumnsShown(
                *dialog.list(),
                {static_cast<int>(kColumnCheck), static_cast<int>(kColumnValidity),
                 static_cast<int>(kColumnOperation)},
                {static_cast<int>(kColumnOldCertificate), static_cast<int>(kColumnNewCertificate)});
            Save(dialog, QString::fromLatin1(name) + QStringLiteral("-advanced"), language);
            dialog.hide();
        }
    }
}

TEST_F(SmallScreen, ResultShowsStateAndSubjectAtTheOpeningSize) {
    for (const Language language : kLanguages) {
        SCOPED_TRACE(LanguageSuffix(language).toStdString());
        VtrCommon::SetLanguage(language);
        ResultReport report = SampleReport(3, {1}, "/home/user/certificates/alice_20281214.p12");
        report.rows[0].oldDescription = report.rows[0].newDescription =
            "Qualified signing certificate - Subject: Kovács-Nagy Erzsébet Katalin";
        CCertRefreshResultDlg dialog(report);
        dialog.show();
        QCoreApplication::processEvents();
        EXPECT_EQ(dialog.size(), dialog.initialSize());
        ExpectInsideTheFreeArea(dialog);
        ExpectKeyColumnsShown(*dialog.resultList(), {CCertRefreshResultDlg::kStateColumn},
                              {CCertRefreshResultDlg::kOldCertificateColumn});
        ExpectReasonsBelowTheList(dialog);
        Save(dialog, QStringLiteral("result"), language);
        dialog.hide();
    }
}

// Shown without a parent, a dialog opens centred; the advanced view widens it around that
// centre, not off the right edge (where a window manager would push it back, leaving
// the room on the left unused).
TEST_F(SmallScreen, AdvancedViewWidensAroundTheCentre) {
    for (const Language language : kLanguages) {
        SCOPED_TRACE(LanguageSuffix(language).toStdString());
        VtrCommon::SetLanguage(language);
        CardScenario card;
        CRenewCertificatesDlg dialog(*card.model, {});
        dialog.show();
        QCoreApplication::processEvents();
        const QRect available = dialog.screen()->availableGeometry();
        const QRect before = dialog.frameGeometry();
        dialog.advancedViewBox()->click();
        QCoreApplication::processEvents();
        const QRect after = dialog.frameGeometry();
        EXPECT_GE(after.width(), before.width());
        ExpectInsideTheFreeArea(dialog);
        const int left = after.left() - available.left();
        const int right = available.right() - after.right();
        if (left > 0 && right > 0) {
            EXPECT_LE(std::abs(after.center().x() - before.center().x()), 1)
                << "left " << left << ", right " << right;
        }
        dialog.hide();
    }
}

// Every other window opens inside the free area too.
TEST_F(SmallScreen, EveryDialogOpensInsideTheFreeArea) {
    for (const Language language : kLanguages) {
        SCOPED_TRACE(LanguageSuffix(language).toStdString());
        VtrCommon::SetLanguage(language);
        CardScenario card;
        const std::optional<CertificateDetails> details =
            ReadCertificateDetails(TestSupport::ToDer(card.firstRenewal));
        ASSERT_TRUE(details);
        const std::vector<std::string> tasks = {"Delete old certificate: a"};
        using Factory = std::function<std::unique_ptr<QWidget>()>;
        const std::pair<const char*, Factory> dialogs[] = {
            {"store-choice", [] { return std::make_unique<CCertRefreshDlg>(); }},
            {"about", [] { return std::make_unique<CAboutDlg>(); }},
            {"pin", [] { return std::make_unique<CPINDlg>(4, 8); }},
            {"slot",
             [] {
                 return std::make_unique<CSelectSlotDescriptionDlg>(std::vector<std::string>{
                     "Alice's card — Generic USB Smart Card Reader 00 00"});
             }},
            {"password", [] { return std::make_unique<CPasswordDialog>("/home/user/alice.p12"); }},
            {"change-chooser",
             [&card] {
                 return std::make_unique<CChooseCertificateDlg>(card.model->ChangeCandidates(0),
                                                                card.model->RowChoice(0));
             }},
            {"viewer", [&details] { return std::make_unique<CCertificateViewDlg>(*details); }},
            {"progress",
             [&tasks] {
                 return std::make_unique<CTaskListDlg>(QStringLiteral("Renew certificates"), tasks);
             }},
        };
        for (const auto& [name, make] : dialogs) {
            SCOPED_TRACE(name);
            const std::unique_ptr<QWidget> dialog = make();
            dialog->show();
            QCoreApplication::processEvents();
            ExpectInsideTheFreeArea(*dialog);
            Save(*dialog, QString::fromLatin1(name), language);
            dialog->hide();
        }
    }
}

}  // namespace
