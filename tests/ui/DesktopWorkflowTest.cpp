// The runner behind the store choice's OK: the archive switch, and the repository request
// made off the user-interface thread behind a "please wait" window.
#include "ui/DesktopWorkflow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "DesktopTestKit.h"
#include "InMemoryPersonalStore.h"
#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "WorkflowCerts.h"
#include "common/StringTable.h"
#include "stores/ProviderNames.h"
#include "support/CertFactory.h"
#include "ui/CCertRefreshApp.h"
#include "ui/CPasswordDialog.h"
#include "ui/CPleaseWaitDlg.h"
#include "ui/StorePasswordPrompt.h"

namespace {

// Only a visible window counts: a window object can still exist after it has been hidden.
bool PleaseWaitShown() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<CPleaseWaitDlg*>(widget) != nullptr && widget->isVisible()) return true;
    }
    return false;
}

// A personal store held in memory with one candidate of an accepted issuer, and lookups
// that record how they were called.
class DesktopWorkflowTest : public ::testing::Test {
  protected:
    // The language is set first because the tests compare titles, messages and file filters with
    // their English texts.
    void SetUp() override {
        VtrCommon::SetLanguage(VtrCommon::Language::English);
        const X509Ptr candidate = IssueUserCertificate(
            AcceptedAuthority(), TestSupport::GetTestKey(TestSupport::KeyType::Rsa2048, 33),
            "Frank Example", 300, 20);
        KeyProviderInfo provider;
        provider.containerName = "container";
        provider.providerName = kMsEnhancedProvider;
        provider.providerType = 1;
        provider.keySpec = 1;
        store_->Add(TestSupport::ToDer(candidate.get()), provider);
    }

