#pragma once

#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>
#include <QSize>
#include <QTableView>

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

// The opening size of a dialog built around `list`: the template size, grown until the list
// shows its columns and rows whole, but no larger than the screen's free area (a list
// taller than that gets its vertical scroll bar, and room for it).
QSize InitialListDialogSize(QDialog& dialog, QTableView& list, const DialogUnits& units,
                            int widthUnits, int heightUnits);

// The largest size a dialog's frame fits into on its screen.
QSize AvailableDialogSize(const QWidget& dialog);
