// Every dialog from the keyboard alone: Tab reaches every control and comes back, each
// button, labelled field, tab and link column has its own Alt key (in both languages), the
// keys do what their control does, and a frame shows where the focus is.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFocusFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "DesktopTestKit.h"
#include "ModalDriver.h"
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
#include "ui/CPleaseWaitDlg.h"
#include "ui/CRenewCertificatesDlg.h"
#include "ui/CSelectSlotDescriptionDlg.h"
#include "ui/CTaskListDlg.h"
#include "ui/DialogTexts.h"
#include "ui/KeyboardFocusFrame.h"
#include "ui/TaskListEvents.h"

namespace {

using ProposalTest::Fingerprint;
using VtrCommon::Language;

QString Describe(const QWidget* widget) {
    if (widget == nullptr) return QStringLiteral("<none>");
    QString text = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty()) text += u' ' + widget->objectName();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        text += QStringLiteral(" \"") + button->text() + u'"';
    return text;
}

// What a person can reach with Tab: shown, enabled, taking the focus from the keyboard,
// in the dialog's own window (not a list's pop-up), not handing its focus to another.
std::set<QWidget*> TabStops(QWidget& dialog) {
    std::set<QWidget*> stops;
    for (QWidget* widget : dialog.findChildren<QWidget*>()) {
        if (widget->window() != &dialog || !widget->isVisible() || !widget->isEnabled()) continue;
        if ((widget->focusPolicy() & Qt::TabFocus) == 0 || widget->focusProxy() != nullptr)
            continue;
        stops.insert(widget);
    }
    return stops;
}

// Every key of the dialog, with what it belongs to: buttons and check boxes, labels of
// fields, tabs, and the link columns of a list.
std::vector<std::pair<QString, QKeySequence>> DialogKeys(QWidget& dialog) {
    std::vector<std::pair<QString, QKeySequence>> keys;
    for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
        // The corner button of a table takes no focus; a tab bar's scroll buttons show only
        // when the tabs do not fit.
        if (button->window() != &dialog || !button->isVisible()) continue;
        if ((button->focusPolicy() & Qt::TabFocus) == 0) continue;
        keys.emplace_back(Describe(button), QKeySequence::mnemonic(button->text()));
    }
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->buddy() == nullptr) continue;
        keys.emplace_back(QStringLiteral("label \"") + label->text() + u'"',
                          QKeySequence::mnemonic(label->text()));
    }
    for (QTabBar* tabs : dialog.findChildren<QTabBar*>()) {
        for (int tab = 0; tab < tabs->count(); ++tab) {
            keys.emplace_back(QStringLiteral("tab \"") + tabs->tabText(tab) + u'"',
                              QKeySequence::mnemonic(tabs->tabText(tab)));
        }
    }
    for (CLinkListCtrl* list : dialog.findChildren<CLinkListCtrl*>()) {
        for (const auto& [column, text] : list->ColumnKeys()) {
            keys.emplace_back(QStringLiteral("column \"") + text + u'"',
                              QKeySequence::mnemonic(text));
        }
    }
    return keys;
}

void ShowActive(QWidget& dialog) {
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog)) << Describe(&dialog).toStdString();
}

