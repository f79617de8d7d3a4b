/*
 * Lays out dialogs in dialog units and keeps them, and the lists in them, within the screen.
 * InitialDialogSize takes the larger of a nominal size and the layout's minimum.
 * InitialListDialogSize builds on it by raising the list's minimum to its content for the
 * measurement, cutting the result to AvailableDialogSize and, if width was lost, having
 * FitKeyColumns narrow the elastic columns. ResizeWithinScreen applies the same limit to a later
 * change of size and also moves a visible window back into view.
 */
#include "DialogLayout.h"

#include <algorithm>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>

QPushButton* MakeDialogButton(const QString& text, const DialogUnits& units, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // Under the Fixed policy the button takes its size hint but never less than this minimum, so a
    // long caption still widens it.
    button->setMinimumSize(units.Size(50, 14));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

// Equal stretches on both sides centre the widgets. The row has no parent yet, so the caller must
// add it to a layout, which then owns it.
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
        // Before the dialog is shown its layout may not have been worked out, so it is activated
        // to make the minimum size current.
        dialog.layout()->activate();
        size = size.expandedTo(dialog.layout()->minimumSize());
    }
    return size;
}

// The size at which all rows and columns show without scroll bars. With a frame of 1, columns
// totalling 300 and a hidden vertical header, the width is 302.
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
    // With no screen to measure, the size is left practically unlimited.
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
                            int widthUnits, int heightUnits, const ListColumnFit* fit) {
    const QSize available = AvailableDialogSize(dialog);
    const QSize listMinimum = list.minimumSize();
    QSize content = ListContentSize(list);
    // A raised minimum makes the layout's minimum cover the whole list, so InitialDialogSize
    // returns what the dialog needs to show everything.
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
    const QSize opening = size.boundedTo(available);
    if (fit != nullptr && opening.width() < size.width()) {
        // The list gives up what the dialog gives up (the dialog is not laid out before
        // it is shown, so the list's width is worked out rather than read).
        const QSize listSize = listMinimum.expandedTo(content) - (size - opening);
        FitKeyColumns(list, ListViewportWidth(list, listSize), *fit);
    }
    return opening;
}

int ListViewportWidth(const QTableView& list) {
    return ListViewportWidth(list, list.size());
}

int ListViewportWidth(const QTableView& list, const QSize& listSize) {
    const int frame = 2 * list.frameWidth();
    int width = listSize.width() - frame;
    if (list.verticalHeader()->isVisible()) width -= list.verticalHeader()->sizeHint().width();
    int height = listSize.height() - frame;
    if (list.horizontalHeader()->isVisible())
        height -= list.horizontalHeader()->sizeHint().height();
    // The horizontal bar is considered first because the height it takes can call up the vertical
    // bar. In a 400 by 200 area with bars of 15, columns of 500 leave a height of 185; rows of 190
    // then no longer fit, and the width drops to 385.
    if (list.horizontalHeader()->length() > width)
        height -= list.horizontalScrollBar()->sizeHint().height();
    if (list.verticalHeader()->length() > height)
        width -= list.verticalScrollBar()->sizeHint().width();
    return std::max(0, width);
}

// Narrows the elastic columns until the key columns end inside the viewport. Returns false if the
// elastic columns reach their size hints first, with the key columns still reaching past the edge.
bool FitKeyColumns(QTableView& list, int viewportWidth, const ListColumnFit& fit) {
    QHeaderView& header = *list.horizontalHeader();
    // The right edge of the furthest visible key column; it is measured again after each resize,
    // since narrowing a column shifts those after it.
    const auto keyEnd = [&] {
        int end = 0;
        for (const int column : fit.keyColumns) {
            if (header.isSectionHidden(column)) continue;
            end = std::max(end, header.sectionPosition(column) + header.sectionSize(column));
        }
        return end;
    };
    bool fits = true;
    for (int excess = keyEnd() - viewportWidth; excess > 0; excess = keyEnd() - viewportWidth) {
        // The widest elastic column that can still give, and the next width below it.
        int widest = -1;
        int next = 0;
        for (const int column : fit.elasticColumns) {
            if (header.isSectionHidden(column)) continue;
            const int size = header.sectionSize(column);
            // A column at or below its hint has nothing left to give and takes no part.
            if (size <= header.sectionSizeHint(column)) continue;
            if (widest < 0 || size > header.sectionSize(widest)) {
                if (widest >= 0) next = std::max(next, header.sectionSize(widest));
                widest = column;
            } else {
                next = std::max(next, size);
            }
        }
        if (widest < 0) {
            fits = false;
            break;
        }
        const int size = header.sectionSize(widest);
        // The widest column shrinks only to the next width, so the columns level out. With an
        // excess of 50, widths 200 and 180 and hints of 60, the first goes to max(150, 180, 60) =
        // 180. Equal widths then give no smaller target, so they lose one pixel in turn until both
        // are 165, provided both lie before the key edge.
        const int target = std::max({size - excess, next, header.sectionSizeHint(widest)});
        header.resizeSection(widest, target < size ? target : size - 1);
    }
    // Eliding on the left keeps the end of a text in view.
    list.setTextElideMode(Qt::ElideLeft);
    // A shortened text shows whole when the pointer rests on it.
    if (auto* table = qobject_cast<QTableWidget*>(&list)) {
        // The padding a cell's text needs on both sides: a style margin of 2 gives 6, so a text of
        // 95 counts as shortened in a column of 100.
        const int margin =
            2 * (list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1);
        for (const int column : fit.elasticColumns) {
            for (int row = 0; row < table->rowCount(); ++row) {
                QTableWidgetItem* cell = table->item(row, column);
                if (cell == nullptr) continue;
                const bool shortened =
                    QFontMetrics(cell->font()).horizontalAdvance(cell->text()) + margin >
                    header.sectionSize(column);
                // An empty tooltip removes one set by an earlier fit, once the column is wide
                // enough again.
                cell->setToolTip(shortened ? cell->text() : QString());
            }
        }
    }
    return fits;
}

void ResizeWithinScreen(QWidget& window, const QSize& size) {
    const QSize bounded = size.boundedTo(AvailableDialogSize(window));
    // A window not yet shown has no position to preserve, so only its size is set.
    if (!window.isVisible()) {
        window.resize(bounded);
        return;
    }
    const QScreen* screen = window.screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    // The frame the window manager adds (none before the window is mapped).
    const QSize frame = window.frameGeometry().size() - window.geometry().size();
    // The rectangle includes the frame because move() places the frame's corner, while resize()
    // takes the size without it.
    QRect wanted(QPoint(), bounded + frame);
    wanted.moveCenter(window.frameGeometry().center());
    if (screen != nullptr) {
        const QRect available = screen->availableGeometry();
        // Left is corrected after right, and top after bottom, so if the window is larger than the
        // screen its top left corner stays in view. A right edge at 1999 on a screen ending at
        // 1919 moves the window 80 to the left.
        if (wanted.right() > available.right()) wanted.moveRight(available.right());
        if (wanted.left() < available.left()) wanted.moveLeft(available.left());
        if (wanted.bottom() > available.bottom()) wanted.moveBottom(available.bottom());
        if (wanted.top() < available.top()) wanted.moveTop(available.top());
    }
    window.resize(bounded);
    window.move(wanted.topLeft());
}
