/*
 * A table in which single cells can be links, underlined and in the link colour, and whose columns
 * can have a shortcut key. The set links_ holds the row and column pairs that are links; text
 * colour, font, cursor and keyboard activation all ask it through IsLink. Clicks, Enter, Space and
 * the column keys all end in the signal cellTextClicked. The keys send it for links only, but a
 * left click sends it for the text of any cell, so a receiver that wants links has to ask IsLink
 * itself.
 */
#include "ui/CLinkListCtrl.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionHeaderV2>

namespace {

// Headings drawn as the view draws them, except that a column with a key shows its marked
// text with the key's letter underlined.
class KeyedHeader : public QHeaderView {
  public:
    KeyedHeader(const std::map<int, QString>& keys, QWidget* parent)
        : QHeaderView(Qt::Horizontal, parent), keys_(keys) {}

  protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
        const auto key = keys_.find(logicalIndex);
        if (key == keys_.end() || !rect.isValid()) {
            QHeaderView::paintSection(painter, rect, logicalIndex);
            return;
        }
        QStyleOptionHeaderV2 option;
        initStyleOption(&option);
        initStyleOptionForIndex(&option, logicalIndex);
        option.rect = rect;
        // Replaced only after initStyleOptionForIndex, which fills in the model's own heading and
        // would overwrite the marked text.
        option.text = key->second;
        // The text flag travels with the alignment to the painter, which underlines the
        // letter after "&" and leaves the "&" out.
        option.textAlignment =
            Qt::Alignment(static_cast<int>(option.textAlignment) | Qt::TextShowMnemonic);
        style()->drawControl(QStyle::CE_Header, &option, painter, this);
    }

  private:
    // Refers to the map of the owning table, so a key set after construction is found at the next
    // paint. The header is a child of that table and must not be used to paint without it.
    const std::map<int, QString>& keys_;
};

}  // namespace

CLinkListCtrl::CLinkListCtrl(QWidget* parent) : QTableWidget(parent) {
    auto* header = new KeyedHeader(columnKeys_, this);
    // As the table view sets up its own heading row.
    header->setSectionsClickable(true);
    header->setHighlightSections(true);
    setHorizontalHeader(header);
    // CellFont hands out these two copies, so a font set on the table later does not reach the
    // cells styled here.
    plainFont_ = font();
    linkFont_ = plainFont_;
    linkFont_.setUnderline(true);
    // Without tracking, move events arrive only while a button is held, and the cursor would not
    // change when the pointer just passes over a link.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
}

// A cell that is already a link is not styled again. A cell may be marked before it has an item,
// but the style then has nowhere to go; whoever puts a new item into a marked cell has to call
// ApplyCellStyle afterwards.
void CLinkListCtrl::AddLink(int row, int column) {
    if (links_.insert({row, column}).second) ApplyCellStyle(row, column);
}

void CLinkListCtrl::RemoveLink(int row, int column) {
    if (links_.erase({row, column}) != 0) ApplyCellStyle(row, column);
}

bool CLinkListCtrl::IsLink(int row, int column) const {
    return links_.count({row, column}) != 0;
}

// A second call for the same column replaces the text and the key but keeps the shortcut object,
// so ActivateColumn stays connected just once. Where mnemonics are in use, "&New" gives Alt+N; a
// text without "&" gives no key.
void CLinkListCtrl::SetColumnKey(int column, const QString& markedText) {
    columnKeys_[column] = markedText;
    // The lookup creates a null entry for a new column, and the reference lets the assignment
    // below store the shortcut in the map.
    QShortcut*& shortcut = columnShortcuts_[column];
    if (shortcut == nullptr) {
        shortcut = new QShortcut(this);
        connect(shortcut, &QShortcut::activated, this, [this, column] { ActivateColumn(column); });
    }
    shortcut->setKey(QKeySequence::mnemonic(markedText));
    horizontalHeader()->viewport()->update();
}

// Stays in the current row, or takes row 0 when there is none, and moves to the given column. A
// link there is activated at once; on a plain cell the key only moves the current cell.
void CLinkListCtrl::ActivateColumn(int column) {
    if (column < 0 || column >= columnCount() || isColumnHidden(column) || rowCount() == 0) return;
    const int row = currentRow() >= 0 ? currentRow() : 0;
    setFocus(Qt::ShortcutFocusReason);
    setCurrentCell(row, column);
    if (const QTableWidgetItem* cell = item(row, column)) scrollToItem(cell);
    if (IsLink(row, column)) emit cellTextClicked(row, column);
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

// Covers the text alone, so the blank rest of a wide cell does not count as a hit. Text longer
// than the cell is cut at its edge: in a cell 100 pixels wide with a margin of 3, a text of 150
// gives a rectangle 97 wide.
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
    // The table finishes its own handling first, because a directly connected slot may open a
    // dialog or change the cells.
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
    // Enter on the numeric keypad carries the keypad modifier, so that one is ignored. With Ctrl,
    // Shift or Alt held the key goes to the table as usual.
    if (activates && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
        current.isValid() && IsLink(current.row(), current.column())) {
        // Taken here, so that Enter does not also press the dialog's default button.
        event->accept();
        emit cellTextClicked(current.row(), current.column());
        return;
    }
    QTableWidget::keyPressEvent(event);
}
