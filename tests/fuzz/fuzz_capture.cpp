// Coverage-guided fuzzer of the capture module. The input is a list of the simulated camera's
// answers; each input runs set-up, grab, guard, conversion and release, and the harness checks
// what the module did against what the camera said:
//  - set-up and grab succeed exactly when every call they depend on succeeded, and print the
//    transcript that goes with the first failure ("grab yuyv OK" only on success);
//  - the wait for the frame never asks for more than what is left of 5 s, neither signals nor
//    damaged frames restart it, and it ends at the first answer;
//  - a damaged frame (flagged, or a 640 x 480 YUYV frame cut short) is queued again and waited
//    past, each time with another wait, and the first whole frame is the one taken;
//  - the guard admits a frame exactly when a whole 640 x 480 YUYV frame lies in a mapped buffer,
//    and the conversion shows that frame (reads past a buffer are caught by the camera's
//    guarded mappings under AddressSanitizer);
//  - release leaves no mapping, stream or descriptor, and the module works again afterwards.
//
// The module's monotonic clock is virtual here (v4l2grab.cpp is built with clock_gettime
// renamed to fuzz_clock_gettime), and poll() on the device is answered below, so a frame that
// never comes costs no real time.
#include "simcam.h"
#include "v4l2grab.h"
#include "yuyv_reference.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <time.h>

using simcam::Step;