// Tab from the first control on: every tab stop is reached, the focus never leaves the
// dialog, and wherever it is the focus frame surrounds that control, drawn.
// With `picture` named, each stop's picture goes to <build>/ui-screenshots/focus-<style>/.
void WalkTheFocusChain(QWidget& dialog, const KeyboardFocusFrame& focusFrame,
                       const QString& picture = {}) {
    const std::set<QWidget*> stops = TabStops(dialog);
    ASSERT_FALSE(stops.empty());
    std::set<QWidget*> reached;
    const size_t presses = 2 * stops.size() + 2;
    for (size_t press = 0; press < presses; ++press) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr) << "after " << press << " Tab presses";
        ASSERT_EQ(focused->window(), &dialog) << Describe(focused).toStdString();
        SCOPED_TRACE(Describe(focused).toStdString());
        reached.insert(focused);

        const QFocusFrame* frame = focusFrame.Frame();
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(frame->parentWidget(), focused->parentWidget());
        EXPECT_TRUE(frame->geometry().contains(focused->geometry()));
        EXPECT_GT(frame->width(), focused->width());
        // The frame is really drawn: in the selection colour, in the middle of one of its
        // edges at least (its parent may cut off the others).
        const QImage image = dialog.grab().toImage();
        const qreal ratio = image.devicePixelRatio();
        const QColor highlight = focused->palette().color(QPalette::Active, QPalette::Highlight);
        const QPoint edges[] = {{0, frame->height() / 2},
                                {frame->width() - 1, frame->height() / 2},
                                {frame->width() / 2, 0},
                                {frame->width() / 2, frame->height() - 1}};
        int drawn = 0;
        for (const QPoint& edge : edges) {
            const QPoint at = frame->mapTo(&dialog, edge);
            if (image.pixelColor(QPoint(qRound(at.x() * ratio), qRound(at.y() * ratio))) ==
                highlight)
                ++drawn;
        }
        EXPECT_GT(drawn, 0);
        if (!picture.isEmpty() && press < stops.size()) {
            const QString folder = QStringLiteral(CERTREFRESH_BINARY_DIR "/ui-screenshots/focus-") +
                                   QApplication::style()->name();
            QDir().mkpath(folder);
            image.save(folder + u'/' + picture + u'-' + QString::number(press) +
                       QStringLiteral(".png"));
        }

        QTest::keyClick(focused, Qt::Key_Tab);
    }
    for (QWidget* stop : stops) {
        EXPECT_EQ(reached.count(stop), 1u)
            << "never reached by Tab: " << Describe(stop).toStdString();
    }
}

// Each button, check box and link column has a key, and no two controls share one.
void ExpectUniqueKeys(QWidget& dialog) {
    std::map<QKeySequence, QString> owners;
    for (const auto& [owner, key] : DialogKeys(dialog)) {
        SCOPED_TRACE(owner.toStdString());
        EXPECT_FALSE(key.isEmpty()) << "no key";
        if (key.isEmpty()) continue;
        const auto [it, inserted] = owners.emplace(key, owner);
        EXPECT_TRUE(inserted) << "key " << key.toString().toStdString() << " also belongs to "
                              << it->second.toStdString();
    }
    for (CLinkListCtrl* list : dialog.findChildren<CLinkListCtrl*>()) {
        for (const auto& [row, column] : list->Links()) {
            EXPECT_EQ(list->ColumnKeys().count(column), 1u) << "link column " << column;
        }
    }
}

struct DialogCase {
    const char* name;
    std::function<std::unique_ptr<QDialog>()> make;
    // Brings the shown dialog into the state to walk (optional).
    std::function<void(QDialog&)> prepare;
};

class KeyboardTest : public ::testing::Test {
  protected:
    void SetUp() override { VtrCommon::SetLanguage(Language::English); }
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }
};

