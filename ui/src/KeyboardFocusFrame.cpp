#include "ui/KeyboardFocusFrame.h"

#include <QApplication>
#include <QFocusFrame>
#include <QPalette>

KeyboardFocusFrame::KeyboardFocusFrame() {
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { Follow(now); });
    Follow(QApplication::focusWidget());
}

KeyboardFocusFrame::~KeyboardFocusFrame() {
    if (frame_ != nullptr) delete frame_.data();
}

QFocusFrame* KeyboardFocusFrame::Frame() const {
    return frame_ != nullptr && frame_->isVisible() ? frame_.data() : nullptr;
}

void KeyboardFocusFrame::Follow(QWidget* widget) {
    // A window without a parent has no siblings to draw the frame among.
    if (widget == nullptr || widget->isWindow()) {
        if (frame_ != nullptr) frame_->setWidget(nullptr);
        return;
    }
    if (frame_ == nullptr) frame_ = new QFocusFrame(widget);
    // Drawn in the selection colour of the widget's own palette, so that it stands out
    // from the window's background under light and dark colour schemes alike.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Active, QPalette::Highlight));
    frame_->setPalette(palette);
    frame_->setWidget(widget);
}
