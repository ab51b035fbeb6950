/*
 * Paints a test chart into a fresh image sized in pixels, from top to bottom: the bands, the page
 * number, then the caption. Margins, bands and font sizes derive from the width and height, so the
 * layout scales with the page. The helpers draw on the painter they are handed and leave their pen
 * and brush set on it. Text is drawn only when a GUI application exists.
 */
#include "test_page.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

namespace {

constexpr QRgb kColourBars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff, 0x000000};

QFont PixelFont(int pixels, bool bold) {
    QFont font(QStringLiteral("Sans Serif"));
    font.setPixelSize(std::max(1, pixels));
    font.setBold(bold);
    return font;
}

// Both edges come from the band's full width, so rounding leaves no gap or overlap and the last
// bar ends at the band's edge: 100 pixels give edges at 0, 12, 25, 37 and so on up to 100.
void DrawColourBars(QPainter& painter, const QRect& band) {
    const int bars = static_cast<int>(std::size(kColourBars));
    for (int i = 0; i < bars; ++i) {
        const int left = band.left() + band.width() * i / bars;
        const int right = band.left() + band.width() * (i + 1) / bars;
        painter.fillRect(QRect(left, band.top(), right - left, band.height()), QColor(kColourBars[i]));
    }
}

void DrawGreyRamp(QPainter& painter, const QRect& band) {
    QLinearGradient ramp(band.topLeft(), band.topRight());
    ramp.setColorAt(0, Qt::black);
    ramp.setColorAt(1, Qt::white);
    painter.fillRect(band, ramp);
}

void Outline(QPainter& painter, const QRect& band) {
    painter.setPen(Qt::black);
    painter.setBrush(Qt::NoBrush);
    // With a one-pixel pen drawRect reaches one pixel past the rectangle's width and height;
    // shrinking it keeps the line inside the band.
    painter.drawRect(band.adjusted(0, 0, -1, -1));
}

// The largest font up to `pixels` high in which `text` fits `width`.
QFont FittingFont(const QString& text, int pixels, int width) {
    QFont font = PixelFont(pixels, false);
    const int advance = QFontMetrics(font).horizontalAdvance(text);
    // Scales in proportion to the measured width: 20 pixels with an advance of 800 in a width of
    // 400 become 10. Qt rejects a pixel size of 0, hence the floor of 1.
    if (advance > width && advance > 0) font.setPixelSize(std::max(1, pixels * width / advance));
    return font;
}

}  // namespace

QImage RenderTestPage(QSize size, const PageLabel& label) {
    QImage page(size, QImage::Format_RGB32);
    // An empty size or a failed allocation gives a null image, which cannot be painted on; the
    // caller gets it back as it is.
    if (page.isNull()) return page;
    page.fill(Qt::white);

    const int w = size.width();
    const int h = size.height();
    const int margin = std::min(w, h) / 20;
    QPainter painter(&page);
    painter.setRenderHint(QPainter::Antialiasing, false);

    // Fonts need a GUI application; without one the chart comes without its words.
    const bool canWrite = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    const int textHeight = std::max(1, h / 30);
    painter.setPen(Qt::black);
    if (canWrite) {
        painter.setFont(PixelFont(textHeight, true));
        painter.drawText(QRect(margin, margin, w - 2 * margin, textHeight * 3 / 2), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("TOP"));
    }

    // For 800 by 1000 pixels the margin is 40 and the text height 33, so the bars start at 106 and
    // the ramp at 251.
    const int barsTop = margin + textHeight * 2;
    const QRect bars(margin, barsTop, w - 2 * margin, h / 8);
    const QRect ramp(margin, bars.bottom() + 1 + margin / 2, w - 2 * margin, h / 12);
    DrawColourBars(painter, bars);
    DrawGreyRamp(painter, ramp);
    Outline(painter, bars);
    Outline(painter, ramp);

    painter.setPen(Qt::black);
    painter.drawRect(0, 0, w - 1, h - 1);
    if (!canWrite) return page;
    painter.setFont(PixelFont(h * 2 / 5, true));
    painter.drawText(QRect(0, h / 3, w, h / 2), Qt::AlignCenter, QString::number(label.number));

    const QString caption = QStringLiteral("Virtual Scanner \u2014 page %1 of %2 \u2014 %3-bit, %4 \u00d7 %5 pixels, %6 dpi")
                                .arg(label.number)
                                .arg(label.count)
                                .arg(label.bitsPerPixel)
                                .arg(w)
                                .arg(h)
                                .arg(label.resolution);
    painter.setFont(FittingFont(caption, textHeight, w - 2 * margin));
    painter.drawText(QRect(margin, h - margin - textHeight * 2, w - 2 * margin, textHeight * 2), Qt::AlignCenter,
                     caption);
    return page;
}