    // The lookups write to the fixture through `this`, so the fixture has to outlive the runner
    // that holds them. The counters and lookupThread are plain fields: the tests read them only
    // after RunApp() has returned.
    WorkflowServices Services() {
        WorkflowServices services;
        services.openPersonalStore = InMemoryPersonalStoreOpener(store_);
        services.pkcs11ModulePath = [] { return std::string("libgtop11dotnet.so"); };
        services.queryRepository = [this](const std::string&, std::string& errorText,
                                          Cancellation& cancellation, RenewalFilter&) {
            ++repositoryCalls;
            lookupThread = std::this_thread::get_id();
            if (waitForCancellation) {
                // A server that never answers: only the person's Cancel ends the wait.
                while (!cancellation.Requested()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // errorText is left untouched here, so a cancelled lookup brings neither
                // certificates nor a message of its own.
                return OwnedCertificateSet();
            }
            // What the window shows while the lookup runs, read on its own thread.
            QMetaObject::invokeMethod(
                qApp,
                [this] {
                    // Widgets may be touched only on the user-interface thread, so this part runs
                    // on the thread of qApp while the lookup waits for it. The blocking connection
                    // requires the lookup to be on another thread; on the same one it would
                    // deadlock. When no waiting window is the active modal one, the text becomes
                    // empty and the comparison in the test fails.
                    auto* wait = qobject_cast<CPleaseWaitDlg*>(QApplication::activeModalWidget());
                    waitTextDuringLookup = wait != nullptr ? wait->textLabel()->text() : QString();
                },
                Qt::BlockingQueuedConnection);
            errorText = repositoryError;
            return OwnedCertificateSet();
        };
        services.readArchive = [this](const std::string&, std::string&, RenewalFilter&) {
            ++archiveCalls;
            return OwnedCertificateSet();
        };
        return services;
    }

    // Each call builds its own application object, so one test can start the program several
    // times. The tail is passed as a single argument, blanks included, and a null tail means no
    // argument. The runner is made from the application's own command line tail and has to be set
    // before InitInstance() runs the dialogs.
    int RunApp(const char* tail) {
        std::vector<const char*> argv = {"certrefresh"};
        if (tail != nullptr) argv.push_back(tail);
        CCertRefreshApp application(static_cast<int>(argv.size()), argv.data());
        application.SetWorkflowRunner(
            MakeDesktopWorkflowRunner(application.CommandLineTail(), Services()));
        return application.InitInstance();
    }

    // Only queues the step; the click comes when the store choice opens during RunApp(). The
    // driver is returned so that a test can chain the window it expects next.
    static ModalDriver& PressOK(ModalDriver& driver) {
        return driver.Then<CCertRefreshDlg>([](CCertRefreshDlg& dialog) {
            dialog.storeCombo()->setCurrentIndex(0);
            dialog.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        });
    }
    // The program comes back to the store choice after a message or a cancelled step, so a test
    // ends with this step to let InitInstance() return.
    static ModalDriver& Cancel(ModalDriver& driver) {
        return driver.Then<CCertRefreshDlg>([](CCertRefreshDlg& dialog) {
            dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        });
    }

    // Declared before the other fields, so the event log and the message box handler are in place
    // before they are built and stay until they are gone.
    DesktopEventCapture events;
    std::shared_ptr<InMemoryStoreContent> store_ = std::make_shared<InMemoryStoreContent>();
    std::string repositoryError;
    int repositoryCalls = 0;
    int archiveCalls = 0;
    std::thread::id lookupThread;
    QString waitTextDuringLookup;
    bool waitForCancellation = false;
};

TEST_F(DesktopWorkflowTest, TheRepositoryIsAskedOffTheUserInterfaceThreadBehindAPleaseWaitWindow) {
    // An error text together with an empty certificate set leads to the message box with the
    // critical icon.
    repositoryError = VtrCommon::LoadString(312);
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool waitGoneBeforeMessage = false;
    ModalDriver driver;
    PressOK(driver).Then<QMessageBox>([&](QMessageBox& box) {
        text = box.text();
        icon = box.icon();
        // Taken while the message box is open: after RunApp() the waiting window would be gone in
        // any case and the check would prove nothing.
        waitGoneBeforeMessage = !PleaseWaitShown();
        box.accept();
    });
    Cancel(driver);
    EXPECT_EQ(RunApp(nullptr), 0);
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(repositoryCalls, 1);
    // RunApp() shows the windows on this thread, so a different id proves that the lookup ran on a
    // worker.
    EXPECT_NE(lookupThread, std::this_thread::get_id());
    EXPECT_EQ(waitTextDuringLookup, QStringLiteral("Looking for the renewed certificates..."));
    EXPECT_TRUE(waitGoneBeforeMessage);
    EXPECT_EQ(text, QStringLiteral("The server's response is bad."));
    EXPECT_EQ(icon, QMessageBox::Critical);
}

// Cancel in the "please wait" window gives up the request at once and returns to the store
// choice without a message, as a cancelled prompt does.
TEST_F(DesktopWorkflowTest, CancelWhileWaitingForTheRepositoryReturnsSilentlyToTheStoreChoice) {
    waitForCancellation = true;
    QString nextDialog;
    ModalDriver driver;
    PressOK(driver)
        .Then<CPleaseWaitDlg>([](CPleaseWaitDlg& dialog) {
            ASSERT_NE(dialog.cancelButton(), nullptr);
            EXPECT_EQ(ShownText(dialog.cancelButton()->text()), QStringLiteral("Cancel"));
            dialog.cancelButton()->click();
        })
        // The waiting window stays until the lookup has noticed; a message box in between
        // would be left open and fail the driver.
        .Then<CCertRefreshDlg>([&nextDialog](CCertRefreshDlg& dialog) {
            nextDialog = QString::fromLatin1(dialog.metaObject()->className());
            dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
        });
    EXPECT_EQ(RunApp(nullptr), 0);
    EXPECT_TRUE(driver.AllStepsRan());
    // One call shows that going back to the store choice did not start the lookup again.
    EXPECT_EQ(repositoryCalls, 1);
    EXPECT_EQ(nextDialog, QStringLiteral("CCertRefreshDlg"));
}

// Rejecting the file dialog ends the attempt before an archive is read, so the exact switch leaves
// both counters at zero. The filters are recorded inside the step because the dialog belongs to
// the program and is not kept for the test.
TEST_F(DesktopWorkflowTest, OnlyTheWholeTailEqualToTheSwitchAsksForAZipFile) {
    QStringList filters;
    ModalDriver driver;
    PressOK(driver).Then<QFileDialog>([&filters](QFileDialog& dialog) {
        filters = dialog.nameFilters();
        dialog.reject();
    });
    Cancel(driver);
    EXPECT_EQ(RunApp("/certs_from_zip_file"), 0);
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(filters, (QStringList{"ZIP files (*.zip)", "All files (*)"}));
    EXPECT_EQ(archiveCalls, 0);
    EXPECT_EQ(repositoryCalls, 0);

    // Anything else asks the repository; with nothing found and no error text the plain
    // "There are no certificates!" follows.
    for (const char* tail : {"/certs_from_zip_file ", "/CERTS_FROM_ZIP_FILE", "certs_from_zip_file",
                             "/certs_from_zip_file more"}) {
        // The rounds share the fixture, so the count starts again for each tail. The tails differ
        // from the switch by a trailing blank, by upper case, by the missing slash and by further
        // text.
        repositoryCalls = 0;
        QString text;
        // Starts with an icon that is not expected, so NoIcon below can only have been read from
        // the box.
        QMessageBox::Icon icon = QMessageBox::Critical;
        ModalDriver again;
        PressOK(again).Then<QMessageBox>([&](QMessageBox& box) {
            text = box.text();
            icon = box.icon();
            box.accept();
        });
        Cancel(again);
        EXPECT_EQ(RunApp(tail), 0);
        EXPECT_TRUE(again.AllStepsRan()) << tail;
        EXPECT_EQ(repositoryCalls, 1) << tail;
        EXPECT_EQ(text, QStringLiteral("There are no certificates!")) << tail;
        EXPECT_EQ(icon, QMessageBox::NoIcon) << tail;
    }
    // This counter is not reset between the rounds, so zero covers the run with the exact switch
    // and the four others.
    EXPECT_EQ(archiveCalls, 0);
}

// The work waits at a gate that the driver's step opens only after trying Escape and close(). The
// window therefore cannot have closed because the work was already done. No Cancellation is
// passed, which is what makes this a window the user cannot leave.
TEST(PleaseWaitDialog, CannotBeClosedByTheUserAndClosesItselfWhenTheWorkReturns) {
    QWidget parent;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> workDone{false};
    bool stayedOpen = false;
    QString title;
    bool closeButton = true;
    ModalDriver driver;
    driver.Then<CPleaseWaitDlg>([&](CPleaseWaitDlg& dialog) {
        title = dialog.windowTitle();
        closeButton = dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        dialog.close();
        stayedOpen = dialog.isVisible();
        // Has to come last in the step: once the gate is open the work can return, and the window
        // may then go.
        gate.set_value();
    });
    CPleaseWaitDlg::RunWhileWaiting(&parent, [&] {
        opened.wait();
        workDone = true;
    });
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_TRUE(workDone);
    EXPECT_TRUE(stayedOpen);
    EXPECT_FALSE(closeButton);
    EXPECT_EQ(title, QStringLiteral("VELTRANO - Certificate renewal"));
}

TEST(StorePasswordPrompt, AsksInThePasswordDialogWithTheWholeTokenNameAlsoFromAWorker) {
    QString shown;
    bool masked = false;
    ModalDriver driver;
    driver
        .Then<CPasswordDialog>([&](CPasswordDialog& dialog) {
            shown = dialog.nameEdit()->text();
            masked = dialog.passwordEdit()->echoMode() == QLineEdit::Password;
            dialog.passwordEdit()->setText(QStringLiteral("t\u00f6k\u00f6r"));
            dialog.findChild<QPushButton*>(QStringLiteral("okButton"))->click();
        })
        .Then<CPasswordDialog>([](CPasswordDialog& dialog) { dialog.reject(); });
    const std::optional<SecretString> typed = AskStorePasswordInDialog("Work/Token 1");
    // Starts with a value, so the nullopt expected at the end must come from the rejected second
    // dialog.
    std::optional<SecretString> fromWorker = SecretString("not asked");
    std::atomic<bool> workerAnswered{false};
    std::thread worker([&fromWorker, &workerAnswered] {
        fromWorker = AskStorePasswordInDialog("NSS Certificate DB");
        workerAnswered = true;
    });
    // The worker's question is shown and answered on this thread while it waits.
    EXPECT_TRUE(WaitUntil([&workerAnswered] { return workerAnswered.load(); }));
    // Joining before the wait would block the thread that has to show the worker's dialog, and
    // neither thread could go on.
    worker.join();
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(shown, QStringLiteral("Work/Token 1"));
    EXPECT_TRUE(masked);
    ASSERT_TRUE(typed);
    // Each U+00F6 typed into the dialog comes back as the two UTF-8 bytes C3 B6, so the five
    // letters give seven bytes.
    EXPECT_EQ(*typed, "t\xC3\xB6k\xC3\xB6r");
    EXPECT_EQ(fromWorker, std::nullopt);
}

}  // namespace

