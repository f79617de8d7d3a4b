/*
 * Exercises the PIN, slot, store and password prompts through their own widgets and reads the
 * results from the dialog objects after they close. Two styles are used. Some tests call show()
 * and press OK directly, so the result can be checked on the next line; others call exec(), which
 * blocks, and therefore queue their input on a ModalDriver beforehand. The language is shared by
 * the whole process, so the fixture returns it to English after each test.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "DesktopTestKit.h"
#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "common/StringTable.h"
#include "ui/CPINDlg.h"
#include "ui/CPasswordDialog.h"
#include "ui/CSelectSlotDescriptionDlg.h"

namespace {

using VtrCommon::Language;

class PromptDialogsTest : public ::testing::Test {
  protected:
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }
};

// Finds a button by its object name, which stays the same when the caption changes with the
// language. The result is null when no button has that name, and the callers use it unchecked, so
// a renamed button has to be renamed here too.
QPushButton* Button(QWidget& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
}

TEST_F(PromptDialogsTest, PinLengthIsCheckedAgainstTheTokensLimits) {
    struct Case {
        const char* typed;
        bool accepted;
        const char* message;  // plain message box, or nullptr
    };
    const Case cases[] = {
        {"", true, nullptr},  // an empty PIN skips the checks
        {"abc", false, "PIN is too short!"},
        {"1234", true, nullptr},
        {"12345678", true, nullptr},
        {"123456789", false, "PIN is too long!"},
        {"\xC3\xA1\xC3\xA9\xC3\xAD\xC3\xB3", true, nullptr},  // four characters, eight bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // Both limits are inclusive: with 4 and 8, three characters are refused, four and eight
        // are accepted, and nine are refused.
        CPINDlg dialog(4, 8);
        dialog.show();
        EXPECT_EQ(dialog.pinEdit()->echoMode(), QLineEdit::Password);
        dialog.pinEdit()->setText(QString::fromUtf8(c.typed));

        QString shown;
        // Starts with an icon the box must not have, so the NoIcon check below can pass only if
        // the step has really read a box.
        QMessageBox::Icon icon = QMessageBox::Critical;
        ModalDriver driver;
        // For an accepted PIN no step is queued. A box that appeared anyway would match nothing,
        // and the driver would report it as left open and close it.
        if (c.message != nullptr) {
            driver.Then<QMessageBox>([&](QMessageBox& box) {
                shown = box.text();
                icon = box.icon();
                box.button(QMessageBox::Ok)->click();
            });
        }
        // For a refused PIN the message box opens and closes within this click, so shown and icon
        // are filled in when it returns.
        Button(dialog, "okButton")->click();

        EXPECT_TRUE(driver.AllStepsRan());
        // Accepting hides the dialog, while a refused PIN leaves it open for another try.
        EXPECT_EQ(dialog.isVisible(), !c.accepted);
        if (c.accepted) {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(dialog.Pin().view(), c.typed);
        } else {
            EXPECT_EQ(shown, QString::fromLatin1(c.message));
            EXPECT_EQ(icon, QMessageBox::NoIcon);
            EXPECT_EQ(dialog.pinEdit()->text(), QString::fromUtf8(c.typed));
            // After a refusal the typed text stays in the field, but Pin() is still empty: the
            // value is handed out only once it has been accepted.
            EXPECT_EQ(dialog.Pin().view(), "");
        }
        dialog.hide();
    }
}

TEST_F(PromptDialogsTest, EmptyPinIsAcceptedEvenWithAMinimum) {
    // Minimum and maximum are both 6, so an empty PIN would fail the length check if it were
    // applied.
    CPINDlg dialog(6, 6);
    ModalDriver driver;
    driver.Then<CPINDlg>([](CPINDlg& d) { Button(d, "okButton")->click(); });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.Pin().view(), "");
}

TEST_F(PromptDialogsTest, HungarianPinMessagesAndCancel) {
    VtrCommon::SetLanguage(Language::Hungarian);
    CPINDlg dialog(4, 8);
    QString shown;
    ModalDriver driver;
    // All three steps run during the single exec() below. The first types two characters, below
    // the minimum of 4, and its click on OK opens the message box. The second step closes that
    // box, which makes the PIN dialog the active modal widget again, and only then can the third
    // step match it and cancel.
    driver
        .Then<CPINDlg>([](CPINDlg& d) {
            QTest::keyClicks(d.pinEdit(), QStringLiteral("12"));
            Button(d, "okButton")->click();
        })
        .Then<QMessageBox>([&shown](QMessageBox& box) {
            shown = box.text();
            box.accept();
        })
        .Then<CPINDlg>([](CPINDlg& d) {
            EXPECT_EQ(ShownText(Button(d, "cancelButton")->text()), QString::fromUtf8("Mégse"));
            Button(d, "cancelButton")->click();
        });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(shown, QString::fromUtf8("A PIN túl rövid!"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("PIN"));
}

TEST_F(PromptDialogsTest, SlotChoiceReturnsThePositionAndItsDescription) {
    CSelectSlotDescriptionDlg dialog({"Reader A", "Reader B", "Reader C"});
    EXPECT_EQ(dialog.slotCombo()->count(), 3);
    // The first entry is preselected, so pressing OK without touching the list would choose
    // position 0.
    EXPECT_EQ(dialog.slotCombo()->currentIndex(), 0);
    ModalDriver driver;
    driver.Then<CSelectSlotDescriptionDlg>([](CSelectSlotDescriptionDlg& d) {
        d.slotCombo()->setCurrentIndex(1);
        Button(d, "okButton")->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    // Positions count from zero: index 1 is the second entry, "Reader B".
    EXPECT_EQ(dialog.ChosenPosition(), std::optional<size_t>(1));
    EXPECT_EQ(dialog.Description(), "Reader B");
}

TEST_F(PromptDialogsTest, IdenticalSlotDescriptionsAreToldApartByPosition) {
    CSelectSlotDescriptionDlg dialog({"Same reader", "Same reader"});
    ASSERT_EQ(dialog.slotCombo()->count(), 2);
    // The two entries read the same, so the description cannot tell which slot was meant; the
    // position is the only way to tell them apart.
    EXPECT_EQ(dialog.slotCombo()->itemText(0), dialog.slotCombo()->itemText(1));
    dialog.show();
    dialog.slotCombo()->setCurrentIndex(1);
    dialog.OnOK();
    EXPECT_EQ(dialog.ChosenPosition(), std::optional<size_t>(1));
    EXPECT_EQ(dialog.Description(), "Same reader");
}

TEST_F(PromptDialogsTest, EmptySlotListGivesNoChoice) {
    CSelectSlotDescriptionDlg dialog({});
    EXPECT_EQ(dialog.slotCombo()->count(), 0);
    dialog.show();
    dialog.OnOK();
    // OK is accepted even though there was nothing to choose. A caller must therefore look at
    // ChosenPosition() and not take the result code as proof of a choice.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.ChosenPosition().has_value());
    EXPECT_EQ(dialog.Description(), "");
}

TEST_F(PromptDialogsTest, SlotDialogInHungarian) {
    VtrCommon::SetLanguage(Language::Hungarian);
    // The caption is already there when the constructor ends, so the language has to be set before
    // the dialog is created.
    const CSelectSlotDescriptionDlg dialog({"x"});
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Szlot"));
}

// The chooser of the personal certificate store is the slot chooser with its own caption,
// prompt and label, in both languages; the names keep their order.
TEST_F(PromptDialogsTest, StoreChooserHasTheSlotChoosersLookWithItsOwnTexts) {
    const struct {
        Language language;
        const char* caption;
        const char* prompt;
        const char* label;
    } cases[] = {
        {Language::English, "Certificate store", "Please, select the certificate store!", "Store:"},
        {Language::Hungarian, "Tanúsítványtároló", "Kérem, válasszon tanúsítványtárolót!",
         "Tároló:"},
    };
    for (const auto& c : cases) {
        VtrCommon::SetLanguage(c.language);
        CSelectSlotDescriptionDlg dialog({"Shared database", "Firefox — default-release"}, nullptr,
                                         CSelectSlotDescriptionDlg::Purpose::Store);
        EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8(c.caption));
        QStringList labels;
        // The prompt and the label are searched for among all QLabel texts, so the test does not
        // depend on their object names or order. When one is missing, the failure prints the whole
        // list.
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            labels.append(ShownText(label->text()));
        EXPECT_TRUE(labels.contains(QString::fromUtf8(c.prompt)))
            << labels.join(u'|').toStdString();
        EXPECT_TRUE(labels.contains(QString::fromUtf8(c.label))) << labels.join(u'|').toStdString();
        ASSERT_EQ(dialog.slotCombo()->count(), 2);
        EXPECT_EQ(dialog.slotCombo()->itemText(1), QString::fromUtf8("Firefox — default-release"));
        dialog.slotCombo()->setCurrentIndex(1);
        dialog.OnOK();
        EXPECT_EQ(dialog.ChosenPosition(), std::optional<size_t>(1));
    }
}

TEST_F(PromptDialogsTest, PasswordDialogShowsTheBareFileNameAndMasksTheInput) {
    // Only the last part of the path may be shown; the folders in front of it must not appear in
    // the name field.
    CPasswordDialog dialog("/home/user/secret folder/alice.p12");
    EXPECT_EQ(dialog.nameEdit()->text(), QStringLiteral("alice.p12"));
    EXPECT_TRUE(dialog.nameEdit()->isReadOnly());
    EXPECT_EQ(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Verifying password"));

    const QString typed = QString::fromUtf8("secret 1äö");
    QString displayed;
    ModalDriver driver;
    driver.Then<CPasswordDialog>([&](CPasswordDialog& d) {
        // Key events carry ASCII only; the accented letters are inserted as text.
        QTest::keyClicks(d.passwordEdit(), QStringLiteral("secret 1"));
        d.passwordEdit()->insert(QString::fromUtf8("äö"));
        displayed = d.passwordEdit()->displayText();
        Button(d, "okButton")->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.Password().view(), "secret 1äö");
    // The mask shows one character for each one typed: eight from the key clicks and two inserted
    // make ten, although the UTF-8 form returned by Password() has twelve bytes.
    EXPECT_EQ(displayed.size(), typed.size());
    EXPECT_FALSE(displayed.contains(QStringLiteral("secret")));
}

TEST_F(PromptDialogsTest, PasswordDialogKeepsABareNameAndCancels) {
    VtrCommon::SetLanguage(Language::Hungarian);
    // A name without any folder has nothing to cut off and must come through unchanged.
    CPasswordDialog dialog("bob.pfx");
    EXPECT_EQ(dialog.nameEdit()->text(), QStringLiteral("bob.pfx"));
    EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Jelszó megadása"));
    ModalDriver driver;
    driver.Then<CPasswordDialog>([](CPasswordDialog& d) { Button(d, "cancelButton")->click(); });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_EQ(dialog.Password().view(), "");
}

}  // namespace
