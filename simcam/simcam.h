// Simulated V4L2 camera: stands in for the driver behind "/dev/video0" by
// interposing the C library calls a capture program makes. Preload it
// (LD_PRELOAD) into a real binary and configure it from the environment, or
// link it into a test and configure it through this API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simcam {

// A step of the capture sequence at which a failure can be injected.
enum class Step {
    Open,
    QueryCap,
    EnumFmt,
    SetFmt,
    GetFmt,
    ReqBufs,
    QueryBuf,
    Mmap,
    QBuf,
    StreamOn,
    DqBuf,
    StreamOff,
};

struct Failure {
    Step step;
    int error;      // errno to fail with
    int index = -1; // QueryBuf/Mmap/QBuf: only at this buffer index; -1 = every call
};

// A step that fails with EINTR this many times in a row before it behaves.
struct Interruption {
    Step step;
    unsigned times;
};

struct FormatDesc {
    std::uint32_t pixelformat;
    std::string description;
};

// What the driver reports back for S_FMT/G_FMT. A zero field means "take the
// request's value" (bytesperline and sizeimage are then derived from width,
// height and pixel format as a driver would: 2 bytes a pixel for YUYV).
struct FormatAnswer {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelformat = 0;
    std::uint32_t field = 0;
    std::uint32_t bytesperline = 0;
    std::uint32_t sizeimage = 0;
};

// How a damaged frame is damaged; either way it holds other bytes than a whole frame.
enum class Damage {
    Error, // flagged V4L2_BUF_FLAG_ERROR, bytesused as for a whole frame
    Short, // cut short: bytesused one less than its rows (bytesperline x height) or than a
           // whole frame reports, if that is less
};

enum class Pattern {
    Bars,  // eight vertical bars, 80 px wide; the top band (rows 0-59) shows them in reverse order
    Solid, // every pixel pair Y, U, Y, V from solidY/U/V
    File,  // raw bytes from patternFile, copied into the buffer as they are (any pixel format)
};

struct Config {
    bool present = true; // false: open("/dev/video0") fails with ENOENT
    std::string driver = "simcam";
    std::string card = "Simulated Camera";
    std::string busInfo = "platform:simcam-0";
    std::uint32_t version = 0x00060100;
    std::uint32_t capabilities = 0x04000001; // VIDEO_CAPTURE | STREAMING; device_caps the same
    std::vector<FormatDesc> formats = {{0x56595559, "YUYV 4:2:2"}};
    FormatAnswer answer;            // all zero = accept the request as it is
    std::uint32_t granted = 4;      // buffers granted (at most what was requested)
    std::uint32_t bufferLength = 0; // 0 = sizeimage of the negotiated format
    int dqbufIndex = -1;            // index DQBUF returns; -1 = the first buffer queued
    bool deliver = true;            // false: the frame never arrives
    int deliveryDelayMs = 0;        // before each frame: from STREAMON, or from the DQBUF before it
    // The first so many frames after STREAMON are damaged; each is followed by the next
    // frame, the first whole one by none.
    std::uint32_t damagedFrames = 0;
    Damage damage = Damage::Error;
    Pattern pattern = Pattern::Bars;
    std::uint8_t solidY = 0, solidU = 128, solidV = 128;
    std::string patternFile;
    std::vector<Failure> failures;
    std::vector<Step> eintrOnce; // these ioctls fail once with EINTR, then behave
    std::string recordFile;      // rewritten after every call on the device; empty = none

    // A faulty driver's answers, for the fuzzer; all off by default.
    std::vector<Interruption> interruptions;  // EINTR bursts, after eintrOnce
    std::vector<std::uint32_t> bufferLengths; // length of buffer i; past the list or 0: as above
    bool grantBeyondRequest = false;          // grant `granted` even when more than was requested
    std::int64_t reportedCount = -1;          // count REQBUFS writes back; -1 = the number granted
    std::int64_t dqbufBytesUsed = -1; // bytesused DQBUF reports; -1 = min(sizeimage, length)
    std::uint32_t dqbufFlags = 0;     // flags DQBUF adds to its answer (V4L2_BUF_FLAG_ERROR)
    bool unterminatedText = false;    // QUERYCAP/ENUM_FMT text fills its field with no NUL, and
                                      // QUERYCAP's reserved words are not zero
    bool endlessFormats = false;      // ENUM_FMT answers every index (the list repeats)
    // Each mapping of the device is followed by an inaccessible page, and under
    // AddressSanitizer the bytes between the buffer's length and that page are poisoned, so
    // a read past a buffer is reported. Only for mappings at an address of the driver's choice.
    bool guardMappings = false;
};

// What happened, as the simulated driver saw it.
struct Record {
    bool open = false;      // the device descriptor is open
    bool streaming = false; // STREAMON succeeded and no STREAMOFF since
    int mapped = 0;         // mappings of the device currently in place
    int mapsMade = 0;       // mappings made in all
    // Every call on the device in order: "open", "close", "mmap 0", "munmap 0",
    // and ioctls by their V4L2 name without the prefix: "QUERYCAP", "ENUM_FMT",
    // "S_FMT", "G_FMT", "REQBUFS", "QUERYBUF 0", "QBUF 0", "STREAMON",
    // "DQBUF", "STREAMOFF" (a failed call gets " -> EIO" etc. appended).
    std::vector<std::string> calls;
};

// Replaces the configuration and forgets the record; the device must be closed.
void configure(const Config &config);
// The configuration the environment describes (see README.md).
Config configFromEnvironment();
Record record();
// The descriptor the device is open on, or -1.
int deviceDescriptor();

} // namespace simcam
