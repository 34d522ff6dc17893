// Capture module: one frame from the V4L2 camera at "/dev/video0", taken through
// memory-mapped streaming buffers and converted to bottom-up 24-bit BGR rows.
// Set-up, grab and release return 1 for success and 0 for failure.
#pragma once

#include "yuyv_bgr.h" // the frame's geometry

#include <linux/videodev2.h>

#include <cstdint>

struct MappedBuffer {
    void *start;
    std::uint32_t length;
};

extern struct v4l2_fmtdesc fmtdesc;
extern struct v4l2_format fmt;
extern struct v4l2_requestbuffers req;
extern struct v4l2_buffer buf;
extern int type;
extern MappedBuffer *buffers;
extern unsigned char frame_buffer[FRAME_BUFFER_BYTES];

int init_v4l2();
int v4l2_grab();
// True when the grab left a whole 640 x 480 YUYV frame in a mapped buffer.
bool v4l2_frame_convertible();
void yuyv_2_rgb888();
int close_v4l2();
