#pragma once

#include <QObject>
#include <QPointer>

class QFocusFrame;
class QWidget;

// Draws a frame around whichever widget has the keyboard focus (buttons, check boxes,
// lists, fields), whatever the style: some styles show focus only faintly or only after a
// key press, and keyboard users must see where they are. One object per application;
// while it lives, the frame follows the focus from window to window.
class KeyboardFocusFrame : public QObject {
    Q_OBJECT

  public:
    KeyboardFocusFrame();
    ~KeyboardFocusFrame() override;
    KeyboardFocusFrame(const KeyboardFocusFrame&) = delete;
    KeyboardFocusFrame& operator=(const KeyboardFocusFrame&) = delete;

    // The frame shown now, or null when no widget has the focus.
    QFocusFrame* Frame() const;

  private:
    void Follow(QWidget* widget);

    // The frame lives among the focused widget's siblings: it goes with their window.
    QPointer<QFocusFrame> frame_;
};
