// What the parts of the simulated camera share; private to simcam/. Every source file of the
// library includes it first.
//
// The wrappers must define the plain symbols: no fortify inlines, and no redirection of
// open/mmap/ioctl onto their 64-bit names (a 32-bit client's time64 layout is handled in the
// driver).
#pragma once

#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "simcam.h"

#include <linux/videodev2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

namespace simcam::internal {

constexpr const char kDevicePath[] = "/dev/video0";

// The C library's own definitions, found past this library in the lookup order (interposer.cpp).
// Everything done while holding the state lock goes through these, never through the wrappers.
using OpenFn = int(const char *, int, ...);
using Open2Fn = int(const char *, int);
using OpenAtFn = int(int, const char *, int, ...);
using OpenAt2Fn = int(int, const char *, int);
using IoctlFn = int(int, unsigned long, ...);
using MmapFn = void *(void *, size_t, int, int, int, off_t);
using Mmap64Fn = void *(void *, size_t, int, int, int, off64_t);
using MunmapFn = int(void *, size_t);
using CloseFn = int(int);

// X(name, type) for each C library call the library defines again.
#define SIMCAM_LIBC_CALLS(X)                                                                       \
    X(open, OpenFn)                                                                                \
    X(open64, OpenFn)                                                                              \
    X(__open_2, Open2Fn)                                                                           \
    X(__open64_2, Open2Fn)                                                                         \
    X(openat, OpenAtFn)                                                                            \
    X(openat64, OpenAtFn)                                                                          \
    X(__openat_2, OpenAt2Fn)                                                                       \
    X(__openat64_2, OpenAt2Fn)                                                                     \
    X(ioctl, IoctlFn)                                                                              \
    X(mmap, MmapFn)                                                                                \
    X(mmap64, Mmap64Fn)                                                                            \
    X(munmap, MunmapFn)                                                                            \
    X(close, CloseFn)

#define SIMCAM_DECLARE_NEXT(name, type) type *next_##name();
SIMCAM_LIBC_CALLS(SIMCAM_DECLARE_NEXT)
// Not defined again here, but a test may define it (the fuzzer's wait): the driver's own look at
// its timer goes past any such definition.
using PollFn = int(struct pollfd *, nfds_t, int);
SIMCAM_DECLARE_NEXT(poll, PollFn)
#if __TIMESIZE == 32
SIMCAM_DECLARE_NEXT(__ioctl_time64, IoctlFn)
#endif
#undef SIMCAM_DECLARE_NEXT

// One line on stderr, "simcam: ..." (configuration.cpp).
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The driver's state (driver.cpp).

struct Buffer {
    std::uint32_t length = 0;
    bool queued = false;
    int maps = 0;                // mappings of this buffer in place
    std::uint32_t bytesused = 0; // of the last frame written into it
};

struct Mapping {
    std::uintptr_t address;
    std::size_t length;
    int index;
    unsigned generation;      // which allocation of buffers it maps
    std::uintptr_t guard = 0; // the inaccessible page after a guarded mapping, else 0
    std::size_t span = 0;     // a guarded mapping's length in whole pages
};

struct State {
    std::mutex mutex;
    Config config;
    v4l2_pix_format format{};
    bool open = false;
    int fd = -1; // the timerfd handed out as the device descriptor
    unsigned session = 0;
    bool streaming = false;
    std::uint32_t framesSent = 0; // since STREAMON
    std::vector<Buffer> buffers;
    std::deque<int> queue; // indices queued, in QBUF order
    int memfd = -1;
    std::size_t stride = 0; // between buffers in the memfd: the longest rounded up to pages
    unsigned generation = 0;
    std::vector<Mapping> mappings;
    int mapsMade = 0;
    std::vector<std::string> calls;
    std::vector<Step> eintrUsed;
    std::vector<unsigned> interruptionsUsed; // by entry of config.interruptions
    bool recordWarned = false;
};

// The one state, made from the environment at the first call. Never destroyed: calls can
// arrive from other libraries' destructors at exit.
State &state();

// The descriptor the device is open on, or -1; read without the lock, so calls on other
// descriptors pass straight through.
extern std::atomic<int> g_deviceFd;

// The device's entry points, which the interposed calls hand the device's calls to; the lock is
// theirs to take. Each sets errno and returns as the C library call would.
int openDevice(int flags);
int closeDevice(int fd);
int deviceIoctl(int fd, unsigned long request, void *arg);
void *mapDevice(void *addr, std::size_t length, int prot, int flags, int fd, off64_t offset);
// Every munmap: it also ends any mapping of the device within the range.
int unmap(void *addr, std::size_t length);

// Frame content (frames.cpp): the bytes the hardware writes into a buffer of `length` bytes at
// DQBUF, never more; a Bars or Solid YUYV frame covers `bytesused`. A damaged frame is noise of
// its own over the whole buffer, whatever the pattern.
std::vector<std::uint8_t> frameContent(const Config &config, const v4l2_pix_format &format,
                                       std::uint32_t length, std::uint32_t bytesused, bool damaged);

// The record (record.cpp).

// Every call on the device ends here: it is recorded, and its error handed back.
int finish(State &s, std::string call, int error);
// The symbolic name of an errno value ("EIO"), or its number.
std::string errnoName(int error);
// The errno value of a symbolic name; false for a name it does not know.
bool errnoFromName(const std::string &name, int &value);
// Writes all of data to fd, at offset unless it is -1; retries interrupted writes.
bool writeAll(int fd, const void *data, std::size_t size, off_t offset = -1);

} // namespace simcam::internal