// Work that can be given up: Cancel, Escape and closing request it; the window stays until
// the work has seen the request and returned.
TEST(PleaseWaitDialog, CancelRequestsTheCancellationAndWaitsForTheWork) {
    // Every way out gets its own Cancellation and driver; a request left over from one round would
    // end the work of the next at once.
    for (const char* how : {"button", "escape", "close"}) {
        SCOPED_TRACE(how);
        QWidget parent;
        Cancellation cancellation;
        bool stayedOpen = false;
        ModalDriver driver;
        driver.Then<CPleaseWaitDlg>([&](CPleaseWaitDlg& dialog) {
            const std::string way = how;
            if (way == "button") dialog.cancelButton()->click();
            if (way == "escape") QTest::keyClick(&dialog, Qt::Key_Escape);
            if (way == "close") dialog.close();
            // Read right after the request, within the same step: it is the return of the work
            // that closes the window, not the click, the key or close().
            stayedOpen = dialog.isVisible();
        });
        bool sawRequest = false;
        CPleaseWaitDlg::RunWhileWaiting(
            &parent,
            [&] {
                // The loop ends only through the request, so the return of RunWhileWaiting()
                // already means that the request reached the work.
                while (!cancellation.Requested()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                sawRequest = true;
            },
            &cancellation);
        EXPECT_TRUE(driver.AllStepsRan());
        EXPECT_TRUE(sawRequest);
        EXPECT_TRUE(stayedOpen);
    }
}
