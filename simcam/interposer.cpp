// The interposed C library calls, and the C library's own definitions behind them. A call
// about "/dev/video0" or the device's descriptor goes to the driver (driver.cpp); anything else
// goes straight on to the C library, errno intact.
#include "internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>

namespace simcam::internal {
namespace {

// The slot caches what dlsym found. Null means not looked up yet, so a symbol the C library lacks
// is searched for again on the next call and comes back null. Two threads may both miss and both
// store, but they store the same address, so no lock is needed.
void *nextSymbol(std::atomic<void *> &slot, const char *name)
{
    void *p = slot.load(std::memory_order_acquire);
    if (!p) {
        // dlsym may disturb errno, and the caller of a wrapped function must see what the real
        // call left there.
        const int saved = errno;
        p = dlsym(RTLD_NEXT, name);
        errno = saved;
        slot.store(p, std::memory_order_release);
    }
    return p;
}

// The name is pasted into the accessor's own name and also turned into the string given to dlsym,
// so it must be spelled exactly like the exported symbol. Each expansion has its own static slot.
#define SIMCAM_NEXT(name, type)                                                                    \
    type *next_##name()                                                                            \
    {                                                                                              \
        static std::atomic<void *> slot{nullptr};                                                  \
        return reinterpret_cast<type *>(nextSymbol(slot, #name));                                  \
    }

} // namespace

SIMCAM_LIBC_CALLS(SIMCAM_NEXT)
SIMCAM_NEXT(poll, PollFn)
#if __TIMESIZE == 32
SIMCAM_NEXT(__ioctl_time64, IoctlFn)
#endif

#undef SIMCAM_NEXT

} // namespace simcam::internal

namespace {

using namespace simcam::internal;

bool isDevicePath(const char *path)
{
    return path && std::strcmp(path, kDevicePath) == 0;
}

bool isDeviceFd(int fd)
{
    // A negative descriptor is not taken for the device, so an anonymous mmap with fd -1 goes
    // straight on to the C library.
    return fd >= 0 && fd == g_deviceFd.load(std::memory_order_acquire);
}

bool needsMode(int flags)
{
    // O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared. A test for any overlap
    // would take a plain O_DIRECTORY open for one that passes a mode.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

} // namespace

extern "C" {

// glibc's headers declare the __open_2 family for fortified builds, so the definitions below bring
// their own declarations with C linkage.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
#if __TIMESIZE == 32
int __ioctl_time64(int fd, unsigned long request, ...) noexcept;
#endif

// Reads the variadic mode just when flags say that the caller passed one, because va_arg on an
// absent argument is undefined. Otherwise 0 is forwarded.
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

// dirfd plays no part in the test: the device path is absolute, and openat ignores dirfd for
// absolute paths.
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
    // Taken as a pointer whatever the request is, and forwarded without being looked at.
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
    // A C library without the 64-bit time interface has no such symbol, so the accessor can return
    // null; plain ioctl then takes the call.
    IoctlFn *next = next___ioctl_time64();
    return (next ? next : next_ioctl())(fd, request, arg);
}
#endif

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept
{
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
    // munmap gets no descriptor to test, so unmap has to recognise device memory by its address.
    return unmap(addr, length);
}

} // extern "C"
