#pragma once

#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QSize>

#include <initializer_list>

// The program's icons, by resource number, drawn from the SVG pictures compiled into the
// front end's resources.
enum IconNumber : int {
    kIconApplication = 128,  // main window and About box
    kIconDone = 172,         // green check mark
    kIconFailed = 173,       // red cross
    kIconNotRun = 174,       // question mark in a circle
};

// The icon with pixmaps for the usual sizes (16 to 256 pixels for the application icon,
// 16 and 32 for the state icons). A null icon for an unknown number.
QIcon ResourceIcon(int number);

// One square picture of the icon, `size` pixels wide and high, transparent background.
QPixmap ResourcePixmap(int number, int size);

// A list of 16x16 state pictures addressed by position, in the order the icons were given
// (the result list uses {172, 173}, the progress list {174, 172, 173}).
class ImageList {
  public:
    static constexpr int kImageSize = 16;

    ImageList(std::initializer_list<int> iconNumbers);

    int count() const { return static_cast<int>(icons_.size()); }
    QSize imageSize() const { return {kImageSize, kImageSize}; }
    // A null icon for a position outside the list.
    QIcon icon(int index) const;

  private:
    QList<QIcon> icons_;
};
