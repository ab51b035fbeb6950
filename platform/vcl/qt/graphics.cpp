// Bitmaps read by Qt's BMP reader, and the image control that shows them.
#include "platform/vcl/qt/vcl_internal.h"
#include "platform/vcl/qt/vcl_qt.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>

struct TBitmap::Impl {
    QImage image;
    std::function<void()> changed;
};

TBitmap::TBitmap()
    : Width([this] { return impl_->image.width(); }),
      Height([this] { return impl_->image.height(); }),
      impl_(std::make_unique<Impl>()) {}

TBitmap::~TBitmap() = default;

namespace {

// Qt's reader says "Unable to read image data" for every failure; the file's own error and a
// look at its signature tell the user more.
QImage ReadBitmap(const std::string& fileName) {
    const auto fail = [&](const QString& reason) {
        return Exception("Cannot load '" + fileName + "': " + reason.toStdString());
    };
    QFile file(QString::fromLocal8Bit(fileName.c_str()));
    if (!file.open(QIODevice::ReadOnly)) throw fail(file.errorString());
    if (file.size() == 0) throw fail(QStringLiteral("the file is empty"));
    QImageReader reader(&file, "bmp");
    // A file is a bitmap by its content; a PNG named .bmp is not one.
    reader.setAutoDetectImageFormat(false);
    if (!reader.canRead()) throw fail(QStringLiteral("not a BMP file"));
    QImage image;
    if (!reader.read(&image)) throw fail(reader.errorString());
    return image;
}

}  // namespace

void TBitmap::LoadFromFile(const std::string& FileName) {
    impl_->image = ReadBitmap(FileName);
    if (impl_->changed) impl_->changed();
    if (OnChange) OnChange(this);
}

bool TBitmap::Empty() const { return impl_->image.isNull(); }

TPicture::TPicture()
    : Bitmap(new TBitmap), Width([this] { return Bitmap->Width.get(); }), Height([this] { return Bitmap->Height.get(); }) {}

TPicture::~TPicture() { delete Bitmap; }

namespace {

class ImageWidget : public QWidget {
public:
    void show(const QImage& image) {
        image_ = image;
        update();
    }

    bool stretch = false;
    bool center = false;

protected:
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) return;
        QPainter painter(this);
        if (stretch) {
            painter.drawImage(rect(), image_);
        } else if (center) {
            painter.drawImage((width() - image_.width()) / 2, (height() - image_.height()) / 2, image_);
        } else {
            painter.drawImage(0, 0, image_);
        }
    }

private:
    QImage image_;
};

ImageWidget* WidgetOf(const TImage* image) { return static_cast<ImageWidget*>(image->impl().widget.data()); }

}  // namespace

TImage::TImage(TComponent* AOwner)
    : TGraphicControl(AOwner, std::make_unique<TControl::Impl>(new ImageWidget)),
      Picture(new TPicture),
      AutoSize([this] { return autoSize_; },
               [this](const bool& on) {
                   autoSize_ = on;
                   FitPicture();
               }),
      Stretch([this] { return WidgetOf(this)->stretch; },
              [this](const bool& on) {
                  WidgetOf(this)->stretch = on;
                  WidgetOf(this)->update();
              }),
      Center([this] { return WidgetOf(this)->center; },
             [this](const bool& on) {
                 WidgetOf(this)->center = on;
                 WidgetOf(this)->update();
             }) {
    SetBounds(0, 0, 105, 105);
    Picture->Bitmap->impl().changed = [this] {
        WidgetOf(this)->show(Picture->Bitmap->impl().image);
        FitPicture();
    };
}

TImage::~TImage() { delete Picture; }

void TImage::FitPicture() {
    if (autoSize_ && !Picture->Bitmap->Empty()) SetBounds(Left, Top, Picture->Bitmap->Width, Picture->Bitmap->Height);
}

namespace vcl_qt {

QImage ImageOf(const TBitmap* bitmap) { return bitmap->impl().image; }

}  // namespace vcl_qt
