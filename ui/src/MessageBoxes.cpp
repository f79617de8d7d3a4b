/*
 * Shows modal message boxes for callers on any thread. Show runs the box directly on the
 * application's thread and otherwise hands it over and blocks until the user has closed it.
 * Without an application object the message is dropped.
 */
#include "ui/MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include "ui/QtText.h"

namespace {

constexpr unsigned kApplicationTitle = 182;

QMessageBox::Icon QtIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Question:
            return QMessageBox::Question;
        default:
            return QMessageBox::NoIcon;
    }
}

void ShowOnGuiThread(const QString& text, QMessageBox::Icon icon) {
    // A modal dialog comes first as parent, so that the box opens above it; with no active window
    // the box has no parent.
    QWidget* parent = QApplication::activeModalWidget();
    if (parent == nullptr) parent = QApplication::activeWindow();
    QMessageBox box(icon, ApplicationTitle(), text, QMessageBox::Ok, parent);
    // Keeps Qt from reading markup in the text as rich text.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

void Show(const QString& text, QMessageBox::Icon icon) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    // The direct call is required here: a blocking queued call to the caller's own thread would
    // deadlock.
    if (QThread::currentThread() == application->thread()) {
        ShowOnGuiThread(text, icon);
    } else {
        // Widgets belong to the user-interface thread; a worker waits for the answer.
        QMetaObject::invokeMethod(
            application, [text, icon] { ShowOnGuiThread(text, icon); },
            Qt::BlockingQueuedConnection);
    }
}

}  // namespace

QString ApplicationTitle() {
    return LoadQString(kApplicationTitle);
}

void ShowQtMessageBox(const std::string& text, MessageIcon icon) {
    Show(ToQStringLines(text), QtIcon(icon));
}

void ShowPlainMessageBox(const std::string& text) {
    Show(ToQStringLines(text), QMessageBox::NoIcon);
}

void InstallMessageBoxHandler() {
    SetMessageBoxHandler(&ShowQtMessageBox);
}
