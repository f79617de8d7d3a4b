#include "DialogLayout.h"

#include <QLayout>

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
