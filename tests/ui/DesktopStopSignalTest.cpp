// SIGTERM (as SIGINT and SIGHUP) stops the desktop program as it stops the headless one: the
// window that waits closes as cancelled, the step under way ends cleanly, no temporary file
// stays beside the PKCS#12 file, the run's end event is written and the program ends by the
// signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "DesktopRunKit.h"
#include "ModalDriver.h"
#include "WorkflowCerts.h"
#include "common/StopRequest.h"
#include "common/StringTable.h"
#include "platform/StopSignals.h"
#include "support/CertFactory.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/CPasswordDialog.h"
#include "ui/CRenewCertificatesDlg.h"

namespace {

namespace fs = std::filesystem;
using DesktopTest::Button;
using DesktopTest::ChooseStore;
using DesktopTest::OpenFile;
using TestSupport::GetTestKey;
using TestSupport::KeyType;

bool StartsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

class DesktopStopSignalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VtrCommon::SetLanguage(VtrCommon::Language::English);
        // The handlers the program installs at start; a signal this process sends itself
        // then stops the run in this process.
        InstallStopSignalHandlers();
        StopRequest::Signal().store(0);
        EVP_PKEY* key = GetTestKey(KeyType::Rsa2048, 31);
        old_ = IssueUserCertificate(authority_, key, "Stella Stopped", 700, 15);
        renewed_ = IssueUserCertificate(authority_, key, "Stella Stopped", 1, 730);
        fs::create_directories(pfx_.parent_path());
        WritePkcs12WithOpenssl(pfx_, key, old_.get(), "secret");
        run_.StartRepository({renewed_.get()});
    }
    void TearDown() override {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
        StopRequest::Signal().store(0);
    }

    // The whole PFX renewal as a person makes it; `atPassword` runs instead of typing the
    // password when given.
    int RunRenewal(const std::function<void(CPasswordDialog&)>& atPassword = {}) {
        QStringList filters;
        ModalDriver driver;
        driver.AllowStopFromOutside();
        ChooseStore(driver, 1);
        OpenFile(driver, pfx_, filters)
            .Then<CPasswordDialog>([&atPassword](CPasswordDialog& dialog) {
                if (atPassword) return atPassword(dialog);
                dialog.passwordEdit()->setText(QStringLiteral("secret"));
                Button(dialog, "okButton")->click();
            })
            .Then<CRenewCertificatesDlg>(
                [](CRenewCertificatesDlg& dialog) { dialog.okButton()->click(); })
            .Then<CCertRefreshResultDlg>(
                [](CCertRefreshResultDlg& dialog) { dialog.closeButton()->click(); });
        return run_.Run();
    }

    // Files beside the PKCS#12 file other than itself and its renewed copies.
    std::vector<std::string> LeftOver() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(pfx_.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name != "stella.p12" && !StartsWith(name, "stella_")) names.push_back(name);
        }
        return names;
    }
    void RemoveRenewedFiles() const {
        for (const auto& entry : fs::directory_iterator(pfx_.parent_path())) {
            if (entry.path() != pfx_) fs::remove(entry.path());
        }
    }

    // The events from `first` on; checks that a run started among them also ended.
    std::vector<std::string> EventsSince(size_t first) const {
        const std::vector<std::string> all = run_.Events();
        std::vector<std::string> events(all.begin() + std::min(first, all.size()), all.end());
        const auto started = std::find_if(events.begin(), events.end(), [](const std::string& e) {
            return StartsWith(e, "information Renewal run started:");
        });
        if (started != events.end()) {
            EXPECT_TRUE(std::any_of(started, events.end(), [](const std::string& e) {
                return StartsWith(e, "information Renewal run ended");
            })) << ::testing::PrintToString(events);
        }
        return events;
    }

    DesktopRun run_;
    TestAuthority authority_ = AcceptedAuthority();
    X509Ptr old_;
    X509Ptr renewed_;
    const fs::path pfx_ = run_.Path("pfx") / "stella.p12";
};

// At a question: the question ends as cancelled, every window closes, and the run's end
// event names the signal.
TEST_F(DesktopStopSignalTest, SigtermAtThePasswordQuestionEndsTheRunWithItsEndEvent) {
    EXPECT_EQ(RunRenewal([](CPasswordDialog&) { ::kill(::getpid(), SIGTERM); }), 0);
    EXPECT_EQ(StopRequest::Received(), SIGTERM);
    const std::vector<std::string> events = EventsSince(0);
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "information Renewal run ended: stopped by the signal SIGTERM"),
              events.end())
        << ::testing::PrintToString(events);
    EXPECT_EQ(LeftOver(), std::vector<std::string>{});
}

// At random moments of the renewal: the program always ends (by itself or by the signal's
// closing), a started run always writes its end, and no temporary file stays.
TEST_F(DesktopStopSignalTest, SigtermAtRandomMomentsOfAPfxRenewalLeavesNoTemporaryFile) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(RunRenewal(), 0);
    const long length = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    ASSERT_EQ(LeftOver(), std::vector<std::string>{});

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> delay(0, length);
    int stoppedRuns = 0;
    for (int round = 0; round < 8; ++round) {
        RemoveRenewedFiles();
        StopRequest::Signal().store(0);
        const size_t first = run_.Events().size();
        const long wait = delay(random);
        std::thread sender([wait] {
            std::this_thread::sleep_for(std::chrono::microseconds(wait));
            ::kill(::getpid(), SIGTERM);
        });
        EXPECT_EQ(RunRenewal(), 0) << "after " << wait << " us";
        sender.join();
        const std::vector<std::string> events = EventsSince(first);
        if (std::find(events.begin(), events.end(),
                      "information Renewal run ended: stopped by the signal SIGTERM") !=
            events.end()) {
            ++stoppedRuns;
        }
        EXPECT_EQ(LeftOver(), std::vector<std::string>{}) << "after " << wait << " us";
    }
    RecordProperty("stopped_runs", stoppedRuns);
}

// The program itself ends by the signal, as certrefresh(1) says; timeout(1) sends SIGTERM to
// the waiting store choice, and only kills it when it did not end.
TEST(DesktopStopSignal, ProgramEndsBySigtermFromTheStoreChoice) {
    const TestSupport::TempDir folder("certrefresh-desktop-sigterm");
    const TestSupport::ProcessResult ended = TestSupport::RunProcess(
        {"timeout", "--preserve-status", "--kill-after=30", "3", "env", "LC_ALL=C",
         "CERTREFRESH_EVENT_LOG=" + (folder.path() / "events.log").string(), CERTREFRESH_DESKTOP,
         "-platform", "offscreen"});
    EXPECT_EQ(ended.exitCode, 128 + SIGTERM) << ended.errors;
    EXPECT_EQ(ended.errors, "");
}

}  // namespace
