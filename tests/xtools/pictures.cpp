/*
 * Looks for one image inside another by exact pixel comparison, and checks that the border around
 * a rectangle is painted. Both functions work on QImage data alone and keep no state between
 * calls.
 */
#include "pictures.h"

#include <cstring>

namespace xtools {

std::optional<QPoint> findPicture(const QImage &shot, const QRect &area, const QImage &picture)
{
    if (shot.isNull() || picture.isNull())
        return std::nullopt;
    // Opaque 32-bit pixels on both sides, so rows compare with memcmp.
    const QImage s = shot.convertToFormat(QImage::Format_RGB32);
    const QImage p = picture.convertToFormat(QImage::Format_RGB32);
    // Candidate top-left corners, kept low enough that no row read runs past the screenshot: a 640
    // wide picture in a 1280 wide shot may start at x 0 to 640.
    const QRect starts =
        area.intersected(QRect(0, 0, s.width() - p.width() + 1, s.height() - p.height() + 1));
    const size_t rowBytes = size_t(p.width()) * sizeof(QRgb);
    for (int y = starts.top(); y <= starts.bottom(); ++y) {
        for (int x = starts.left(); x <= starts.right(); ++x) {
            int row = 0;
            while (row < p.height() &&
                   std::memcmp(reinterpret_cast<const QRgb *>(s.constScanLine(y + row)) + x,
                               p.constScanLine(row), rowBytes) == 0)
                ++row;
            if (row == p.height())
                return QPoint(x, y);
        }
    }
    return std::nullopt;
}

bool framedByNonBlack(const QImage &shot, const QRect &rect)
{
    // The ring lies just outside rect, so a rect touching the screenshot's edge gives false. For x
    // 10 to 13 the ring's columns are 9 and 14.
    const QRect ring = rect.adjusted(-1, -1, 1, 1);
    if (!shot.rect().contains(ring))
        return false;
    auto lit = [&](int x, int y) { return (shot.pixel(x, y) & 0xffffff) != 0; };
    for (int x = ring.left(); x <= ring.right(); ++x)
        if (!lit(x, ring.top()) || !lit(x, ring.bottom()))
            return false;
    for (int y = ring.top(); y <= ring.bottom(); ++y)
        if (!lit(ring.left(), y) || !lit(ring.right(), y))
            return false;
    return true;
}

} // namespace xtools