TEST_F(KeyboardTest, TabReachesEveryControlOfEveryDialogAndEachKeyIsUnique) {
    const KeyboardFocusFrame focusFrame;
    for (const Language language : {Language::English, Language::Hungarian}) {
        SCOPED_TRACE(language == Language::English ? "English" : "Hungarian");
        VtrCommon::SetLanguage(language);
        CardScenario card;
        StoreScenario store;
        const std::optional<CertificateDetails> details =
            ReadCertificateDetails(TestSupport::ToDer(card.firstRenewal));
        ASSERT_TRUE(details);
        const std::vector<std::string> tasks = {"Delete old certificate: a",
                                                "Install new certificate: b"};
        std::atomic<bool> release{false};
        Cancellation cancellation;

        const DialogCase cases[] = {
            {"store choice", [] { return std::make_unique<CCertRefreshDlg>(); }, {}},
            {"about", [] { return std::make_unique<CAboutDlg>(); }, {}},
            {"PIN", [] { return std::make_unique<CPINDlg>(4, 8); }, {}},
            {"reader",
             [] {
                 return std::make_unique<CSelectSlotDescriptionDlg>(
                     std::vector<std::string>{"Alice's card", "CertRefresh Test"});
             },
             {}},
            {"store chooser",
             [] {
                 return std::make_unique<CSelectSlotDescriptionDlg>(
                     std::vector<std::string>{"Shared database", "Firefox — default-release"},
                     nullptr, CSelectSlotDescriptionDlg::Purpose::Store);
             },
             {}},
            {"password",
             [] { return std::make_unique<CPasswordDialog>("/home/user/alice.p12"); },
             {}},
            {"result",
             [] {
                 return std::make_unique<CCertRefreshResultDlg>(
                     SampleReport(3, {1}, "/home/user/alice_20281214.p12"));
             },
             {}},
            {"renew, card",
             [&card] { return std::make_unique<CRenewCertificatesDlg>(*card.model, nullptr); },
             {}},
            {"renew, card, advanced view",
             [&card] { return std::make_unique<CRenewCertificatesDlg>(*card.model, nullptr); },
             [](QDialog& dialog) {
                 static_cast<CRenewCertificatesDlg&>(dialog).advancedViewBox()->click();
             }},
            {"renew, personal store",
             [&store] { return std::make_unique<CRenewCertificatesDlg>(*store.model, nullptr); },
             {}},
            {"change chooser",
             [&card] {
                 return std::make_unique<CChooseCertificateDlg>(card.model->ChangeCandidates(0),
                                                                card.model->RowChoice(0));
             },
             {}},
            {"viewer", [&details] { return std::make_unique<CCertificateViewDlg>(*details); }, {}},
            {"progress, finished",
             [&tasks] {
                 return std::make_unique<CTaskListDlg>(QStringLiteral("Renew certificates"), tasks);
             },
             [](QDialog& dialog) {
                 QCoreApplication::postEvent(&dialog,
                                             new TaskListEvent(kTaskListResultEvent, 2, -1));
                 QCoreApplication::sendPostedEvents(&dialog);
             }},
            {"please wait",
             [&release, &cancellation] {
                 return std::make_unique<CPleaseWaitDlg>(
                     [&release] {
                         while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     },
                     nullptr, &cancellation);
             },
             {}},
        };
        for (const DialogCase& c : cases) {
            SCOPED_TRACE(c.name);
            release = false;
            const std::unique_ptr<QDialog> dialog = c.make();
            ShowActive(*dialog);
            if (c.prepare) c.prepare(*dialog);
            QCoreApplication::processEvents();
            ExpectUniqueKeys(*dialog);
            // Pictures of the focus frame on its way through the proposals and the result.
            const QString picture =
                std::string_view(c.name).starts_with("re")
                    ? QString::fromLatin1(c.name).replace(u' ', u'-').remove(u',') +
                          (language == Language::English ? "-en" : "-hu")
                    : QString();
            WalkTheFocusChain(*dialog, focusFrame, picture);
            release = true;
            if (auto* wait = qobject_cast<CPleaseWaitDlg*>(dialog.get())) {
                EXPECT_TRUE(WaitUntil([wait] { return wait->WorkDone(); }));
            }
            dialog->hide();
        }
    }
}

// The marked texts of the link columns are the columns' own texts with a key added.
TEST_F(KeyboardTest, ColumnKeysMarkTheColumnsOwnTexts) {
    for (const Language language : {Language::English, Language::Hungarian}) {
        VtrCommon::SetLanguage(language);
        const auto plain = [](const char* key) { return DialogText(key).remove(u'&'); };
        EXPECT_EQ(plain("renew.key.old").toStdString(), VtrCommon::LoadString(298));
        EXPECT_EQ(plain("renew.key.new").toStdString(), VtrCommon::LoadString(299));
        EXPECT_EQ(plain("renew.key.change").toStdString(), VtrCommon::LoadString(294));
    }
}

