#include <rapidjson/document.h>

#include <chrono>
#include <thread>

#include "CliTestKit.h"
#include "support/BackgroundProcess.h"

using namespace TestSupport;

namespace {

// A private session bus with a notification server that records every Notify and answers
// as told (tests/support/notification_server.py), and a stand-in for the desktop
// application on PATH that leaves a mark when it is started.
class CheckReminderTest : public CliTest {
  protected:
    CheckReminderTest() : authority(AcceptedAuthority()) {
        std::filesystem::create_directories(Path("bin"));
        WriteFile(Path("bin/certrefresh"),
                  "#!/bin/sh\necho started > '" + Path("application-started").string() + "'\n");
        std::filesystem::permissions(Path("bin/certrefresh"), std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        SetEnvironment("PATH", Path("bin").string() + ":" + (path != nullptr ? path : "/usr/bin"));

        EVP_PKEY* waitingKey = GetTestKey(KeyType::EcP256, 160);
        X509Ptr old = IssueUserCertificate(authority, waitingKey, "Reminded User", 300, 20);
        WritePkcs12WithOpenssl(Path("waiting.p12"), waitingKey, old.get(), "");
        X509Ptr renewal = IssueUserCertificate(authority, waitingKey, "Reminded User", 1, 700);
        EVP_PKEY* fineKey = GetTestKey(KeyType::EcP256, 161);
        X509Ptr fine = IssueUserCertificate(authority, fineKey, "Fine User", 10, 400);
        WritePkcs12WithOpenssl(Path("fine.p12"), fineKey, fine.get(), "");
        WriteCertificateZip(Path("renewed.zip"), {renewal.get()});
    }

    // `markup`: the server announces that it reads the body as markup.
    void StartNotificationServer(const std::string& answer, bool markup = false) {
        const std::filesystem::path busFolder = Path("bus-" + answer);
        std::filesystem::create_directories(busFolder);
        std::vector<std::string> argv = {
            SystemPython(),
            std::string(CERTREFRESH_SOURCE_DIR) + "/tests/support/notification_server.py",
            "--folder",
            busFolder.string(),
            "--answer",
            answer};
        if (markup) argv.push_back("--markup");
        server_.emplace(argv, busFolder, busFolder / "address");
        SetEnvironment("DBUS_SESSION_BUS_ADDRESS", ReadFileText(busFolder / "address"));
        records_ = busFolder / "notifications.jsonl";
    }

    // The Notify calls the server recorded, one JSON object each.
    std::vector<std::string> Notifications() const { return Lines(ReadFileText(records_)); }

    bool ApplicationStarted() const {
        // Started detached: give it a moment to leave its mark.
        for (int i = 0; i < 20 && !std::filesystem::exists(Path("application-started")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::filesystem::exists(Path("application-started"));
    }

    TestAuthority authority;

  private:
    std::optional<BackgroundProcess> server_;
    std::filesystem::path records_;
};

std::vector<std::string> NonEmpty(std::vector<std::string> lines) {
    std::erase(lines, "");
    return lines;
}

}  // namespace

// A waiting renewal is announced once, with the action that opens the application, and
// choosing the action starts it.
TEST_F(CheckReminderTest, AnnouncesAWaitingRenewalAndOpensTheApplication) {
    StartNotificationServer("invoke");
    const Run run = RunCli({"--check", "--notify", "--zip", "renewed.zip", "--pfx", "waiting.p12",
                            "--pfx", "fine.p12"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_EQ(run.err, "");

    const std::vector<std::string> notifications = NonEmpty(Notifications());
    ASSERT_EQ(notifications.size(), 1u);
    rapidjson::Document notification;
    notification.Parse(notifications[0].c_str());
    ASSERT_TRUE(notification.IsObject()) << notifications[0];
    EXPECT_STREQ(notification["app_name"].GetString(), "CertRefresh");
    EXPECT_STREQ(notification["app_icon"].GetString(), "certrefresh");
    EXPECT_STREQ(notification["summary"].GetString(), "A renewed certificate is waiting");
    // It expires within --warn-days: critical, with the days left and the renewal ready.
    EXPECT_EQ(notification["hints"]["urgency"].GetInt(), 2);
    const std::string body = notification["body"].GetString();
    EXPECT_TRUE(Contains(body, "Reminded User: expires in 19 days, renewal ready") ||
                Contains(body, "Reminded User: expires in 20 days, renewal ready"))
        << body;
    EXPECT_FALSE(Contains(body, "Fine User")) << body;
    ASSERT_EQ(notification["actions"].Size(), 2u);
    EXPECT_STREQ(notification["actions"][0].GetString(), "default");
    EXPECT_STREQ(notification["actions"][1].GetString(), "Open CertRefresh");
    EXPECT_STREQ(notification["hints"]["desktop-entry"].GetString(), "certrefresh");

    EXPECT_TRUE(ApplicationStarted());
}

// Dismissed, the reminder starts nothing; the texts follow the language.
TEST_F(CheckReminderTest, DismissedReminderInHungarianStartsNothing) {
    StartNotificationServer("close");
    const Run run = RunCli(
        {"--check", "--notify", "--lang", "hu", "--zip", "renewed.zip", "--pfx", "waiting.p12"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    const std::vector<std::string> notifications = NonEmpty(Notifications());
    ASSERT_EQ(notifications.size(), 1u);
    rapidjson::Document notification;
    notification.Parse(notifications[0].c_str());
    EXPECT_STREQ(notification["summary"].GetString(), "Megújított tanúsítvány vár");
    EXPECT_STREQ(notification["actions"][1].GetString(), "CertRefresh megnyitása");
    EXPECT_TRUE(Contains(notification["body"].GetString(), "nap múlva lejár, a megújítás kész"))
        << notifications[0];
    EXPECT_FALSE(ApplicationStarted());
}

// Everything up to date: nothing is shown at all.
TEST_F(CheckReminderTest, NothingIsShownWhenAllIsUpToDate) {
    StartNotificationServer("invoke");
    const Run run = RunCli({"--check", "--notify", "--zip", "renewed.zip", "--pfx", "fine.p12"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(NonEmpty(Notifications()).empty());
    EXPECT_FALSE(ApplicationStarted());
}

// Without a session bus the check still tells its result; the missing reminder is a warning.
TEST_F(CheckReminderTest, WithoutASessionBusTheResultStands) {
    SetEnvironment("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + Path("no-bus").string());
    const Run run = RunCli({"--check", "--notify", "--zip", "renewed.zip", "--pfx", "waiting.p12"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_TRUE(Contains(run.err, "warning: no desktop notification")) << run.err;
}

// A server that reads the body as markup gets the names from certificates as text.
TEST_F(CheckReminderTest, NamesStayTextWhereTheServerReadsMarkup) {
    StartNotificationServer("close", true);
    EVP_PKEY* key = GetTestKey(KeyType::EcP256, 162);
    X509Ptr old = IssueUserCertificate(authority, key, "Kim <b>&</b>", 300, 3);
    WritePkcs12WithOpenssl(Path("markup.p12"), key, old.get(), "");
    const Run run = RunCli({"--check", "--notify", "--zip", "renewed.zip", "--pfx", "markup.p12"});
    EXPECT_EQ(run.exitCode, 6) << run.err;
    const std::vector<std::string> notifications = NonEmpty(Notifications());
    ASSERT_EQ(notifications.size(), 1u);
    rapidjson::Document notification;
    notification.Parse(notifications[0].c_str());
    EXPECT_STREQ(notification["summary"].GetString(), "A certificate expires soon");
    EXPECT_TRUE(
        Contains(notification["body"].GetString(), "Kim &lt;b&gt;&amp;&lt;/b&gt;: expires in "))
        << notifications[0];
}

// Urgency follows --warn-days: a waiting renewal far from expiry is normal; two certificates
// about to expire without renewal are critical, and the Hungarian title counts them.
TEST_F(CheckReminderTest, UrgencyAndTitleFollowTheCertificates) {
    StartNotificationServer("close");
    EVP_PKEY* firstKey = GetTestKey(KeyType::EcP256, 163);
    X509Ptr first = IssueUserCertificate(authority, firstKey, "Soon One", 300, 4);
    WritePkcs12WithOpenssl(Path("soon1.p12"), firstKey, first.get(), "");
    EVP_PKEY* secondKey = GetTestKey(KeyType::EcP256, 164);
    X509Ptr second = IssueUserCertificate(authority, secondKey, "Soon Two", 300, 6);
    WritePkcs12WithOpenssl(Path("soon2.p12"), secondKey, second.get(), "");

    const Run relaxed = RunCli({"--check", "--notify", "--warn-days", "5", "--zip", "renewed.zip",
                                "--pfx", "waiting.p12"});
    EXPECT_EQ(relaxed.exitCode, 5) << relaxed.err;
    const Run urgent = RunCli({"--check", "--notify", "--lang", "hu", "--zip", "renewed.zip",
                               "--pfx", "soon1.p12", "--pfx", "soon2.p12"});
    EXPECT_EQ(urgent.exitCode, 6) << urgent.err;

    const std::vector<std::string> notifications = NonEmpty(Notifications());
    ASSERT_EQ(notifications.size(), 2u);
    rapidjson::Document normal;
    normal.Parse(notifications[0].c_str());
    EXPECT_EQ(normal["hints"]["urgency"].GetInt(), 1);
    EXPECT_TRUE(Contains(normal["body"].GetString(), "Reminded User: renewal waiting (until "))
        << notifications[0];
    rapidjson::Document critical;
    critical.Parse(notifications[1].c_str());
    EXPECT_EQ(critical["hints"]["urgency"].GetInt(), 2);
    EXPECT_STREQ(critical["summary"].GetString(), "Hamarosan lejár 2 tanúsítvány");
    const std::string body = critical["body"].GetString();
    EXPECT_TRUE(Contains(body, "Soon One: 3 nap múlva lejár") ||
                Contains(body, "Soon One: 4 nap múlva lejár"))
        << body;
    EXPECT_TRUE(Contains(body, "Soon Two: ")) << body;
}

// The check ends as soon as the reminder is shown, though nobody answers it; a session bus
// that takes the connection but never answers holds it a few seconds at most.
TEST_F(CheckReminderTest, TheCheckNeverWaitsForThePersonOrAHungBus) {
    StartNotificationServer("none");
    auto started = std::chrono::steady_clock::now();
    const Run unanswered =
        RunCli({"--check", "--notify", "--zip", "renewed.zip", "--pfx", "waiting.p12"});
    EXPECT_EQ(unanswered.exitCode, 5) << unanswered.err;
    EXPECT_EQ(unanswered.err, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(NonEmpty(Notifications()).size(), 1u);

    const std::filesystem::path silent = Path("silent-bus");
    std::filesystem::create_directories(silent);
    const BackgroundProcess hung(
        {SystemPython(), "-c",
         "import socket, sys, threading\n"
         "s = socket.socket(socket.AF_UNIX)\n"
         "s.bind(sys.argv[1] + '/bus')\n"
         "s.listen(8)\n"
         "open(sys.argv[1] + '/ready', 'w').close()\n"
         "held = []\n"
         "threading.Thread(target=lambda: [held.append(s.accept()) for _ in range(8)],"
         " daemon=True).start()\n"
         "sys.stdin.read()\n",
         silent.string()},
        silent, silent / "ready");
    SetEnvironment("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (silent / "bus").string());
    started = std::chrono::steady_clock::now();
    const Run hungRun =
        RunCli({"--check", "--notify", "--zip", "renewed.zip", "--pfx", "waiting.p12"});
    EXPECT_EQ(hungRun.exitCode, 5) << hungRun.err;
    EXPECT_TRUE(Contains(hungRun.err, "warning: no desktop notification")) << hungRun.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}