namespace {

constexpr std::int64_t kWaitMs = 5000;
// The most buffers the module uses, whatever count the driver writes back.
constexpr std::uint32_t kMostBuffers = VIDEO_MAX_FRAME;
// An ioctl interrupted fewer times than this in a row must still succeed.
constexpr unsigned kRetriesOwed = 16;

[[noreturn]] void fault(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fault(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::fputs("fuzz_capture: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// The input: tagged records, each setting one answer; bytes past the end read as zero.

class Input
{
  public:
    Input(const std::uint8_t *data, std::size_t size)
        : data(data)
        , size(size)
    {
    }
    bool more() const { return pos < size; }
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t u32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return v;
    }

  private:
    const std::uint8_t *data;
    std::size_t size;
    std::size_t pos = 0;
};

enum Tag : std::uint8_t {
    TagFail,          // step, errno pick, buffer index (255 = every call)
    TagBurst,         // step, times: EINTR that many times in a row
    TagEintrOnce,     // step
    TagCaps,          // u32
    TagFormats,       // n, then n fourcc picks
    TagAnswerRaw,     // field, u32
    TagAnswerPick,    // field, value pick
    TagGranted,       // count, beyond-request flag
    TagReported,      // u32 count written back
    TagLengthPick,    // buffer, value pick
    TagLengthRaw,     // buffer, u32
    TagCommonLength,  // value pick
    TagDqIndex,       // u32 (as a non-negative int)
    TagBytesUsedRaw,  // u32
    TagBytesUsedPick, // value pick
    TagNoDelivery,    //
    TagPollEintr,     // u16: virtual ms the wait lasted before the signal
    TagPollEnd,       // how the wait ends: real, spurious POLLIN, POLLERR, error (errno pick)
    TagUnterminated,  //
    TagEndless,       //
    TagSolid,         // Y, U, V
    TagText,          // field, n, n bytes
    TagVersion,       // u32
    TagDqFlags,       // u32: flags DQBUF adds to its answer
    TagDamaged,       // kind (odd: cut short), count: the first frames damaged
    TagFrameGap,      // u16: virtual ms each frame takes to arrive
};
// Tags are read modulo this, so adding one leaves the meaning of every input alone.
constexpr unsigned kTagSpace = 32;

constexpr Step kSteps[] = {Step::Open,   Step::QueryCap, Step::EnumFmt,  Step::SetFmt,
                           Step::GetFmt, Step::ReqBufs,  Step::QueryBuf, Step::Mmap,
                           Step::QBuf,   Step::StreamOn, Step::DqBuf,    Step::StreamOff};

constexpr int kErrnos[] = {EIO,    EINVAL, ENOMEM,    EBUSY,  ENODEV, EAGAIN, EPERM, EFAULT,
                           ENOSPC, EPIPE,  ETIMEDOUT, ENOTTY, EACCES, ENOENT, ENXIO, EINTR};

constexpr std::uint32_t kValues[] = {0,
                                     1,
                                     2,
                                     4,
                                     320,
                                     240,
                                     480,
                                     640,
                                     1279,
                                     1280,
                                     1281,
                                     1536,
                                     2560,
                                     4095,
                                     4096,
                                     614399,
                                     614400,
                                     614401,
                                     737279,
                                     737280,
                                     1536 * 479 + 1279,
                                     1536 * 479 + 1280,
                                     0x7fffffff,
                                     0x80000000,
                                     0xfffffffe,
                                     0xffffffff,
                                     V4L2_PIX_FMT_YUYV,
                                     V4L2_PIX_FMT_MJPEG,
                                     V4L2_PIX_FMT_UYVY,
                                     V4L2_FIELD_NONE,
                                     V4L2_FIELD_INTERLACED};

constexpr std::uint32_t kFourccs[] = {
    V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_RGB24,
    V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_H264,  V4L2_PIX_FMT_UYVY, 0};

template <typename T, std::size_t N> const T &pick(const T (&table)[N], std::uint8_t b)
{
    return table[b % N];
}

enum class PollEnd { Real, Spurious, Hangup, Error };

struct Scenario {
    simcam::Config camera;
    std::vector<std::int64_t> pollInterruptions; // virtual ms before each EINTR of the wait
    PollEnd pollEnd = PollEnd::Real;             // how every wait ends
    int pollErrno = EINVAL;
    std::int64_t frameGapMs = 0; // from the start of a wait to its frame
};

void setAnswer(simcam::FormatAnswer &a, std::uint8_t field, std::uint32_t value)
{
    std::uint32_t *fields[] = {&a.width, &a.height,       &a.pixelformat,
                               &a.field, &a.bytesperline, &a.sizeimage};
    *pick(fields, field) = value;
}

void setLength(simcam::Config &c, std::uint8_t buffer, std::uint32_t length)
{
    const std::size_t i = buffer % 40;
    if (c.bufferLengths.size() <= i)
        c.bufferLengths.resize(i + 1, 0);
    c.bufferLengths[i] = length;
}

Scenario decode(Input in)
{
    Scenario sc;
    simcam::Config &c = sc.camera;
    c.pattern = simcam::Pattern::Solid;
    c.solidY = 180;
    c.solidU = 90;
    c.solidV = 200;
    c.guardMappings = true;
    while (in.more()) {
        switch (in.byte() % kTagSpace) {
        case TagFail: {
            const Step step = pick(kSteps, in.byte());
            const int error = pick(kErrnos, in.byte());
            const std::uint8_t index = in.byte();
            c.failures.push_back({step, error, index == 255 ? -1 : index});
            break;
        }
        case TagBurst: {
            const Step step = pick(kSteps, in.byte());
            c.interruptions.push_back({step, in.byte()});
            break;
        }
        case TagEintrOnce:
            c.eintrOnce.push_back(pick(kSteps, in.byte()));
            break;
        case TagCaps:
            c.capabilities = in.u32();
            break;
        case TagFormats: {
            c.formats.clear();
            const unsigned n = in.byte() % 9;
            for (unsigned i = 0; i < n; ++i) {
                const std::uint32_t fourcc = pick(kFourccs, in.byte());
                c.formats.push_back({fourcc, "format " + std::to_string(fourcc)});
            }
            break;
        }
        case TagAnswerRaw: {
            const std::uint8_t field = in.byte();
            setAnswer(c.answer, field, in.u32());
            break;
        }
        case TagAnswerPick: {
            const std::uint8_t field = in.byte();
            setAnswer(c.answer, field, pick(kValues, in.byte()));
            break;
        }
        case TagGranted:
            c.granted = in.byte();
            c.grantBeyondRequest = (in.byte() & 1) != 0;
            break;
        case TagReported:
            c.reportedCount = in.u32();
            break;
        case TagLengthPick: {
            const std::uint8_t buffer = in.byte();
            setLength(c, buffer, pick(kValues, in.byte()));
            break;
        }
        case TagLengthRaw: {
            const std::uint8_t buffer = in.byte();
            setLength(c, buffer, in.u32());
            break;
        }
        case TagCommonLength:
            c.bufferLength = pick(kValues, in.byte());
            break;
        case TagDqIndex:
            c.dqbufIndex = static_cast<int>(in.u32() & 0x7fffffff);
            break;
        case TagBytesUsedRaw:
            c.dqbufBytesUsed = in.u32();
            break;
        case TagBytesUsedPick:
            c.dqbufBytesUsed = pick(kValues, in.byte());
            break;
        case TagNoDelivery:
            c.deliver = false;
            break;
        case TagPollEintr:
            sc.pollInterruptions.push_back(in.u16() % 6000);
            break;
        case TagPollEnd: {
            const PollEnd ends[] = {PollEnd::Real, PollEnd::Spurious, PollEnd::Hangup,
                                    PollEnd::Error};
            sc.pollEnd = pick(ends, in.byte());
            const int errors[] = {EINVAL, ENOMEM, EFAULT};
            sc.pollErrno = pick(errors, in.byte());
            break;
        }
        case TagUnterminated:
            c.unterminatedText = true;
            break;
        case TagEndless:
            c.endlessFormats = true;
            break;
        case TagSolid:
            c.solidY = in.byte();
            c.solidU = in.byte();
            c.solidV = in.byte();
            break;
        case TagText: {
            std::string *fields[] = {&c.driver, &c.card, &c.busInfo};
            std::string *field = pick(fields, in.byte());
            const unsigned n = in.byte() % 48;
            field->clear();
            for (unsigned i = 0; i < n; ++i)
                field->push_back(static_cast<char>(in.byte()));
            break;
        }
        case TagVersion:
            c.version = in.u32();
            break;
        case TagDqFlags:
            c.dqbufFlags = in.u32();
            break;
        case TagDamaged:
            c.damage = (in.byte() & 1) ? simcam::Damage::Short : simcam::Damage::Error;
            c.damagedFrames = in.byte() % 16;
            break;
        case TagFrameGap:
            sc.frameGapMs = in.u16() % 6000;
            break;
        default:
            break;
        }
    }
    return sc;
}

// ---------------------------------------------------------------------------------------------
// The module's clock and its wait.

struct Wait {
    const Scenario *scenario = nullptr; // set while the grab runs
    std::size_t nextInterruption = 0;
    bool answered = false; // the device answered the latest wait
    enum Outcome { Ready, Timeout, Error };
    std::vector<Outcome> outcomes; // of each wait, in order
    std::int64_t startMs = 0;
    int polls = 0;
};

std::int64_t g_virtualMs = 0;
Wait g_wait;

using PollFn = int(struct pollfd *, nfds_t, int);

int realPoll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    static PollFn *next = reinterpret_cast<PollFn *>(dlsym(RTLD_NEXT, "poll"));
    return next(fds, nfds, timeout);
}

bool lastCallIs(const std::string &call)
{
    const simcam::Record r = simcam::record();
    return !r.calls.empty() && r.calls.back() == call;
}

bool lastCallIsQueueing()
{
    const simcam::Record r = simcam::record();
    return !r.calls.empty() && r.calls.back().rfind("QBUF ", 0) == 0 &&
           r.calls.back().find(" -> ") == std::string::npos;
}

// The frames the camera has handed out since the last STREAMON.
std::uint32_t framesSent()
{
    const simcam::Record r = simcam::record();
    std::uint32_t sent = 0;
    for (auto call = r.calls.rbegin(); call != r.calls.rend() && *call != "STREAMON"; ++call)
        sent += *call == "DQBUF";
    return sent;
}

int devicePoll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    Wait &w = g_wait;
    if (!w.scenario)
        fault("poll on the device outside the grab");
    if (nfds != 1 || !(fds[0].events & POLLIN))
        fault("the wait asks for something other than one readable device");
    // Another wait only for the next frame, once the damaged one has gone back to the driver.
    if (w.answered && !lastCallIsQueueing())
        fault("the wait went on after the device answered, with no buffer queued again");
    w.answered = false;
    if (w.polls++ == 0 && !lastCallIs("STREAMON"))
        fault("the wait began without a successful STREAMON just before");
    const std::int64_t left = std::max<std::int64_t>(0, kWaitMs - (g_virtualMs - w.startMs));
    if (timeout != left)
        fault("poll timeout %d ms with %lld ms of the 5 s left", timeout,
              static_cast<long long>(left));

    // The kernel's poll with no time to wait returns at once, signal or not.
    if (timeout > 0 && w.nextInterruption < w.scenario->pollInterruptions.size()) {
        g_virtualMs +=
            std::min<std::int64_t>(timeout, w.scenario->pollInterruptions[w.nextInterruption++]);
        errno = EINTR;
        return -1;
    }
    w.answered = true;
    fds[0].revents = 0;
    switch (w.scenario->pollEnd) {
    case PollEnd::Spurious:
        fds[0].revents = POLLIN;
        w.outcomes.push_back(Wait::Ready);
        return 1;
    case PollEnd::Hangup:
        fds[0].revents = POLLERR | POLLHUP;
        w.outcomes.push_back(Wait::Ready);
        return 1;
    case PollEnd::Error:
        w.outcomes.push_back(Wait::Error);
        errno = w.scenario->pollErrno;
        return -1;
    case PollEnd::Real:
        break;
    }
    // The damaged frames and the whole one after them; none after that.
    const simcam::Config &c = w.scenario->camera;
    const bool coming = c.deliver && framesSent() <= c.damagedFrames;
    const std::int64_t gap = coming ? w.scenario->frameGapMs : 0;
    // A frame due at once still needs the timer's interrupt: give it a moment, not the wait.
    const int ready = gap > timeout ? 0 : realPoll(fds, nfds, coming ? 1000 : 0);
    if (ready < 0)
        fault("poll on the device failed: %s", std::strerror(errno));
    if (ready == 0) {
        g_virtualMs += timeout; // the whole wait passed without the frame
        w.outcomes.push_back(Wait::Timeout);
    } else {
        g_virtualMs += gap;
        w.outcomes.push_back(Wait::Ready);
    }
    return ready;
}

} // namespace

