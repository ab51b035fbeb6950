// The catalogue of saved images and paging through it in the image control.
#pragma once

#include "imaging/imaging_state.h"

#include <cstdint>
#include <string>

class TImage;

// Makes the number current, then shows its file if one is recorded. A file that cannot be
// read raises the control's Exception, with currentImage already moved.
void ShowImage(TImage* imageControl, std::int32_t imageNumber);

// Step one number up or down, but only onto a number that has a file.
void ShowNextImage(TImage* imageControl);
void ShowPrevImage(TImage* imageControl);

// Which saved image the control shows and its place among the saved ones,
// "scan_000002.bmp (2 of 5 saved)"; when the current number has no file (an attempt that gave
// none), that is said too. Empty before anything was shown or attempted.
std::string DescribeShownImage();
