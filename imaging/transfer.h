// The native-transfer loop that runs when the enabled source reports MSG_XFERREADY.
#pragma once

#include "imaging/imaging_state.h"

#include "twain/twain.h"

class TImage;

// Takes every image the source has ready, saves each as scan_<number>.bmp, then shows the
// image of the last number spent in the control. A nested call while it runs returns at once.
// After the loop, one error box names the files that could not be saved, and an image the
// control cannot show is reported by the application's error display; neither ends the
// program or the session.
void TransferImages(TImage* imageControl);

// Zeroes the record and asks the open source for the pending image's information.
bool GetImageInfo(TW_IMAGEINFO* imageInfo);
