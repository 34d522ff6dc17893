#include "v4l2grab.h"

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
// Index of the buffer the driver handed back full; -1 until a grab succeeds.
static long frame_index = -1;

static int xioctl(int fh, unsigned long request, void *arg)
{
    int result;
    do {
        result = ioctl(fh, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

static long milliseconds_until(const struct timespec &deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long remaining =
        (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
    return remaining > 0 ? remaining : 0;
}

// Waits at most FRAME_WAIT_MS for the driver to fill a buffer; signals do not
// restart the clock. Returns 1 when a buffer is ready, 0 on timeout, -1 on error.
static int wait_for_frame()
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += FRAME_WAIT_MS / 1000;

    struct pollfd device = {fd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&device, 1, static_cast<int>(milliseconds_until(deadline)));
        if (ready >= 0)
            return ready > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

int init_v4l2()
{
    setup_succeeded = false;
    memset(&cap, 0, sizeof cap);
    memset(&fmtdesc, 0, sizeof fmtdesc);
    memset(&fmt, 0, sizeof fmt);

    fd = open(DEVICE_PATH, O_RDWR);
    if (fd == -1) {
        puts("Error opening V4L interface");
        return 0;
    }

    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == -1) {
        printf("Error opening device %s: unable to query device.\n", DEVICE_PATH);
        return 0;
    }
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
    while (xioctl(fd, VIDIOC_ENUM_FMT, &fmtdesc) != -1) {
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

int v4l2_grab()
{
    frame_index = -1;
    memset(&req, 0, sizeof req);
    req.count = BUFFERS_REQUESTED;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) == -1)
        puts("request for buffers error");

    // The driver decides how many buffers it grants; calloc guards the size product,
    // and a grant of none still gets a table, so it never reads as out of memory.
    const unsigned int granted = req.count;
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

    const int ready = wait_for_frame();
    if (ready == 0) {
        puts("grab frame timeout");
        return 0;
    }
    memset(&buf, 0, sizeof buf);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (ready < 0 || xioctl(fd, VIDIOC_DQBUF, &buf) == -1) {
        puts("dequeue buffer error");
        return 0;
    }
    frame_index = buf.index;
    puts("grab yuyv OK");
    return 1;
}

// Drivers may pad rows; a row is never shorter than 640 YUYV pixels.
static std::uint64_t yuyv_row_step()
{
    const std::uint64_t reported = fmt.fmt.pix.bytesperline;
    return reported > YUYV_ROW_BYTES ? reported : YUYV_ROW_BYTES;
}

bool v4l2_frame_convertible()
{
    return setup_succeeded && frame_index >= 0 && fmt.type == V4L2_BUF_TYPE_VIDEO_CAPTURE &&
           fmt.fmt.pix.width == FRAME_WIDTH && fmt.fmt.pix.height == FRAME_HEIGHT &&
           fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV &&
           static_cast<unsigned long>(frame_index) < buffers_mapped &&
           buffers[frame_index].length >= yuyv_row_step() * FRAME_HEIGHT;
}

static unsigned char to_byte(double value)
{
    const int truncated = static_cast<int>(value);
    return static_cast<unsigned char>(truncated < 0 ? 0 : truncated > 255 ? 255 : truncated);
}

static void store_bgr(unsigned char *out, double y, double u, double v)
{
    out[0] = to_byte(y + 1.772 * u);
    out[1] = to_byte((y - 0.34414 * u) - 0.71414 * v);
    out[2] = to_byte(y + 1.402 * v);
}

void yuyv_frame_to_bgr(const unsigned char *src, std::size_t row_step, unsigned char *dst)
{
    for (int row = 0; row < FRAME_HEIGHT; ++row) {
        const unsigned char *in = src + row * row_step;
        unsigned char *out = dst + (FRAME_HEIGHT - 1 - row) * BGR_ROW_BYTES;
        for (int pair = 0; pair < FRAME_WIDTH / 2; ++pair, in += 4, out += 6) {
            const double u = in[1] - 128;
            const double v = in[3] - 128;
            store_bgr(out, in[0], u, v);
            store_bgr(out + 3, in[2], u, v);
        }
    }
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
