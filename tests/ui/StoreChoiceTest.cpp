/*
 * Checks the dialog in which the user picks a certificate store: its texts in two languages, when
 * OK starts a workflow, what closes the dialog, and its About box. A lambda stands in for the
 * workflow; it records the calls and returns the end the test wants, so no real store is needed.
 * Since exec() blocks, the modal tests queue their steps on a ModalDriver first, and each step
 * gets the dialog of the type it names. Results are compared once exec() has returned.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <vector>

#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "common/StringTable.h"
#include "ui/CAboutDlg.h"
#include "ui/CCertRefreshDlg.h"
#include "ui/DialogUnits.h"

namespace {

using VtrCommon::Language;

QStringList ComboTexts(const QComboBox& combo) {
    QStringList texts;
    for (int i = 0; i < combo.count(); ++i) texts.append(combo.itemText(i));
    return texts;
}

class StoreChoiceTest : public ::testing::Test {
  protected:
    // Runs even when an ASSERT has ended the test early, so a Hungarian test can't leave its
    // language to the next one.
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }
};

TEST_F(StoreChoiceTest, OffersExactlyTheFourStoresInOrderInBothLanguages) {
    struct Case {
        Language language;
        QStringList stores;
        QString title;
    };
    const Case cases[] = {
        {Language::English,
         {QStringLiteral("Personal certificate store (browser, mail)"),
          QStringLiteral("PFX, P12 file"), QStringLiteral("Smart card or token (PKCS#11)"),
          QStringLiteral("Certificate file (PEM, DER) of curl, git, OpenVPN")},
         QStringLiteral("VELTRANO - Certificate renewal")},
        {Language::Hungarian,
         {QString::fromUtf8("Személyes tanúsítványtároló (böngésző, levelező)"),
          QString::fromUtf8("PFX, P12 fájl"),
          QString::fromUtf8("Intelligens kártya vagy token (PKCS#11)"),
          QString::fromUtf8("Tanúsítványfájl (PEM, DER): curl, git, OpenVPN")},
         QString::fromUtf8("VELTRANO - Tanúsítvány megújítás")},
    };
    for (const Case& c : cases) {
        VtrCommon::SetLanguage(c.language);
        // Built only after SetLanguage, so that its texts come in the language of the case.
        const CCertRefreshDlg dialog;
        // Comparing whole lists checks the number, the order and the wording of the entries at
        // once.
        EXPECT_EQ(ComboTexts(*dialog.storeCombo()), c.stores);
        EXPECT_EQ(dialog.StoreChoice(), 0);
        EXPECT_EQ(dialog.windowTitle(), c.title);
        EXPECT_FALSE(dialog.windowIcon().isNull());
        // The minimum size is given in dialog units, which depend on the dialog's font. These are
        // lower bounds, so a larger dialog passes too.
        const DialogUnits units(dialog.font());
        EXPECT_GE(dialog.width(), units.X(217));
        EXPECT_GE(dialog.height(), units.Y(58));
    }
}

TEST_F(StoreChoiceTest, RunThatStopsEarlyKeepsTheDialogOpenAndOneThatReachesRenewalClosesIt) {
    CCertRefreshDlg dialog;
    std::vector<int> runs;
    std::vector<QWidget*> parents;
    dialog.SetWorkflowRunner([&](int storeChoice, QWidget& parent) {
        runs.push_back(storeChoice);
        parents.push_back(&parent);
        // The call has already been added to runs, so the size is 1 during the first run, which
        // stops early; the second run reaches the renewal.
        return runs.size() == 1 ? WorkflowRunEnd::StoppedEarly : WorkflowRunEnd::ReachedRenewDialog;
    });
    ModalDriver driver;
    driver
        .Then<CCertRefreshDlg>([](CCertRefreshDlg& d) {
            d.storeCombo()->setCurrentIndex(2);
            d.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        })
        .Then<CCertRefreshDlg>([&runs](CCertRefreshDlg& d) {
            // Still the same exec(): the first run left the dialog open, so this step can pick
            // another store and press OK again.
            EXPECT_TRUE(d.isVisible());
            EXPECT_EQ(runs.size(), 1u);
            d.storeCombo()->setCurrentIndex(1);
            d.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    // The runner gets the combo box index as it is, first 2 and then 1.
    EXPECT_EQ(runs, (std::vector<int>{2, 1}));
    EXPECT_EQ(parents, (std::vector<QWidget*>{&dialog, &dialog}));
}

TEST_F(StoreChoiceTest, CancelClosesWithoutARun) {
    CCertRefreshDlg dialog;
    int runs = 0;
    // This runner would report a reached renewal, so a wrongly started run would show in the
    // counter.
    dialog.SetWorkflowRunner([&runs](int, QWidget&) {
        ++runs;
        return WorkflowRunEnd::ReachedRenewDialog;
    });
    ModalDriver driver;
    driver.Then<CCertRefreshDlg>([](CCertRefreshDlg& d) {
        d.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(runs, 0);
}

TEST_F(StoreChoiceTest, NothingSelectedOrNoRunnerLeavesTheDialogAsItIs) {
    CCertRefreshDlg dialog;
    dialog.show();
    dialog.OnOK();  // no runner
    EXPECT_TRUE(dialog.isVisible());
    int runs = 0;
    dialog.SetWorkflowRunner([&runs](int, QWidget&) {
        ++runs;
        return WorkflowRunEnd::ReachedRenewDialog;
    });
    // Index -1 clears the selection. A runner is set by now, so only the missing selection can
    // keep OK from starting a run.
    dialog.storeCombo()->setCurrentIndex(-1);
    dialog.OnOK();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(dialog.isVisible());
    dialog.hide();
}

TEST_F(StoreChoiceTest, AboutCommandIsInTheContextMenuAndOnF1) {
    CCertRefreshDlg dialog;
    QAction* about = dialog.aboutAction();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), QStringLiteral("&About CertRefresh..."));
    EXPECT_EQ(about->shortcut(), QKeySequence(Qt::Key_F1));
    // Qt fills an ActionsContextMenu from the widget's own actions, and the shortcut works only
    // while the action belongs to a widget. Both ways to the box therefore depend on this.
    EXPECT_TRUE(dialog.actions().contains(about));
    EXPECT_EQ(dialog.contextMenuPolicy(), Qt::ActionsContextMenu);

    QStringList seen;
    ModalDriver driver;
    driver
        .Then<CCertRefreshDlg>([](CCertRefreshDlg& d) {
            // Qt fires a window's shortcut only while that window is active.
            d.activateWindow();
            QTest::keyClick(&d, Qt::Key_F1);
        })
        .Then<CAboutDlg>([&seen](CAboutDlg& box) {
            seen << box.windowTitle()
                 << box.findChild<QLabel*>(QStringLiteral("versionLabel"))->text();
            EXPECT_FALSE(box.findChild<QLabel*>(QStringLiteral("aboutIcon"))->pixmap().isNull());
            box.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        })
        .Then<CCertRefreshDlg>([](CCertRefreshDlg& d) {
            // The context menu's entry opens the same box.
            d.aboutAction()->trigger();
        })
        .Then<CAboutDlg>([](CAboutDlg& box) { box.accept(); })
        .Then<CCertRefreshDlg>([](CCertRefreshDlg& d) { d.reject(); });
    dialog.exec();
    // The checks inside the steps count only if the steps ran, so this catches a sequence that
    // ended too soon.
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(seen, (QStringList{QStringLiteral("About CertRefresh"),
                                 QStringLiteral("CertRefresh, Version 1.0")}));
}

TEST_F(StoreChoiceTest, HungarianAboutBox) {
    VtrCommon::SetLanguage(Language::Hungarian);
    const CCertRefreshDlg dialog;
    ASSERT_NE(dialog.aboutAction(), nullptr);
    EXPECT_EQ(dialog.aboutAction()->text(), QString::fromUtf8("&Névjegy..."));
    const CAboutDlg about;
    EXPECT_EQ(about.windowTitle(), QString::fromUtf8("Névjegy"));
    EXPECT_EQ(about.findChild<QLabel*>(QStringLiteral("versionLabel"))->text(),
              QString::fromUtf8("CertRefresh, Verzió 1.0"));
}

}  // namespace
