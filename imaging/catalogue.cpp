#include "imaging/catalogue.h"

#include "platform/vcl/vcl.h"

namespace {

// The subscript leaves an empty entry behind for a number that had none; an empty name means
// no file, so the catalogue reads the same either way.
bool HasFile(std::int32_t imageNumber) { return !scanFiles[imageNumber].empty(); }

void ShowIfRecorded(TImage* imageControl, std::int32_t imageNumber) {
    if (HasFile(imageNumber)) ShowImage(imageControl, imageNumber);
}

}  // namespace

void ShowImage(TImage* imageControl, std::int32_t imageNumber) {
    currentImage = imageNumber;
    const std::string& fileName = scanFiles[imageNumber];
    if (fileName.empty()) return;
    imageControl->Picture->Bitmap->LoadFromFile(fileName);
}

void ShowNextImage(TImage* imageControl) { ShowIfRecorded(imageControl, StepImageNumber(currentImage, +1)); }

void ShowPrevImage(TImage* imageControl) { ShowIfRecorded(imageControl, StepImageNumber(currentImage, -1)); }
