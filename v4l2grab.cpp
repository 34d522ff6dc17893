// The capture module, in the order it runs: set-up, grab, the guard, conversion, release.
#include "v4l2grab.h"

#include "yuyv_bgr.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

static const char *const DEVICE_PATH = "/dev/video0";
static constexpr unsigned int BUFFERS_REQUESTED = 4;
static constexpr int FRAME_WAIT_MS = 5000;
// Bounds on what a faulty driver could otherwise keep going forever.
static constexpr int INTERRUPTIONS_RETRIED = 100;
static constexpr unsigned int FORMATS_LISTED = 256;

static int fd = -1;
static struct v4l2_capability cap;

struct v4l2_fmtdesc fmtdesc;
struct v4l2_format fmt;
struct v4l2_requestbuffers req;
struct v4l2_buffer buf;
int type;
MappedBuffer *buffers;
unsigned char frame_buffer[FRAME_BUFFER_BYTES];

static bool setup_succeeded;
// Entries 0 .. buffers_mapped - 1 of buffers hold live mappings.
static unsigned int buffers_mapped;
static bool streaming;
// Index of the buffer the driver handed back full, and how much of it it filled;
// -1 until a grab succeeds.
static long frame_index = -1;
static std::uint32_t frame_bytes;

// Retries a call a signal interrupted; one that is interrupted every time fails.
static int xioctl(int fh, unsigned long request, void *arg)
{
    int result;
    int retries = 0;
    do {
        result = ioctl(fh, request, arg);
    } while (result == -1 && errno == EINTR && retries++ < INTERRUPTIONS_RETRIED);
    return result;
}

int init_v4l2()
{
    setup_succeeded = false;
    memset(&cap, 0, sizeof cap);
    memset(&fmtdesc, 0, sizeof fmtdesc);
    memset(&fmt, 0, sizeof fmt);

    // Non-blocking: a DQBUF after a wake-up without a frame fails instead of waiting unbounded.
    fd = open(DEVICE_PATH, O_RDWR | O_NONBLOCK);
    if (fd == -1) {
        puts("Error opening V4L interface");
        return 0;
    }

    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == -1) {
        printf("Error opening device %s: unable to query device.\n", DEVICE_PATH);
        return 0;
    }
    // The driver fills these; a faulty one may leave them unterminated.
    cap.driver[sizeof cap.driver - 1] = '\0';
    cap.card[sizeof cap.card - 1] = '\0';
    cap.bus_info[sizeof cap.bus_info - 1] = '\0';
    printf("driver:\t\t%s\n", reinterpret_cast<const char *>(cap.driver));
    printf("card:\t\t%s\n", reinterpret_cast<const char *>(cap.card));
    printf("bus_info:\t%s\n", reinterpret_cast<const char *>(cap.bus_info));
    printf("version:\t%d\n", static_cast<int>(cap.version));
    printf("capabili ties:\t%x\n", cap.capabilities);
    if (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)
        printf("Device %s: supports capture.\n", DEVICE_PATH);
    if (cap.capabilities & V4L2_CAP_STREAMING)
        printf("Device %s: supports streaming.\n", DEVICE_PATH);

    fmtdesc.index = 0;
    fmtdesc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    puts("Support format:");
    // A driver that answers every index would otherwise be listed forever.
    for (unsigned int listed = 0;
         listed < FORMATS_LISTED && xioctl(fd, VIDIOC_ENUM_FMT, &fmtdesc) != -1; ++listed) {
        // The driver fills description; a faulty one may leave it unterminated.
        fmtdesc.description[sizeof fmtdesc.description - 1] = '\0';
        printf("\t%d.%s\n", static_cast<int>(fmtdesc.index + 1),
               reinterpret_cast<const char *>(fmtdesc.description));
        fmtdesc.index++;
    }

    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = FRAME_WIDTH;
    fmt.fmt.pix.height = FRAME_HEIGHT;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) == -1) {
        puts("Unable to set format");
        return 0;
    }
    if (xioctl(fd, VIDIOC_G_FMT, &fmt) == -1) {
        puts("Unable to get format");
        return 0;
    }

    const std::uint32_t fourcc = fmt.fmt.pix.pixelformat;
    printf("fmt.type:\t\t%d\n", static_cast<int>(fmt.type));
    printf("pix.pixelformat:\t%c%c%c%c\n", fourcc & 0xFF, (fourcc >> 8) & 0xFF,
           (fourcc >> 16) & 0xFF, (fourcc >> 24) & 0xFF);
    printf("pix.height:\t\t%d\n", static_cast<int>(fmt.fmt.pix.height));
    printf("pix.width:\t\t%d\n", static_cast<int>(fmt.fmt.pix.width));
    printf("pix.field:\t\t%d\n", static_cast<int>(fmt.fmt.pix.field));
    printf("init %s \t[OK]\n", DEVICE_PATH);
    setup_succeeded = true;
    return 1;
}

