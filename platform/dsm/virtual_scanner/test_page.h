// The page the virtual scanner "scans": a test chart a person recognises at a glance.
#pragma once

#include <QImage>
#include <QSize>

struct PageLabel {
    int number;  // 1-based within the scan
    int count;   // pages in the scan
    int bitsPerPixel;
    int resolution;
};

// Colour bars across the top, a grey ramp below them, the page number large in the middle,
// a line of text saying what the page is, and TOP marked, so a flipped image shows at once.
// Format_RGB32.
QImage RenderTestPage(QSize size, const PageLabel& label);
