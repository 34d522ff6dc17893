// The simulated driver: its state machine of formats, buffers and streaming, the ioctls, and
// the device's entry points (open, close, ioctl, mmap, munmap) that the interposed calls hand
// the device's calls to. One mutex guards the state.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

// Guarded mappings tell AddressSanitizer which bytes past a buffer are not the buffer's.
#if defined(__SANITIZE_ADDRESS__)
#define SIMCAM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMCAM_ASAN 1
#endif
#endif
#ifdef SIMCAM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace simcam::internal {

std::atomic<int> g_deviceFd{-1};

namespace {

// Read without the lock, so that a munmap of other memory passes straight through while the
// device has no mappings.
std::atomic<int> g_mappings{0};

// ---------------------------------------------------------------------------------------------
// Formats.

bool isCompressed(std::uint32_t pixelformat)
{
    return pixelformat == V4L2_PIX_FMT_MJPEG || pixelformat == V4L2_PIX_FMT_JPEG ||
           pixelformat == V4L2_PIX_FMT_H264;
}

bool isPlanar420(std::uint32_t pixelformat)
{
    return pixelformat == V4L2_PIX_FMT_NV12 || pixelformat == V4L2_PIX_FMT_NV21 ||
           pixelformat == V4L2_PIX_FMT_YUV420 || pixelformat == V4L2_PIX_FMT_YVU420;
}

std::uint32_t clampU32(std::uint64_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// As a driver computes it: compressed formats have no line length, packed ones bytes a pixel.
std::uint32_t derivedBytesPerLine(const v4l2_pix_format &f)
{
    const std::uint64_t width = f.width;
    if (isCompressed(f.pixelformat))
        return 0;
    if (isPlanar420(f.pixelformat) || f.pixelformat == V4L2_PIX_FMT_GREY)
        return clampU32(width);
    if (f.pixelformat == V4L2_PIX_FMT_RGB24 || f.pixelformat == V4L2_PIX_FMT_BGR24)
        return clampU32(width * 3);
    if (f.pixelformat == V4L2_PIX_FMT_RGB32 || f.pixelformat == V4L2_PIX_FMT_BGR32 ||
        f.pixelformat == V4L2_PIX_FMT_XRGB32 || f.pixelformat == V4L2_PIX_FMT_ARGB32 ||
        f.pixelformat == V4L2_PIX_FMT_XBGR32 || f.pixelformat == V4L2_PIX_FMT_ABGR32)
        return clampU32(width * 4);
    return clampU32(width * 2); // YUYV and the other 16-bit packed formats
}

// A compressed frame gets the worst case of two bytes a pixel.
std::uint32_t derivedSizeImage(const v4l2_pix_format &f)
{
    const std::uint64_t lines = f.height;
    if (isCompressed(f.pixelformat))
        return clampU32(std::uint64_t{f.width} * lines * 2);
    if (isPlanar420(f.pixelformat))
        return clampU32(std::uint64_t{f.bytesperline} * lines * 3 / 2);
    return clampU32(std::uint64_t{f.bytesperline} * lines);
}

// The answer's non-zero fields win over the request; line length and size are then derived.
v4l2_pix_format negotiate(const simcam::FormatAnswer &answer, const v4l2_pix_format &request)
{
    v4l2_pix_format f{};
    f.width = answer.width ? answer.width : request.width;
    f.height = answer.height ? answer.height : request.height;
    f.pixelformat = answer.pixelformat ? answer.pixelformat : request.pixelformat;
    f.field = answer.field ? answer.field : request.field;
    if (f.field == V4L2_FIELD_ANY)
        f.field = V4L2_FIELD_NONE; // a driver always settles on a field order
    f.bytesperline = answer.bytesperline ? answer.bytesperline : derivedBytesPerLine(f);
    f.sizeimage = answer.sizeimage ? answer.sizeimage : derivedSizeImage(f);
    f.colorspace = V4L2_COLORSPACE_SRGB;
    return f;
}

v4l2_pix_format defaultFormat(const Config &config)
{
    v4l2_pix_format request{};
    request.width = 640;
    request.height = 480;
    request.pixelformat = V4L2_PIX_FMT_YUYV;
    request.field = V4L2_FIELD_NONE;
    return negotiate(config.answer, request);
}

} // namespace

State &state()
{
    static State *const s = [] {
        auto *created = new State;
        created->config = simcam::configFromEnvironment();
        created->format = defaultFormat(created->config);
        return created;
    }();
    return *s;
}

namespace {

__attribute__((constructor)) void loadConfiguration()
{
    state();
}

// ---------------------------------------------------------------------------------------------
// Injected failures.

constexpr int kNoIndex = INT_MIN; // the call is not about one buffer

template <typename T> bool contains(const std::vector<T> &v, const T &x)
{
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The errno the step must fail with, or 0. index: the buffer asked for (-1 if none matched).
int injected(State &s, Step step, int index = kNoIndex)
{
    if (contains(s.config.eintrOnce, step) && !contains(s.eintrUsed, step)) {
        s.eintrUsed.push_back(step);
        return EINTR;
    }
    const std::vector<simcam::Interruption> &bursts = s.config.interruptions;
    s.interruptionsUsed.resize(bursts.size());
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        if (bursts[i].step == step && s.interruptionsUsed[i] < bursts[i].times) {
            ++s.interruptionsUsed[i];
            return EINTR;
        }
    }
    for (const simcam::Failure &f : s.config.failures) {
        if (f.step == step && (index == kNoIndex || f.index < 0 || f.index == index))
            return f.error;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Buffers and streaming.

std::size_t pageSize()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

// A length rounded up to whole pages.
std::size_t wholePages(std::size_t bytes)
{
    const std::size_t page = pageSize();
    return (bytes + page - 1) / page * page;
}

bool anyMapped(const State &s)
{
    return std::any_of(s.buffers.begin(), s.buffers.end(),
                       [](const Buffer &b) { return b.maps > 0; });
}

// The memory goes with the memfd; mappings of it stay valid, as with a driver's buffers.
void releaseBuffers(State &s)
{
    if (s.memfd >= 0)
        next_close()(s.memfd);
    s.memfd = -1;
    s.buffers.clear();
    s.queue.clear();
    s.stride = 0;
    ++s.generation;
}

int allocateBuffers(State &s, std::uint32_t count)
{
    const std::uint32_t common = s.config.bufferLength ? s.config.bufferLength : s.format.sizeimage;
    std::vector<Buffer> buffers(count);
    std::uint32_t longest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::vector<std::uint32_t> &own = s.config.bufferLengths;
        buffers[i].length = i < own.size() && own[i] ? own[i] : common;
        longest = std::max(longest, buffers[i].length);
    }
    // A driver's memory runs out somewhere; here a frame never costs more than this to make.
    constexpr std::uint32_t kMostBufferBytes = 64u << 20;
    if (longest > kMostBufferBytes)
        return ENOMEM;
    const std::size_t stride = wholePages(std::max<std::size_t>(longest, 1));
    // Offsets travel in a 32-bit field and the memfd size in an off_t.
    if (stride * count > UINT32_MAX || stride * count > static_cast<std::size_t>(LONG_MAX))
        return ENOMEM;
    const int fd = memfd_create("simcam-buffers", MFD_CLOEXEC);
    if (fd < 0)
        return ENOMEM;
    if (ftruncate(fd, static_cast<off_t>(stride * count)) != 0) {
        next_close()(fd);
        return ENOMEM;
    }
    s.memfd = fd;
    s.stride = stride;
    s.buffers = std::move(buffers);
    return 0;
}

// The buffer whose m.offset this is, or -1.
int bufferAt(const State &s, long long offset)
{
    if (offset < 0 || s.stride == 0 || static_cast<unsigned long long>(offset) % s.stride != 0)
        return -1;
    const unsigned long long index = static_cast<unsigned long long>(offset) / s.stride;
    return index < s.buffers.size() ? static_cast<int>(index) : -1;
}

void setTimer(int fd, long long ns)
{
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    timerfd_settime(fd, 0, &when, nullptr);
}

// Setting the timer also clears any expiry not yet read: the descriptor is unreadable after.
void disarm(State &s)
{
    if (s.fd >= 0)
        setTimer(s.fd, 0);
}

// The next frame is due deliveryDelayMs from now; a zero delay still has to pass through the
// timer.
void armNextFrame(State &s)
{
    if (!s.config.deliver)
        return;
    const long long ns = s.config.deliveryDelayMs > 0 ? s.config.deliveryDelayMs * 1000000LL : 1;
    setTimer(s.fd, ns);
}

void stopStreaming(State &s)
{
    s.streaming = false;
    disarm(s);
    s.queue.clear();
    for (Buffer &b : s.buffers)
        b.queued = false;
}

// The frame has arrived and not been dequeued yet.
bool frameReady(const State &s)
{
    pollfd p{s.fd, POLLIN, 0};
    return s.streaming && next_poll()(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void describe(const State &s, unsigned index, v4l2_buffer &b)
{
    const Buffer &buffer = s.buffers[index];
    v4l2_buffer out{};
    out.index = index;
    out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out.memory = V4L2_MEMORY_MMAP;
    out.length = buffer.length;
    out.m.offset = static_cast<std::uint32_t>(index * s.stride);
    out.field = s.format.field;
    out.bytesused = buffer.bytesused;
    out.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    if (buffer.maps > 0)
        out.flags |= V4L2_BUF_FLAG_MAPPED;
    if (buffer.queued) {
        const bool filled =
            !s.queue.empty() && s.queue.front() == static_cast<int>(index) && frameReady(s);
        out.flags |= filled ? V4L2_BUF_FLAG_DONE : V4L2_BUF_FLAG_QUEUED;
    }
    b = out;
}

// Fills buffer index as the hardware would, never past its length.
void writeFrame(State &s, int index, std::uint32_t bytesused, bool damaged)
{
    const std::vector<std::uint8_t> frame = frameContent(
        s.config, s.format, s.buffers[static_cast<std::size_t>(index)].length, bytesused, damaged);
    const off_t offset = static_cast<off_t>(static_cast<std::size_t>(index) * s.stride);
    if (!frame.empty() && !writeAll(s.memfd, frame.data(), frame.size(), offset))
        warn("cannot write frame into buffer %d: %s", index, std::strerror(errno));
}

// ---------------------------------------------------------------------------------------------
// The ioctls. Each returns 0 or the errno to fail with, and writes nothing back on failure.

bool isCapture(std::uint32_t type)
{
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

// A faulty driver (unterminated) fills the whole field, the text over and over, with no NUL.
template <std::size_t N>
void copyText(std::uint8_t (&dst)[N], const std::string &text, bool unterminated = false)
{
    if (unterminated) {
        const std::string fill = text.empty() ? std::string("?") : text;
        for (std::size_t i = 0; i < N; ++i)
            dst[i] = static_cast<std::uint8_t>(fill[i % fill.size()] ? fill[i % fill.size()] : '?');
        return;
    }
    const std::size_t n = std::min(N - 1, text.size());
    std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, N - n);
}

int queryCap(State &s, v4l2_capability &cap)
{
    if (int e = injected(s, Step::QueryCap))
        return e;
    v4l2_capability out{};
    const bool raw = s.config.unterminatedText;
    copyText(out.driver, s.config.driver, raw);
    copyText(out.card, s.config.card, raw);
    copyText(out.bus_info, s.config.busInfo, raw);
    out.version = s.config.version;
    out.capabilities = s.config.capabilities;
    out.device_caps = s.config.capabilities & ~V4L2_CAP_DEVICE_CAPS;
    if (raw) {
        for (std::uint32_t &word : out.reserved)
            word = 0x3f3f3f3f; // "????": a reader that runs past bus_info keeps going
    }
    cap = out;
    return 0;
}

int enumFormat(State &s, v4l2_fmtdesc &desc)
{
    if (int e = injected(s, Step::EnumFmt))
        return e;
    const std::size_t offered = s.config.formats.size();
    if (!isCapture(desc.type) || offered == 0 ||
        (desc.index >= offered && !s.config.endlessFormats))
        return EINVAL;
    const simcam::FormatDesc &f = s.config.formats[desc.index % offered];
    v4l2_fmtdesc out{};
    out.index = desc.index;
    out.type = desc.type;
    copyText(out.description, f.description, s.config.unterminatedText);
    out.pixelformat = f.pixelformat;
    desc = out;
    return 0;
}

int setFormat(State &s, v4l2_format &format, bool store)
{
    if (store) {
        if (int e = injected(s, Step::SetFmt))
            return e;
    }
    if (!isCapture(format.type))
        return EINVAL;
    if (store && !s.buffers.empty())
        return EBUSY; // the buffers were sized for the current format
    const v4l2_pix_format pix = negotiate(s.config.answer, format.fmt.pix);
    std::memset(&format.fmt, 0, sizeof format.fmt);
    format.fmt.pix = pix;
    if (store)
        s.format = pix;
    return 0;
}

int getFormat(State &s, v4l2_format &format)
{
    if (int e = injected(s, Step::GetFmt))
        return e;
    if (!isCapture(format.type))
        return EINVAL;
    std::memset(&format.fmt, 0, sizeof format.fmt);
    format.fmt.pix = s.format;
    return 0;
}

int requestBuffers(State &s, v4l2_requestbuffers &req)
{
    if (int e = injected(s, Step::ReqBufs))
        return e;
    if (!isCapture(req.type) || req.memory != V4L2_MEMORY_MMAP)
        return EINVAL;
    if (s.streaming || anyMapped(s))
        return EBUSY;
    releaseBuffers(s);
    const std::uint32_t count =
        req.count == 0 ? 0
                       : (s.config.grantBeyondRequest ? s.config.granted
                                                      : std::min(req.count, s.config.granted));
    if (count > 0) {
        if (int e = allocateBuffers(s, count))
            return e;
    }
    req.count = s.config.reportedCount >= 0
                    ? clampU32(static_cast<std::uint64_t>(s.config.reportedCount))
                    : count;
    req.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    return 0;
}

int queryBuffer(State &s, v4l2_buffer &b)
{
    if (int e = injected(s, Step::QueryBuf, static_cast<int>(b.index)))
        return e;
    if (!isCapture(b.type) || b.index >= s.buffers.size())
        return EINVAL;
    describe(s, b.index, b);
    return 0;
}

int queueBuffer(State &s, v4l2_buffer &b)
{
    if (int e = injected(s, Step::QBuf, static_cast<int>(b.index)))
        return e;
    if (!isCapture(b.type) || b.memory != V4L2_MEMORY_MMAP || b.index >= s.buffers.size())
        return EINVAL;
    if (s.buffers[b.index].queued)
        return EINVAL;
    s.buffers[b.index].queued = true;
    s.queue.push_back(static_cast<int>(b.index));
    describe(s, b.index, b);
    return 0;
}

int streamOn(State &s, int type)
{
    if (int e = injected(s, Step::StreamOn))
        return e;
    if (!isCapture(static_cast<std::uint32_t>(type)) || s.buffers.empty())
        return EINVAL;
    if (s.streaming)
        return 0;
    s.streaming = true;
    s.framesSent = 0;
    // One whole frame a STREAMON, after the damaged ones.
    armNextFrame(s);
    return 0;
}

int streamOff(State &s, int type)
{
    if (int e = injected(s, Step::StreamOff))
        return e;
    if (!isCapture(static_cast<std::uint32_t>(type)))
        return EINVAL;
    stopStreaming(s);
    return 0;
}

// The buffer DQBUF hands out, filled in. A configured index is returned as it is, even one that
// is out of range or not queued; no frame is written then. A damaged frame is followed by the
// next, due after the same delay; it lands in the first buffer queued by then.
void completeDequeue(State &s, v4l2_buffer &b)
{
    const int wanted = s.config.dqbufIndex >= 0 ? s.config.dqbufIndex : s.queue.front();
    const bool exists = static_cast<std::size_t>(wanted) < s.buffers.size();
    const std::uint32_t length = exists ? s.buffers[static_cast<std::size_t>(wanted)].length : 0;
    const bool damaged = s.framesSent < s.config.damagedFrames;
    const simcam::Damage damage = s.config.damage;
    const std::uint32_t whole =
        s.config.dqbufBytesUsed >= 0
            ? clampU32(static_cast<std::uint64_t>(s.config.dqbufBytesUsed))
            : std::min(s.format.sizeimage, exists ? length : s.format.sizeimage);
    // Cut short of its rows, whatever a whole frame would report.
    const std::uint64_t rows = std::uint64_t{s.format.bytesperline} * s.format.height;
    const std::uint32_t image = rows > 0 && rows < whole ? static_cast<std::uint32_t>(rows) : whole;
    const std::uint32_t bytesused =
        damaged && damage == simcam::Damage::Short && image > 0 ? image - 1 : whole;
    v4l2_buffer out{};
    out.index = static_cast<std::uint32_t>(wanted);
    out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out.memory = V4L2_MEMORY_MMAP;
    out.field = s.format.field;
    out.bytesused = bytesused;
    out.flags = V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | s.config.dqbufFlags;
    if (damaged && damage == simcam::Damage::Error)
        out.flags |= V4L2_BUF_FLAG_ERROR;
    out.sequence = s.framesSent++;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    out.timestamp.tv_sec = now.tv_sec;
    out.timestamp.tv_usec = now.tv_nsec / 1000;
    if (exists) {
        Buffer &buffer = s.buffers[static_cast<std::size_t>(wanted)];
        out.length = length;
        out.m.offset = static_cast<std::uint32_t>(static_cast<std::size_t>(wanted) * s.stride);
        if (buffer.maps > 0)
            out.flags |= V4L2_BUF_FLAG_MAPPED;
        if (buffer.queued) {
            writeFrame(s, wanted, bytesused, damaged);
            buffer.queued = false;
            buffer.bytesused = bytesused;
            s.queue.erase(std::find(s.queue.begin(), s.queue.end(), wanted));
        }
    }
    // A camera goes on after a damaged frame; after the whole one this one sends no more.
    if (damaged)
        armNextFrame(s);
    b = out;
}

// Waits for the frame without the lock; the timerfd read honours the descriptor's O_NONBLOCK.
int dequeueBuffer(State &s, std::unique_lock<std::mutex> &lock, v4l2_buffer &b)
{
    if (int e = injected(s, Step::DqBuf))
        return e;
    if (!isCapture(b.type) || b.memory != V4L2_MEMORY_MMAP || !s.streaming)
        return EINVAL;
    if (s.config.dqbufIndex < 0 && s.queue.empty())
        return EINVAL; // nothing queued: a driver would wait forever
    const int fd = s.fd;
    const unsigned session = s.session;
    lock.unlock();
    std::uint64_t expiries = 0;
    const ssize_t n = ::read(fd, &expiries, sizeof expiries);
    const int readError = n == sizeof expiries ? 0 : (n < 0 ? errno : EIO);
    lock.lock();
    if (readError == EAGAIN || readError == EINTR)
        return readError;
    if (!s.open || s.session != session || !s.streaming)
        return EINVAL; // stopped while waiting
    if (readError)
        return EIO;
    if (s.config.dqbufIndex < 0 && s.queue.empty())
        return EINVAL;
    completeDequeue(s, b);
    return 0;
}

struct IoctlName {
    unsigned long request;
    const char *name;
};

// Requests this driver does not implement, named so the record reads well.
const IoctlName kOtherIoctls[] = {
    {VIDIOC_G_PARM, "G_PARM"},
    {VIDIOC_S_PARM, "S_PARM"},
    {VIDIOC_ENUMINPUT, "ENUMINPUT"},
    {VIDIOC_G_INPUT, "G_INPUT"},
    {VIDIOC_S_INPUT, "S_INPUT"},
    {VIDIOC_CROPCAP, "CROPCAP"},
    {VIDIOC_G_CROP, "G_CROP"},
    {VIDIOC_S_CROP, "S_CROP"},
    {VIDIOC_G_SELECTION, "G_SELECTION"},
    {VIDIOC_S_SELECTION, "S_SELECTION"},
    {VIDIOC_QUERYCTRL, "QUERYCTRL"},
    {VIDIOC_QUERY_EXT_CTRL, "QUERY_EXT_CTRL"},
    {VIDIOC_G_CTRL, "G_CTRL"},
    {VIDIOC_S_CTRL, "S_CTRL"},
    {VIDIOC_G_EXT_CTRLS, "G_EXT_CTRLS"},
    {VIDIOC_S_EXT_CTRLS, "S_EXT_CTRLS"},
    {VIDIOC_ENUM_FRAMESIZES, "ENUM_FRAMESIZES"},
    {VIDIOC_ENUM_FRAMEINTERVALS, "ENUM_FRAMEINTERVALS"},
    {VIDIOC_G_STD, "G_STD"},
    {VIDIOC_S_STD, "S_STD"},
    {VIDIOC_G_PRIORITY, "G_PRIORITY"},
    {VIDIOC_S_PRIORITY, "S_PRIORITY"},
    {VIDIOC_EXPBUF, "EXPBUF"},
    {VIDIOC_CREATE_BUFS, "CREATE_BUFS"},
    {VIDIOC_PREPARE_BUF, "PREPARE_BUF"},
    {VIDIOC_SUBSCRIBE_EVENT, "SUBSCRIBE_EVENT"},
    {VIDIOC_LOG_STATUS, "LOG_STATUS"},
};

std::string otherIoctlName(unsigned int request)
{
    for (const auto &i : kOtherIoctls) {
        if (static_cast<unsigned int>(i.request) == request)
            return i.name;
    }
    char text[32];
    std::snprintf(text, sizeof text, "ioctl 0x%08x", request);
    return text;
}

// Handled by the kernel for every descriptor; the timerfd answers them itself.
bool isGenericIoctl(unsigned int request, const char *&name)
{
    switch (request) {
    case FIONBIO:
        name = "FIONBIO";
        return true;
    case FIOASYNC:
        name = "FIOASYNC";
        return true;
    case FIOCLEX:
        name = "FIOCLEX";
        return true;
    case FIONCLEX:
        name = "FIONCLEX";
        return true;
    default:
        return false;
    }
}

std::string indexed(const char *name, const v4l2_buffer *b)
{
    return b ? std::string(name) + " " + std::to_string(b->index) : std::string(name);
}

// Returns the error the call fails with (0 on success) and names the call.
int dispatch(State &s, std::unique_lock<std::mutex> &lock, unsigned int request, void *arg,
             std::string &call)
{
    const char *generic = nullptr;
    if (isGenericIoctl(request, generic)) {
        call = generic;
        return next_ioctl()(s.fd, request, arg) == 0 ? 0 : errno;
    }
    switch (request) {
    case VIDIOC_QUERYCAP:
        call = "QUERYCAP";
        return arg ? queryCap(s, *static_cast<v4l2_capability *>(arg)) : EFAULT;
    case VIDIOC_ENUM_FMT:
        call = "ENUM_FMT";
        return arg ? enumFormat(s, *static_cast<v4l2_fmtdesc *>(arg)) : EFAULT;
    case VIDIOC_S_FMT:
        call = "S_FMT";
        return arg ? setFormat(s, *static_cast<v4l2_format *>(arg), true) : EFAULT;
    case VIDIOC_TRY_FMT:
        call = "TRY_FMT";
        return arg ? setFormat(s, *static_cast<v4l2_format *>(arg), false) : EFAULT;
    case VIDIOC_G_FMT:
        call = "G_FMT";
        return arg ? getFormat(s, *static_cast<v4l2_format *>(arg)) : EFAULT;
    case VIDIOC_REQBUFS:
        call = "REQBUFS";
        return arg ? requestBuffers(s, *static_cast<v4l2_requestbuffers *>(arg)) : EFAULT;
    case VIDIOC_QUERYBUF:
        call = indexed("QUERYBUF", static_cast<v4l2_buffer *>(arg));
        return arg ? queryBuffer(s, *static_cast<v4l2_buffer *>(arg)) : EFAULT;
    case VIDIOC_QBUF:
        call = indexed("QBUF", static_cast<v4l2_buffer *>(arg));
        return arg ? queueBuffer(s, *static_cast<v4l2_buffer *>(arg)) : EFAULT;
    case VIDIOC_DQBUF:
        call = "DQBUF";
        return arg ? dequeueBuffer(s, lock, *static_cast<v4l2_buffer *>(arg)) : EFAULT;
    case VIDIOC_STREAMON:
        call = "STREAMON";
        return arg ? streamOn(s, *static_cast<int *>(arg)) : EFAULT;
    case VIDIOC_STREAMOFF:
        call = "STREAMOFF";
        return arg ? streamOff(s, *static_cast<int *>(arg)) : EFAULT;
    default:
        call = otherIoctlName(request);
        return ENOTTY;
    }
}

#if __TIMESIZE == 32
// A 32-bit client built with 64-bit time (_TIME_BITS=64) passes v4l2_buffer with a 64-bit
// timestamp, under request codes of its own size.
struct BufferTime64 {
    std::uint32_t index, type, bytesused, flags, field;
    std::int64_t tvSec, tvUsec;
    v4l2_timecode timecode;
    std::uint32_t sequence, memory;
    union {
        std::uint32_t offset;
        unsigned long userptr;
        void *planes;
        std::int32_t fd;
    } m;
    std::uint32_t length, reserved2;
    std::uint32_t requestFd;
};

constexpr unsigned int kQueryBufTime64 = _IOWR('V', 9, BufferTime64);
constexpr unsigned int kQBufTime64 = _IOWR('V', 15, BufferTime64);
constexpr unsigned int kDqBufTime64 = _IOWR('V', 17, BufferTime64);

v4l2_buffer fromTime64(const BufferTime64 &t)
{
    v4l2_buffer b{};
    b.index = t.index;
    b.type = t.type;
    b.bytesused = t.bytesused;
    b.flags = t.flags;
    b.field = t.field;
    b.timestamp.tv_sec = static_cast<time_t>(t.tvSec);
    b.timestamp.tv_usec = static_cast<suseconds_t>(t.tvUsec);
    b.timecode = t.timecode;
    b.sequence = t.sequence;
    b.memory = t.memory;
    b.m.offset = t.m.offset;
    b.length = t.length;
    return b;
}

void toTime64(const v4l2_buffer &b, BufferTime64 &t)
{
    t.index = b.index;
    t.type = b.type;
    t.bytesused = b.bytesused;
    t.flags = b.flags;
    t.field = b.field;
    t.tvSec = b.timestamp.tv_sec;
    t.tvUsec = b.timestamp.tv_usec;
    t.timecode = b.timecode;
    t.sequence = b.sequence;
    t.memory = b.memory;
    t.m.offset = b.m.offset;
    t.length = b.length;
}

// The request's native twin, or 0.
unsigned int nativeBufferRequest(unsigned int request)
{
    if (request == kQueryBufTime64)
        return VIDIOC_QUERYBUF;
    if (request == kQBufTime64)
        return VIDIOC_QBUF;
    if (request == kDqBufTime64)
        return VIDIOC_DQBUF;
    return 0;
}
#endif

// A guarded mapping: address space for the mapping and one inaccessible page after it.
struct Guard {
    std::uintptr_t page = 0; // the inaccessible page, 0 for an unguarded mapping
    std::size_t span = 0;    // the mapping rounded up to whole pages
};

Guard reserveGuarded(std::size_t length, void *&addr)
{
    const std::size_t page = pageSize();
    Guard guard;
    guard.span = wholePages(length);
    void *region = next_mmap()(nullptr, guard.span + page, PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED)
        return Guard{};
    addr = region;
    guard.page = reinterpret_cast<std::uintptr_t>(region) + guard.span;
    return guard;
}

void releaseGuarded(const Guard &guard, void *addr)
{
    if (guard.page)
        next_munmap()(addr, guard.span + pageSize());
}

// Past the buffer's length the page still maps memory; only the sanitizer can refuse it.
void poisonTail(void *start, std::size_t valid, std::size_t span)
{
#ifdef SIMCAM_ASAN
    if (valid < span)
        ASAN_POISON_MEMORY_REGION(static_cast<char *>(start) + valid, span - valid);
#else
    (void)start;
    (void)valid;
    (void)span;
#endif
}

void unpoison(std::uintptr_t start, std::size_t size)
{
#ifdef SIMCAM_ASAN
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(start), size);
#else
    (void)start;
    (void)size;
#endif
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The device's entry points, behind the wrappers.

int openDevice(int flags)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int error = 0;
    if (!s.config.present)
        error = ENOENT;
    else if (int e = injected(s, Step::Open))
        error = e;
    else if (s.open)
        error = EBUSY;
    else {
        const int fd = timerfd_create(CLOCK_MONOTONIC, ((flags & O_NONBLOCK) ? TFD_NONBLOCK : 0) |
                                                           ((flags & O_CLOEXEC) ? TFD_CLOEXEC : 0));
        if (fd < 0) {
            error = errno;
        } else {
            s.open = true;
            s.fd = fd;
            ++s.session;
            g_deviceFd.store(fd, std::memory_order_release);
        }
    }
    finish(s, "open", error);
    if (error) {
        errno = error;
        return -1;
    }
    return s.fd;
}

// The release a driver does: streaming stops, buffers go; mappings live on until munmap.
int closeDevice(int fd)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.open || s.fd != fd) {
        lock.unlock();
        return next_close()(fd);
    }
    g_deviceFd.store(-1, std::memory_order_release);
    stopStreaming(s);
    releaseBuffers(s);
    s.open = false;
    s.fd = -1;
    next_close()(fd);
    finish(s, "close", 0);
    return 0;
}

int deviceIoctl(int fd, unsigned long request, void *arg)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.open || s.fd != fd) {
        lock.unlock();
        return next_ioctl()(fd, request, arg);
    }
    // The kernel takes the request as 32 bits, whatever a caller sign-extended.
    unsigned int code = static_cast<unsigned int>(request);
    std::string call;
    int error;
#if __TIMESIZE == 32
    if (const unsigned int native = nativeBufferRequest(code)) {
        auto *t = static_cast<BufferTime64 *>(arg);
        v4l2_buffer b = t ? fromTime64(*t) : v4l2_buffer{};
        error = dispatch(s, lock, native, t ? &b : nullptr, call);
        if (!error)
            toTime64(b, *t);
    } else
#endif
        error = dispatch(s, lock, code, arg, call);
    finish(s, call, error);
    if (error) {
        errno = error;
        return -1;
    }
    return 0;
}

