// The picture the viewer must show for the simulated camera's default frame, worked out by hand
// from simcam's bars, as the end-to-end tests compare a screen with it.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

namespace simcamPicture {

const QSize frameSize(640, 480);

struct Rgb {
    uchar r, g, b;
};

// simcam's Bars, left to right, as the conversion turns their YUV values into
// screen colours (worked out by hand; truncation toward zero, clamped).
inline const Rgb barColours[8] = {
    {255, 255, 255}, // white   Y 255 U 128 V 128
    {255, 255, 0},   // yellow  Y 226 U   0 V 149
    {0, 254, 255},   // cyan    Y 179 U 171 V   1
    {0, 255, 1},     // green   Y 150 U  44 V  21
    {255, 0, 253},   // magenta Y 105 U 212 V 235
    {254, 0, 0},     // red     Y  76 U  85 V 255
    {0, 0, 254},     // blue    Y  29 U 255 V 107
    {0, 0, 0},       // black   Y   0 U 128 V 128
};
constexpr int barWidth = 80;
constexpr int reversedRows = 60; // the top band shows the bars in reverse order

// "bars" for a working camera, anything else for the black picture of a failed grab.
inline QImage expected(const QString &name)
{
    QImage picture(frameSize, QImage::Format_RGB32);
    picture.fill(qRgb(0, 0, 0));
    if (name == QLatin1String("bars")) {
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) {
                const int bar = x / barWidth;
                const Rgb c = barColours[y < reversedRows ? 7 - bar : bar];
                picture.setPixel(x, y, qRgb(c.r, c.g, c.b));
            }
        }
    }
    return picture;
}

} // namespace simcamPicture
