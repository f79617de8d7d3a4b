#pragma once

#include <QColor>
#include <QFont>
#include <QTableWidget>

#include <map>
#include <optional>
#include <set>
#include <utility>

class QShortcut;

// A report list whose chosen cells look and act like hyperlinks: a link cell's text is
// blue and underlined, the mouse pointer turns into a hand over it, and a click on a
// cell's text is reported with its row and column. From the keyboard, Enter or Space on
// the current cell activates it when it is a link, as a click on its text would. A column
// may have a key of its own (a letter pressed with Alt, underlined in its heading) that
// moves to that column of the current row and activates its link.
class CLinkListCtrl : public QTableWidget {
    Q_OBJECT

  public:
    struct Cell {
        int row = 0;
        int column = 0;
        bool operator==(const Cell&) const = default;
    };

    explicit CLinkListCtrl(QWidget* parent = nullptr);

    // Link cells, ordered by row, then column. Adding an existing one changes nothing.
    void AddLink(int row, int column);
    void RemoveLink(int row, int column);
    bool IsLink(int row, int column) const;
    const std::set<std::pair<int, int>>& Links() const { return links_; }

    // How a cell is drawn: links blue and underlined, other cells black and plain.
    QColor CellTextColor(int row, int column) const;
    QFont CellFont(int row, int column) const;
    // Gives an item the colour and font of its cell (done for every link change).
    void ApplyCellStyle(int row, int column);

    // The cell whose text lies under `viewportPosition`, if any.
    std::optional<Cell> HitTestText(const QPoint& viewportPosition) const;
    // The area of a cell's text in viewport coordinates (empty for an empty cell).
    QRect CellTextRect(int row, int column) const;

    // Gives `column` the key marked by "&" in `markedText`; the heading shows that text with
    // the letter underlined (the heading's own text stays as it is).
    void SetColumnKey(int column, const QString& markedText);
    // The marked texts of the columns that have a key, by column.
    const std::map<int, QString>& ColumnKeys() const { return columnKeys_; }
    // What the key of `column` does: the focus to the list, the current cell to that column
    // of the current row (the first row when there is none), and, when that cell is a
    // link, its activation. A hidden column or an empty list does nothing.
    void ActivateColumn(int column);

    static QColor LinkColor() { return QColor(0, 0, 255); }
    static QColor TextColor() { return QColor(0, 0, 0); }

  signals:
    // A left click on the text of a cell (link or not), or Enter or Space on a link cell.
    void cellTextClicked(int row, int column);

  protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    void UpdateCursor(const QPoint& viewportPosition);

    std::set<std::pair<int, int>> links_;
    std::map<int, QString> columnKeys_;
    std::map<int, QShortcut*> columnShortcuts_;
    QFont plainFont_;
    QFont linkFont_;
};
