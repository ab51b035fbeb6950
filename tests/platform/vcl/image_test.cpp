#include "tests/platform/vcl/vcl_fixture.h"

#include <QFile>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <string>

namespace {

class ImageTest : public VclTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(directory.isValid());
        form = CreateMainForm();
        form->ClientWidth = 414;
        form->ClientHeight = 313;
        box = new TScrollBox(form);
        box->Parent = form;
        box->Align = alClient;
        image = new TImage(form);
        image->Parent = box;
        image->SetBounds(0, 0, 410, 309);
        image->AutoSize = true;
        form->Show();
        QCoreApplication::processEvents();
    }

    std::string PathOf(const char* name) const { return directory.filePath(name).toStdString(); }

    std::string WriteBitmap(const char* name, int width, int height) const {
        QImage picture(width, height, QImage::Format_RGB888);
        picture.fill(Qt::darkCyan);
        EXPECT_TRUE(picture.save(QString::fromStdString(PathOf(name)), "BMP"));
        return PathOf(name);
    }

    std::string WriteFile(const char* name, const QByteArray& content) const {
        QFile file(QString::fromStdString(PathOf(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return PathOf(name);
    }

    // The message names the file as given, then the reason.
    static std::string LoadFailure(TImage* image, const std::string& path) {
        try {
            image->Picture->Bitmap->LoadFromFile(path);
        } catch (const Exception& error) {
            const std::string prefix = "Cannot load '" + path + "': ";
            EXPECT_EQ(error.Message.rfind(prefix, 0), 0u) << error.Message;
            return error.Message.substr(prefix.size());
        }
        ADD_FAILURE() << "loaded " << path;
        return {};
    }

    QTemporaryDir directory;
    RecordingForm* form = nullptr;
    TScrollBox* box = nullptr;
    TImage* image = nullptr;
};

TEST_F(ImageTest, LoadsABitmapAndTakesItsSize) {
    image->Picture->Bitmap->LoadFromFile(WriteBitmap("scan_000001.bmp", 37, 21));
    EXPECT_EQ(image->Picture->Bitmap->Width.get(), 37);
    EXPECT_EQ(image->Picture->Bitmap->Height.get(), 21);
    EXPECT_EQ(image->Width.get(), 37);
    EXPECT_EQ(image->Height.get(), 21);
    EXPECT_EQ(vcl_qt::ImageOf(image->Picture->Bitmap).pixelColor(5, 5), QColor(Qt::darkCyan));
}

TEST_F(ImageTest, FailedLoadNamesTheFileAndTheReasonAndKeepsThePicture) {
    image->Picture->Bitmap->LoadFromFile(WriteBitmap("scan_000001.bmp", 37, 21));
    QImage png(8, 8, QImage::Format_RGB32);
    png.fill(Qt::red);
    ASSERT_TRUE(png.save(QString::fromStdString(PathOf("scan_000003.bmp")), "PNG"));

    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {PathOf("scan_000002.bmp"), "No such file or directory"},
        {PathOf("scan_000003.bmp"), "not a BMP file"},
        {WriteFile("scan_000004.bmp", "BM but cut short"), "Unable to read image data"},
        {WriteFile("scan_000005.bmp", ""), "the file is empty"},
        {directory.path().toStdString(), "file to open is a directory"},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.path);
        EXPECT_EQ(LoadFailure(image, failure.path), failure.reason);
        EXPECT_EQ(image->Picture->Bitmap->Width.get(), 37);
        EXPECT_EQ(image->Width.get(), 37);
    }
}

TEST_F(ImageTest, ScrollBarsAppearWhenThePictureIsLargerThanTheBox) {
    QScrollArea* area = vcl_qt::ScrollAreaOf(box);
    image->Picture->Bitmap->LoadFromFile(WriteBitmap("small.bmp", 400, 300));
    QCoreApplication::processEvents();
    EXPECT_FALSE(box->HorzScrollBar->IsScrollBarVisible);
    EXPECT_FALSE(box->VertScrollBar->IsScrollBarVisible);

    image->Picture->Bitmap->LoadFromFile(WriteBitmap("large.bmp", 900, 700));
    QCoreApplication::processEvents();
    EXPECT_EQ(image->Width.get(), 900);
    EXPECT_TRUE(box->HorzScrollBar->IsScrollBarVisible);
    EXPECT_TRUE(box->VertScrollBar->IsScrollBarVisible);
    EXPECT_EQ(area->horizontalScrollBar()->maximum(), 900 - area->viewport()->width());
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 700 - area->viewport()->height());
}

}  // namespace
