// Renders the application's SVG icon to PNG files of the sizes the icon theme wants.
// Usage: render_icon <icon.svg> <output-dir> <size>...
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // At least one size is required. Wrong usage exits with 2, a failed read or write with 1.
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s icon.svg output-dir size...\n", argv[0]);
        return 2;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined pixels, so parts the icon does not cover would otherwise show
        // garbage.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        renderer.render(&painter);
        // Ends painting before the image is saved.
        painter.end();
        const QString path = QString("%1/certrefresh-%2.png").arg(QString::fromLocal8Bit(argv[2])).arg(size);
        // The first failure stops the run; sizes already written stay in the folder.
        if (!image.save(path)) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(path));
            return 1;
        }
    }
    return 0;
}