extern "C" {

// The module's CLOCK_MONOTONIC: whole milliseconds that pass only while it waits.
int fuzz_clock_gettime(clockid_t clock, struct timespec *ts) noexcept
{
    if (clock != CLOCK_MONOTONIC)
        return clock_gettime(clock, ts);
    ts->tv_sec = static_cast<time_t>(1000 + g_virtualMs / 1000);
    ts->tv_nsec = static_cast<long>(g_virtualMs % 1000 * 1000000 + 250000);
    return 0;
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    const int device = simcam::deviceDescriptor();
    if (device < 0 || nfds < 1 || fds[0].fd != device)
        return realPoll(fds, nfds, timeout);
    return devicePoll(fds, nfds, timeout);
}

} // extern "C"

namespace {

// ---------------------------------------------------------------------------------------------
// What the module printed, and what the camera saw.

// Standard output into memory while it lives.
class Console
{
  public:
    Console()
    {
        std::fflush(stdout);
        saved = stdout;
        stream = open_memstream(&text, &size);
        if (!stream)
            fault("open_memstream: %s", std::strerror(errno));
        stdout = stream;
    }
    ~Console()
    {
        stdout = saved;
        std::fclose(stream);
        std::free(text);
    }
    std::string take()
    {
        std::fflush(stream);
        std::string out(text, size);
        std::rewind(stream);
        std::fflush(stream);
        return out;
    }

