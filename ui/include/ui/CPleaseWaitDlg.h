#pragma once

#include <QDialog>

#include <functional>
#include <thread>

#include "common/Cancellation.h"

class QLabel;
class QPushButton;

// A small modal "please wait" window shown while a blocking piece of work runs on a thread
// of its own, so that the windows behind it keep being painted. It closes itself when the
// work has returned. Work that can be given up gets a Cancel button (and Escape, and the
// window's close button): they request the cancellation, and the window stays until the
// work has seen the request and returned; work that cannot be given up cannot be closed.
class CPleaseWaitDlg : public QDialog {
    Q_OBJECT

  public:
    // Runs `work` on a worker thread while the window is shown over `parent`, and returns
    // when the work has returned. When no thread can be created the work runs right here.
    static void RunWhileWaiting(QWidget* parent, const std::function<void()>& work,
                                Cancellation* cancellation = nullptr);

    CPleaseWaitDlg(std::function<void()> work, QWidget* parent = nullptr,
                   Cancellation* cancellation = nullptr);
    ~CPleaseWaitDlg() override;

    QLabel* textLabel() const { return text_; }
    QPushButton* cancelButton() const { return cancel_; }
    bool WorkDone() const { return done_; }

  public slots:
    void reject() override;

  protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void StartWork();
    void RequestCancellation();

    std::function<void()> work_;
    std::thread thread_;
    Cancellation* cancellation_ = nullptr;
    QLabel* text_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool started_ = false;
    bool done_ = false;
};
