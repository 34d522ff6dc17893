// The YUYV to BGR equations evaluated the plain way, in double precision, truncated
// toward zero and clamped: what the viewer's conversion must match byte for byte.
#pragma once

#include "yuyv_bgr.h"

#include <cstddef>

inline unsigned char referenceByte(double value)
{
    const int truncated = static_cast<int>(value);
    return static_cast<unsigned char>(truncated < 0 ? 0 : truncated > 255 ? 255 : truncated);
}

inline void referencePixel(int y, int uByte, int vByte, unsigned char *bgr)
{
    const double u = uByte - 128;
    const double v = vByte - 128;
    bgr[0] = referenceByte(y + 1.772 * u);
    bgr[1] = referenceByte((y - 0.34414 * u) - 0.71414 * v);
    bgr[2] = referenceByte(y + 1.402 * v);
}

// A 640 x 480 frame whose rows lie step bytes apart, into bottom-up BGR rows.
inline void referenceFrame(const unsigned char *src, std::size_t step, unsigned char *dst)
{
    for (int row = 0; row < FRAME_HEIGHT; ++row) {
        const unsigned char *in = src + row * step;
        unsigned char *out = dst + (FRAME_HEIGHT - 1 - row) * BGR_ROW_BYTES;
        for (int pair = 0; pair < FRAME_WIDTH / 2; ++pair, in += 4, out += 6) {
            referencePixel(in[0], in[1], in[3], out);
            referencePixel(in[2], in[1], in[3], out + 3);
        }
    }
}