void *mapDevice(void *addr, std::size_t length, int prot, int flags, int fd, off64_t offset)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.open || s.fd != fd) {
        lock.unlock();
        return next_mmap64()(addr, length, prot, flags, fd, offset);
    }
    const int index = bufferAt(s, offset);
    int error = injected(s, Step::Mmap, index);
    void *p = MAP_FAILED;
    if (!error) {
        const std::size_t limit = index < 0
                                      ? 0
                                      : wholePages(std::max<std::size_t>(
                                            s.buffers[static_cast<std::size_t>(index)].length, 1));
        // As videobuf2: a whole buffer at its offset, shared, readable.
        if (index < 0 || length == 0 || length > limit || !(flags & MAP_SHARED) ||
            !(prot & PROT_READ)) {
            error = EINVAL;
        } else {
            Guard guard;
            if (s.config.guardMappings && !addr)
                guard = reserveGuarded(length, addr);
            p = next_mmap()(addr, length, prot, flags | (guard.page ? MAP_FIXED : 0), s.memfd,
                            static_cast<off_t>(offset));
            if (p == MAP_FAILED) {
                error = errno;
                releaseGuarded(guard, addr);
            } else {
                if (guard.page)
                    poisonTail(p,
                               std::min<std::size_t>(
                                   length, s.buffers[static_cast<std::size_t>(index)].length),
                               guard.span);
                s.mappings.push_back({reinterpret_cast<std::uintptr_t>(p), length, index,
                                      s.generation, guard.page, guard.span});
                ++s.buffers[static_cast<std::size_t>(index)].maps;
                ++s.mapsMade;
                g_mappings.fetch_add(1);
            }
        }
    }
    finish(s, index >= 0 ? "mmap " + std::to_string(index) : std::string("mmap"), error);
    if (error) {
        errno = error;
        return MAP_FAILED;
    }
    return p;
}

