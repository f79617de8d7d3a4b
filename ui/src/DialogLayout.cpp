#include "DialogLayout.h"

#include <algorithm>

#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>

QPushButton* MakeDialogButton(const QString& text, const DialogUnits& units, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setMinimumSize(units.Size(50, 14));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

QHBoxLayout* CentredRow(std::initializer_list<QWidget*> widgets, int spacingUnits,
                        const DialogUnits& units) {
    auto* row = new QHBoxLayout;
    row->setSpacing(units.X(spacingUnits));
    row->addStretch(1);
    for (QWidget* widget : widgets) row->addWidget(widget);
    row->addStretch(1);
    return row;
}

QSize InitialDialogSize(QDialog& dialog, const DialogUnits& units, int widthUnits,
                        int heightUnits) {
    QSize size = units.Size(widthUnits, heightUnits);
    if (dialog.layout() != nullptr) {
        dialog.layout()->activate();
        size = size.expandedTo(dialog.layout()->minimumSize());
    }
    return size;
}

QSize ListContentSize(const QTableView& list) {
    const int frame = 2 * list.frameWidth();
    int width = frame + list.horizontalHeader()->length();
    if (list.verticalHeader()->isVisible()) width += list.verticalHeader()->sizeHint().width();
    int height = frame + list.verticalHeader()->length();
    if (list.horizontalHeader()->isVisible())
        height += list.horizontalHeader()->sizeHint().height();
    return {width, height};
}

QSize AvailableDialogSize(const QWidget& dialog) {
    const QScreen* screen = dialog.screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    // The window manager's frame comes on top of the dialog's own size.
    const QStyle* style = dialog.style();
    const int border = 2 * style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, &dialog);
    const int title = style->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &dialog);
    const QSize available = screen->availableGeometry().size();
    return {std::max(1, available.width() - border),
            std::max(1, available.height() - border - title)};
}

QSize InitialListDialogSize(QDialog& dialog, QTableView& list, const DialogUnits& units,
                            int widthUnits, int heightUnits) {
    const QSize available = AvailableDialogSize(dialog);
    const QSize listMinimum = list.minimumSize();
    QSize content = ListContentSize(list);
    list.setMinimumSize(listMinimum.expandedTo(content));
    QSize size = InitialDialogSize(dialog, units, widthUnits, heightUnits);
    if (size.height() > available.height()) {
        // Not every row fits: the scroll bar takes its width from the columns.
        content.rwidth() += list.verticalScrollBar()->sizeHint().width();
        list.setMinimumSize(listMinimum.expandedTo(content));
        size = InitialDialogSize(dialog, units, widthUnits, heightUnits);
    }
    // The list's own minimum again, and the dialog's minimum with it.
    list.setMinimumSize(listMinimum);
    if (dialog.layout() != nullptr) {
        dialog.layout()->invalidate();
        dialog.layout()->activate();
    }
    return size.boundedTo(available);
}
