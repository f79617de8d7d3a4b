/*
 * Renders numbered SVG resources into square pixmaps and gathers these into icons, either at
 * several sizes or as an indexed list of one size. An unknown number has an empty path, which
 * yields a null pixmap and in turn an icon without images.
 */
#include "ui/Icons.h"

#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include "ui/UiResources.h"

namespace {

QString IconPath(int number) {
    switch (number) {
        case kIconApplication:
            return QStringLiteral(":/certrefresh/icons/128_application.svg");
        case kIconDone:
            return QStringLiteral(":/certrefresh/icons/172_done.svg");
        case kIconFailed:
            return QStringLiteral(":/certrefresh/icons/173_failed.svg");
        case kIconNotRun:
            return QStringLiteral(":/certrefresh/icons/174_not_run.svg");
        default:
            return {};
    }
}

QList<int> IconSizes(int number) {
    if (number == kIconApplication) return {16, 24, 32, 48, 64, 128, 256};
    return {16, 32};
}

}  // namespace

QPixmap ResourcePixmap(int number, int size) {
    const QString path = IconPath(number);
    if (path.isEmpty() || size <= 0) return {};
    // The resources must be registered before the renderer opens a path inside them.
    InitUiResources();
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) return {};
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels, and the drawing may not cover them all.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, size, size));
    painter.end();
    return QPixmap::fromImage(image);
}

QIcon ResourceIcon(int number) {
    QIcon icon;
    for (int size : IconSizes(number)) {
        const QPixmap pixmap = ResourcePixmap(number, size);
        if (!pixmap.isNull()) icon.addPixmap(pixmap);
    }
    return icon;
}

ImageList::ImageList(std::initializer_list<int> iconNumbers) {
    for (int number : iconNumbers) {
        QIcon icon;
        // An icon is appended even when its pixmap is null, so that later icons keep the index
        // given by their position in the list.
        icon.addPixmap(ResourcePixmap(number, kImageSize));
        icons_.append(icon);
    }
}

QIcon ImageList::icon(int index) const {
    if (index < 0 || index >= icons_.size()) return {};
    return icons_[index];
}
