#include "app/StoreChoice.h"

StoreChoice StoreChoiceFromPosition(int position) {
    switch (position) {
        case 1:
            return StoreChoice::PfxFile;
        case 2:
            return StoreChoice::DotNetCard;
        default:
            return StoreChoice::WindowsPersonalStore;
    }
}
