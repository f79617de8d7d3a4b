#pragma once

#include <QBoxLayout>
#include <QDialog>
#include <QPushButton>
#include <QSize>

#include "ui/DialogUnits.h"

// Small helpers shared by the dialogs' layout code.

// A push button of the layouts' standard 50x14 units.
QPushButton* MakeDialogButton(const QString& text, const DialogUnits& units, QWidget* parent);

// A row holding `widgets` centred, `spacingUnits` apart.
QHBoxLayout* CentredRow(std::initializer_list<QWidget*> widgets, int spacingUnits,
                        const DialogUnits& units);

// The dialog's size in units, or larger when its texts need more room in this font.
QSize InitialDialogSize(QDialog& dialog, const DialogUnits& units, int widthUnits, int heightUnits);
