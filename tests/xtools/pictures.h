// Finding a picture on a screen, as a person looking at it would: pure image work, no
// window system, so that the board's tests use it on a framebuffer's contents too.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <optional>

namespace xtools {

// Where inside area the screenshot shows exactly the pixels of picture (RGB compared, alpha
// ignored).
std::optional<QPoint> findPicture(const QImage &shot, const QRect &area, const QImage &picture);
// True when the one-pixel frame around rect is all painted with something other than black,
// so a black picture is seen inside a painted window, not in an unpainted one.
bool framedByNonBlack(const QImage &shot, const QRect &rect);

} // namespace xtools
