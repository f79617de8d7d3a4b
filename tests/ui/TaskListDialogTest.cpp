/*
 * Drives the task list dialog in two ways. The TaskListDialog tests hand it events directly and
 * read the row images, the status line, the spinner and the OK button after each one. The
 * TaskListRunTest tests run a real worker, whose ProgressSink calls reach the dialog while exec()
 * or RunTasks() blocks the test thread. As those calls block, a ModalDriver gets its steps
 * beforehand and plays the user from inside the modal loop; what the steps record is checked once
 * the call has returned.
 */
#include "ui/CTaskListDlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimerEvent>

#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "DesktopTestKit.h"
#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "common/StringTable.h"
#include "platform/MessageBox.h"
#include "platform/SystemError.h"
#include "ui/DesktopUserInterface.h"
#include "ui/TaskWorker.h"

namespace {

const std::vector<std::string> kThreeTasks = {"Delete old certificate: Alice",
                                              "Install new certificate: Alice",
                                              "Install new certificate: Bob"};

// Delivers one event synchronously: postEvent takes ownership of the heap object, and
// sendPostedEvents dispatches what is queued for this dialog before it returns. The caller can
// therefore check the result on its next line without running an event loop.
void Post(CTaskListDlg& dialog, QEvent::Type type, long wParam, long lParam) {
    QCoreApplication::postEvent(&dialog, new TaskListEvent(type, wParam, lParam));
    QCoreApplication::sendPostedEvents(&dialog);
}

// Fakes a timer tick with a chosen id, so the spinner tests need not wait for the real period to
// pass.
void PostTimer(CTaskListDlg& dialog, int timerId) {
    QCoreApplication::postEvent(&dialog, new QTimerEvent(timerId));
    QCoreApplication::sendPostedEvents(&dialog);
}

// The image index of each row from top to bottom. The tests below fix the meaning: 0 is a task
// without a result, 1 a success and 2 a failure, so {1, 2, 0} reads as done, failed, not run.
std::vector<int> Images(const CTaskListDlg& dialog) {
    std::vector<int> images;
    for (int row = 0; row < dialog.taskList()->count(); ++row) {
        images.push_back(dialog.RowImage(row));
    }
    return images;
}

TEST(TaskListDialog, StartsWithEveryTaskNotRunOKDisabledAndNoCloseButton) {
    CTaskListDlg dialog(QStringLiteral("Renew certificates"), kThreeTasks);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Renew certificates"));
    // An ASSERT, because item(row) returns null for a row that does not exist and the loop below
    // dereferences it.
    ASSERT_EQ(dialog.taskList()->count(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(dialog.taskList()->item(row)->text().toStdString(), kThreeTasks[row]);
    }
    EXPECT_EQ(Images(dialog), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(dialog.imageList().count(), 3);
    EXPECT_EQ(dialog.taskList()->iconSize(), QSize(16, 16));
    EXPECT_FALSE(dialog.okButton()->isEnabled());
    EXPECT_TRUE(dialog.spinner()->text().isEmpty());
    EXPECT_TRUE(dialog.statusLine()->text().isEmpty());
    // CustomizeWindowHint turns off the default title bar hints, so the title has to be asked for
    // explicitly, and the close button and system menu stay away unless their flags are set too.
    const Qt::WindowFlags flags = dialog.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowSystemMenuHint));
}

TEST(TaskListDialog, EventsMarkTheTasksInTheOrderTheyArrive) {
    CTaskListDlg dialog(QStringLiteral("Renew certificates"), kThreeTasks);
    dialog.show();

    // Progress kind 0 announces the start of the work and concerns no row, hence -1. Kind 1 names
    // the row that starts.
    Post(dialog, kTaskListProgressEvent, 0, -1);
    EXPECT_TRUE(dialog.IsSpinnerTimerActive());
    EXPECT_FALSE(dialog.IsFinished());

    Post(dialog, kTaskListProgressEvent, 1, 0);
    EXPECT_EQ(dialog.statusLine()->text().toStdString(), kThreeTasks[0]);
    // In a result event the first number is the outcome and the second the row: outcome 0 on row 0
    // turns its image from 0 to 1, and outcome 1 on row 1 below gives image 2.
    Post(dialog, kTaskListResultEvent, 0, 0);
    EXPECT_EQ(Images(dialog), (std::vector<int>{1, 0, 0}));

    Post(dialog, kTaskListProgressEvent, 1, 1);
    EXPECT_EQ(dialog.statusLine()->text().toStdString(), kThreeTasks[1]);
    Post(dialog, kTaskListResultEvent, 1, 1);
    EXPECT_EQ(Images(dialog), (std::vector<int>{1, 2, 0}));

    // Rows that do not exist and unknown kinds change nothing.
    Post(dialog, kTaskListProgressEvent, 1, 3);
    // With three tasks the valid rows are 0 to 2, so 3 and -1 are the nearest values outside on
    // either side.
    Post(dialog, kTaskListProgressEvent, 1, -1);
    Post(dialog, kTaskListResultEvent, 0, 3);
    Post(dialog, kTaskListResultEvent, 1, -1);
    // Row 2 exists, so here it is the unknown kind 7 alone that makes the dialog ignore the event.
    Post(dialog, kTaskListResultEvent, 7, 2);
    Post(dialog, kTaskListProgressEvent, 7, 2);
    EXPECT_EQ(dialog.statusLine()->text().toStdString(), kThreeTasks[1]);
    EXPECT_EQ(Images(dialog), (std::vector<int>{1, 2, 0}));
    EXPECT_FALSE(dialog.okButton()->isEnabled());

    // The third task was skipped: it keeps its question mark.
    Post(dialog, kTaskListResultEvent, 2, -1);
    // Outcome 2 means that the whole work has ended. It stops the timer, clears the spinner and
    // the status line and enables OK, but leaves the row images as they were.
    EXPECT_TRUE(dialog.IsFinished());
    EXPECT_FALSE(dialog.IsSpinnerTimerActive());
    EXPECT_TRUE(dialog.spinner()->text().isEmpty());
    EXPECT_TRUE(dialog.statusLine()->text().isEmpty());
    EXPECT_TRUE(dialog.okButton()->isEnabled());
    EXPECT_EQ(Images(dialog), (std::vector<int>{1, 2, 0}));
    dialog.hide();
}

TEST(TaskListDialog, SpinnerTurnsOnItsOwnTimerOnlyAndStopsAtCompletion) {
    struct Case {
        const char* before;
        const char* after;
    };
    // The first four cases walk the full cycle; an empty or unknown text starts it again at "|".
    for (const Case& c : {Case{"|", "/"}, Case{"/", "-"}, Case{"-", "\\"}, Case{"\\", "|"},
                          Case{"", "|"}, Case{"x", "|"}}) {
        EXPECT_EQ(CTaskListDlg::NextSpinnerText(QString::fromLatin1(c.before)),
                  QString::fromLatin1(c.after))
            << c.before;
    }

    CTaskListDlg dialog(QStringLiteral("Renew certificates"), kThreeTasks);
    dialog.show();
    Post(dialog, kTaskListProgressEvent, 0, -1);
    QStringList seen;
    // The spinner starts empty, so the first tick gives "|" and the four that follow go once round
    // the cycle back to "|".
    for (int tick = 0; tick < 5; ++tick) {
        PostTimer(dialog, CTaskListDlg::kSpinnerTimerId);
        seen.append(dialog.spinner()->text());
    }
    EXPECT_EQ(seen, (QStringList{"|", "/", "-", "\\", "|"}));
    // A timer event with another id must not advance the spinner; otherwise the text would now be
    // "/".
    PostTimer(dialog, CTaskListDlg::kSpinnerTimerId + 1);
    EXPECT_EQ(dialog.spinner()->text(), QStringLiteral("|"));

    // A tick already on its way when the work finished leaves the spinner empty.
    QCoreApplication::postEvent(&dialog, new TaskListEvent(kTaskListResultEvent, 2, -1));
    // Both events are queued before either is dispatched, and events of equal priority keep their
    // order, so the tick is handled after the completion.
    QCoreApplication::postEvent(&dialog, new QTimerEvent(CTaskListDlg::kSpinnerTimerId));
    QCoreApplication::sendPostedEvents(&dialog);
    EXPECT_TRUE(dialog.spinner()->text().isEmpty());
    EXPECT_EQ(CTaskListDlg::kSpinnerPeriodMilliseconds, 200);
    dialog.hide();
}

TEST(TaskListDialog, EscapeAndClosingAreIgnoredUntilTheWorkHasFinished) {
    CTaskListDlg dialog(QStringLiteral("Renew certificates"), kThreeTasks);
    bool stayedOpen = false;
    ModalDriver driver;
    // The same key is pressed on both sides of the completion event. The first Escape and close()
    // must leave the dialog visible; the second Escape must end exec() with Rejected.
    driver.Then<CTaskListDlg>([&](CTaskListDlg& shown) {
        QTest::keyClick(&shown, Qt::Key_Escape);
        shown.close();
        stayedOpen = shown.isVisible();
        Post(shown, kTaskListResultEvent, 2, -1);
        QTest::keyClick(&shown, Qt::Key_Escape);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_TRUE(stayedOpen);
}

// A parent window for dialogs that the desktop user interface opens.
class TaskListRunTest : public ::testing::Test {
  protected:
    // Runs before each test of this fixture, so the texts are English whatever language was set
    // earlier.
    void SetUp() override { VtrCommon::SetLanguage(VtrCommon::Language::English); }
    QWidget parent_;
};

TEST_F(TaskListRunTest, TheWorkerStartsOnceTheDialogIsShownAndReportsInOrder) {
    bool shownWhenStarted = false;
    std::thread::id workerThread;
    const std::thread::id testThread = std::this_thread::get_id();
    // Stands in for the creation of the thread, which lets it look at the screen at the very
    // moment the worker is started: the dialog must already be the active modal widget and
    // visible.
    auto starter = [&shownWhenStarted](std::function<void()> body) {
        auto* modal = qobject_cast<CTaskListDlg*>(QApplication::activeModalWidget());
        shownWhenStarted = modal != nullptr && modal->isVisible();
        return std::thread(std::move(body));
    };
    TaskWorker worker(
        [&workerThread](ProgressSink& sink) {
            workerThread = std::this_thread::get_id();
            sink.WorkStarted();
            sink.TaskStarted(0);
            sink.TaskEnded(0, true);
            sink.TaskStarted(1);
            sink.TaskEnded(1, false);
            sink.WorkFinished();
        },
        starter);
    // The worker is declared before the dialog and so is destroyed after it, which keeps the
    // pointer given to SetWorker valid for the dialog's whole life.
    CTaskListDlg dialog(QStringLiteral("Renew certificates"), kThreeTasks, &parent_);
    dialog.SetWorker(&worker);

    std::vector<int> images;
    ModalDriver driver;
    driver.Then<CTaskListDlg>([&images](CTaskListDlg& shown) {
        // The sink is called on another thread, so the images are read only after the completion
        // has reached the dialog.
        ASSERT_TRUE(WaitUntil([&shown] { return shown.IsFinished(); }));
        images = Images(shown);
        shown.okButton()->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    // Comes before the check of workerThread, as that variable is written on the worker's thread.
    dialog.WaitForWorker();
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_TRUE(shownWhenStarted);
    // Task 0 ended with true and task 1 with false; nothing was reported for the third, which
    // keeps image 0.
    EXPECT_EQ(images, (std::vector<int>{1, 2, 0}));
    // A default thread id stands for no thread, so this check shows that the work ran at all, and
    // the next that it ran off the test thread.
    EXPECT_NE(workerThread, std::thread::id());
    EXPECT_NE(workerThread, testThread);
}

TEST_F(TaskListRunTest, RunTasksReturnsAfterTheWorkAndTheUserFinished) {
    DesktopUserInterface ui(parent_);
    // Atomic because the worker's thread writes it and the test thread reads it.
    std::atomic<bool> workReturned{false};
    // Starts as true and is cleared just before OK is clicked, so it stays true if RunTasks
    // returns without the driver having reached that click.
    bool returnedBeforeOk = true;
    QString title;
    ModalDriver driver;
    driver.Then<CTaskListDlg>([&](CTaskListDlg& shown) {
        title = shown.windowTitle();
        ASSERT_TRUE(WaitUntil([&shown] { return shown.IsFinished(); }));
        EXPECT_EQ(Images(shown), (std::vector<int>{1, 1, 1}));
        returnedBeforeOk = false;
        shown.okButton()->click();
    });
    ui.RunTasks("Renew certificates", kThreeTasks, [&workReturned](ProgressSink& sink) {
        sink.WorkStarted();
        for (size_t task = 0; task < 3; ++task) {
            sink.TaskStarted(task);
            sink.TaskEnded(task, true);
        }
        sink.WorkFinished();
        // Set after WorkFinished, when OK may already be enabled. Finding it true after RunTasks
        // shows that the call waits for the work function to return and not just for the user's
        // click.
        workReturned = true;
    });
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_TRUE(workReturned);
    EXPECT_FALSE(returnedBeforeOk);
    EXPECT_EQ(title, QStringLiteral("Renew certificates"));
}

TEST_F(TaskListRunTest, AnEmptyTaskListEndsWithTheCompletionEvent) {
    DesktopUserInterface ui(parent_);
    // Starts at -1, so the 0 expected below can only have come from the driver's step.
    int rows = -1;
    ModalDriver driver;
    driver.Then<CTaskListDlg>([&rows](CTaskListDlg& shown) {
        ASSERT_TRUE(WaitUntil([&shown] { return shown.okButton()->isEnabled(); }));
        rows = shown.taskList()->count();
        shown.okButton()->click();
    });
    ui.RunTasks("Renew certificates", {}, [](ProgressSink& sink) {
        sink.WorkStarted();
        sink.WorkFinished();
    });
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(rows, 0);
}

TEST_F(TaskListRunTest, AWorkerThatCannotStartIsReportedAndTheDialogCanBeClosed) {
    DesktopEventCapture events;
    bool workRan = false;
    // The starter throws what std::thread throws when the system cannot create a thread. Its
    // return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    TaskWorker worker([&workRan](ProgressSink&) { workRan = true; },
                      [](std::function<void()>) -> std::thread {
                          throw std::system_error(EAGAIN, std::generic_category());
                      });
    CTaskListDlg dialog(QStringLiteral("Renew certificates"), kThreeTasks, &parent_);
    dialog.SetWorker(&worker);

    QString boxText;
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    std::vector<int> images;
    ModalDriver driver;
    // The steps follow the order in which the windows need an answer: first the error box, then
    // the dialog, whose OK button must by then be enabled without any completion from a worker.
    driver
        .Then<QMessageBox>([&](QMessageBox& box) {
            boxText = box.text();
            boxIcon = box.icon();
            box.accept();
        })
        .Then<CTaskListDlg>([&images](CTaskListDlg& shown) {
            ASSERT_TRUE(shown.okButton()->isEnabled());
            images = Images(shown);
            shown.okButton()->click();
        });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    dialog.WaitForWorker();
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_FALSE(workRan);
    EXPECT_EQ(boxText.toStdString(), GetSystemErrorText(EAGAIN));
    EXPECT_EQ(boxIcon, QMessageBox::Critical);
    EXPECT_EQ(images, (std::vector<int>{0, 0, 0}));
    // 11 is the value of EAGAIN on Linux.
    EXPECT_EQ(events.Events(), (std::vector<std::string>{"error pthread_create error: 11"}));
}

TEST_F(TaskListRunTest, AMessageTheWorkerShowsAfterAnEarlyCloseIsStillAnswered) {
    // Closing the dialog before the completion is not possible for the user; should it
    // happen anyway, waiting for the worker keeps the events flowing so that the worker's
    // message box can be shown and answered instead of blocking both threads.
    DesktopEventCapture events;
    std::promise<void> gate;
    // A shared_future can be copied, which the work function needs: std::function accepts only
    // copyable callables, and a plain future can only be moved.
    std::shared_future<void> opened = gate.get_future().share();
    TaskWorker worker([opened](ProgressSink& sink) {
        sink.WorkStarted();
        opened.wait();
        ShowMessageBox("from the worker", MessageIcon::Warning);
        sink.WorkFinished();
    });
    CTaskListDlg dialog(QStringLiteral("Renew certificates"), kThreeTasks, &parent_);
    dialog.SetWorker(&worker);
    QString boxText;
    ModalDriver driver;
    driver
        .Then<CTaskListDlg>([&gate](CTaskListDlg& shown) {
            // Ends the dialog directly with done(), since Escape and close() are ignored before
            // the completion. The gate opens afterwards, so the worker's message box cannot appear
            // before the dialog has been ended.
            shown.done(QDialog::Rejected);
            gate.set_value();
        })
        .Then<QMessageBox>([&boxText](QMessageBox& box) {
            boxText = box.text();
            box.accept();
        });
    dialog.exec();
    dialog.WaitForWorker();
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(boxText, QStringLiteral("from the worker"));
}

}  // namespace
