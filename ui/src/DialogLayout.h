#pragma once

#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>
#include <QSize>
#include <QTableView>

#include <vector>

#include "ui/DialogUnits.h"

// Small helpers shared by the dialogs' layout code.

// A push button of the layouts' standard 50x14 units.
QPushButton* MakeDialogButton(const QString& text, const DialogUnits& units, QWidget* parent);

// A row holding `widgets` centred, `spacingUnits` apart.
QHBoxLayout* CentredRow(std::initializer_list<QWidget*> widgets, int spacingUnits,
                        const DialogUnits& units);

// The dialog's size in units, or larger when its texts need more room in this font.
QSize InitialDialogSize(QDialog& dialog, const DialogUnits& units, int widthUnits, int heightUnits);

// The room a list needs to show every visible column and row whole: its frame, the
// headers, the sections at their present sizes.
QSize ListContentSize(const QTableView& list);

// Which columns of a list must show whole when the screen is too narrow for all of them.
struct ListColumnFit {
    // Shown whole at the opening size; columns not named here may need scrolling.
    std::vector<int> keyColumns;
    // Give up width for the key columns (widest first, never below their heading); their
    // texts are then shortened at the start, so that the end of a certificate's
    // description, the subject's name, stays in sight.
    std::vector<int> elasticColumns;
};

// The opening size of a dialog built around `list`: the template size, grown until the list
// shows its columns and rows whole, but no larger than the screen's free area (a list
// taller than that gets its vertical scroll bar, and room for it). When the screen is too
// narrow, `fit` (if given) narrows the elastic columns so that the key columns still show
// whole at that size.
QSize InitialListDialogSize(QDialog& dialog, QTableView& list, const DialogUnits& units,
                            int widthUnits, int heightUnits, const ListColumnFit* fit = nullptr);

// The width the list's viewport has for its columns at the list's present size (its frame,
// row headings and a vertical scroll bar, when the rows need one, taken off).
int ListViewportWidth(const QTableView& list);
// The same for the list at `listSize`.
int ListViewportWidth(const QTableView& list, const QSize& listSize);

// Narrows the elastic columns of `fit` until every key column ends within `viewportWidth`.
// False when they cannot all fit even so.
bool FitKeyColumns(QTableView& list, int viewportWidth, const ListColumnFit& fit);

// Resizes a window to `size` (bounded by the screen's free area) around its present centre,
// then moves it as little as needed to keep its frame inside that area: a window that
// grows stays where the user looks instead of running off one edge.
void ResizeWithinScreen(QWidget& window, const QSize& size);

// The largest size a dialog's frame fits into on its screen.
QSize AvailableDialogSize(const QWidget& dialog);
