// The picture the viewer must show for a 640x480 YUYV frame: the reference equations'
// bottom-up BGR rows, as the viewer's BMP holds them, shown top row first; and the same
// picture one pixel off, which a screen that shows the picture must not show.
#pragma once

#include "yuyv_reference.h"

#include <QByteArray>
#include <QImage>

#include <vector>

inline QImage referencePicture(const QByteArray &frame)
{
    std::vector<unsigned char> bgr(FRAME_BUFFER_BYTES);
    referenceFrame(reinterpret_cast<const unsigned char *>(frame.constData()), YUYV_ROW_BYTES,
                   bgr.data());
    QImage picture(FRAME_WIDTH, FRAME_HEIGHT, QImage::Format_RGB32);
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
