// The program icon "MAINICON": eight PNG images compiled in, each square, 8-bit RGBA.
#include <QFile>
#include <QImage>
#include <QtEndian>
#include <gtest/gtest.h>

namespace {

class IconResourceTest : public testing::TestWithParam<int>
{
};

TEST_P(IconResourceTest, IsASquareRgbaPngOfItsSize)
{
    const int size = GetParam();
    const QString path = QStringLiteral(":/icons/%1x%1/quillbox.png").arg(size);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray png = file.readAll();

    // Signature, then the IHDR chunk: width, height, bit depth 8, colour type 6 (RGBA).
    ASSERT_GE(png.size(), 26);
    EXPECT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(png.mid(12, 4), QByteArray("IHDR"));
    EXPECT_EQ(qFromBigEndian<quint32>(png.constData() + 16), quint32(size));
    EXPECT_EQ(qFromBigEndian<quint32>(png.constData() + 20), quint32(size));
    EXPECT_EQ(int(png.at(24)), 8);
    EXPECT_EQ(int(png.at(25)), 6);

    const QImage image = QImage::fromData(png, "PNG");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(size, size));
    EXPECT_TRUE(image.hasAlphaChannel());
    // Real artwork: transparent around the shapes, opaque inside them.
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    int opaque = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            opaque += image.pixelColor(x, y).alpha() == 255 ? 1 : 0;
        }
    }
    EXPECT_GT(opaque, size * size / 4);
}

INSTANTIATE_TEST_SUITE_P(AllSizes, IconResourceTest,
                         testing::Values(16, 24, 32, 48, 64, 72, 96, 128),
                         [](const testing::TestParamInfo<int>& param) {
                             return "Px" + std::to_string(param.param);
                         });

} // namespace