  private:
    std::FILE *saved;
    std::FILE *stream;
    char *text = nullptr;
    std::size_t size = 0;
};

// One call as the module made it: the EINTR retries of an ioctl folded into the call.
struct Call {
    std::string name;
    std::string error; // empty on success
    unsigned interruptions = 0;
    bool failed() const { return !error.empty(); }
};

bool isIoctl(const std::string &name)
{
    return name.rfind("open", 0) != 0 && name.rfind("close", 0) != 0 &&
           name.rfind("mmap", 0) != 0 && name.rfind("munmap", 0) != 0;
}

std::vector<Call> calls(const simcam::Record &r, std::size_t from, std::size_t to)
{
    std::vector<Call> out;
    for (std::size_t i = from; i < to && i < r.calls.size(); ++i) {
        const std::string &entry = r.calls[i];
        const std::size_t arrow = entry.find(" -> ");
        Call call;
        call.name = entry.substr(0, arrow);
        if (arrow != std::string::npos)
            call.error = entry.substr(arrow + 4);
        if (!out.empty() && out.back().error == "EINTR" && out.back().name == call.name &&
            isIoctl(call.name)) {
            out.back().error = call.error;
            ++out.back().interruptions;
        } else {
            out.push_back(call);
        }
    }
    for (const Call &c : out) {
        if (isIoctl(c.name) && c.error == "EINTR" && c.interruptions + 1 < kRetriesOwed)
            fault("%s given up after %u EINTR", c.name.c_str(), c.interruptions + 1);
    }
    return out;
}

std::string describe(const std::vector<Call> &made)
{
    std::string text;
    for (const Call &c : made)
        text += c.name + (c.failed() ? " -> " + c.error : "") + "; ";
    return text;
}

int descriptorsOpen()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        fault("opendir /proc/self/fd: %s", std::strerror(errno));
    int n = 0;
    while (readdir(dir))
        ++n;
    closedir(dir);
    return n;
}

// ---------------------------------------------------------------------------------------------
// What a driver answering as the camera is configured reports.

struct Negotiated {
    std::uint32_t width, height, pixelformat, field, bytesperline, sizeimage;
};

std::uint32_t clamped(std::uint64_t value)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX));
}

bool isCompressed(std::uint32_t f)
{
    return f == V4L2_PIX_FMT_MJPEG || f == V4L2_PIX_FMT_JPEG || f == V4L2_PIX_FMT_H264;
}

bool isPlanar420(std::uint32_t f)
{
    return f == V4L2_PIX_FMT_NV12 || f == V4L2_PIX_FMT_NV21 || f == V4L2_PIX_FMT_YUV420 ||
           f == V4L2_PIX_FMT_YVU420;
}

// Bytes a line, as the camera's table in simcam/README.md gives them.
std::uint64_t lineBytes(std::uint32_t width, std::uint32_t f)
{
    if (isCompressed(f))
        return 0;
    if (isPlanar420(f) || f == V4L2_PIX_FMT_GREY)
        return width;
    if (f == V4L2_PIX_FMT_RGB24 || f == V4L2_PIX_FMT_BGR24)
        return std::uint64_t{width} * 3;
    if (f == V4L2_PIX_FMT_RGB32 || f == V4L2_PIX_FMT_BGR32 || f == V4L2_PIX_FMT_XRGB32 ||
        f == V4L2_PIX_FMT_ARGB32 || f == V4L2_PIX_FMT_XBGR32 || f == V4L2_PIX_FMT_ABGR32)
        return std::uint64_t{width} * 4;
    return std::uint64_t{width} * 2;
}

