#pragma once

#include <QDialog>

#include <functional>
#include <thread>

class QLabel;

// A small modal "please wait" window shown while a blocking piece of work runs on a thread
// of its own, so that the windows behind it keep being painted. It has no buttons and
// cannot be closed by the user; it closes itself when the work has returned.
class CPleaseWaitDlg : public QDialog {
    Q_OBJECT

  public:
    // Runs `work` on a worker thread while the window is shown over `parent`, and returns
    // when the work has returned. When no thread can be created the work runs right here.
    static void RunWhileWaiting(QWidget* parent, const std::function<void()>& work);

    CPleaseWaitDlg(std::function<void()> work, QWidget* parent = nullptr);
    ~CPleaseWaitDlg() override;

    QLabel* textLabel() const { return text_; }
    bool WorkDone() const { return done_; }

  public slots:
    void reject() override;

  protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void StartWork();

    std::function<void()> work_;
    std::thread thread_;
    QLabel* text_ = nullptr;
    bool started_ = false;
    bool done_ = false;
};