int unmap(void *addr, std::size_t length)
{
    if (g_mappings.load() == 0)
        return next_munmap()(addr, length);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int rc = next_munmap()(addr, length);
    if (rc != 0)
        return rc;
    const int saved = errno;
    const std::size_t page = pageSize();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(addr);
    const std::uintptr_t end = start + wholePages(length);
    for (auto it = s.mappings.begin(); it != s.mappings.end();) {
        if (it->address < start || it->address >= end) {
            ++it;
            continue;
        }
        if (it->generation == s.generation)
            --s.buffers[static_cast<std::size_t>(it->index)].maps;
        if (it->guard) {
            next_munmap()(reinterpret_cast<void *>(it->guard), page);
            unpoison(it->address, it->span + page);
        }
        const int index = it->index;
        it = s.mappings.erase(it);
        g_mappings.fetch_sub(1);
        finish(s, "munmap " + std::to_string(index), 0);
    }
    errno = saved;
    return 0;
}

} // namespace simcam::internal

// ---------------------------------------------------------------------------------------------
// The API for tests that link the library.

namespace simcam {

using namespace internal;

void configure(const Config &config)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.open)
        warn("configure() while %s is open: it keeps its buffers and format", kDevicePath);
    s.config = config;
    s.calls.clear();
    s.mapsMade = 0;
    s.eintrUsed.clear();
    s.interruptionsUsed.clear();
    s.recordWarned = false;
    if (!s.open)
        s.format = defaultFormat(config);
}

int deviceDescriptor()
{
    return g_deviceFd.load(std::memory_order_acquire);
}

} // namespace simcam
