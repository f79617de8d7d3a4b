/*
 * Checks the icons by their pixels rather than against stored pictures. Small colour predicates
 * feed a pixel counter, and the tests set a minimum for the colour a picture must show and zero
 * for one it must not. The remaining tests cover the sizes of the application icon, numbers with
 * no picture, and the order and bounds of an image list.
 */
#include "ui/Icons.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <functional>

namespace {

int CountPixels(const QImage& image, const std::function<bool(const QColor&)>& wanted) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (wanted(image.pixelColor(x, y))) ++count;
        }
    }
    return count;
}

// QImage's comparison also takes the pixel format into account, so both sides are first brought to
// the same one.
bool SameImage(const QImage& a, const QImage& b) {
    return a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

bool Opaque(const QColor& c) {
    return c.alpha() > 200;
}
// The margin over both other channels rules out white and grey: (40, 160, 60) passes, since 160
// exceeds 100 and 120, while (230, 230, 230) fails.
bool Green(const QColor& c) {
    return Opaque(c) && c.green() > c.red() + 60 && c.green() > c.blue() + 60;
}
bool Red(const QColor& c) {
    return Opaque(c) && c.red() > c.green() + 80 && c.red() > c.blue() + 80;
}
// Compared with red only, so a light blue with much green in it still counts.
bool Blue(const QColor& c) {
    return Opaque(c) && c.blue() > c.red() + 60;
}
bool White(const QColor& c) {
    return Opaque(c) && c.red() > 220 && c.green() > 220 && c.blue() > 220;
}

TEST(Icons, StatePicturesShowTheirColours) {
    struct Case {
        int number;
        std::function<bool(const QColor&)> colour;
        std::function<bool(const QColor&)> absent;
    };
    const Case cases[] = {
        {kIconDone, Green, Red},
        {kIconFailed, Red, Green},
        {kIconNotRun, Blue, Red},
    };
    for (const Case& c : cases) {
        const QImage image = ResourcePixmap(c.number, 16).toImage();
        // Stops here on a null or wrongly sized picture, before its corner pixel is read.
        ASSERT_EQ(image.size(), QSize(16, 16)) << c.number;
        EXPECT_GT(CountPixels(image, c.colour), 10) << c.number;
        EXPECT_EQ(CountPixels(image, c.absent), 0) << c.number;
        // The corners stay transparent.
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << c.number;
    }
    // The question mark is white on the blue circle.
    EXPECT_GT(CountPixels(ResourcePixmap(kIconNotRun, 32).toImage(), White), 10);
}

TEST(Icons, ApplicationIconComesInTheUsualSizes) {
    const QIcon icon = ResourceIcon(kIconApplication);
    ASSERT_FALSE(icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
    }
    EXPECT_GT(CountPixels(ResourcePixmap(kIconApplication, 64).toImage(), Green), 50);
}

TEST(Icons, UnknownNumberGivesNullIcon) {
    EXPECT_TRUE(ResourceIcon(999).isNull());
    EXPECT_TRUE(ResourcePixmap(999, 16).isNull());
}

TEST(Icons, ImageListsHold16PixelPicturesInTheGivenOrder) {
    const ImageList progress{kIconNotRun, kIconDone, kIconFailed};
    ASSERT_EQ(progress.count(), 3);
    EXPECT_EQ(progress.imageSize(), QSize(16, 16));
    const int numbers[] = {kIconNotRun, kIconDone, kIconFailed};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(SameImage(progress.icon(i).pixmap(16, 16).toImage(),
                              ResourcePixmap(numbers[i], 16).toImage()))
            << i;
    }
    // One past the end and a negative index both give a null icon.
    EXPECT_TRUE(progress.icon(3).isNull());
    EXPECT_TRUE(progress.icon(-1).isNull());
}

}  // namespace
