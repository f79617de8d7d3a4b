/*
 * Tests the application object of the renewal program and its desktop entry file. The application
 * tests build a CCertRefreshApp from an argument array; InitInstance shows its dialogs modally, so
 * the ModalDriver steps must be queued before that call. The fixture points CERTREFRESH_EVENT_LOG
 * at a file in a temporary folder, which lets a test read back what was logged. One test puts a
 * recording callback in place of the workflow, and the desktop entry is checked both with
 * desktop-file-validate and against the string table.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>

#include <fstream>
#include <iterator>

#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "common/StringTable.h"
#include "platform/EventLog.h"
#include "platform/MessageBox.h"
#include "ui/CCertRefreshApp.h"

namespace {

// A file that cannot be opened gives an empty string, because the iterators of a failed stream are
// at their end at once. An expected "" therefore covers both a log that was never created and one
// left empty.
std::string ReadFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ApplicationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        log_ = dir_.filePath(QStringLiteral("events.log"));
        // The final 1 replaces a value inherited from the environment, so events go to this test's
        // own folder.
        setenv("CERTREFRESH_EVENT_LOG", log_.toUtf8().constData(), 1);
    }
    void TearDown() override {
        unsetenv("CERTREFRESH_EVENT_LOG");
        // Cleared so that a handler left by this test cannot be called during a later one.
        SetMessageBoxHandler(nullptr);
    }
    QTemporaryDir dir_;
    QString log_;
};

TEST_F(ApplicationTest, CommandLineTailIsTheArgumentsAfterTheProgramName) {
    struct Case {
        std::vector<const char*> argv;
        const char* tail;
    };
    // Arguments are joined with one space and keep their own blanks: "/certs_from_zip_file" and
    // "more" give "/certs_from_zip_file more", and a trailing space inside an argument survives.
    const Case cases[] = {
        {{"certrefresh"}, ""},
        {{"certrefresh", "/certs_from_zip_file"}, "/certs_from_zip_file"},
        {{"certrefresh", "/certs_from_zip_file "}, "/certs_from_zip_file "},
        {{"certrefresh", "/certs_from_zip_file", "more"}, "/certs_from_zip_file more"},
    };
    for (const Case& c : cases) {
        const CCertRefreshApp app(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(app.CommandLineTail(), c.tail);
    }
}

TEST_F(ApplicationTest, CancellingTheStoreChoiceEndsWithoutEventOrMessage) {
    const char* argv[] = {"certrefresh"};
    CCertRefreshApp app(1, argv);
    // Starts as false, so the later EXPECT_TRUE also fails if the step did not run.
    bool sourceOpenWhileShown = false;
    QString title;
    ModalDriver driver;
    driver.Then<CCertRefreshDlg>([&](CCertRefreshDlg& dialog) {
        sourceOpenWhileShown = IsEventSourceOpen();
        title = dialog.windowTitle();
        dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    });
    EXPECT_EQ(app.InitInstance(), 0);
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_TRUE(sourceOpenWhileShown);
    // The source seen open under the dialog must be closed again once InitInstance has returned.
    EXPECT_FALSE(IsEventSourceOpen());
    EXPECT_EQ(title, QStringLiteral("VELTRANO - Certificate renewal"));
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("Veltrano"));
    EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral("1.0.4.0"));
    EXPECT_EQ(ReadFile(log_), "");
}

TEST_F(ApplicationTest, WorkflowMessagesUseMessageBoxesAndARunThatReachesRenewalEndsTheProgram) {
    const char* argv[] = {"certrefresh", "/certs_from_zip_file"};
    CCertRefreshApp app(2, argv);
    std::vector<int> runs;
    app.SetWorkflowRunner([&runs](int storeChoice, QWidget&) {
        runs.push_back(storeChoice);
        // The first run shows an error and stops early, which brings the store dialog back; the
        // second reports ReachedRenewDialog, which ends the program.
        if (runs.size() == 1) {
            ShowMessageBox("There are no certificates!", MessageIcon::Error);
            return WorkflowRunEnd::StoppedEarly;
        }
        return WorkflowRunEnd::ReachedRenewDialog;
    });
    QString boxTitle;
    ModalDriver driver;
    driver
        .Then<CCertRefreshDlg>([](CCertRefreshDlg& dialog) {
            dialog.storeCombo()->setCurrentIndex(1);
            dialog.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        })
        .Then<QMessageBox>([&boxTitle](QMessageBox& box) {
            boxTitle = box.windowTitle();
            box.accept();
        })
        .Then<CCertRefreshDlg>([](CCertRefreshDlg& dialog) {
            // The combo is not touched this time, so the second 1 in runs shows that the earlier
            // choice was kept.
            dialog.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        });
    EXPECT_EQ(app.InitInstance(), 0);
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(runs, (std::vector<int>{1, 1}));
    EXPECT_EQ(boxTitle, QStringLiteral("VELTRANO - Certificate renewal"));
}

TEST(DesktopEntry, IsValidAndNamedByTheApplicationTitleInBothLanguages) {
    const QString path = QStringLiteral(CERTREFRESH_SOURCE_DIR "/ui/res/certrefresh.desktop");
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {path});
    ASSERT_TRUE(validate.waitForFinished());
    EXPECT_EQ(validate.exitCode(), 0);
    // Hints (suggested further categories) are fine; errors and warnings are not.
    const QByteArray report = validate.readAllStandardOutput();
    EXPECT_FALSE(report.contains("error:")) << report.toStdString();
    EXPECT_FALSE(report.contains("warning:")) << report.toStdString();

    const std::string entry = ReadFile(path);
    // The newline on each side makes this a match of a whole line, so a longer name cannot pass
    // for the title.
    EXPECT_NE(
        entry.find("\nName=" + VtrCommon::LoadString(182, VtrCommon::Language::English) + "\n"),
        std::string::npos);
    EXPECT_NE(entry.find("\nName[hu]=" +
                         VtrCommon::LoadString(182, VtrCommon::Language::Hungarian) + "\n"),
              std::string::npos);
    EXPECT_NE(entry.find("\nExec=certrefresh\n"), std::string::npos);
    EXPECT_NE(entry.find("\nCategories=Utility;Security;\n"), std::string::npos);
}

}  // namespace