// The keys do what their controls do: Alt with the letter of a link column opens the link
// of the current row, those of the check box and the buttons press them.
TEST_F(KeyboardTest, KeysOpenLinksAndPressButtons) {
    CardScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    std::vector<std::string> viewed;
    int choosers = 0;
    const auto recordViewer = [&viewed](CCertificateViewDlg& viewer) {
        viewed.push_back(viewer.field(QStringLiteral("sha1"))->text().toStdString());
        QTest::keyClick(&viewer, Qt::Key_C, Qt::AltModifier);
    };
    // As a person would: in the window that is active again after the one above it closed.
    const auto alt = [](QWidget& widget, Qt::Key key) {
        widget.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&widget));
        QWidget* focused = QApplication::focusWidget();
        QTest::keyClick(focused != nullptr ? focused : &widget, key, Qt::AltModifier);
    };
    bool advanced = false;
    ModalDriver driver;
    driver
        .Then<CRenewCertificatesDlg>([&](CRenewCertificatesDlg& shown) {
            shown.okButton()->setFocus();
            alt(shown, Qt::Key_L);  // "O&ld certificate" of the first row
        })
        .Then<CCertificateViewDlg>(recordViewer)
        .Then<CRenewCertificatesDlg>([&](CRenewCertificatesDlg& shown) {
            shown.list()->setCurrentCell(2, 0);
            alt(shown, Qt::Key_N);  // "&New certificate" of the third row
        })
        .Then<CCertificateViewDlg>(recordViewer)
        .Then<CRenewCertificatesDlg>([&](CRenewCertificatesDlg& shown) {
            // "Change" is there only in the advanced view.
            alt(shown, Qt::Key_H);
            QCoreApplication::processEvents();
            alt(shown, Qt::Key_A);
            // A key presses a button as a click does, a moment later.
            advanced = WaitUntil([&shown] { return shown.advancedViewBox()->isChecked(); });
            shown.list()->setCurrentCell(0, 1);
            alt(shown, Qt::Key_H);
        })
        .Then<CChooseCertificateDlg>([&](CChooseCertificateDlg& chooser) {
            ++choosers;
            QTest::keyClick(chooser.certificateList(), Qt::Key_C, Qt::AltModifier);
        })
        .Then<CRenewCertificatesDlg>([&](CRenewCertificatesDlg& shown) { alt(shown, Qt::Key_C); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(viewed, (std::vector<std::string>{Fingerprint(scenario.oldCertificate.get()),
                                                Fingerprint(scenario.keyCertificate)}));
    EXPECT_TRUE(advanced);
    EXPECT_EQ(choosers, 1);
}

// In the result window Alt+S saves and Alt+C closes; in Hungarian Alt+M and Alt+B.
class CountingResultDlg : public CCertRefreshResultDlg {
  public:
    using CCertRefreshResultDlg::CCertRefreshResultDlg;
    int saveQuestions = 0;

  protected:
    QString ChooseSaveFileName() override {
        ++saveQuestions;
        return {};
    }
};

TEST_F(KeyboardTest, ResultWindowKeysSaveAndClose) {
    for (const Language language : {Language::English, Language::Hungarian}) {
        VtrCommon::SetLanguage(language);
        const bool english = language == Language::English;
        CountingResultDlg dialog(SampleReport(2, {1}));
        ModalDriver driver;
        driver.Then<CCertRefreshResultDlg>([&](CCertRefreshResultDlg& shown) {
            QTest::keyClick(shown.resultList(), english ? Qt::Key_S : Qt::Key_M, Qt::AltModifier);
            QTest::keyClick(shown.resultList(), english ? Qt::Key_C : Qt::Key_B, Qt::AltModifier);
        });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_TRUE(driver.AllStepsRan());
        EXPECT_EQ(dialog.saveQuestions, 1);
    }
}

}  // namespace
