#pragma once

// Helpers shared by the desktop dialog tests: waiting for a condition while events flow,
// captured events, and the English texts every test starts from.

#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <string>

// Lets the event loop run until `condition` holds; false when it never did within a
// generous limit (a safety net for broken tests, not a timing check).
bool WaitUntil(const std::function<bool()>& condition);

// The event log of one test: written to a private file while the object lives, with the
// message box handler of the desktop installed.
class DesktopEventCapture {
  public:
    DesktopEventCapture();
    ~DesktopEventCapture();
    DesktopEventCapture(const DesktopEventCapture&) = delete;
    DesktopEventCapture& operator=(const DesktopEventCapture&) = delete;

    // The event lines so far without their time stamps: "<type> <text>".
    std::vector<std::string> Events() const;
    QString Path() const { return path_; }

  private:
    QTemporaryDir dir_;
    QString path_;
};

std::string ReadWholeFile(const QString& path);

// A control's text as it shows, without the "&" that marks its key.
QString ShownText(const QString& text);
