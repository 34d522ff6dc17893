// The record: what the driver saw, the names it gives calls and errors, and the record file
// that is rewritten after every call on the device.
#include "internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace simcam::internal {
namespace {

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

} // namespace

// The search runs from the top, so the earlier of two names for one value wins: on Linux EAGAIN
// and EWOULDBLOCK are both 11, and 11 gives "EAGAIN". A value outside the table comes back as
// decimal digits.
std::string errnoName(int error)
{
    for (const auto &e : kErrnoNames) {
        if (e.value == error)
            return e.name;
    }
    return std::to_string(error);
}

// Aliases work in this direction too, so "EWOULDBLOCK" gives the value of EAGAIN. Without a match,
// value is left untouched.
bool errnoFromName(const std::string &name, int &value)
{
    for (const auto &e : kErrnoNames) {
        if (name == e.name) {
            value = e.value;
            return true;
        }
    }
    return false;
}

// Loops over short writes until everything is out. A negative offset writes at the descriptor's
// own position; otherwise offset moves along with p. If 10 bytes go to offset 4096 and the first
// write takes 6, the next one puts 4 bytes at 4102.
bool writeAll(int fd, const void *data, std::size_t size, off_t offset)
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, p, size) : ::pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure, since retrying it could loop without end.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0)
            offset += n;
    }
    return true;
}

namespace {

// Copies the values out, the call list included, so the result can still be used once record() has
// let go of the lock.
simcam::Record snapshot(const State &s)
{
    simcam::Record r;
    r.open = s.open;
    r.streaming = s.streaming;
    r.mapped = static_cast<int>(s.mappings.size());
    r.mapsMade = s.mapsMade;
    r.calls = s.calls;
    return r;
}

std::string recordText(const simcam::Record &r)
{
    std::string text = "open " + std::to_string(r.open) + "\nstreaming " +
                       std::to_string(r.streaming) + "\nmapped " + std::to_string(r.mapped) +
                       "\nmaps_made " + std::to_string(r.mapsMade) + "\n";
    for (const std::string &call : r.calls)
        text += "call " + call + "\n";
    return text;
}

// Written beside and renamed, so a reader never sees half a record.
void writeRecordFile(State &s)
{
    const std::string &path = s.config.recordFile;
    if (path.empty())
        return;
    // The file calls below change errno, which must come out of here as it went in.
    const int saved = errno;
    const std::string text = recordText(snapshot(s));
    const std::string tmp = path + ".tmp";
    // Goes to the C library directly, so that writing the record does not pass through the
    // interposed open.
    const int fd = next_open()(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && writeAll(fd, text.data(), text.size());
    // A failed close may be the first sign of a lost write, so it cancels the rename and the
    // previous record stays in place.
    if (fd >= 0 && next_close()(fd) != 0)
        ok = false;
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0)
        ok = false;
    // The file is rewritten after each recorded call, so a bad path would otherwise repeat this
    // warning every time.
    if (!ok && !s.recordWarned) {
        warn("cannot write the record to %s: %s", path.c_str(), std::strerror(errno));
        s.recordWarned = true;
    }
    errno = saved;
}

} // namespace

int finish(State &s, std::string call, int error)
{
    // On success the text stays bare: "QBUF 0" is kept as it is, while EINVAL turns it into "QBUF
    // 0 -> EINVAL".
    if (error)
        call += " -> " + errnoName(error);
    // Appended before the file is written, so the file already holds this call.
    s.calls.push_back(std::move(call));
    writeRecordFile(s);
    return error;
}

} // namespace simcam::internal

namespace simcam {

Record record()
{
    internal::State &s = internal::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return internal::snapshot(s);
}

} // namespace simcam