static long milliseconds_until(const struct timespec &deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long remaining =
        (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
    return remaining > 0 ? remaining : 0;
}

// Drivers may pad rows; a row is never shorter than 640 YUYV pixels.
static std::uint64_t yuyv_row_step()
{
    const std::uint64_t reported = fmt.fmt.pix.bytesperline;
    return reported > YUYV_ROW_BYTES ? reported : YUYV_ROW_BYTES;
}

static std::uint64_t yuyv_frame_bytes()
{
    return yuyv_row_step() * FRAME_HEIGHT;
}

// The format the conversion reads: 640 x 480 YUYV.
static bool yuyv_640x480()
{
    return fmt.type == V4L2_BUF_TYPE_VIDEO_CAPTURE && fmt.fmt.pix.width == FRAME_WIDTH &&
           fmt.fmt.pix.height == FRAME_HEIGHT && fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV;
}

// A dequeued buffer the driver flags as damaged, or a frame of the converted format cut short
// (a frame of any other format is never converted, so only its flag counts).
static bool frame_damaged(const struct v4l2_buffer &dequeued)
{
    return (dequeued.flags & V4L2_BUF_FLAG_ERROR) ||
           (yuyv_640x480() && dequeued.bytesused < yuyv_frame_bytes());
}

// Waits until deadline for the driver to fill a buffer; signals do not restart the clock.
// Returns 1 when a buffer is ready, 0 on timeout, -1 on error.
static int wait_for_frame(const struct timespec &deadline)
{
    struct pollfd device = {fd, POLLIN, 0};
    for (;;) {
        const long remaining = milliseconds_until(deadline);
        // A poll of 0 ms still reports a buffer that is done: a driver that completes every
        // requeued buffer at once would otherwise keep the grab going past its bound.
        if (remaining == 0)
            return 0;
        const int ready = poll(&device, 1, static_cast<int>(remaining));
        if (ready >= 0)
            return ready > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

int v4l2_grab()
{
    frame_index = -1;
    memset(&req, 0, sizeof req);
    req.count = BUFFERS_REQUESTED;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) == -1)
        puts("request for buffers error");

    // The driver decides how many buffers it grants, but no more than VIDEO_MAX_FRAME are
    // used, so a wild count cannot size the table; a grant of none still gets a table, so it
    // never reads as out of memory.
    const unsigned int granted = req.count < VIDEO_MAX_FRAME ? req.count : VIDEO_MAX_FRAME;
    buffers = static_cast<MappedBuffer *>(calloc(granted ? granted : 1, sizeof *buffers));
    if (!buffers) {
        puts("Out of memory");
        return 0;
    }

    for (unsigned int i = 0; i < granted; ++i) {
        memset(&buf, 0, sizeof buf);
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_QUERYBUF, &buf) == -1) {
            puts("query buffer error");
            return 0;
        }
        buffers[i].length = buf.length;
        buffers[i].start =
            mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (buffers[i].start == MAP_FAILED) {
            puts("buffer map error");
            return 0;
        }
        buffers_mapped = i + 1;
    }

    for (unsigned int i = 0; i < granted; ++i) {
        memset(&buf, 0, sizeof buf);
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) {
            puts("queue buffer error");
            return 0;
        }
    }

    type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) == -1) {
        puts("stream on error");
        return 0;
    }
    streaming = true;

    // One bound for the whole grab: damaged frames given back do not restart it.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += FRAME_WAIT_MS / 1000;
    bool damaged_seen = false;
    for (;;) {
        const int ready = wait_for_frame(deadline);
        if (ready == 0) {
            puts(damaged_seen ? "grab frame error: only damaged frames" : "grab frame timeout");
            return 0;
        }
        memset(&buf, 0, sizeof buf);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        // Non-blocking: a wake-up without a frame (EAGAIN) ends the grab rather than polling
        // again on a device that may keep saying it is ready.
        if (ready < 0 || xioctl(fd, VIDIOC_DQBUF, &buf) == -1) {
            puts("dequeue buffer error");
            return 0;
        }
        if (!frame_damaged(buf))
            break;
        // Damage is recoverable: the buffer goes back to the driver and streaming goes on.
        damaged_seen = true;
        if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) {
            puts("queue buffer error");
            return 0;
        }
    }
    frame_index = buf.index;
    frame_bytes = buf.bytesused;
    puts("grab yuyv OK");
    return 1;
}

bool v4l2_frame_convertible()
{
    return setup_succeeded && frame_index >= 0 && yuyv_640x480() &&
           static_cast<unsigned long>(frame_index) < buffers_mapped &&
           buffers[frame_index].length >= yuyv_frame_bytes() && frame_bytes >= yuyv_frame_bytes();
}

void yuyv_2_rgb888()
{
    if (!v4l2_frame_convertible())
        return;
    yuyv_frame_to_bgr(static_cast<const unsigned char *>(buffers[frame_index].start),
                      yuyv_row_step(), frame_buffer);
    puts("change to RGB OK ");
}

int close_v4l2()
{
    if (streaming) {
        type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(fd, VIDIOC_STREAMOFF, &type);
        streaming = false;
    }
    // Buffers stay owned by the driver until unmapped.
    while (buffers_mapped > 0) {
        --buffers_mapped;
        munmap(buffers[buffers_mapped].start, buffers[buffers_mapped].length);
    }
    free(buffers);
    buffers = nullptr;
    frame_index = -1;
    setup_succeeded = false;

    if (fd == -1)
        return 0;
    close(fd);
    fd = -1;
    return 1;
}