// The module asks for 640 x 480 YUYV interlaced; the camera fills in what its answer leaves
// open as that table says.
Negotiated negotiated(const simcam::Config &c)
{
    const simcam::FormatAnswer &a = c.answer;
    Negotiated n{};
    n.width = a.width ? a.width : FRAME_WIDTH;
    n.height = a.height ? a.height : FRAME_HEIGHT;
    n.pixelformat = a.pixelformat ? a.pixelformat : V4L2_PIX_FMT_YUYV;
    n.field = a.field ? a.field : V4L2_FIELD_INTERLACED;
    n.bytesperline = a.bytesperline ? a.bytesperline : clamped(lineBytes(n.width, n.pixelformat));
    std::uint64_t size = std::uint64_t{n.bytesperline} * n.height;
    if (isCompressed(n.pixelformat))
        size = std::uint64_t{n.width} * n.height * 2;
    else if (isPlanar420(n.pixelformat))
        size = size * 3 / 2;
    n.sizeimage = a.sizeimage ? a.sizeimage : clamped(size);
    return n;
}

std::uint32_t bufferLength(const simcam::Config &c, std::uint32_t index)
{
    if (index < c.bufferLengths.size() && c.bufferLengths[index])
        return c.bufferLengths[index];
    return c.bufferLength ? c.bufferLength : negotiated(c).sizeimage;
}

// A text field as a reader sees it once the field's last byte is taken as its end.
std::string fieldText(const std::string &text, std::size_t field, bool unterminated)
{
    std::string shown;
    if (unterminated) {
        const std::string fill = text.empty() ? std::string("?") : text;
        for (std::size_t i = 0; i + 1 < field; ++i)
            shown.push_back(fill[i % fill.size()] ? fill[i % fill.size()] : '?');
        return shown;
    }
    shown = text.substr(0, field - 1);
    return shown.substr(0, shown.find('\0'));
}

std::string format(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *f, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(line, sizeof line, f, ap);
    va_end(ap);
    return line;
}

// ---------------------------------------------------------------------------------------------
// The checks.

// The format the module holds after set-up: none (a set-up that ended before asking), the one
// it asked for (the camera refused it), or the camera's answer.
enum class Held { Nothing, Request, Answer };

// Returns 1 when set-up had to succeed; checks the transcript against the calls made.
int expectSetup(const simcam::Config &c, const std::vector<Call> &made, const std::string &text,
                Held &held)
{
    held = Held::Nothing;
    std::size_t i = 0;
    const auto next = [&](const char *name) -> const Call * {
        if (i < made.size() && made[i].name == name)
            return &made[i++];
        return nullptr;
    };
    std::string expected;
    int result = 0;
    const Call *open = next("open");
    const Call *query = open && !open->failed() ? next("QUERYCAP") : nullptr;
    if (!open || open->failed()) {
        expected = "Error opening V4L interface\n";
    } else if (!query || query->failed()) {
        expected = "Error opening device /dev/video0: unable to query device.\n";
    } else {
        const bool raw = c.unterminatedText;
        expected += "driver:\t\t" + fieldText(c.driver, 16, raw) + "\n";
        expected += "card:\t\t" + fieldText(c.card, 32, raw) + "\n";
        expected += "bus_info:\t" + fieldText(c.busInfo, 32, raw) + "\n";
        expected += format("version:\t%d\n", static_cast<int>(c.version));
        expected += format("capabili ties:\t%x\n", c.capabilities);
        if (c.capabilities & V4L2_CAP_VIDEO_CAPTURE)
            expected += "Device /dev/video0: supports capture.\n";
        if (c.capabilities & V4L2_CAP_STREAMING)
            expected += "Device /dev/video0: supports streaming.\n";
        expected += "Support format:\n";
        unsigned listed = 0;
        while (const Call *e = next("ENUM_FMT")) {
            if (e->failed())
                break;
            if (c.formats.empty())
                fault("ENUM_FMT succeeded with no formats offered");
            const simcam::FormatDesc &f = c.formats[listed % c.formats.size()];
            expected += format("\t%u.", listed + 1) + fieldText(f.description, 32, raw) + "\n";
            ++listed;
        }
        if (listed > 1024)
            fault("set-up listed %u formats", listed);
        const Call *set = next("S_FMT");
        const Call *get = set && !set->failed() ? next("G_FMT") : nullptr;
        held = set && !set->failed() ? Held::Answer : Held::Request;
        if (!set || set->failed()) {
            expected += "Unable to set format\n";
        } else if (!get || get->failed()) {
            expected += "Unable to get format\n";
        } else {
            const Negotiated n = negotiated(c);
            const std::uint32_t f = n.pixelformat;
            expected += "fmt.type:\t\t1\npix.pixelformat:\t";
            for (int shift = 0; shift < 32; shift += 8)
                expected.push_back(static_cast<char>((f >> shift) & 0xFF));
            expected += format("\npix.height:\t\t%d\n", static_cast<int>(n.height));
            expected += format("pix.width:\t\t%d\n", static_cast<int>(n.width));
            expected += format("pix.field:\t\t%d\n", static_cast<int>(n.field));
            expected += "init /dev/video0 \t[OK]\n";
            result = 1;
        }
    }
    if (i != made.size())
        fault("set-up made unexpected calls: %s", describe(made).c_str());
    if (text != expected)
        fault("set-up printed\n%s\ninstead of\n%s\nfor calls %s", text.c_str(), expected.c_str(),
              describe(made).c_str());
    return result;
}

