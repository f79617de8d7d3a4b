/*
 * Converts dialog units to pixels from the font's average letter width and its height.
 */
#include "ui/DialogUnits.h"

#include <QFontMetrics>

namespace {

// units * base / divisor, rounded to the nearest integer.
int Scale(int units, int base, int divisor) {
    return (units * base + divisor / 2) / divisor;
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Rounds the average over 52 letters: 364 pixels give 364 / 26 = 14, then 15 / 2 = 7, so X(50)
    // is 352 / 4 = 88.
    baseX_ = (letters / 26 + 1) / 2;
    baseY_ = metrics.height();
}

int DialogUnits::X(int units) const {
    return Scale(units, baseX_, 4);
}

int DialogUnits::Y(int units) const {
    return Scale(units, baseY_, 8);
}
