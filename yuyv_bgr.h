// The exact YUYV to BGR conversion of one 640 x 480 camera frame, and the frame's geometry.
#pragma once

#include <cstddef>

constexpr int FRAME_WIDTH = 640;
constexpr int FRAME_HEIGHT = 480;
constexpr std::size_t YUYV_ROW_BYTES = FRAME_WIDTH * 2;
constexpr std::size_t BGR_ROW_BYTES = FRAME_WIDTH * 3;
constexpr std::size_t FRAME_BUFFER_BYTES = BGR_ROW_BYTES * FRAME_HEIGHT;

// Converts one 640 x 480 YUYV frame whose rows lie row_step bytes apart into
// bottom-up BGR rows (the first camera row becomes the last row of dst).
void yuyv_frame_to_bgr(const unsigned char *src, std::size_t row_step, unsigned char *dst);
