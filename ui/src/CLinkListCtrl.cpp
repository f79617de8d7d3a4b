#include "ui/CLinkListCtrl.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>

CLinkListCtrl::CLinkListCtrl(QWidget* parent) : QTableWidget(parent) {
    plainFont_ = font();
    linkFont_ = plainFont_;
    linkFont_.setUnderline(true);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
}

void CLinkListCtrl::AddLink(int row, int column) {
    if (links_.insert({row, column}).second) ApplyCellStyle(row, column);
}

void CLinkListCtrl::RemoveLink(int row, int column) {
    if (links_.erase({row, column}) != 0) ApplyCellStyle(row, column);
}

bool CLinkListCtrl::IsLink(int row, int column) const {
    return links_.count({row, column}) != 0;
}

QColor CLinkListCtrl::CellTextColor(int row, int column) const {
    return IsLink(row, column) ? LinkColor() : TextColor();
}

QFont CLinkListCtrl::CellFont(int row, int column) const {
    return IsLink(row, column) ? linkFont_ : plainFont_;
}

void CLinkListCtrl::ApplyCellStyle(int row, int column) {
    QTableWidgetItem* cell = item(row, column);
    if (cell == nullptr) return;
    cell->setForeground(CellTextColor(row, column));
    cell->setFont(CellFont(row, column));
}

QRect CLinkListCtrl::CellTextRect(int row, int column) const {
    const QTableWidgetItem* cell = item(row, column);
    if (cell == nullptr || cell->text().isEmpty()) return {};
    const QRect area = visualRect(indexFromItem(cell));
    // The view draws a cell's text from its left edge after the focus frame margin.
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    const int width = QFontMetrics(CellFont(row, column)).horizontalAdvance(cell->text());
    return QRect(area.left() + margin, area.top(), width, area.height()).intersected(area);
}

std::optional<CLinkListCtrl::Cell> CLinkListCtrl::HitTestText(const QPoint& position) const {
    const QModelIndex index = indexAt(position);
    if (!index.isValid()) return std::nullopt;
    if (!CellTextRect(index.row(), index.column()).contains(position)) return std::nullopt;
    return Cell{index.row(), index.column()};
}

void CLinkListCtrl::UpdateCursor(const QPoint& position) {
    const std::optional<Cell> hit = HitTestText(position);
    const bool onLink = hit && IsLink(hit->row, hit->column);
    viewport()->setCursor(onLink ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void CLinkListCtrl::mouseMoveEvent(QMouseEvent* event) {
    UpdateCursor(event->position().toPoint());
    QTableWidget::mouseMoveEvent(event);
}

void CLinkListCtrl::leaveEvent(QEvent* event) {
    viewport()->setCursor(Qt::ArrowCursor);
    QTableWidget::leaveEvent(event);
}

void CLinkListCtrl::mouseReleaseEvent(QMouseEvent* event) {
    QTableWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton) return;
    if (const std::optional<Cell> hit = HitTestText(event->position().toPoint())) {
        emit cellTextClicked(hit->row, hit->column);
    }
}

void CLinkListCtrl::keyPressEvent(QKeyEvent* event) {
    const bool activates = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
                           event->key() == Qt::Key_Space;
    const QModelIndex current = currentIndex();
    if (activates && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && current.isValid() &&
        IsLink(current.row(), current.column())) {
        // Taken here, so that Enter does not also press the dialog's default button.
        event->accept();
        emit cellTextClicked(current.row(), current.column());
        return;
    }
    QTableWidget::keyPressEvent(event);
}
