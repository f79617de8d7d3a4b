/*
 * Checks the format of the event log file, the silence of a closed source and writing from two
 * threads. The fixture only prepares a fresh path and the environment variable; a test that wants
 * events opens the source itself and closes it before reading the lines back.
 */
#include "platform/EventLog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::filesystem::temp_directory_path() /
                ("certrefresh-events-" + std::to_string(getpid()) + ".log");
        // A leftover file of an earlier run with the same process ID would add lines, since events
        // are appended.
        std::filesystem::remove(path_);
        setenv("CERTREFRESH_EVENT_LOG", path_.c_str(), 1);
    }
    void TearDown() override {
        CloseEventSource();
        unsetenv("CERTREFRESH_EVENT_LOG");
        std::filesystem::remove(path_);
    }
    std::filesystem::path path_;
};

}  // namespace

TEST_F(EventLogTest, EventsAreAppendedOnePerLine) {
    ASSERT_TRUE(OpenEventSource("certrefresh-test"));
    ReportEvent(EVENTLOG_ERROR_TYPE, "HTTP error: 12");
    ReportEvent(EVENTLOG_WARNING_TYPE, "Failed to get certificate from ZIP!");
    // The line break must come out as a backslash and an n, otherwise this event would take two
    // lines and the count of 3 would fail.
    ReportEvent(EVENTLOG_INFORMATION_TYPE, "two\nlines");
    CloseEventSource();
    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 3u);
    // Group 1 is the event type and group 2 the text; the timestamp is checked for its shape only.
    const std::regex format(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (error|warning|information) (.*)$)");
    const std::pair<const char*, const char*> expected[] = {
        {"error", "HTTP error: 12"},
        {"warning", "Failed to get certificate from ZIP!"},
        {"information", "two\\nlines"},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        // The assertion stops at the first malformed line, before its groups are used.
        ASSERT_TRUE(std::regex_match(lines[i], m, format)) << lines[i];
        EXPECT_EQ(m[1], expected[i].first);
        EXPECT_EQ(m[2], expected[i].second);
    }
}

TEST_F(EventLogTest, SilentWhenTheSourceIsNotOpen) {
    ReportEvent(EVENTLOG_ERROR_TYPE, "not written");
    EXPECT_FALSE(IsEventSourceOpen());
    // Reporting without an open source must not even create the file.
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(EventLogTest, TwoThreadsWriteWholeLines) {
    ASSERT_TRUE(OpenEventSource("certrefresh-test"));
    const auto writer = [](const char* text) {
        // Two threads with 200 events each make the 400 lines expected below.
        for (int i = 0; i < 200; ++i) ReportEvent(EVENTLOG_INFORMATION_TYPE, text);
    };
    std::thread a(writer, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    std::thread b(writer, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    a.join();
    b.join();
    CloseEventSource();
    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& line : lines) {
        // The texts hold no spaces, so the part after the last space is the whole text. Mixed
        // writes would show as a wrong length or as both letters in one line.
        const std::string text = line.substr(line.rfind(' ') + 1);
        EXPECT_TRUE(text == std::string(40, 'a') || text == std::string(40, 'b')) << line;
    }
}

TEST(ExecutableName, IsTheFileNameWithoutExtension) {
    // The expected value is the name of the test program, so renaming that program means changing
    // it here.
    EXPECT_EQ(GetExecutableBaseName(), "platform_tests");
}
