// A board's screen as the viewer must paint it, for the tests that read a framebuffer back
// (tests/board on the device, tests/images from its dumps): the picture that a YUYV frame
// must give, the same picture one pixel off, and the 32 bpp XRGB8888 rows that Qt's linuxfb
// draws on virtio-gpu's /dev/fb0.
#pragma once

#include "yuyv_reference.h"

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <vector>

namespace board {

// The picture the viewer must show for a YUYV frame: the reference equations' bottom-up BGR
// rows, as the viewer's BMP holds them, shown top row first.
inline QImage referencePicture(const QByteArray &frame)
{
    std::vector<unsigned char> bgr(FRAME_BUFFER_BYTES);
    referenceFrame(reinterpret_cast<const unsigned char *>(frame.constData()), YUYV_ROW_BYTES,
                   bgr.data());
    QImage picture(QSize(FRAME_WIDTH, FRAME_HEIGHT), QImage::Format_RGB32);
    for (int y = 0; y < FRAME_HEIGHT; ++y) {
        const unsigned char *row = bgr.data() + (FRAME_HEIGHT - 1 - y) * BGR_ROW_BYTES;
        for (int x = 0; x < FRAME_WIDTH; ++x)
            picture.setPixel(x, y, qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]));
    }
    return picture;
}

// The same picture but for one pixel: the screen must not show it where it shows picture.
inline QImage oneOff(const QImage &picture)
{
    QImage off = picture.copy();
    const QPoint last(off.width() - 1, off.height() - 1);
    off.setPixel(last, off.pixel(last) ^ 0x000001);
    return off;
}

// The screen held in bytes, rows stride bytes apart; the unused byte of each pixel is ignored.
// A null image when bytes are too few.
inline QImage xrgbScreen(const uchar *bytes, qsizetype size, QSize geometry, int stride)
{
    if (size < qsizetype(stride) * geometry.height() || stride < 4 * geometry.width())
        return QImage();
    QImage screen(geometry, QImage::Format_RGB32);
    for (int y = 0; y < geometry.height(); ++y) {
        const auto *in = reinterpret_cast<const quint32 *>(bytes + qsizetype(y) * stride);
        auto *out = reinterpret_cast<QRgb *>(screen.scanLine(y));
        for (int x = 0; x < geometry.width(); ++x)
            out[x] = in[x] | 0xff000000u;
    }
    return screen;
}

} // namespace board