// A frame as DQBUF hands it out.
struct Frame {
    std::uint32_t index = 0;
    std::uint32_t bytesused = 0;
    std::uint32_t flags = 0;
    bool damaged = false; // noise, as the camera sends a damaged frame
};

// The camera's buffers while it streams: which are queued, and what each DQBUF hands out.
class Camera
{
  public:
    Camera(const simcam::Config &c, std::uint32_t queued)
        : c(c)
        // The module asks for 4.
        , buffers(c.grantBeyondRequest ? c.granted : std::min(c.granted, 4u))
    {
        for (std::uint32_t b = 0; b < queued; ++b)
            queue.push_back(b);
    }

    Frame dequeue()
    {
        if (c.dqbufIndex < 0 && queue.empty())
            fault("a frame dequeued with no buffer queued");
        Frame f;
        f.index = c.dqbufIndex >= 0 ? static_cast<std::uint32_t>(c.dqbufIndex) : queue.front();
        const auto at = std::find(queue.begin(), queue.end(), f.index);
        if (at != queue.end())
            queue.erase(at);
        f.damaged = sent++ < c.damagedFrames;
        const Negotiated n = negotiated(c);
        const std::uint32_t whole =
            c.dqbufBytesUsed >= 0
                ? clamped(static_cast<std::uint64_t>(c.dqbufBytesUsed))
                : std::min(n.sizeimage, f.index < buffers ? bufferLength(c, f.index) : n.sizeimage);
        // A frame cut short ends a byte before its rows, or before what it would report.
        const std::uint64_t rows = std::uint64_t{n.bytesperline} * n.height;
        const std::uint32_t image = rows > 0 && rows < whole ? clamped(rows) : whole;
        const bool cut = f.damaged && c.damage == simcam::Damage::Short && image > 0;
        f.bytesused = cut ? image - 1 : whole;
        f.flags = c.dqbufFlags;
        if (f.damaged && c.damage == simcam::Damage::Error)
            f.flags |= V4L2_BUF_FLAG_ERROR;
        return f;
    }

    void queueAgain(std::uint32_t index) { queue.push_back(index); }

  private:
    const simcam::Config &c;
    const std::uint32_t buffers;
    std::deque<std::uint32_t> queue;
    std::uint32_t sent = 0;
};

// Damaged as V4L2 says (flagged), or, in the format the module converts, cut short of the
// whole frame's rows.
bool damagedFrame(const simcam::Config &c, Held held, const Frame &f)
{
    if (f.flags & V4L2_BUF_FLAG_ERROR)
        return true;
    std::uint64_t step = YUYV_ROW_BYTES;
    if (held == Held::Nothing)
        return false;
    if (held == Held::Answer) {
        const Negotiated n = negotiated(c);
        if (n.width != FRAME_WIDTH || n.height != FRAME_HEIGHT ||
            n.pixelformat != V4L2_PIX_FMT_YUYV)
            return false;
        step = std::max<std::uint64_t>(step, n.bytesperline);
    }
    return f.bytesused < step * FRAME_HEIGHT;
}

