/*
 * Checks the message box functions by letting them open real QMessageBox windows and reading them
 * from inside the box's own event loop. A ModalDriver step is queued before each call, because the
 * call returns only once the box is closed. The step copies what the box shows into a SeenBox and
 * presses OK, and the expectations run afterwards. The fixture installs the handler before each
 * test, then removes it and puts the language back to English, since both settings would otherwise
 * carry over into the next test.
 */
#include "ui/MessageBoxes.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>

#include <atomic>
#include <thread>

#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "common/StringTable.h"
#include "platform/ApiError.h"
#include "platform/SystemError.h"

namespace {

using VtrCommon::Language;

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    QStringList buttons;
};

// Records the next message box and closes it with its OK button.
ModalDriver& RecordAndClose(ModalDriver& driver, SeenBox& seen) {
    // The step keeps a reference to seen, so seen must live until the step has run. The tests
    // declare it before the driver, which is therefore destroyed first.
    return driver.Then<QMessageBox>([&seen](QMessageBox& box) {
        seen.title = box.windowTitle();
        seen.text = box.text();
        seen.icon = box.icon();
        seen.format = box.textFormat();
        for (QAbstractButton* button : box.buttons()) seen.buttons.append(button->text());
        // Clicking OK ends the box's event loop, and that lets the waiting call in the test
        // return.
        box.button(QMessageBox::Ok)->click();
    });
}

class MessageBoxesTest : public ::testing::Test {
  protected:
    void SetUp() override { InstallMessageBoxHandler(); }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        VtrCommon::SetLanguage(Language::English);
    }
};

TEST_F(MessageBoxesTest, EveryIconKindHasTheTitleCaptionAndAnOkButton) {
    struct Case {
        MessageIcon icon;
        QMessageBox::Icon expected;
    };
    for (const Case& c : {Case{MessageIcon::Error, QMessageBox::Critical},
                          Case{MessageIcon::Warning, QMessageBox::Warning},
                          Case{MessageIcon::Information, QMessageBox::Information},
                          Case{MessageIcon::Question, QMessageBox::Question}}) {
        SeenBox seen;
        ModalDriver driver;
        RecordAndClose(driver, seen);
        // The tags make the format visible: as plain text they must come back literally, not as
        // bold type.
        ShowMessageBox("<b>Wrong PIN!</b>", c.icon);
        EXPECT_TRUE(driver.AllStepsRan());
        EXPECT_EQ(seen.title, QStringLiteral("VELTRANO - Certificate renewal"));
        EXPECT_EQ(seen.text, QStringLiteral("<b>Wrong PIN!</b>"));
        EXPECT_EQ(seen.format, Qt::PlainText);
        EXPECT_EQ(seen.icon, c.expected);
        EXPECT_EQ(seen.buttons.size(), 1);
    }
}

TEST_F(MessageBoxesTest, PlainBoxHasNoIconAndHungarianCaption) {
    VtrCommon::SetLanguage(Language::Hungarian);
    SeenBox seen;
    ModalDriver driver;
    RecordAndClose(driver, seen);
    ShowPlainMessageBox(VtrCommon::LoadString(302));
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
    EXPECT_EQ(seen.title, QString::fromUtf8("VELTRANO - Tanúsítvány megújítás"));
    EXPECT_EQ(seen.text, QString::fromUtf8("Nem állnak rendelkezésre tanúsítványok!"));
}

TEST_F(MessageBoxesTest, ApiErrorShowsTheSystemTextWithTheErrorIcon) {
    SeenBox seen;
    ModalDriver driver;
    RecordAndClose(driver, seen);
    ReportApiErrorBox("CDC::StartDoc", 5);
    // The expected text is fetched for the same error number, so the test does not depend on the
    // wording the system uses. The comparison is exact, so a function name added to the text would
    // fail it.
    EXPECT_EQ(seen.text.toStdString(), GetSystemErrorText(5));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
}

TEST_F(MessageBoxesTest, WorkerThreadWaitsWhileTheBoxIsShownOnTheUserInterfaceThread) {
    SeenBox seen;
    ModalDriver driver;
    RecordAndClose(driver, seen);
    std::atomic<bool> done{false};
    // The worker sets the flag only after ShowMessageBox has returned. Until then this thread has
    // to keep processing events, because the box and the driver's timer both live on it.
    std::thread worker([&done] {
        ShowMessageBox("from the worker", MessageIcon::Warning);
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Joining any earlier would block the thread that has to show the box, and neither thread
    // could go on.
    worker.join();
    EXPECT_EQ(seen.text, QStringLiteral("from the worker"));
    EXPECT_EQ(seen.icon, QMessageBox::Warning);
}

}  // namespace
