// Simulated V4L2 camera behind "/dev/video0": the C library's open, ioctl, mmap, munmap and
// close are defined here, so a capture program talks to this driver instead of the kernel.

// The wrappers must define the plain symbols: no fortify inlines, and no redirection of
// open/mmap/ioctl onto their 64-bit names (a 32-bit client's time64 layout is handled below).
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "simcam.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include <dlfcn.h>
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
// Clang reports the sanitizer through __has_feature, GCC through the macro tested above. The code
// further down tests SIMCAM_ASAN alone.
#define SIMCAM_ASAN 1
#endif
#endif
#ifdef SIMCAM_ASAN
#include <sanitizer/asan_interface.h>
#endif

using simcam::Config;
using simcam::Step;

namespace {

constexpr const char kDevicePath[] = "/dev/video0";

// ---------------------------------------------------------------------------------------------
// The C library's own definitions, found past this library in the lookup order. Everything
// done while holding the state lock goes through these, never through the wrappers below.

using OpenFn = int(const char *, int, ...);
using Open2Fn = int(const char *, int);
using OpenAtFn = int(int, const char *, int, ...);
using OpenAt2Fn = int(int, const char *, int);
using IoctlFn = int(int, unsigned long, ...);
using MmapFn = void *(void *, size_t, int, int, int, off_t);
using Mmap64Fn = void *(void *, size_t, int, int, int, off64_t);
using MunmapFn = int(void *, size_t);
using CloseFn = int(int);

// Looks a symbol up once and keeps it in the slot. Null doubles as "not looked up yet", so a
// missing symbol is searched for again and returned as null. Threads that race here store the same
// address, which makes a lock unnecessary.
void *nextSymbol(std::atomic<void *> &slot, const char *name)
{
    void *p = slot.load(std::memory_order_acquire);
    if (!p) {
        // A lookup in the middle of a forwarded call must not show in the caller's errno, which
        // dlsym may change.
        const int saved = errno;
        p = dlsym(RTLD_NEXT, name);
        errno = saved;
        slot.store(p, std::memory_order_release);
    }
    return p;
}

// One accessor per symbol, each with a static slot of its own. #name becomes the string for dlsym,
// so next_open looks for "open" and a misspelled name would give a null pointer at run time.
#define SIMCAM_NEXT(name, type)                                                                    \
    type *next_##name()                                                                            \
    {                                                                                              \
        static std::atomic<void *> slot{nullptr};                                                  \
        return reinterpret_cast<type *>(nextSymbol(slot, #name));                                  \
    }

// Each variant has its own entry, so a call is forwarded under the name the client used and an
// off64_t offset is not narrowed on the way.
SIMCAM_NEXT(open, OpenFn)
SIMCAM_NEXT(open64, OpenFn)
SIMCAM_NEXT(__open_2, Open2Fn)
SIMCAM_NEXT(__open64_2, Open2Fn)
SIMCAM_NEXT(openat, OpenAtFn)
SIMCAM_NEXT(openat64, OpenAtFn)
SIMCAM_NEXT(__openat_2, OpenAt2Fn)
SIMCAM_NEXT(__openat64_2, OpenAt2Fn)
SIMCAM_NEXT(ioctl, IoctlFn)
SIMCAM_NEXT(mmap, MmapFn)
SIMCAM_NEXT(mmap64, Mmap64Fn)
SIMCAM_NEXT(munmap, MunmapFn)
SIMCAM_NEXT(close, CloseFn)
#if __TIMESIZE == 32
SIMCAM_NEXT(__ioctl_time64, IoctlFn)
#endif

#undef SIMCAM_NEXT

// ---------------------------------------------------------------------------------------------
// Names: steps as the environment spells them, errno values, ioctls as the record shows them.

struct StepName {
    Step step;
    const char *name;
};

// The spellings accepted in SIMCAM_FAIL and SIMCAM_EINTR. The comparison is exact, so "QBUF" in
// capitals is not a step.
constexpr StepName kStepNames[] = {
    {Step::Open, "open"},         {Step::QueryCap, "querycap"}, {Step::EnumFmt, "enum_fmt"},
    {Step::SetFmt, "s_fmt"},      {Step::GetFmt, "g_fmt"},      {Step::ReqBufs, "reqbufs"},
    {Step::QueryBuf, "querybuf"}, {Step::Mmap, "mmap"},         {Step::QBuf, "qbuf"},
    {Step::StreamOn, "streamon"}, {Step::DqBuf, "dqbuf"},       {Step::StreamOff, "streamoff"},
};

// step is written on a match and left alone otherwise.
bool stepFromName(const std::string &name, Step &step)
{
    for (const auto &s : kStepNames) {
        if (name == s.name) {
            step = s.step;
            return true;
        }
    }
    return false;
}

// The steps whose handlers pass a buffer index to injected(). parseFailures refuses an '@' index
// on the others, so this list and those handlers must agree.
bool stepHasIndex(Step step)
{
    return step == Step::QueryBuf || step == Step::Mmap || step == Step::QBuf;
}

struct ErrnoName {
    int value;
    const char *name;
};

// Canonical names first: the record uses the first match.
// clang-format off
constexpr ErrnoName kErrnoNames[] = {
    {EPERM, "EPERM"},         {ENOENT, "ENOENT"},       {ESRCH, "ESRCH"},
    {EINTR, "EINTR"},         {EIO, "EIO"},             {ENXIO, "ENXIO"},
    {E2BIG, "E2BIG"},         {ENOEXEC, "ENOEXEC"},     {EBADF, "EBADF"},
    {ECHILD, "ECHILD"},       {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},       {EFAULT, "EFAULT"},       {EBUSY, "EBUSY"},
    {EEXIST, "EEXIST"},       {EXDEV, "EXDEV"},         {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"},     {EISDIR, "EISDIR"},       {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},       {EMFILE, "EMFILE"},       {ENOTTY, "ENOTTY"},
    {ETXTBSY, "ETXTBSY"},     {EFBIG, "EFBIG"},         {ENOSPC, "ENOSPC"},
    {ESPIPE, "ESPIPE"},       {EROFS, "EROFS"},         {EMLINK, "EMLINK"},
    {EPIPE, "EPIPE"},         {EDOM, "EDOM"},           {ERANGE, "ERANGE"},
    {EDEADLK, "EDEADLK"},     {ENOSYS, "ENOSYS"},       {ENODATA, "ENODATA"},
    {ETIME, "ETIME"},         {ENOLINK, "ENOLINK"},     {EPROTO, "EPROTO"},
    {EOVERFLOW, "EOVERFLOW"}, {EILSEQ, "EILSEQ"},       {EOPNOTSUPP, "EOPNOTSUPP"},
    {ENOBUFS, "ENOBUFS"},     {ESHUTDOWN, "ESHUTDOWN"}, {ETIMEDOUT, "ETIMEDOUT"},
    {ECANCELED, "ECANCELED"}, {EREMOTEIO, "EREMOTEIO"}, {EWOULDBLOCK, "EWOULDBLOCK"},
    {ENOTSUP, "ENOTSUP"},
};
// clang-format on

std::string errnoName(int error)
{
    // The first match wins, so 11 on Linux is written as "EAGAIN" and not "EWOULDBLOCK". A number
    // that is not in the table is written as digits.
    for (const auto &e : kErrnoNames) {
        if (e.value == error)
            return e.name;
    }
    return std::to_string(error);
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

// Compares 32 bits, since deviceIoctl has already cut the request to that width while the table
// holds unsigned long. An unlisted request 0x1234 comes back as "ioctl 0x00001234".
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

// ---------------------------------------------------------------------------------------------
// Environment parsing. A malformed value is reported once and leaves the default in place.

void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *format, ...)
{
    // vsnprintf cuts longer messages at 511 characters and still ends them with a NUL.
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    std::fprintf(stderr, "simcam: %s\n", line);
}

// Keeps empty pieces and returns at least one: "a,,b" gives "a", "" and "b", and empty text gives
// one empty string. The list parsers therefore test for empty text before they split.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // With no separator left, end is npos and the count is larger than what remains, so substr
        // takes the rest of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Plain digits only: strtoull alone would take signs and leading blanks.
bool parseNumber(const std::string &text, int base, unsigned long long max,
                 unsigned long long &value)
{
    // The hex digit test serves both bases. A letter in a decimal number passes here, but strtoull
    // stops at it and the end check below rejects it.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0])))
        return false;
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    value = v;
    return true;
}

bool parseU32(const std::string &text, std::uint32_t &value)
{
    unsigned long long v;
    if (!parseNumber(text, 10, UINT32_MAX, v))
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// The sign is taken off here because parseNumber refuses it, which also rules out "--5". The range
// is -2147483647 to 2147483647, so the negation cannot overflow.
bool parseInt(const std::string &text, int &value)
{
    const bool negative = !text.empty() && text[0] == '-';
    unsigned long long v;
    if (!parseNumber(negative ? text.substr(1) : text, 10, INT_MAX, v))
        return false;
    value = negative ? -static_cast<int>(v) : static_cast<int>(v);
    return true;
}

// Something must follow the prefix, so "0x" alone is not treated as hexadecimal.
bool hasHexPrefix(const std::string &text)
{
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool parseBool(const std::string &text, bool &value)
{
    if (text != "0" && text != "1")
        return false;
    value = text == "1";
    return true;
}

// Four characters ("YUYV", "Y10 "), or a number ("0x56595559").
bool parseFourcc(const std::string &text, std::uint32_t &value)
{
    // Tested before the length, because a short hex number also has four characters: "0x10" means
    // 16, not the code made of '0', 'x', '1' and '0'.
    if (hasHexPrefix(text)) {
        unsigned long long v;
        if (!parseNumber(text.substr(2), 16, UINT32_MAX, v))
            return false;
        value = static_cast<std::uint32_t>(v);
        return true;
    }
    if (text.size() != 4)
        return false;
    // The first character lands in the lowest byte, so "YUYV" gives 0x56595559.
    value = v4l2_fourcc(text[0], text[1], text[2], text[3]);
    return true;
}

// Takes a name from the table or a positive decimal number. Zero is refused because injected()
// uses it for "no failure". A refused number may already have been stored in value, so callers
// should pass a scratch variable.
bool parseErrno(const std::string &text, int &value)
{
    for (const auto &e : kErrnoNames) {
        if (text == e.name) {
            value = e.value;
            return true;
        }
    }
    return parseInt(text, value) && value > 0;
}

// Builds a local list and assigns it at the end, so one bad item leaves formats as it was. Empty
// text is valid and gives an empty list, for which ENUM_FMT answers EINVAL at index 0.
bool parseFormats(const std::string &text, std::vector<simcam::FormatDesc> &formats)
{
    std::vector<simcam::FormatDesc> parsed;
    if (!text.empty()) {
        for (const std::string &item : split(text, ',')) {
            // The description may hold colons itself ("YUYV 4:2:2").
            const std::size_t colon = item.find(':');
            simcam::FormatDesc desc;
            if (!parseFourcc(item.substr(0, colon), desc.pixelformat))
                return false;
            // Cut at the first colon: "YUYV:YUYV 4:2:2" gives the code YUYV and the description
            // "YUYV 4:2:2". An item with no colon serves as both.
            desc.description = colon == std::string::npos ? item : item.substr(colon + 1);
            parsed.push_back(desc);
        }
    }
    formats = parsed;
    return true;
}

// Reads "width=320,bytesperline=700" and the like. Fields that are not named keep FormatAnswer's
// defaults, and answer is replaced once the whole text has been accepted.
bool parseAnswer(const std::string &text, simcam::FormatAnswer &answer)
{
    simcam::FormatAnswer parsed;
    if (!text.empty()) {
        for (const std::string &item : split(text, ',')) {
            const std::size_t equals = item.find('=');
            if (equals == std::string::npos)
                return false;
            const std::string key = item.substr(0, equals);
            const std::string value = item.substr(equals + 1);
            // Stays false for an unknown key, so a misspelled field rejects the whole value and is
            // not passed over.
            bool ok = false;
            if (key == "width")
                ok = parseU32(value, parsed.width);
            else if (key == "height")
                ok = parseU32(value, parsed.height);
            else if (key == "pixelformat")
                ok = parseFourcc(value, parsed.pixelformat);
            else if (key == "field")
                ok = parseU32(value, parsed.field);
            else if (key == "bytesperline")
                ok = parseU32(value, parsed.bytesperline);
            else if (key == "sizeimage")
                ok = parseU32(value, parsed.sizeimage);
            if (!ok)
                return false;
        }
    }
    answer = parsed;
    return true;
}

bool parseByte(const std::string &text, std::uint8_t &value)
{
    unsigned long long v;
    if (!parseNumber(text, 10, 255, v))
        return false;
    value = static_cast<std::uint8_t>(v);
    return true;
}

bool parsePattern(const std::string &text, Config &config)
{
    if (text == "bars") {
        config.pattern = simcam::Pattern::Bars;
        return true;
    }
    // rfind from position 0 can match nowhere but at the start, which makes it a prefix test.
    if (text.rfind("solid:", 0) == 0) {
        const std::vector<std::string> yuv = split(text.substr(6), ',');
        // Parsed into locals, so a bad second or third number leaves config untouched.
        std::uint8_t y, u, v;
        if (yuv.size() != 3 || !parseByte(yuv[0], y) || !parseByte(yuv[1], u) ||
            !parseByte(yuv[2], v))
            return false;
        config.pattern = simcam::Pattern::Solid;
        config.solidY = y;
        config.solidU = u;
        config.solidV = v;
        return true;
    }
    // The size test refuses "file:" with no path after it.
    if (text.rfind("file:", 0) == 0 && text.size() > 5) {
        config.pattern = simcam::Pattern::File;
        config.patternFile = text.substr(5);
        return true;
    }
    return false;
}

// An item is a step, an optional '@' with a buffer index, a colon and an errno. In "qbuf@2:EIO"
// the colon is at 6 and the '@' at 4, so the index is 2, the step is cut to "qbuf" and the error
// is EIO. Any bad item rejects the whole list.
bool parseFailures(const std::string &text, std::vector<simcam::Failure> &failures)
{
    std::vector<simcam::Failure> parsed;
    if (!text.empty()) {
        for (const std::string &item : split(text, ',')) {
            const std::size_t colon = item.find(':');
            if (colon == std::string::npos)
                return false;
            std::string step = item.substr(0, colon);
            simcam::Failure failure{Step::Open, 0};
            const std::size_t at = step.find('@');
            if (at != std::string::npos) {
                if (!parseInt(step.substr(at + 1), failure.index) || failure.index < 0)
                    return false;
                step.resize(at);
            }
            if (!stepFromName(step, failure.step) ||
                !parseErrno(item.substr(colon + 1), failure.error))
                return false;
            // injected() gets no index for such a step and would let the entry match each of its
            // calls, so the index is refused here.
            if (failure.index >= 0 && !stepHasIndex(failure.step))
                return false;
            parsed.push_back(failure);
        }
    }
    failures = parsed;
    return true;
}

// A step listed twice is still interrupted just once, because injected() remembers spent steps by
// value and not by position.
bool parseSteps(const std::string &text, std::vector<Step> &steps)
{
    std::vector<Step> parsed;
    if (!text.empty()) {
        for (const std::string &item : split(text, ',')) {
            Step step;
            if (!stepFromName(item, step))
                return false;
            parsed.push_back(step);
        }
    }
    steps = parsed;
    return true;
}

// Runs parse on the variable's value if it is set; a failed parse must leave its target alone.
void fromEnv(const char *name, const std::function<bool(const std::string &)> &parse)
{
    // An unset variable is skipped, but one set to the empty string is parsed: that empties a list
    // and is malformed for a number.
    const char *value = std::getenv(name);
    if (value && !parse(value))
        warn("ignoring malformed %s=\"%s\"", name, value);
}

// ---------------------------------------------------------------------------------------------
// Driver state.

struct Buffer {
    // What the client is told and what frames are cut to. The memfd sets aside more, up to
    // State::stride.
    std::uint32_t length = 0;
    bool queued = false;
    int maps = 0;                // mappings of this buffer in place
    std::uint32_t bytesused = 0; // of the last frame written into it
};

// One mmap of a buffer that is still in place. It can outlive the buffer it maps, because neither
// close nor the release of the buffers unmaps anything.
struct Mapping {
    std::uintptr_t address;
    std::size_t length;
    int index;
    unsigned generation;      // which allocation of buffers it maps
    std::uintptr_t guard = 0; // the inaccessible page after a guarded mapping, else 0
    std::size_t span = 0;     // a guarded mapping's length in whole pages
};

struct State {
    // Guards the members below. dequeueBuffer gives it up while it waits for a frame, so what was
    // checked before that wait has to be checked again after it.
    std::mutex mutex;
    Config config;
    // Survives close and the next open. S_FMT changes it, and so does configure() while the device
    // is closed.
    v4l2_pix_format format{};
    bool open = false;
    int fd = -1; // the timerfd handed out as the device descriptor
    // Counts successful opens, so that a DQBUF which slept through a close and a reopen can tell
    // that its own session is over.
    unsigned session = 0;
    bool streaming = false;
    std::vector<Buffer> buffers;
    std::deque<int> queue; // indices queued, in QBUF order
    // One file behind all the buffers, with buffer i at i * stride; -1 while there are none.
    int memfd = -1;
    std::size_t stride = 0; // between buffers in the memfd: the longest rounded up to pages
    // Goes up whenever buffers are released, so an older mapping is not counted against a new
    // buffer with the same index.
    unsigned generation = 0;
    std::vector<Mapping> mappings;
    int mapsMade = 0;
    std::vector<std::string> calls;
    // The steps of config.eintrOnce that have already been interrupted.
    std::vector<Step> eintrUsed;
    std::vector<unsigned> interruptionsUsed; // by entry of config.interruptions
    bool recordWarned = false;
};

// Read without the lock, so calls on other descriptors pass straight through.
std::atomic<int> g_deviceFd{-1};
// The number of entries in State::mappings. While it is zero, munmap does not have to take the
// state lock.
std::atomic<int> g_mappings{0};

v4l2_pix_format negotiate(const simcam::FormatAnswer &answer, const v4l2_pix_format &request);

// Sends a plain request through negotiate, so the configured answer shapes what G_FMT reports even
// before the first S_FMT. With nothing configured, a line is 640 * 2 = 1280 bytes and a frame 1280
// * 480 = 614400.
v4l2_pix_format defaultFormat(const Config &config)
{
    v4l2_pix_format request{};
    request.width = 640;
    request.height = 480;
    request.pixelformat = V4L2_PIX_FMT_YUYV;
    request.field = V4L2_FIELD_NONE;
    return negotiate(config.answer, request);
}

// Never destroyed: calls can arrive from other libraries' destructors at exit.
State &state()
{
    // Initialising a function-local static is thread-safe and happens once, so the first caller
    // builds the state while others wait.
    static State *const s = [] {
        auto *created = new State;
        created->config = simcam::configFromEnvironment();
        created->format = defaultFormat(created->config);
        return created;
    }();
    return *s;
}

// Reads the environment when the library is loaded, so malformed variables are reported even if
// the device is not opened. If an earlier call has already built the state, this does nothing
// more.
__attribute__((constructor)) void loadConfiguration()
{
    state();
}

// ---------------------------------------------------------------------------------------------
// The record.

simcam::Record snapshot(const State &s)
{
    // The caller holds the state lock. The values are copied out, so the record stays usable after
    // the lock is gone.
    simcam::Record r;
    r.open = s.open;
    r.streaming = s.streaming;
    r.mapped = static_cast<int>(s.mappings.size());
    r.mapsMade = s.mapsMade;
    r.calls = s.calls;
    return r;
}

// One item a line: flags as 0 or 1, the counts, then the calls in the order in which they
// finished.
std::string recordText(const simcam::Record &r)
{
    std::string text = "open " + std::to_string(r.open) + "\nstreaming " +
                       std::to_string(r.streaming) + "\nmapped " + std::to_string(r.mapped) +
                       "\nmaps_made " + std::to_string(r.mapsMade) + "\n";
    for (const std::string &call : r.calls)
        text += "call " + call + "\n";
    return text;
}

// Repeats short writes until all of size is out. With the default offset of -1 it writes at the
// descriptor's position; with a real one it uses pwrite and moves offset along with p, so 6 of 10
// bytes written at 4096 are followed by 4 at 4102.
bool writeAll(int fd, const void *data, std::size_t size, off_t offset = -1)
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, p, size) : ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is treated like an error, because trying again might make no progress for ever.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0)
            offset += n;
    }
    return true;
}

// Written beside and renamed, so a reader never sees half a record.
void writeRecordFile(State &s)
{
    const std::string &path = s.config.recordFile;
    if (path.empty())
        return;
    // Writing the record must not show in the errno of the call being recorded.
    const int saved = errno;
    const std::string text = recordText(snapshot(s));
    const std::string tmp = path + ".tmp";
    // The state lock is held here, and the interposed open would deadlock on it if it led back
    // into the driver. next_open() cannot.
    const int fd = next_open()(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && writeAll(fd, text.data(), text.size());
    // close can report a write error that write itself did not, and a file that may be incomplete
    // must not replace the last good record.
    if (fd >= 0 && next_close()(fd) != 0)
        ok = false;
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    // One warning is enough for a path that would fail again after the next call. configure()
    // resets the flag together with the record.
    if (!ok && !s.recordWarned) {
        warn("cannot write the record to %s: %s", path.c_str(), std::strerror(errno));
        s.recordWarned = true;
    }
    errno = saved;
}

// Every call on the device ends here: it is recorded, and its error handed back.
int finish(State &s, std::string call, int error)
{
    // EBUSY turns "S_FMT" into "S_FMT -> EBUSY"; a successful call keeps its bare name.
    if (error)
        call += " -> " + errnoName(error);
    // Added before the file is written, so the file includes the call that has just ended.
    s.calls.push_back(std::move(call));
    writeRecordFile(s);
    return error;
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
    // Interruptions come before failures: a step listed in both gives EINTR first and its
    // configured error from a later call on.
    if (contains(s.config.eintrOnce, step) && !contains(s.eintrUsed, step)) {
        s.eintrUsed.push_back(step);
        return EINTR;
    }
    const std::vector<simcam::Interruption> &bursts = s.config.interruptions;
    // New entries start at zero. configure() empties this list, so counts from an earlier
    // configuration are not carried over to new entries.
    s.interruptionsUsed.resize(bursts.size());
    for (std::size_t i = 0; i < bursts.size(); ++i) {
        // Bursts for the same step are used up one after another: entries of 2 and 3 times give
        // five EINTR results in a row.
        if (bursts[i].step == step && s.interruptionsUsed[i] < bursts[i].times) {
            ++s.interruptionsUsed[i];
            return EINTR;
        }
    }
    for (const simcam::Failure &f : s.config.failures) {
        // Failures are not used up, and the first match answers. An entry without an index matches
        // any buffer. mapDevice passes -1 for an offset that belongs to no buffer, and such a call
        // matches entries without an index alone.
        if (f.step == step && (index == kNoIndex || f.index < 0 || f.index == index))
            return f.error;
    }
    return 0;
}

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

// Stops at UINT32_MAX where a plain cast would wrap round to a small and plausible size.
std::uint32_t clampU32(std::uint64_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// As a driver computes it: compressed formats have no line length, packed ones bytes a pixel.
std::uint32_t derivedBytesPerLine(const v4l2_pix_format &f)
{
    // Widened before the multiplications: 0x80000000 * 2 would wrap to 0 in 32 bits, whereas here
    // it is clamped to UINT32_MAX.
    const std::uint64_t width = f.width;
    if (isCompressed(f.pixelformat))
        return 0;
    // For the planar formats this is the line length of the luma plane, one byte a pixel;
    // derivedSizeImage adds the chroma.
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
    // Has to work from the width, because the derived line length of a compressed format is 0. At
    // 640x480 this gives 614400.
    if (isCompressed(f.pixelformat))
        return clampU32(std::uint64_t{f.width} * lines * 2);
    // The two chroma planes at quarter size add half the luma plane: 640 * 480 * 3 / 2 = 460800.
    if (isPlanar420(f.pixelformat))
        return clampU32(std::uint64_t{f.bytesperline} * lines * 3 / 2);
    return clampU32(std::uint64_t{f.bytesperline} * lines);
}

// The answer's non-zero fields win over the request; line length and size are then derived.
v4l2_pix_format negotiate(const simcam::FormatAnswer &answer, const v4l2_pix_format &request)
{
    // Starts from zeros, so nothing from the client's struct survives unless it is copied below.
    v4l2_pix_format f{};
    f.width = answer.width ? answer.width : request.width;
    f.height = answer.height ? answer.height : request.height;
    f.pixelformat = answer.pixelformat ? answer.pixelformat : request.pixelformat;
    f.field = answer.field ? answer.field : request.field;
    if (f.field == V4L2_FIELD_ANY)
        f.field = V4L2_FIELD_NONE; // a driver always settles on a field order
    // The line length has to be settled first, because derivedSizeImage reads it. An answer of
    // 1344 bytes a line for a 480-line YUYV frame gives 1344 * 480 = 645120.
    f.bytesperline = answer.bytesperline ? answer.bytesperline : derivedBytesPerLine(f);
    f.sizeimage = answer.sizeimage ? answer.sizeimage : derivedSizeImage(f);
    f.colorspace = V4L2_COLORSPACE_SRGB;
    return f;
}

// ---------------------------------------------------------------------------------------------
// Frame content.

struct Yuv {
    std::uint8_t y, u, v;
};

// 100% colour bars, left to right.
constexpr Yuv kBars[8] = {
    {255, 128, 128}, {226, 0, 149}, {179, 171, 1},  {150, 44, 21},
    {105, 212, 235}, {76, 85, 255}, {29, 255, 107}, {0, 128, 128},
};

// Works out one pixel's colour from its position alone, so rows can be made in any order and come
// out the same.
Yuv colourAt(const Config &config, const v4l2_pix_format &f, std::size_t x, std::size_t y)
{
    if (config.pattern == simcam::Pattern::Solid)
        return {config.solidY, config.solidU, config.solidV};
    // At least 1, or a frame narrower than 8 pixels would divide by zero. The min below keeps
    // leftover columns in the last bar: at width 642 a bar is 80 wide and x = 641 gives 8, which
    // is cut to 7.
    const std::size_t barWidth = std::max<std::size_t>(1, f.width / 8);
    std::size_t bar = std::min<std::size_t>(7, x / barWidth);
    // In a 480-line frame this is rows 0 to 59. The left edge is black there and white from row 60
    // on.
    if (y < f.height / 8)
        bar = 7 - bar; // the top band runs the other way, so a flipped picture shows
    return kBars[bar];
}

// Rows stepped by bytesperline; the padding at the end of a row stays 0xEE.
std::vector<std::uint8_t> yuyvFrame(const Config &config, const v4l2_pix_format &f,
                                    std::size_t limit)
{
    const std::size_t width = f.width;
    const std::size_t step = f.bytesperline ? f.bytesperline : width * 2;
    // A line length shorter than the pixels need cuts the row off, so that one row does not run
    // into the next.
    const std::size_t pixelBytes = std::min(step, width * 2);
    // The limit may end the frame in the middle of a row; the loop below copies what fits of that
    // row and stops.
    std::vector<std::uint8_t> out(std::min<std::size_t>(limit, step * f.height), 0xEE);
    // A row depends only on whether it lies in the top band: each kind is made once.
    std::vector<std::uint8_t> kinds[2];
    // The second condition keeps out.size() - y * step from wrapping below zero once the limit has
    // cut the frame short.
    for (std::size_t y = 0; y < f.height && y * step < out.size(); ++y) {
        const std::size_t end = std::min(pixelBytes, out.size() - y * step);
        std::vector<std::uint8_t> &kind = kinds[y < f.height / 8 ? 0 : 1];
        // Continues where the cached row ends, so the first row of a kind does the work and later
        // ones find it complete and just copy it. Index b has to match the position in kind for
        // push_back to put the byte in its place.
        for (std::size_t b = kind.size(); b < end; ++b) {
            // Two pixels share four bytes. Byte 6 lies in the second group, so pair is 6 / 4 * 2 =
            // 2, and 6 % 4 = 2 selects the Y of pixel 3. Both chroma bytes come from the first
            // pixel of the pair.
            const std::size_t pair = b / 4 * 2; // first pixel of the Y U Y V group
            switch (b % 4) {
            case 0:
                kind.push_back(colourAt(config, f, pair, y).y);
                break;
            case 1:
                kind.push_back(colourAt(config, f, pair, y).u);
                break;
            case 2:
                kind.push_back(colourAt(config, f, pair + 1, y).y);
                break;
            default:
                kind.push_back(colourAt(config, f, pair, y).v);
                break;
            }
        }
        std::memcpy(out.data() + y * step, kind.data(), end);
    }
    return out;
}

// Stands for the content of formats that are not drawn as a picture. The generator is an xorshift,
// which would stay at zero for ever if it were seeded with zero.
std::vector<std::uint8_t> noiseFrame(std::size_t size)
{
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = 0x2545f491; // fixed seed: every run shows the same noise
    for (auto &byte : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return out;
}

// Opened again for each frame, so the file may change between frames. A file shorter than limit
// gives a shorter frame, and the rest of the buffer keeps its old bytes. An unreadable file gives
// an empty frame, and writeFrame then writes nothing.
std::vector<std::uint8_t> fileFrame(const std::string &path, std::size_t limit)
{
    std::vector<std::uint8_t> out(limit);
    std::size_t got = 0;
    // Goes past the wrappers, because the caller holds the state lock.
    const int fd = next_open()(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        warn("cannot read the pattern file %s: %s", path.c_str(), std::strerror(errno));
        return {};
    }
    while (got < limit) {
        const ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    next_close()(fd);
    out.resize(got);
    return out;
}

// Fills buffer index as the hardware would, never past its length; a YUYV frame fills what
// DQBUF reports as used.
void writeFrame(State &s, int index, std::uint32_t bytesused)
{
    const Config &c = s.config;
    // Caps each kind of frame. bytesused can be configured larger than the buffer, and writing
    // that much could spill into the next buffer's part of the memfd.
    const std::uint32_t length = s.buffers[static_cast<std::size_t>(index)].length;
    std::vector<std::uint8_t> frame;
    // A file is used as it is, whatever the format. Bars and the solid colour are drawn for YUYV,
    // and other formats get noise.
    if (c.pattern == simcam::Pattern::File)
        frame = fileFrame(c.patternFile, length);
    else if (s.format.pixelformat != V4L2_PIX_FMT_YUYV)
        frame = noiseFrame(length);
    else
        frame = yuyvFrame(c, s.format, std::min(bytesused, length));
    // Written through the memfd and not through a mapping: the client's shared mapping shows the
    // same pages, so the driver needs no mapping of its own.
    const off_t offset = static_cast<off_t>(static_cast<std::size_t>(index) * s.stride);
    if (!frame.empty() && !writeAll(s.memfd, frame.data(), frame.size(), offset))
        warn("cannot write frame into buffer %d: %s", index, std::strerror(errno));
}

// ---------------------------------------------------------------------------------------------
// Buffers and streaming.

std::size_t pageSize()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

// Counts mappings of the current buffers. Those left over from a released allocation do not appear
// in Buffer::maps, so they do not hold up REQBUFS after a reopen.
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
    // From here on unmap() sees the remaining mappings as belonging to an older generation and
    // does not touch the counts of new buffers.
    ++s.generation;
}

// Changes the state at the very end, so a failure leaves no half-made set behind. The caller must
// have released the old buffers already, as s.memfd is overwritten without being closed.
int allocateBuffers(State &s, std::uint32_t count)
{
    const std::uint32_t common = s.config.bufferLength ? s.config.bufferLength : s.format.sizeimage;
    std::vector<Buffer> buffers(count);
    std::uint32_t longest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::vector<std::uint32_t> &own = s.config.bufferLengths;
        // A non-zero entry in bufferLengths wins for its own buffer. The common length covers
        // zeros and buffers past the end of that list.
        buffers[i].length = i < own.size() && own[i] ? own[i] : common;
        longest = std::max(longest, buffers[i].length);
    }
    // A driver's memory runs out somewhere; here a frame never costs more than this to make.
    constexpr std::uint32_t kMostBufferBytes = 64u << 20;
    if (longest > kMostBufferBytes)
        return ENOMEM;
    const std::size_t page = pageSize();
    // Buffer offsets must be page-aligned for mmap, so the longest length is rounded up: with
    // 4096-byte pages 614400 stays as it is and 614401 becomes 618496. The max gives even
    // zero-length buffers a page, which keeps the stride above zero.
    const std::size_t stride = (std::max<std::size_t>(longest, 1) + page - 1) / page * page;
    // Offsets travel in a 32-bit field and the memfd size in an off_t.
    if (stride * count > UINT32_MAX || stride * count > static_cast<std::size_t>(LONG_MAX))
        return ENOMEM;
    // Memory in the form of a file: the client can map it at each buffer's offset, and its pages
    // last as long as something maps them.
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
    // An offset must hit the start of a buffer: with a stride of 614400, 1228800 gives 2 and
    // 1228801 gives -1. A stride of 0 means there are no buffers and would divide by zero below.
    if (offset < 0 || s.stride == 0 || static_cast<unsigned long long>(offset) % s.stride != 0)
        return -1;
    const unsigned long long index = static_cast<unsigned long long>(offset) / s.stride;
    return index < s.buffers.size() ? static_cast<int>(index) : -1;
}

// it_interval stays zero, so the timer fires once. 1500000000 ns becomes 1 s and 500000000 ns, and
// 0 ns switches the timer off.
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

// Shared by STREAMOFF and close. Buffers still queued go back to the client without being filled.
// The flags and the queue are cleared together, because a buffer is marked queued exactly while
// its index is in the queue.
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
    // poll with a zero timeout looks without reading, so the expiry is still there for DQBUF to
    // take.
    pollfd p{s.fd, POLLIN, 0};
    return s.streaming && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Fills the whole struct afresh from the state. index arrives as a copy, so b may be the very
// struct it was read from.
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
        // The single frame belongs to the head of the queue, so that buffer alone can be done
        // while the others are still waiting.
        const bool filled =
            !s.queue.empty() && s.queue.front() == static_cast<int>(index) && frameReady(s);
        out.flags |= filled ? V4L2_BUF_FLAG_DONE : V4L2_BUF_FLAG_QUEUED;
    }
    b = out;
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
        // "cam" in a 16-byte field reads "camcamcamcamcamc". A NUL inside the text becomes '?', so
        // the field holds no terminator anywhere.
        for (std::size_t i = 0; i < N; ++i)
            dst[i] = static_cast<std::uint8_t>(fill[i % fill.size()] ? fill[i % fill.size()] : '?');
        return;
    }
    // Text that is too long is cut to N - 1 bytes, so the memset has at least one NUL to write.
    const std::size_t n = std::min(N - 1, text.size());
    std::memcpy(dst, text.data(), n);
    std::memset(dst + n, 0, N - n);
}

int queryCap(State &s, v4l2_capability &cap)
{
    // Injected errors come before the argument checks, here and in the other handlers, so a
    // configured failure also shows on a call that would have been refused.
    if (int e = injected(s, Step::QueryCap))
        return e;
    v4l2_capability out{};
    const bool raw = s.config.unterminatedText;
    copyText(out.driver, s.config.driver, raw);
    copyText(out.card, s.config.card, raw);
    copyText(out.bus_info, s.config.busInfo, raw);
    out.version = s.config.version;
    out.capabilities = s.config.capabilities;
    // V4L2_CAP_DEVICE_CAPS says that device_caps is valid and describes no ability of the node, so
    // the bit is left out of device_caps itself.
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
    // An empty list is refused even with endlessFormats, because the modulo below would divide by
    // zero.
    const std::size_t offered = s.config.formats.size();
    if (!isCapture(desc.type) || offered == 0 ||
        (desc.index >= offered && !s.config.endlessFormats))
        return EINVAL;
    // The modulo matters for endlessFormats: with three formats, index 7 gives entry 1. Otherwise
    // the index is already in range.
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
    // TRY_FMT shares this code with store false. It is no step of its own, so failures set for
    // s_fmt do not touch it, and it works while buffers exist.
    if (store) {
        if (int e = injected(s, Step::SetFmt))
            return e;
    }
    if (!isCapture(format.type))
        return EINVAL;
    if (store && !s.buffers.empty())
        return EBUSY; // the buffers were sized for the current format
    // Computed before the memset, because the request lies in the union that is about to be
    // cleared.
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
    // Mapped buffers block even a count of 0, so the client has to unmap them before it can free
    // or replace them.
    if (s.streaming || anyMapped(s))
        return EBUSY;
    // Released before the count is looked at: this is how a count of 0 frees the buffers, and it
    // means that a failed allocation leaves none.
    releaseBuffers(s);
    // A request for 4 with 3 granted gives 3. With grantBeyondRequest the client gets the granted
    // number even if it asked for fewer; a count of 0 still gives 0.
    const std::uint32_t count =
        req.count == 0 ? 0
                       : (s.config.grantBeyondRequest ? s.config.granted
                                                      : std::min(req.count, s.config.granted));
    if (count > 0) {
        if (int e = allocateBuffers(s, count))
            return e;
    }
    // A configured reportedCount changes what the client is told and nothing else: s.buffers keeps
    // count entries, so an index beyond them fails in QUERYBUF and QBUF.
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
    // A buffer may be in the queue once, as completeDequeue erases a single entry when it hands
    // the buffer back.
    if (s.buffers[b.index].queued)
        return EINVAL;
    // Marked and queued before describe runs, so the flags sent back already show the buffer's new
    // state.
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
    // Success without arming the timer again, so a repeated STREAMON brings no second frame.
    if (s.streaming)
        return 0;
    s.streaming = true;
    // Without delivery the timer stays off: a blocking DQBUF keeps waiting and a non-blocking one
    // gets EAGAIN.
    if (s.config.deliver) {
        // One frame a STREAMON; a zero delay still has to pass through the timer.
        const long long ns =
            s.config.deliveryDelayMs > 0 ? s.config.deliveryDelayMs * 1000000LL : 1;
        setTimer(s.fd, ns);
    }
    return 0;
}

int streamOff(State &s, int type)
{
    if (int e = injected(s, Step::StreamOff))
        return e;
    if (!isCapture(static_cast<std::uint32_t>(type)))
        return EINVAL;
    // Also done when nothing is streaming, so STREAMOFF takes back buffers that were queued before
    // any STREAMON.
    stopStreaming(s);
    return 0;
}

// The buffer DQBUF hands out, filled in. A configured index is returned as it is, even one that
// is out of range or not queued; no frame is written then.
void completeDequeue(State &s, v4l2_buffer &b)
{
    // dequeueBuffer has checked that the queue is not empty when no index is configured; front()
    // on an empty queue would be undefined.
    const int wanted = s.config.dqbufIndex >= 0 ? s.config.dqbufIndex : s.queue.front();
    const bool exists = static_cast<std::size_t>(wanted) < s.buffers.size();
    const std::uint32_t length = exists ? s.buffers[static_cast<std::size_t>(wanted)].length : 0;
    // Normally the image size cut to the buffer: 614400 in a buffer of 600000 gives 600000. A
    // configured value is reported as it is, even past the buffer's length; writeFrame does its
    // own cutting.
    const std::uint32_t bytesused =
        s.config.dqbufBytesUsed >= 0
            ? clampU32(static_cast<std::uint64_t>(s.config.dqbufBytesUsed))
            : std::min(s.format.sizeimage, exists ? length : s.format.sizeimage);
    v4l2_buffer out{};
    out.index = static_cast<std::uint32_t>(wanted);
    out.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out.memory = V4L2_MEMORY_MMAP;
    out.field = s.format.field;
    out.bytesused = bytesused;
    out.flags = V4L2_BUF_FLAG_DONE | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | s.config.dqbufFlags;
    out.sequence = 0;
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
        // A buffer that is not queued belongs to the client, so its content is left alone even
        // when its index is handed out.
        if (buffer.queued) {
            // The frame is in the memfd before the client learns the index, as its mapping shows
            // the same memory.
            writeFrame(s, wanted, bytesused);
            buffer.queued = false;
            buffer.bytesused = bytesused;
            // A configured index can sit anywhere in the queue, so the entry is searched for. find
            // succeeds because queued is true just while the index is in the queue.
            s.queue.erase(std::find(s.queue.begin(), s.queue.end(), wanted));
        }
    }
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
    // Copied while the lock is held, because another thread may close or reopen the device during
    // the wait.
    const int fd = s.fd;
    const unsigned session = s.session;
    // Holding the lock through the read would shut out the QBUF, STREAMOFF or close of another
    // thread until a frame came.
    lock.unlock();
    std::uint64_t expiries = 0;
    const ssize_t n = ::read(fd, &expiries, sizeof expiries);
    // A timerfd read yields exactly 8 bytes, so any other count is an I/O error. errno is picked
    // up before the lock is taken again, while it still belongs to the read.
    const int readError = n == sizeof expiries ? 0 : (n < 0 ? errno : EIO);
    lock.lock();
    if (readError == EAGAIN || readError == EINTR)
        return readError;
    // After a close, a reopen and a STREAMON during the wait, open and streaming are both true
    // again. The session number is what gives the change away.
    if (!s.open || s.session != session || !s.streaming)
        return EINVAL; // stopped while waiting
    if (readError)
        return EIO;
    // Checked a second time, since another DQBUF or a STREAMOFF may have emptied the queue while
    // the lock was free.
    if (s.config.dqbufIndex < 0 && s.queue.empty())
        return EINVAL;
    completeDequeue(s, b);
    return 0;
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

// dispatch calls this before the handler runs, so the record shows the index the client asked for.
// A null argument gives the bare name.
std::string indexed(const char *name, const v4l2_buffer *b)
{
    return b ? std::string(name) + " " + std::to_string(b->index) : std::string(name);
}

// Returns the error the call fails with (0 on success) and names the call.
int dispatch(State &s, std::unique_lock<std::mutex> &lock, unsigned int request, void *arg,
             std::string &call)
{
    // Handlers return an errno value and do not set errno themselves; deviceIoctl does that at the
    // end. call is set before the argument is looked at, so a null argument is recorded under its
    // name with EFAULT.
    const char *generic = nullptr;
    if (isGenericIoctl(request, generic)) {
        call = generic;
        // s.fd is a real descriptor, so the kernel can carry these out: FIONBIO, for one, changes
        // whether DQBUF's read waits.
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
        // The lock goes along because this handler has to release it while it waits.
        return arg ? dequeueBuffer(s, lock, *static_cast<v4l2_buffer *>(arg)) : EFAULT;
    case VIDIOC_STREAMON:
        call = "STREAMON";
        return arg ? streamOn(s, *static_cast<int *>(arg)) : EFAULT;
    case VIDIOC_STREAMOFF:
        call = "STREAMOFF";
        return arg ? streamOff(s, *static_cast<int *>(arg)) : EFAULT;
    default:
        call = otherIoctlName(request);
        // ENOTTY is the V4L2 answer for a request the driver does not support.
        return ENOTTY;
    }
}

#if __TIMESIZE == 32
// A 32-bit client built with 64-bit time (_TIME_BITS=64) passes v4l2_buffer with a 64-bit
// timestamp, under request codes of its own size.
struct BufferTime64 {
    // The order and widths are those of the client's struct in memory, so the members must not be
    // rearranged.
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

// _IOWR puts the size of the struct into the code. That is why these differ from the native codes
// although the numbers 9, 15 and 17 are the same.
constexpr unsigned int kQueryBufTime64 = _IOWR('V', 9, BufferTime64);
constexpr unsigned int kQBufTime64 = _IOWR('V', 15, BufferTime64);
constexpr unsigned int kDqBufTime64 = _IOWR('V', 17, BufferTime64);

// The union is carried over through m.offset, the member that memory-mapped buffers use. The
// timestamp may be narrowed here, but the handlers do not read the client's timestamp.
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

// reserved2 and requestFd are not written and keep what the client had there.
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

// ---------------------------------------------------------------------------------------------
// The device's entry points, behind the wrappers.

bool isDevicePath(const char *path)
{
    // Compared as text, so another path to the same node, a symbolic link for instance, goes on to
    // the C library. A null path is passed on too.
    return path && std::strcmp(path, kDevicePath) == 0;
}

bool isDeviceFd(int fd)
{
    // g_deviceFd is -1 while the device is closed, and mmap is called with fd -1 for anonymous
    // memory. Without the first test such calls would be taken for the device.
    return fd >= 0 && fd == g_deviceFd.load(std::memory_order_acquire);
}

int openDevice(int flags)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int error = 0;
    // The order decides the error: an absent device gives ENOENT without using up an injected
    // interruption, and an injected error hides EBUSY.
    if (!s.config.present)
        error = ENOENT;
    else if (int e = injected(s, Step::Open))
        error = e;
    else if (s.open)
        error = EBUSY;
    else {
        // A timerfd serves as the device descriptor because it becomes readable when the timer
        // fires. The client can thus use poll or select on it as on a real camera, and the kernel
        // keeps its number unique.
        const int fd = timerfd_create(CLOCK_MONOTONIC, ((flags & O_NONBLOCK) ? TFD_NONBLOCK : 0) |
                                                           ((flags & O_CLOEXEC) ? TFD_CLOEXEC : 0));
        if (fd < 0) {
            // Copied at once, since recording the call may go through other functions that set
            // errno.
            error = errno;
        } else {
            s.open = true;
            s.fd = fd;
            ++s.session;
            // Published after the state is filled in. A thread that sees the number must still
            // wait for the lock, and then finds the device open.
            g_deviceFd.store(fd, std::memory_order_release);
        }
    }
    finish(s, "open", error);
    if (error) {
        // Set last, after the recording is done, so nothing can overwrite it before the caller
        // looks.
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
    // The caller's test ran without the lock. Another thread may have closed the device since, and
    // the number may belong to a different file by now.
    if (!s.open || s.fd != fd) {
        lock.unlock();
        return next_close()(fd);
    }
    // Withdrawn before the real close: once the kernel is free to hand the number out again, calls
    // on it must not be taken for the device.
    g_deviceFd.store(-1, std::memory_order_release);
    // Has to come before s.fd is reset, because disarm uses that descriptor.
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
    // The device may have been closed between the test in the wrapper and this lock; the call then
    // belongs to whatever the number refers to now.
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
        // The handlers work on a native copy, so they need not know the wider layout.
        v4l2_buffer b = t ? fromTime64(*t) : v4l2_buffer{};
        error = dispatch(s, lock, native, t ? &b : nullptr, call);
        // Copied back on success alone, so a failed call leaves the client's struct as it was. t
        // is not null here, because dispatch answers a null argument with EFAULT.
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

// A guarded mapping: address space for the mapping and one inaccessible page after it.
struct Guard {
    std::uintptr_t page = 0; // the inaccessible page, 0 for an unguarded mapping
    std::size_t span = 0;    // the mapping rounded up to whole pages
};

// Reserves mapping and guard as one inaccessible region, over whose front mapDevice then lays the
// buffer. With 4096-byte pages a length of 5000 gives a span of 8192, a region of 12288 and the
// guard page at offset 8192.
Guard reserveGuarded(std::size_t length, void *&addr)
{
    const std::size_t page = pageSize();
    Guard guard;
    guard.span = (length + page - 1) / page * page;
    void *region = next_mmap()(nullptr, guard.span + page, PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // addr stays null and page 0, so mapDevice goes on with an ordinary mapping instead of failing
    // the call.
    if (region == MAP_FAILED)
        return Guard{};
    addr = region;
    guard.page = reinterpret_cast<std::uintptr_t>(region) + guard.span;
    return guard;
}

// Undoes a reservation when the buffer could not be mapped over it. It does nothing for an
// unguarded mapping.
void releaseGuarded(const Guard &guard, void *addr)
{
    if (guard.page)
        next_munmap()(addr, guard.span + pageSize());
}

// Past the buffer's length the page still maps memory; only the sanitizer can refuse it.
void poisonTail(void *start, std::size_t valid, std::size_t span)
{
#ifdef SIMCAM_ASAN
    // For 5000 valid bytes in a span of 8192, the last 3192 are marked, and touching them is
    // reported.
    if (valid < span)
        ASAN_POISON_MEMORY_REGION(static_cast<char *>(start) + valid, span - valid);
#else
    (void)start;
    (void)valid;
    (void)span;
#endif
}

// The kernel may give the same addresses to a later mapping, where marks left behind would cause
// false reports.
void unpoison(std::uintptr_t start, std::size_t size)
{
#ifdef SIMCAM_ASAN
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(start), size);
#else
    (void)start;
    (void)size;
#endif
}

void *mapDevice(void *addr, std::size_t length, int prot, int flags, int fd, off64_t offset)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.open || s.fd != fd) {
        lock.unlock();
        return next_mmap64()(addr, length, prot, flags, fd, offset);
    }
    // Looked up before injected(), so a failure set for mmap with an index can be matched to its
    // buffer.
    const int index = bufferAt(s, offset);
    int error = injected(s, Step::Mmap, index);
    void *p = MAP_FAILED;
    if (!error) {
        const std::size_t page = pageSize();
        // The length may go up to the end of the buffer's last page: a buffer of 5000 bytes allows
        // 8192 with 4096-byte pages. A zero-length buffer still allows one page.
        const std::size_t limit =
            index < 0
                ? 0
                : (std::max<std::size_t>(s.buffers[static_cast<std::size_t>(index)].length, 1) +
                   page - 1) /
                      page * page;
        // As videobuf2: a whole buffer at its offset, shared, readable.
        if (index < 0 || length == 0 || length > limit || !(flags & MAP_SHARED) ||
            !(prot & PROT_READ)) {
            error = EINVAL;
        } else {
            Guard guard;
            // A caller that names an address gets it without a guard, since the guarded region is
            // placed by the kernel.
            if (s.config.guardMappings && !addr)
                guard = reserveGuarded(length, addr);
            // MAP_FIXED replaces the front of the reserved region and leaves its last page
            // inaccessible. The offset needs no translation, because the value handed out in
            // m.offset is the position in the memfd.
            p = next_mmap()(addr, length, prot, flags | (guard.page ? MAP_FIXED : 0), s.memfd,
                            static_cast<off_t>(offset));
            if (p == MAP_FAILED) {
                // Read before releaseGuarded, whose munmap may change errno.
                error = errno;
                releaseGuarded(guard, addr);
            } else {
                if (guard.page)
                    poisonTail(p,
                               std::min<std::size_t>(
                                   length, s.buffers[static_cast<std::size_t>(index)].length),
                               guard.span);
                // The generation is stored along with the index, because unmap() may meet this
                // entry after the buffers have been replaced.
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
    // No device memory is mapped, so there is nothing to keep track of and the program's other
    // munmap calls avoid the lock.
    if (g_mappings.load() == 0)
        return next_munmap()(addr, length);
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Done under the lock: another thread's mmap of the device could otherwise be given the same
    // address and be recorded before the old entry is erased.
    const int rc = next_munmap()(addr, length);
    if (rc != 0)
        return rc;
    // The bookkeeping below must not show in errno, since the call itself has succeeded.
    const int saved = errno;
    const std::size_t page = pageSize();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(addr);
    // Rounded up as the kernel does, so 5000 bytes cover 8192 with 4096-byte pages. The range may
    // take in several device mappings, so the loop runs through the whole list.
    const std::uintptr_t end = start + (length + page - 1) / page * page;
    for (auto it = s.mappings.begin(); it != s.mappings.end();) {
        if (it->address < start || it->address >= end) {
            ++it;
            continue;
        }
        // A mapping from an older generation has no Buffer any more; its index could hit a new
        // buffer or lie past the end.
        if (it->generation == s.generation)
            --s.buffers[static_cast<std::size_t>(it->index)].maps;
        // The guard page lies behind the length the client knows, so its own munmap leaves the
        // page in place and it is removed here.
        if (it->guard) {
            next_munmap()(reinterpret_cast<void *>(it->guard), page);
            unpoison(it->address, it->span + page);
        }
        // Kept aside, because the entry it comes from is erased before the call is recorded.
        const int index = it->index;
        it = s.mappings.erase(it);
        g_mappings.fetch_sub(1);
        finish(s, "munmap " + std::to_string(index), 0);
    }
    errno = saved;
    return 0;
}

bool needsMode(int flags)
{
    // The whole O_TMPFILE value is compared because it contains O_DIRECTORY; opening a directory
    // passes no mode.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The API for tests that link the library.

namespace simcam {

// Replaces the settings and starts a new record: calls, the count of maps made and spent
// interruptions begin again. Mappings stay listed, because the memory is still in the client's
// address space and munmap has to find it.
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
    // An open device keeps the format its client negotiated. A closed one takes the new answer at
    // once, so the next G_FMT shows it.
    if (!s.open)
        s.format = defaultFormat(config);
}

// Starts from Config's defaults and lets each variable that is set change its own part. Settings
// with no variable here, such as guardMappings and interruptions, keep their defaults and can be
// changed through configure().
Config configFromEnvironment()
{
    Config c;
    // Makes a setter for plain text, which accepts any value, the empty string included.
    const auto text = [](std::string &target) {
        return [&target](const std::string &v) {
            target = v;
            return true;
        };
    };
    fromEnv("SIMCAM_PRESENT", [&](const std::string &v) { return parseBool(v, c.present); });
    fromEnv("SIMCAM_DRIVER", text(c.driver));
    fromEnv("SIMCAM_CARD", text(c.card));
    fromEnv("SIMCAM_BUS_INFO", text(c.busInfo));
    fromEnv("SIMCAM_VERSION", [&](const std::string &v) {
        unsigned long long n;
        // Decimal unless prefixed: "10" is ten here and "0x10" is sixteen.
        const bool hex = hasHexPrefix(v);
        if (!parseNumber(hex ? v.substr(2) : v, hex ? 16 : 10, UINT32_MAX, n))
            return false;
        c.version = static_cast<std::uint32_t>(n);
        return true;
    });
    fromEnv("SIMCAM_CAPS", [&](const std::string &v) {
        unsigned long long n;
        // Hexadecimal with or without the prefix, so "10" means sixteen here, unlike in
        // SIMCAM_VERSION.
        if (!parseNumber(hasHexPrefix(v) ? v.substr(2) : v, 16, UINT32_MAX, n))
            return false;
        c.capabilities = static_cast<std::uint32_t>(n);
        return true;
    });
    fromEnv("SIMCAM_FORMATS", [&](const std::string &v) { return parseFormats(v, c.formats); });
    fromEnv("SIMCAM_FORMAT", [&](const std::string &v) { return parseAnswer(v, c.answer); });
    fromEnv("SIMCAM_BUFFERS", [&](const std::string &v) { return parseU32(v, c.granted); });
    fromEnv("SIMCAM_BUFFER_LENGTH",
            [&](const std::string &v) { return parseU32(v, c.bufferLength); });
    fromEnv("SIMCAM_DQBUF_INDEX", [&](const std::string &v) { return parseInt(v, c.dqbufIndex); });
    fromEnv("SIMCAM_DELIVER", [&](const std::string &v) { return parseBool(v, c.deliver); });
    fromEnv("SIMCAM_DELAY_MS", [&](const std::string &v) {
        // A scratch variable, because parseInt accepts negative numbers and a refused one must not
        // reach c.
        int ms;
        if (!parseInt(v, ms) || ms < 0)
            return false;
        c.deliveryDelayMs = ms;
        return true;
    });
    fromEnv("SIMCAM_PATTERN", [&](const std::string &v) { return parsePattern(v, c); });
    fromEnv("SIMCAM_FAIL", [&](const std::string &v) { return parseFailures(v, c.failures); });
    fromEnv("SIMCAM_EINTR", [&](const std::string &v) { return parseSteps(v, c.eintrOnce); });
    fromEnv("SIMCAM_RECORD", text(c.recordFile));
    return c;
}

// Returns a copy made under the lock, so a test can examine it while the device is still in use.
Record record()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return snapshot(s);
}

// Gives -1 while the device is closed. It is read without the lock, so another thread's open or
// close may overtake the answer.
int deviceDescriptor()
{
    return g_deviceFd.load(std::memory_order_acquire);
}

} // namespace simcam

// ---------------------------------------------------------------------------------------------
// The interposed C library calls. Anything not about the device goes straight on, errno intact.

extern "C" {

// The fortified entry points are not declared by the C library's headers in an unfortified build,
// and they need C linkage to replace the real symbols.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
#if __TIMESIZE == 32
int __ioctl_time64(int fd, unsigned long request, ...) noexcept;
#endif

// Fetches the optional mode argument if flags call for one; reading an argument that was not
// passed is undefined. Without one, mode is 0.
#define SIMCAM_MODE_ARG(flags, mode)                                                               \
    mode_t mode = 0;                                                                               \
    if (needsMode(flags)) {                                                                        \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = static_cast<mode_t>(va_arg(ap, int));                                               \
        va_end(ap);                                                                                \
    }

int open(const char *path, int flags, ...)
{
    SIMCAM_MODE_ARG(flags, mode)
    if (isDevicePath(path))
        return openDevice(flags);
    return next_open()(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    SIMCAM_MODE_ARG(flags, mode)
    if (isDevicePath(path))
        return openDevice(flags);
    return next_open64()(path, flags, mode);
}

// dirfd is not looked at for the device, because kDevicePath is absolute and openat ignores dirfd
// for absolute paths.
int openat(int dirfd, const char *path, int flags, ...)
{
    SIMCAM_MODE_ARG(flags, mode)
    if (isDevicePath(path))
        return openDevice(flags);
    return next_openat()(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    SIMCAM_MODE_ARG(flags, mode)
    if (isDevicePath(path))
        return openDevice(flags);
    return next_openat64()(dirfd, path, flags, mode);
}

#undef SIMCAM_MODE_ARG

// What fortified builds call when open's flags are not known at compile time.
int __open_2(const char *path, int flags)
{
    if (isDevicePath(path))
        return openDevice(flags);
    // There is no mode to pass on, since this entry point has no parameter for one.
    return next___open_2()(path, flags);
}

int __open64_2(const char *path, int flags)
{
    if (isDevicePath(path))
        return openDevice(flags);
    return next___open64_2()(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags)
{
    if (isDevicePath(path))
        return openDevice(flags);
    return next___openat_2()(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
    if (isDevicePath(path))
        return openDevice(flags);
    return next___openat64_2()(dirfd, path, flags);
}

int close(int fd)
{
    if (isDeviceFd(fd))
        return closeDevice(fd);
    return next_close()(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    // An ioctl has at most one further argument; it is carried along as a pointer, and the request
    // decides what it means.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (isDeviceFd(fd))
        return deviceIoctl(fd, request, arg);
    return next_ioctl()(fd, request, arg);
}

#if __TIMESIZE == 32
int __ioctl_time64(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (isDeviceFd(fd))
        return deviceIoctl(fd, request, arg);
    // Null where the C library has no 64-bit time interface. Plain ioctl is used then, so the call
    // still reaches the kernel.
    IoctlFn *next = next___ioctl_time64();
    return (next ? next : next_ioctl())(fd, request, arg);
}
#endif

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept
{
    // The offset widens to off64_t in this call, so mmap and mmap64 share mapDevice.
    if (isDeviceFd(fd))
        return mapDevice(addr, length, prot, flags, fd, offset);
    return next_mmap()(addr, length, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept
{
    if (isDeviceFd(fd))
        return mapDevice(addr, length, prot, flags, fd, offset);
    return next_mmap64()(addr, length, prot, flags, fd, offset);
}

int munmap(void *addr, size_t length) noexcept
{
    // There is no descriptor here to tell device memory by, so unmap() compares the address range
    // with the mappings it has on record.
    return unmap(addr, length);
}

} // extern "C"
