#include <QImage>

#include <gtest/gtest.h>

#include "FloatPixMapImage.h"

namespace {

TEST(FloatPixMapImageTest, NullMapGivesNoImage)
{
    EXPECT_TRUE(fpm_imageWithFloatPixMapSourceGamma(nullptr, kFPMGammaLinear).isNull());
}

TEST(FloatPixMapImageTest, LinearGreyIsStoredWithTheFileGamma)
{
    FloatPixMapRef map = FPMCreate(FPMMakeSize(1, 1));
    FPMSetPixel(map, kFPMPointZero, FPMMakeColor(0.5f, 0.5f, 0.5f, 1));
    QImage image = fpm_imageWithFloatPixMapSourceGamma(map, kFPMGammaLinear);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(1, 1));
    const QRgb pixel = image.pixel(0, 0);
    EXPECT_EQ(qRed(pixel), 186); // 0.5 ^ (1 / 2.2) * 255, not 128
    EXPECT_EQ(qGreen(pixel), 186);
    EXPECT_EQ(qBlue(pixel), 186);
    EXPECT_EQ(qAlpha(pixel), 255);
    // The writer works on a copy: the caller's map and reference are untouched.
    EXPECT_EQ(FPMGetPixel(map, kFPMPointZero).r, 0.5f);
    EXPECT_EQ(FPMGetRetainCount(map), 1u);
    FPMRelease(&map);
}

// An HDR map is shown clamped: radiance above 1 is white, the map itself keeps it.
TEST(FloatPixMapImageTest, RadianceAboveOneIsClampedForDisplay)
{
    FloatPixMapRef map = FPMCreate(FPMMakeSize(1, 1));
    FPMSetPixel(map, kFPMPointZero, FPMMakeColor(50.0f, 1.5f, 0.5f, 1));
    QImage image = fpm_imageWithFloatPixMapSourceGamma(map, kFPMGammaLinear);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixel(0, 0), qRgba(255, 255, 186, 255));
    EXPECT_EQ(FPMGetPixel(map, kFPMPointZero).r, 50.0f);
    FPMRelease(&map);
}

TEST(FloatPixMapImageTest, KeepsSizeOrientationAndChannels)
{
    // Three by two, asymmetric: red top left, green top right, blue bottom left, clear elsewhere.
    FloatPixMapRef map = FPMCreate(FPMMakeSize(3, 2));
    FPMSetPixel(map, FPMMakePoint(0, 0), FPMMakeColor(1, 0, 0, 1));
    FPMSetPixel(map, FPMMakePoint(2, 0), FPMMakeColor(0, 1, 0, 1));
    FPMSetPixel(map, FPMMakePoint(0, 1), FPMMakeColor(0, 0, 1, 1));
    QImage image = fpm_imageWithFloatPixMapSourceGamma(map, kFPMGammaSRGB);
    ASSERT_EQ(image.size(), QSize(3, 2));
    EXPECT_EQ(image.pixel(0, 0), qRgba(255, 0, 0, 255));
    EXPECT_EQ(image.pixel(2, 0), qRgba(0, 255, 0, 255));
    EXPECT_EQ(image.pixel(0, 1), qRgba(0, 0, 255, 255));
    EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);
    FPMRelease(&map);
}

} // namespace
