/*
 * Gives the desktop tests a bounded wait, a file reader and a capture that sends the events to a
 * log in a temporary folder. The capture puts the log's path into the environment before it opens
 * the event source, and its destructor undoes the set-up in reverse order. Events() reads the log
 * anew at each call.
 */
#include "DesktopTestKit.h"

#include <stdlib.h>

#include <QTest>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/EventLog.h"
#include "platform/MessageBox.h"
#include "ui/MessageBoxes.h"

namespace {
constexpr int kWaitLimitMilliseconds = 60000;
}

bool WaitUntil(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, kWaitLimitMilliseconds);
}

std::string ReadWholeFile(const QString& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

DesktopEventCapture::DesktopEventCapture() {
    path_ = dir_.filePath(QStringLiteral("events.log"));
    setenv("CERTREFRESH_EVENT_LOG", path_.toUtf8().constData(), 1);
    OpenEventSource("certrefresh-ui-test");
    InstallMessageBoxHandler();
}

DesktopEventCapture::~DesktopEventCapture() {
    SetMessageBoxHandler(nullptr);
    CloseEventSource();
    unsetenv("CERTREFRESH_EVENT_LOG");
}

std::vector<std::string> DesktopEventCapture::Events() const {
    std::vector<std::string> events;
    std::istringstream lines(ReadWholeFile(path_));
    std::string line;
    while (std::getline(lines, line)) {
        // "<time> <type> <text>": drop the time.
        const size_t blank = line.find(' ');
        events.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return events;
}

QString ShownText(const QString& text) {
    QString shown;
    // A mark is dropped and the letter after it taken as it is: "&Cancel" gives "Cancel" and
    // "A&&B" gives "A&B". A "&" at the very end marks nothing and stays.
    for (qsizetype i = 0; i < text.size(); ++i) {
        // "&&" is a "&" of the text; a single "&" marks the next letter.
        if (text[i] == u'&' && i + 1 < text.size()) ++i;
        shown += text[i];
    }
    return shown;
}