// Returns 1 when the grab had to succeed, how many buffers it mapped, and the frame it took.
int expectGrab(const simcam::Config &c, bool deviceOpen, Held held, std::uint32_t reported,
               const std::vector<Call> &made, const std::string &text, unsigned &mapped,
               Frame &taken)
{
    mapped = 0;
    if (!deviceOpen) {
        if (!made.empty())
            fault("a grab without a device reached it: %s", describe(made).c_str());
        if (text != "request for buffers error\nquery buffer error\n")
            fault("a grab without a device printed\n%s", text.c_str());
        return 0;
    }
    std::size_t i = 0;
    std::string expected;
    int result = 0;
    const auto at = [&](const std::string &name) {
        return i < made.size() && made[i].name == name;
    };
    const auto fails = [&](const char *message) {
        expected += message;
        ++i;
    };
    std::size_t waits = 0;
    [&] {
        if (!at("REQBUFS"))
            fault("the grab did not begin with REQBUFS");
        const bool granted = !made[i++].failed();
        if (!granted)
            expected += "request for buffers error\n";
        // A refused request leaves the module's own count of 4 in place.
        const std::uint32_t count = granted ? std::min(reported, kMostBuffers) : 4;
        for (std::uint32_t b = 0; b < count; ++b) {
            if (!at("QUERYBUF " + std::to_string(b)))
                fault("buffer %u was not queried", b);
            if (made[i].failed())
                return fails("query buffer error\n");
            ++i;
            if (!at("mmap " + std::to_string(b)))
                fault("buffer %u was not mapped", b);
            if (made[i].failed())
                return fails("buffer map error\n");
            ++i;
            ++mapped;
        }
        for (std::uint32_t b = 0; b < count; ++b) {
            if (!at("QBUF " + std::to_string(b)))
                fault("buffer %u was not queued", b);
            if (made[i].failed())
                return fails("queue buffer error\n");
            ++i;
        }
        if (!at("STREAMON"))
            fault("no STREAMON");
        if (made[i].failed())
            return fails("stream on error\n");
        ++i;
        Camera camera(c, count);
        bool damagedSeen = false;
        // One wait for each frame, until a whole one.
        for (;; ++waits) {
            if (waits >= g_wait.outcomes.size()) {
                // With none of the 5 s left the grab ends without asking the device again.
                if (g_virtualMs - g_wait.startMs < kWaitMs)
                    fault("the grab did not wait for frame %zu", waits + 1);
                expected += damagedSeen ? "grab frame error: only damaged frames\n"
                                        : "grab frame timeout\n";
                return;
            }
            switch (g_wait.outcomes[waits]) {
            case Wait::Timeout:
                expected += damagedSeen ? "grab frame error: only damaged frames\n"
                                        : "grab frame timeout\n";
                ++waits;
                return;
            case Wait::Error:
                expected += "dequeue buffer error\n";
                ++waits;
                return;
            case Wait::Ready:
                break;
            }
            if (!at("DQBUF"))
                fault("no DQBUF once the device was ready");
            if (made[i].failed()) {
                ++waits;
                return fails("dequeue buffer error\n");
            }
            ++i;
            const Frame frame = camera.dequeue();
            if (!damagedFrame(c, held, frame)) {
                expected += "grab yuyv OK\n";
                taken = frame;
                result = 1;
                ++waits;
                return;
            }
            // The damaged buffer goes back, and no other.
            damagedSeen = true;
            if (!at("QBUF " + std::to_string(frame.index)))
                fault("damaged buffer %u was not queued again", frame.index);
            if (made[i].failed()) {
                ++waits;
                return fails("queue buffer error\n");
            }
            ++i;
            camera.queueAgain(frame.index);
        }
    }();
    if (waits != g_wait.outcomes.size())
        fault("the grab waited %zu times for %zu frames", g_wait.outcomes.size(), waits);
    if (i != made.size())
        fault("the grab made unexpected calls: %s", describe(made).c_str());
    if (text != expected)
        fault("the grab printed\n%s\ninstead of\n%s\nfor calls %s", text.c_str(), expected.c_str(),
              describe(made).c_str());
    return result;
}

// Every pixel of the picture is the solid colour the camera sent.
void expectPicture(const simcam::Config &c)
{
    unsigned char bgr[3];
    referencePixel(c.solidY, c.solidU, c.solidV, bgr);
    std::vector<unsigned char> row(BGR_ROW_BYTES);
    for (std::size_t i = 0; i < BGR_ROW_BYTES; ++i)
        row[i] = bgr[i % 3];
    for (int r = 0; r < FRAME_HEIGHT; ++r) {
        if (std::memcmp(frame_buffer + r * BGR_ROW_BYTES, row.data(), BGR_ROW_BYTES) != 0)
            fault("picture row %d is not the frame's colour", r);
    }
}

void expectReleased(const char *when)
{
    const simcam::Record r = simcam::record();
    if (r.open || r.mapped != 0 || r.streaming)
        fault("%s: open %d, mapped %d, streaming %d", when, r.open, r.mapped, r.streaming);
    if (buffers != nullptr)
        fault("%s: the buffer table is still there", when);
    if (v4l2_frame_convertible())
        fault("%s: a frame is still convertible", when);
}

void beginWait(const Scenario *scenario)
{
    g_wait = Wait{};
    g_wait.scenario = scenario;
    g_wait.startMs = g_virtualMs;
}

