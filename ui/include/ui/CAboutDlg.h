#pragma once

#include <QDialog>

// The About box (dialog 100): the application icon, the version and a rights notice.
class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};
