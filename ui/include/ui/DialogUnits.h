#pragma once

#include <QFont>
#include <QMargins>
#include <QSize>

// Dialog layouts are given in dialog units: one horizontal unit is a quarter of the dialog
// font's average character width, one vertical unit an eighth of its height. The average
// width is that of the 52 Latin letters, rounded as the original layouts expect.
class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);

    int X(int units) const;
    int Y(int units) const;
    QSize Size(int widthUnits, int heightUnits) const { return {X(widthUnits), Y(heightUnits)}; }
    QMargins Margins(int left, int top, int right, int bottom) const {
        return {X(left), Y(top), X(right), Y(bottom)};
    }

    int baseX() const { return baseX_; }
    int baseY() const { return baseY_; }

  private:
    int baseX_;
    int baseY_;
};