void runScenario(const Scenario &sc)
{
    const simcam::Config &c = sc.camera;
    simcam::configure(c);
    std::memset(frame_buffer, 0x5A, FRAME_BUFFER_BYTES);
    Console console;

    const int setup = init_v4l2();
    const std::string setupText = console.take();
    const simcam::Record afterSetup = simcam::record();
    const std::size_t setupEnd = afterSetup.calls.size();
    Held held;
    const int setupWanted = expectSetup(c, calls(afterSetup, 0, setupEnd), setupText, held);
    if (setup != setupWanted)
        fault("set-up returned %d, the calls made it %d", setup, setupWanted);

    beginWait(&sc);
    const int grab = v4l2_grab();
    g_wait.scenario = nullptr;
    const std::string grabText = console.take();
    const v4l2_buffer dequeued = buf;
    const std::uint32_t reported = req.count;
    const simcam::Record afterGrab = simcam::record();
    unsigned mapped = 0;
    Frame taken;
    const int grabWanted =
        expectGrab(c, afterSetup.open, held, reported,
                   calls(afterGrab, setupEnd, afterGrab.calls.size()), grabText, mapped, taken);
    if (grab != grabWanted)
        fault("the grab returned %d, the calls made it %d", grab, grabWanted);
    if (afterGrab.mapped != static_cast<int>(mapped))
        fault("%d mappings in place, %u made", afterGrab.mapped, mapped);

    // A whole 640 x 480 YUYV frame in a mapped buffer, confirmed by DQBUF, and nothing less.
    const Negotiated n = negotiated(c);
    const std::uint64_t step = std::max<std::uint64_t>(YUYV_ROW_BYTES, n.bytesperline);
    const std::uint64_t frameBytes = step * FRAME_HEIGHT;
    bool whole = setup == 1 && grab == 1 && n.width == FRAME_WIDTH && n.height == FRAME_HEIGHT &&
                 n.pixelformat == V4L2_PIX_FMT_YUYV;
    if (grab == 1 && (dequeued.index != taken.index || dequeued.bytesused != taken.bytesused))
        fault("DQBUF answered buffer %u with %u bytes, the module kept %u with %u", taken.index,
              taken.bytesused, dequeued.index, dequeued.bytesused);
    if (whole) {
        const std::uint32_t length = taken.index < mapped ? bufferLength(c, taken.index) : 0;
        whole = taken.index < mapped && length >= frameBytes && taken.bytesused >= frameBytes;
    }
    const bool convertible = v4l2_frame_convertible();
    if (convertible && taken.damaged)
        fault("a damaged frame (buffer %u, %u bytes) is converted", taken.index, taken.bytesused);
    if (convertible != whole)
        fault("the guard says %d for a frame that is %s", convertible,
              whole ? "whole" : "not whole");

    yuyv_2_rgb888();
    const std::string convertText = console.take();
    if (convertible) {
        if (convertText != "change to RGB OK \n")
            fault("the conversion printed \"%s\"", convertText.c_str());
        // Rows said to be shorter than 640 pixels have no layout to check the picture against.
        if (n.bytesperline >= YUYV_ROW_BYTES)
            expectPicture(c);
    } else {
        if (!convertText.empty())
            fault("an unconvertible frame printed \"%s\"", convertText.c_str());
        for (std::size_t i = 0; i < FRAME_BUFFER_BYTES; i += 4099) {
            if (frame_buffer[i] != 0x5A)
                fault("an unconvertible frame changed the picture");
        }
    }

    const bool wasOpen = simcam::record().open;
    const int closed = close_v4l2();
    if (closed != (wasOpen ? 1 : 0))
        fault("release returned %d with the device %s", closed, wasOpen ? "open" : "closed");
    if (!console.take().empty())
        fault("release printed something");
    expectReleased("after release");
    const simcam::Record afterClose = simcam::record();
    std::size_t unmapped = 0;
    bool streamOff = false;
    for (std::size_t i = afterGrab.calls.size(); i < afterClose.calls.size(); ++i) {
        unmapped += afterClose.calls[i].rfind("munmap ", 0) == 0;
        streamOff = streamOff || afterClose.calls[i].rfind("STREAMOFF", 0) == 0;
    }
    if (unmapped != mapped)
        fault("%zu of %u mappings undone by release", unmapped, mapped);
    if (afterGrab.streaming && !streamOff)
        fault("release did not stop the stream itself");
}

// The module's state is file-scope: a working camera must work after any input.
void runWorkingCamera()
{
    simcam::Config c;
    c.guardMappings = true;
    simcam::configure(c);
    Console console;
    const int setup = init_v4l2();
    const Scenario plain;
    beginWait(&plain);
    const int grab = v4l2_grab();
    g_wait.scenario = nullptr;
    const bool convertible = v4l2_frame_convertible();
    const int closed = close_v4l2();
    if (setup != 1 || grab != 1 || !convertible || closed != 1)
        fault("a working camera after this input: set-up %d, grab %d, convertible %d, "
              "release %d\n%s",
              setup, grab, convertible, closed, console.take().c_str());
    expectReleased("after the working camera");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const int descriptors = descriptorsOpen();
    const Scenario sc = decode(Input(data, size));
    runScenario(sc);
    runWorkingCamera();
    if (descriptorsOpen() != descriptors)
        fault("%d descriptors open before the input, %d after", descriptors, descriptorsOpen());
    return 0;
}
