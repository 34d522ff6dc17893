// The simulated camera itself: its configuration from the environment, the frames it writes,
// the record it keeps, and that everything not about /dev/video0 passes through untouched.
#include "simcam.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// What fortified builds call; the library must answer for them too.
extern "C" {
// None of these takes a mode, so openEntryPoints never asks them to create a file.
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
}

namespace {

const char kDevice[] = "/dev/video0";

// init clears these before each test and data row. A variable that a test sets but that is not
// listed here would carry over into the tests after it.
const char *const kVariables[] = {
    "SIMCAM_PRESENT",  "SIMCAM_DRIVER",        "SIMCAM_CARD",        "SIMCAM_BUS_INFO",
    "SIMCAM_VERSION",  "SIMCAM_CAPS",          "SIMCAM_FORMATS",     "SIMCAM_FORMAT",
    "SIMCAM_BUFFERS",  "SIMCAM_BUFFER_LENGTH", "SIMCAM_DQBUF_INDEX", "SIMCAM_DELIVER",
    "SIMCAM_DELAY_MS", "SIMCAM_PATTERN",       "SIMCAM_FAIL",        "SIMCAM_EINTR",
    "SIMCAM_RECORD",   "SIMCAM_DAMAGED",
};

// Repeats a call for as long as it is interrupted. With SIMCAM_EINTR a named step fails once, so
// the loop goes round twice and the record keeps both attempts. Tests that check the first result
// or its errno call ::ioctl directly.
int xioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Reads the code's four bytes in memory order, which on a little-endian host puts the first
// character in the lowest byte: 0x56595559 gives "YUYV".
QString fourcc(std::uint32_t f)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(&f), 4));
}

// The part of a configuration one variable sets, as text a table row can spell.
QString describe(const simcam::Config &c, const QByteArray &variable)
{
    if (variable == "SIMCAM_PRESENT")
        return QString::number(c.present);
    if (variable == "SIMCAM_DRIVER")
        return QString::fromStdString(c.driver);
    // Printed in hex without a prefix, so that the hex and decimal spellings of one version meet
    // in the same text: 330241 and 0x050a01 both give 50a01.
    if (variable == "SIMCAM_VERSION")
        return QString::number(c.version, 16);
    if (variable == "SIMCAM_CAPS")
        return QString::number(c.capabilities, 16);
    if (variable == "SIMCAM_FORMATS") {
        QStringList formats;
        for (const auto &f : c.formats)
            formats << fourcc(f.pixelformat) + "=" + QString::fromStdString(f.description);
        return formats.join(';');
    }
    if (variable == "SIMCAM_FORMAT") {
        const auto &a = c.answer;
        return QString("%1x%2 %3 field %4 bpl %5 size %6")
            .arg(a.width)
            .arg(a.height)
            .arg(a.pixelformat ? fourcc(a.pixelformat) : QString("-"))
            .arg(a.field)
            .arg(a.bytesperline)
            .arg(a.sizeimage);
    }
    if (variable == "SIMCAM_BUFFERS")
        return QString::number(c.granted);
    if (variable == "SIMCAM_DQBUF_INDEX")
        return QString::number(c.dqbufIndex);
    if (variable == "SIMCAM_DELIVER")
        return QString::number(c.deliver);
    if (variable == "SIMCAM_DELAY_MS")
        return QString::number(c.deliveryDelayMs);
    if (variable == "SIMCAM_PATTERN") {
        switch (c.pattern) {
        case simcam::Pattern::Bars:
            return "bars";
        case simcam::Pattern::Solid:
            return QString("solid %1 %2 %3").arg(c.solidY).arg(c.solidU).arg(c.solidV);
        case simcam::Pattern::File:
            return "file " + QString::fromStdString(c.patternFile);
        }
    }
    if (variable == "SIMCAM_FAIL") {
        QStringList failures;
        // Each failure reads step@index=errno, with -1 where the variable gave no index, so
        // "streamon:EIO" ends in "@-1=5" on Linux.
        for (const auto &f : c.failures)
            failures << QString("%1@%2=%3").arg(int(f.step)).arg(f.index).arg(f.error);
        return failures.join(';');
    }
    if (variable == "SIMCAM_EINTR") {
        QStringList steps;
        for (simcam::Step s : c.eintrOnce)
            steps << QString::number(int(s));
        return steps.join(';');
    }
    if (variable == "SIMCAM_RECORD")
        return QString::fromStdString(c.recordFile);
    if (variable == "SIMCAM_DAMAGED")
        return QString("%1 %2")
            .arg(c.damage == simcam::Damage::Error ? "error" : "short")
            .arg(c.damagedFrames);
    // A variable without a branch above, such as SIMCAM_CARD, ends here, so a new table row for it
    // fails until describe learns to print it.
    return "?";
}

// A capture client as the viewer's would be; closes and unmaps whatever it left behind.
struct Client {
    // -1 means not open. A test that closes the descriptor itself must set this back to -1, or the
    // destructor closes the same number again.
    int fd = -1;
    // Address and length of each mapping, in order of buffer index, so that bytes() can look a
    // buffer up by its number.
    std::vector<std::pair<void *, size_t>> maps;
    // After S_FMT this holds the driver's answer, which may differ from the request; frameBytes
    // compares its sizeimage with the size of the frame delivered.
    v4l2_format format{};
    v4l2_buffer frame{};

    ~Client()
    {
        // Runs on each way out of a test, including the early return of a failed QCOMPARE, so the
        // device is free for the next one. Closing before unmapping is fine because the mappings
        // outlive the descriptor.
        if (fd >= 0)
            ::close(fd);
        for (const auto &m : maps)
            ::munmap(m.first, m.second);
    }

    // Open, negotiate 640x480 YUYV, map `count` buffers and queue the first `queued`, stream,
    // wait, dequeue, stop. Returns false at the first call that fails.
    bool grab(unsigned count = 2, unsigned queued = UINT_MAX)
    {
        // Non-blocking, so that a dequeue with no frame ready returns EAGAIN instead of waiting;
        // grab does its waiting in poll.
        fd = ::open(kDevice, O_RDWR | O_NONBLOCK);
        if (fd < 0)
            return false;
        v4l2_capability cap{};
        if (xioctl(fd, VIDIOC_QUERYCAP, &cap) < 0)
            return false;
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = 640;
        format.fmt.pix.height = 480;
        format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        if (xioctl(fd, VIDIOC_S_FMT, &format) < 0)
            return false;
        v4l2_requestbuffers req{};
        req.count = count;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_REQBUFS, &req) < 0)
            return false;
        // REQBUFS writes the number granted back into req.count, and that number, not the one
        // asked for, bounds the loop.
        for (unsigned i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.index = i;
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd, VIDIOC_QUERYBUF, &b) < 0)
                return false;
            // Both the length and the offset come from QUERYBUF; the offset is how mmap tells
            // which buffer is meant.
            void *p = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
            if (p == MAP_FAILED)
                return false;
            // Stored before the buffer is queued, so that the destructor unmaps it even if QBUF
            // fails.
            maps.push_back({p, b.length});
            // The default of UINT_MAX queues all the buffers. With queued = 1 and two buffers,
            // buffer 1 is mapped but never handed to the driver.
            if (i < queued && xioctl(fd, VIDIOC_QBUF, &b) < 0)
                return false;
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_STREAMON, &type) < 0)
            return false;
        // The frame is due at once; the timeout only keeps a broken build from hanging.
        pollfd p{fd, POLLIN, 0};
        // Anything but 1 is a failure here: 0 is the timeout and -1 an error of poll itself.
        if (::poll(&p, 1, 10000) != 1)
            return false;
        frame.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        frame.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_DQBUF, &frame) < 0)
            return false;
        // Stopping drops whatever is still queued, so a test that streams again must queue its
        // buffers first. The frame's bytes stay readable through the mapping.
        return xioctl(fd, VIDIOC_STREAMOFF, &type) == 0;
    }

    // at() throws for a buffer that was never mapped, so an index that DQBUF returned verbatim,
    // such as 7, must not be passed in.
    const unsigned char *bytes(unsigned index) const
    {
        return static_cast<const unsigned char *>(maps.at(index).first);
    }
};

// Picks the recorded calls that carry an error, in the order they were made: "QBUF 0 -> EIO" is
// kept and a plain "QBUF 0" is not. The tests also print the list when a grab fails unexpectedly.
QStringList failedCalls()
{
    QStringList failed;
    for (const std::string &call : simcam::record().calls) {
        if (call.find(" -> ") != std::string::npos)
            failed << QString::fromStdString(call);
    }
    return failed;
}

// A file that can't be opened gives a marker instead of no bytes, so a failed comparison tells a
// missing record from an empty one.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

} // namespace

// Each test sets up the camera, through the environment or a Config, and then drives it with
// ordinary system calls, mostly by way of Client. It checks what the calls return, what the mapped
// buffers hold and what simcam::record() lists. Configuring has to come before the device is
// opened.
class TestSimcam : public QObject
{
    Q_OBJECT

  private slots:
    void init();

    void environment_data();
    void environment();
    void frameBytes_data();
    void frameBytes();
    void shortBufferIsNotOverrun();
    void failures_data();
    void failures();
    void failedReqBufsWritesNothingBack();
    void dqbufIndexIsReturnedVerbatim_data();
    void dqbufIndexIsReturnedVerbatim();
    void oneFrameAStreamOn();
    void damagedFramesComeFirst_data();
    void damagedFramesComeFirst();
    void damagedBufferMustBeQueuedAgain();
    void deviceIsExclusiveAndMappingsOutliveClose();
    void recordFileFollowsEveryCall();
    void openEntryPoints_data();
    void openEntryPoints();
    void otherDescriptorsPassThrough();

  private:
    // One directory serves the whole run, so tests that create files in it use names of their own.
    QTemporaryDir m_dir;
};

// Runs before each test and each data row. The exact call lists expected by failures and
// openEntryPoints depend on it: configuring again must leave an empty record and a closed device.
void TestSimcam::init()
{
    for (const char *name : kVariables)
        qunsetenv(name);
    simcam::configure(simcam::Config{});
}

// Each row sets one variable and gives the text describe() must print for it. In the rows for
// malformed values that text is the default, so they also pin the defaults.
void TestSimcam::environment_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no camera") << QByteArray("SIMCAM_PRESENT") << QByteArray("0") << "0";
    QTest::newRow("driver") << QByteArray("SIMCAM_DRIVER") << QByteArray("uvcvideo") << "uvcvideo";
    QTest::newRow("version hex") << QByteArray("SIMCAM_VERSION") << QByteArray("0x050a01")
                                 << "50a01";
    QTest::newRow("version decimal")
        << QByteArray("SIMCAM_VERSION") << QByteArray("330241") << "50a01";
    // Capabilities are read as hex even without 0x, unlike the version, where bare digits are
    // decimal.
    QTest::newRow("caps bare hex")
        << QByteArray("SIMCAM_CAPS") << QByteArray("84a00001") << "84a00001";
    QTest::newRow("caps 0x") << QByteArray("SIMCAM_CAPS") << QByteArray("0x1") << "1";
    QTest::newRow("formats") << QByteArray("SIMCAM_FORMATS")
                             << QByteArray("YUYV:YUYV 4:2:2,MJPG:Motion-JPEG")
                             << "YUYV=YUYV 4:2:2;MJPG=Motion-JPEG";
    QTest::newRow("no formats") << QByteArray("SIMCAM_FORMATS") << QByteArray("") << "";
    QTest::newRow("answer")
        << QByteArray("SIMCAM_FORMAT")
        << QByteArray(
               "width=320,height=240,pixelformat=MJPG,field=1,bytesperline=1536,sizeimage=737280")
        << "320x240 MJPG field 1 bpl 1536 size 737280";
    // Keys that are left out stay 0, and the pixel format then prints as a dash.
    QTest::newRow("answer in part")
        << QByteArray("SIMCAM_FORMAT") << QByteArray("field=4") << "0x0 - field 4 bpl 0 size 0";
    QTest::newRow("buffers") << QByteArray("SIMCAM_BUFFERS") << QByteArray("1") << "1";
    QTest::newRow("dqbuf index") << QByteArray("SIMCAM_DQBUF_INDEX") << QByteArray("7") << "7";
    QTest::newRow("never deliver") << QByteArray("SIMCAM_DELIVER") << QByteArray("0") << "0";
    QTest::newRow("delay") << QByteArray("SIMCAM_DELAY_MS") << QByteArray("250") << "250";
    QTest::newRow("solid") << QByteArray("SIMCAM_PATTERN") << QByteArray("solid:16,128,240")
                           << "solid 16 128 240";
    // Only the first colon ends the keyword, so a path may contain colons itself.
    QTest::newRow("file") << QByteArray("SIMCAM_PATTERN") << QByteArray("file:/a/b:c.yuv")
                          << "file /a/b:c.yuv";
    // Covers the three spellings at once: a step with an index and a named error, a step without
    // an index, and an error given as a number.
    QTest::newRow("failures") << QByteArray("SIMCAM_FAIL")
                              << QByteArray("querybuf@2:EINVAL,streamon:EIO,dqbuf:32")
                              << QString("%1@2=%2;%3@-1=%4;%5@-1=32")
                                     .arg(int(simcam::Step::QueryBuf))
                                     .arg(EINVAL)
                                     .arg(int(simcam::Step::StreamOn))
                                     .arg(EIO)
                                     .arg(int(simcam::Step::DqBuf));
    QTest::newRow("eintr")
        << QByteArray("SIMCAM_EINTR") << QByteArray("qbuf,dqbuf")
        << QString("%1;%2").arg(int(simcam::Step::QBuf)).arg(int(simcam::Step::DqBuf));
    QTest::newRow("record") << QByteArray("SIMCAM_RECORD") << QByteArray("rec.txt") << "rec.txt";
    QTest::newRow("damaged, flagged")
        << QByteArray("SIMCAM_DAMAGED") << QByteArray("error:3") << "error 3";
    QTest::newRow("damaged, cut short")
        << QByteArray("SIMCAM_DAMAGED") << QByteArray("short:1") << "short 1";

    // Malformed values are reported and leave the default.
    QTest::newRow("bad bool") << QByteArray("SIMCAM_PRESENT") << QByteArray("no") << "1";
    QTest::newRow("bad number") << QByteArray("SIMCAM_BUFFERS") << QByteArray("4x") << "4";
    // Four buffers is the default, so the negative count has been refused and not wrapped to a
    // huge unsigned value.
    QTest::newRow("negative count") << QByteArray("SIMCAM_BUFFERS") << QByteArray("-1") << "4";
    QTest::newRow("bad delay") << QByteArray("SIMCAM_DELAY_MS") << QByteArray("-5") << "0";
    QTest::newRow("bad fourcc") << QByteArray("SIMCAM_FORMATS") << QByteArray("YUV:x")
                                << "YUYV=YUYV 4:2:2";
    QTest::newRow("bad answer key")
        << QByteArray("SIMCAM_FORMAT") << QByteArray("depth=8") << "0x0 - field 0 bpl 0 size 0";
    // One component beyond 255 rejects the whole pattern; it is neither clamped nor cut to a byte.
    QTest::newRow("bad solid") << QByteArray("SIMCAM_PATTERN") << QByteArray("solid:300,0,0")
                               << "bars";
    QTest::newRow("unknown step") << QByteArray("SIMCAM_FAIL") << QByteArray("s_parm:EIO") << "";
    QTest::newRow("unknown errno") << QByteArray("SIMCAM_FAIL") << QByteArray("qbuf:EWHAT") << "";
    // STREAMON concerns no single buffer, so an index on it makes the entry invalid and no failure
    // is set.
    QTest::newRow("index on a step without one")
        << QByteArray("SIMCAM_FAIL") << QByteArray("streamon@1:EIO") << "";
    // The trailing comma leaves an item without a name, and that discards the whole list, the
    // valid qbuf included.
    QTest::newRow("bad eintr") << QByteArray("SIMCAM_EINTR") << QByteArray("qbuf,") << "";
    // "error 0" is the default: the kind is Error, but no frame is damaged.
    QTest::newRow("unknown damage")
        << QByteArray("SIMCAM_DAMAGED") << QByteArray("torn:2") << "error 0";
    QTest::newRow("damage without a count")
        << QByteArray("SIMCAM_DAMAGED") << QByteArray("short") << "error 0";
    QTest::newRow("negative damaged count")
        << QByteArray("SIMCAM_DAMAGED") << QByteArray("short:-1") << "error 0";
}

void TestSimcam::environment()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);

    // The configuration is only parsed and printed, never passed to configure, so these rows do
    // not touch the device.
    qputenv(variable.constData(), value);
    QCOMPARE(describe(simcam::configFromEnvironment(), variable), expected);
}

void TestSimcam::frameBytes_data()
{
    QTest::addColumn<QByteArray>("answer");  // SIMCAM_FORMAT
    QTest::addColumn<QByteArray>("pattern"); // SIMCAM_PATTERN; "file" = bytes 0..255 repeated
    QTest::addColumn<int>("offset");
    QTest::addColumn<int>("value");

    // Rows of 1536 bytes: 1280 bytes of pixels, then 256 of padding.
    const QByteArray padded = "bytesperline=1536";
    const QByteArray bars = "bars";
    // In YUYV two pixels share four bytes, Y U Y V. The Y of pixel x in row y is at y * row + 2 *
    // x; for an even x, U is one byte after it and V three.
    const int row = 1536;
    QTest::newRow("top band starts black, Y") << padded << bars << 0 << 0;
    QTest::newRow("top band starts black, U") << padded << bars << 1 << 128;
    // Arithmetic binds tighter than <<, so the sum is streamed as one column: 59 * 1536 + 1278 =
    // 91902 is the offset and 255 the value.
    QTest::newRow("top band ends white, Y") << padded << bars << 59 * row + 639 * 2 << 255;
    QTest::newRow("below the band white, Y") << padded << bars << 60 * row << 255;
    // The bars are 80 pixels wide, so x = 80 is the first pixel of the second bar; the offset is
    // 153600 + 160 + 3 = 153763.
    QTest::newRow("yellow V") << padded << bars << 100 * row + 80 * 2 + 3 << 149;
    QTest::newRow("cyan U") << padded << bars << 200 * row + 160 * 2 + 1 << 171;
    QTest::newRow("green Y") << padded << bars << 300 * row + 240 * 2 << 150;
    QTest::newRow("magenta U") << padded << bars << 300 * row + 320 * 2 + 1 << 212;
    QTest::newRow("red V") << padded << bars << 300 * row + 400 * 2 + 3 << 255;
    // Pixel 481 is odd, so its Y is the third byte of the pair that starts at pixel 480.
    QTest::newRow("blue, second Y of a pair") << padded << bars << 479 * row + 481 * 2 << 29;
    QTest::newRow("black last pixel, Y") << padded << bars << 479 * row + 639 * 2 << 0;
    QTest::newRow("padding after row 0") << padded << bars << 1280 << 0xEE;
    // Offset 737279 is the last byte of a 737280-byte frame, so the padding must reach the very
    // end.
    QTest::newRow("padding ends row 479") << padded << bars << 480 * row - 1 << 0xEE;
    QTest::newRow("unpadded row 1 starts black")
        << QByteArray() << bars << 1280 << 0; // a 1536-byte step would land on white
    QTest::newRow("solid Y") << QByteArray() << QByteArray("solid:16,100,200") << 2 << 16;
    QTest::newRow("solid V") << QByteArray() << QByteArray("solid:16,100,200") << 3 << 200;
    // The file's bytes count up modulo 256, so offset 1000 holds 232.
    QTest::newRow("file as it is") << QByteArray() << QByteArray("file") << 1000 << 1000 % 256;
}

void TestSimcam::frameBytes()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, pattern);
    QFETCH(int, offset);
    QFETCH(int, value);

    if (pattern == "file") {
        // 614400 is 640 * 480 * 2, one whole unpadded frame.
        QByteArray bytes(614400, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i % 256);
        QFile f(m_dir.filePath("frame.yuv"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), qint64(bytes.size()));
        f.close();
        // The table can't know the temporary path, so the bare keyword is replaced here by the
        // full setting.
        pattern = "file:" + f.fileName().toLocal8Bit();
    }
    qputenv("SIMCAM_FORMAT", answer);
    qputenv("SIMCAM_PATTERN", pattern);
    // Both variables must be set by now, because the configuration is read once, here, and not
    // when the device is opened.
    simcam::configure(simcam::configFromEnvironment());

    Client c;
    QVERIFY2(c.grab(), qPrintable(failedCalls().join(", ")));
    QCOMPARE(c.frame.bytesused, c.format.fmt.pix.sizeimage);
    // Keeps a wrong offset in the table from reading outside the frame; a negative one becomes
    // huge in the cast and fails too.
    QVERIFY(unsigned(offset) < c.frame.bytesused);
    QCOMPARE(int(c.bytes(c.frame.index)[offset]), value);
}

void TestSimcam::shortBufferIsNotOverrun()
{
    simcam::Config config;
    config.bufferLength = 1000; // a page in the mapping, a frame far larger
    simcam::configure(config);

    Client c;
    // With a single buffer the frame can only land in buffer 0, which is the one read below.
    QVERIFY2(c.grab(1), qPrintable(failedCalls().join(", ")));
    QCOMPARE(c.frame.bytesused, 1000u);
    const unsigned char *p = c.bytes(0);
    QCOMPARE(int(p[999]), 149); // V of pixels 498-499: blue, shown as yellow in the top band
    // The rest of the page is mapped too, so writing past byte 1000 would not crash; it would only
    // show here as a value other than 0.
    for (int i = 1000; i < 4096; ++i)
        QCOMPARE(int(p[i]), 0);
}

// grab stops at its first failing call, so a row with a failure lists that one call. Interrupted
// calls are the exception, because xioctl retries them and the grab goes on.
void TestSimcam::failures_data()
{
    QTest::addColumn<QByteArray>("fail");  // SIMCAM_FAIL
    QTest::addColumn<QByteArray>("eintr"); // SIMCAM_EINTR
    QTest::addColumn<QStringList>("failed");
    QTest::addColumn<bool>("grabbed");

    const QByteArray none;
    QTest::newRow("open") << QByteArray("open:ENODEV") << none << QStringList{"open -> ENODEV"}
                          << false;
    QTest::newRow("querycap") << QByteArray("querycap:EIO") << none
                              << QStringList{"QUERYCAP -> EIO"} << false;
    QTest::newRow("s_fmt") << QByteArray("s_fmt:EINVAL") << none << QStringList{"S_FMT -> EINVAL"}
                           << false;
    QTest::newRow("reqbufs") << QByteArray("reqbufs:ENOMEM") << none
                             << QStringList{"REQBUFS -> ENOMEM"} << false;
    // Buffer 0 passes the same step before buffer 1 fails, which shows that the index is honoured.
    QTest::newRow("querybuf at 1")
        << QByteArray("querybuf@1:EINVAL") << none << QStringList{"QUERYBUF 1 -> EINVAL"} << false;
    QTest::newRow("mmap at 1") << QByteArray("mmap@1:ENOMEM") << none
                               << QStringList{"mmap 1 -> ENOMEM"} << false;
    QTest::newRow("qbuf at 0") << QByteArray("qbuf@0:EIO") << none << QStringList{"QBUF 0 -> EIO"}
                               << false;
    // 32 is EPIPE on Linux; the record turns the number back into its name.
    QTest::newRow("streamon by number")
        << QByteArray("streamon:32") << none << QStringList{"STREAMON -> EPIPE"} << false;
    QTest::newRow("dqbuf") << QByteArray("dqbuf:EIO") << none << QStringList{"DQBUF -> EIO"}
                           << false;
    // The frame has been dequeued by then, but grab returns the result of STREAMOFF and so reports
    // false.
    QTest::newRow("streamoff") << QByteArray("streamoff:ETIMEDOUT") << none
                               << QStringList{"STREAMOFF -> ETIMEDOUT"} << false;
    // Just buffers 0 and 1 are queued, so a failure set for index 5 never comes into play.
    QTest::newRow("at an index not asked for")
        << QByteArray("qbuf@5:EIO") << none << QStringList{} << true;
    // Each interruption is used up by the first call of its step: QUERYBUF and QBUF fail for
    // buffer 0 and go straight through for buffer 1.
    QTest::newRow("every ioctl interrupted once")
        << none << QByteArray("querycap,s_fmt,reqbufs,querybuf,qbuf,streamon,dqbuf,streamoff")
        << QStringList{"QUERYCAP -> EINTR",   "S_FMT -> EINTR",    "REQBUFS -> EINTR",
                       "QUERYBUF 0 -> EINTR", "QBUF 0 -> EINTR",   "STREAMON -> EINTR",
                       "DQBUF -> EINTR",      "STREAMOFF -> EINTR"}
        << true;
}

void TestSimcam::failures()
{
    QFETCH(QByteArray, fail);
    QFETCH(QByteArray, eintr);
    QFETCH(QStringList, failed);
    QFETCH(bool, grabbed);

    qputenv("SIMCAM_FAIL", fail);
    qputenv("SIMCAM_EINTR", eintr);
    simcam::configure(simcam::configFromEnvironment());

    Client c;
    // The grab has to run before failedCalls(), since it is what fills the record.
    QCOMPARE(c.grab(), grabbed);
    QCOMPARE(failedCalls(), failed);
}

void TestSimcam::failedReqBufsWritesNothingBack()
{
    simcam::Config config;
    config.failures = {{simcam::Step::ReqBufs, ENOMEM}};
    simcam::configure(config);

    const int fd = ::open(kDevice, O_RDWR);
    QVERIFY(fd >= 0);
    v4l2_requestbuffers req{};
    req.count = 9; // more than granted: a write-back would show as 4
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    const int rc = ::ioctl(fd, VIDIOC_REQBUFS, &req);
    // Saved before close, which may set errno itself.
    const int error = errno;
    ::close(fd);
    QCOMPARE(rc, -1);
    QCOMPARE(error, ENOMEM);
    QCOMPARE(req.count, 9u);
    // This field went in as 0, so a driver that filled in the structure before failing would show
    // here as well.
    QCOMPARE(req.capabilities, 0u);
}

void TestSimcam::dqbufIndexIsReturnedVerbatim_data()
{
    // With two buffers mapped, 7 names none of them. In the second row only buffer 0 is queued, so
    // index 1 exists but was never handed to the driver.
    QTest::addColumn<int>("index");
    QTest::addColumn<unsigned>("queued");
    QTest::newRow("out of range") << 7 << 2u;
    QTest::newRow("not queued") << 1 << 1u;
}

void TestSimcam::dqbufIndexIsReturnedVerbatim()
{
    QFETCH(int, index);
    QFETCH(unsigned, queued);
    simcam::Config config;
    config.dqbufIndex = index;
    simcam::configure(config);

    Client c;
    QVERIFY2(c.grab(2, queued), qPrintable(failedCalls().join(", ")));
    QCOMPARE(int(c.frame.index), index);
    // No frame went anywhere: both buffers hold what the allocation gave them.
    for (unsigned b = 0; b < 2; ++b) {
        const unsigned char *p = c.bytes(b);
        // The whole mapping is checked, not just the part a frame would use, so a write to either
        // buffer is noticed.
        QVERIFY(std::all_of(p, p + c.maps[b].second, [](unsigned char x) { return x == 0; }));
    }
}

void TestSimcam::oneFrameAStreamOn()
{
    Client c;
    QVERIFY2(c.grab(2), qPrintable(failedCalls().join(", ")));
    // STREAMOFF dropped the queue; queue again and stream: exactly one more frame arrives.
    for (unsigned i = 0; i < 2; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        // No interruption is configured in this test, so the plain ioctl must succeed at the first
        // try.
        QCOMPARE(::ioctl(c.fd, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    QCOMPARE(::ioctl(c.fd, VIDIOC_STREAMON, &type), 0);
    pollfd p{c.fd, POLLIN, 0};
    QCOMPARE(::poll(&p, 1, 10000), 1);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    QCOMPARE(::ioctl(c.fd, VIDIOC_DQBUF, &b), 0);
    // The stream starts over with the buffer queued first, whichever buffer the earlier stream had
    // used.
    QCOMPARE(b.index, 0u);
    QVERIFY(b.flags & V4L2_BUF_FLAG_DONE);
    // The dequeue read the timer: nothing more to wait for, and no second frame.
    QCOMPARE(::poll(&p, 1, 0), 0);
    // Buffer 1 is still queued at this point, so what is missing is a frame and not a buffer;
    // hence EAGAIN below.
    QCOMPARE(::ioctl(c.fd, VIDIOC_DQBUF, &b), -1);
    QCOMPARE(errno, EAGAIN);
}

void TestSimcam::damagedFramesComeFirst_data()
{
    QTest::addColumn<QByteArray>("damaged"); // SIMCAM_DAMAGED
    QTest::addColumn<QByteArray>("delay");   // SIMCAM_DELAY_MS
    QTest::addColumn<bool>("flagged");
    QTest::addColumn<unsigned>("bytesused"); // of a damaged frame

    QTest::newRow("flagged") << QByteArray("error:2") << QByteArray("0") << true << 614400u;
    // A short frame lacks a single byte and has no error flag, so a client can recognise it only
    // by comparing bytesused with the expected size.
    QTest::newRow("cut short") << QByteArray("short:2") << QByteArray("0") << false << 614399u;
    QTest::newRow("flagged, 200 ms apart")
        << QByteArray("error:2") << QByteArray("200") << true << 614400u;
}

// Two damaged frames, each followed by the next, then the whole one and no more; each lands in
// the first buffer queued.
void TestSimcam::damagedFramesComeFirst()
{
    QFETCH(QByteArray, damaged);
    QFETCH(QByteArray, delay);
    QFETCH(bool, flagged);
    QFETCH(unsigned, bytesused);
    qputenv("SIMCAM_DAMAGED", damaged);
    qputenv("SIMCAM_DELAY_MS", delay);
    simcam::configure(simcam::configFromEnvironment());

    Client c;
    // This grab succeeds although its frame is damaged: the dequeue itself works, and Client does
    // not look at the flag or the size.
    QVERIFY2(c.grab(2), qPrintable(failedCalls().join(", ")));
    // Stopped after the first frame: queue both buffers and stream again, from frame 0.
    for (unsigned i = 0; i < 2; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        QCOMPARE(xioctl(c.fd, VIDIOC_QBUF, &b), 0);
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    QCOMPARE(xioctl(c.fd, VIDIOC_STREAMON, &type), 0);

    std::vector<std::vector<unsigned char>> damagedBytes;
    // Buffer 0 takes the first frame and is queued again behind buffer 1. The second frame
    // therefore goes to buffer 1 and the third back to buffer 0.
    const unsigned expectedIndex[] = {0, 1, 0};
    for (unsigned frame = 0; frame < 3; ++frame) {
        pollfd p{c.fd, POLLIN, 0};
        QCOMPARE(::poll(&p, 1, 10000), 1);
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        QCOMPARE(xioctl(c.fd, VIDIOC_DQBUF, &b), 0);
        QCOMPARE(b.index, expectedIndex[frame]);
        // The sequence counts from 0 again after each STREAMON, and so do the damaged frames: the
        // one taken by grab does not reduce the two expected here.
        QCOMPARE(b.sequence, frame);
        const bool whole = frame == 2;
        QCOMPARE(bool(b.flags & V4L2_BUF_FLAG_ERROR), !whole && flagged);
        QCOMPARE(b.bytesused, whole ? 614400u : bytesused);
        const unsigned char *bytes = c.bytes(b.index);
        if (whole) {
            // The bars; every damaged frame differs from them in almost every byte.
            QCOMPARE(int(bytes[60 * 1280]), 255);
            for (const std::vector<unsigned char> &noise : damagedBytes) {
                int same = 0;
                for (std::size_t i = 0; i < noise.size(); ++i)
                    same += noise[i] == bytes[i];
                // Some bytes may match by chance, so the limit is a tenth, 61440 of 614400, and
                // not zero.
                QVERIFY2(same < 614400 / 10, qPrintable(QString::number(same)));
            }
            // Leaves before the buffer is queued again. Buffer 1 is still queued, so the checks
            // after the loop fail for want of a frame and not of a buffer.
            break;
        }
        // Copied, because the third frame overwrites buffer 0. The full 614400 bytes are taken
        // even when bytesused is one less.
        damagedBytes.emplace_back(bytes, bytes + 614400);
        // The next frame is not there before its delay has passed.
        if (delay != "0")
            QCOMPARE(::poll(&p, 1, 0), 0);
        // Hands back the structure DQBUF filled in, so the same index returns to the end of the
        // queue.
        QCOMPARE(xioctl(c.fd, VIDIOC_QBUF, &b), 0);
    }
    // No frame after the whole one.
    pollfd p{c.fd, POLLIN, 0};
    QCOMPARE(::poll(&p, 1, 0), 0);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    QCOMPARE(::ioctl(c.fd, VIDIOC_DQBUF, &b), -1);
    QCOMPARE(errno, EAGAIN);
}

// A single buffer, dequeued damaged and not queued again: the next frame has nowhere to go.
void TestSimcam::damagedBufferMustBeQueuedAgain()
{
    simcam::Config config;
    // The kind of damage is left at its default, Error, so the flag marks the damaged frame.
    config.damagedFrames = 1;
    simcam::configure(config);

    Client c;
    QVERIFY2(c.grab(1), qPrintable(failedCalls().join(", ")));
    QVERIFY(c.frame.flags & V4L2_BUF_FLAG_ERROR);
    // Zero-initialised, so the index is 0, the only buffer there is.
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    QCOMPARE(xioctl(c.fd, VIDIOC_QBUF, &b), 0);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    QCOMPARE(xioctl(c.fd, VIDIOC_STREAMON, &type), 0);
    pollfd p{c.fd, POLLIN, 0};
    QCOMPARE(::poll(&p, 1, 10000), 1);
    QCOMPARE(xioctl(c.fd, VIDIOC_DQBUF, &b), 0);
    QVERIFY(b.flags & V4L2_BUF_FLAG_ERROR);
    // The next frame is due, but no buffer is queued for it.
    QCOMPARE(::poll(&p, 1, 10000), 1);
    // The error tells the two cases apart: EINVAL here because no buffer is queued, against EAGAIN
    // when a buffer is queued but no frame is due.
    QCOMPARE(::ioctl(c.fd, VIDIOC_DQBUF, &b), -1);
    QCOMPARE(errno, EINVAL);
}

void TestSimcam::deviceIsExclusiveAndMappingsOutliveClose()
{
    Client c;
    QVERIFY2(c.grab(1), qPrintable(failedCalls().join(", ")));
    // The client still holds the device, so a second open is refused even within the same process.
    QCOMPARE(::open(kDevice, O_RDWR), -1);
    QCOMPARE(errno, EBUSY);
    QCOMPARE(::close(c.fd), 0);
    c.fd = -1;

    // Released as a driver's release does, but the frame is still there to read.
    simcam::Record r = simcam::record();
    QVERIFY(!r.open);
    QVERIFY(!r.streaming);
    // Closing does not unmap: the one buffer counts as mapped until the client's destructor calls
    // munmap.
    QCOMPARE(r.mapped, 1);
    QCOMPARE(int(c.bytes(0)[60 * 1280]), 255);

    // The mapping left behind does not keep the device busy; closing the descriptor was enough to
    // release it.
    const int again = ::open(kDevice, O_RDWR);
    QVERIFY(again >= 0);
    QCOMPARE(::close(again), 0);
}

void TestSimcam::recordFileFollowsEveryCall()
{
    simcam::Config config;
    config.recordFile = m_dir.filePath("record.txt").toStdString();
    simcam::configure(config);
    const QString path = QString::fromStdString(config.recordFile);

    const int fd = ::open(kDevice, O_RDWR);
    QVERIFY(fd >= 0);
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    QCOMPARE(::ioctl(fd, VIDIOC_ENUM_FMT, &desc), 0);
    desc.index = 1;
    // The default configuration lists one format, so index 1 is past the end, and EINVAL is how a
    // V4L2 enumeration ends.
    QCOMPARE(::ioctl(fd, VIDIOC_ENUM_FMT, &desc), -1);
    v4l2_requestbuffers req{};
    req.count = 1;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    QCOMPARE(::ioctl(fd, VIDIOC_REQBUFS, &req), 0);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    QCOMPARE(::ioctl(fd, VIDIOC_QUERYBUF, &b), 0);
    void *p = ::mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
    QVERIFY(p != MAP_FAILED);
    const int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    QCOMPARE(::ioctl(fd, VIDIOC_STREAMON, &type), 0);
    const QByteArray calls = "call open\ncall ENUM_FMT\ncall ENUM_FMT -> EINVAL\ncall REQBUFS\n"
                             "call QUERYBUF 0\ncall mmap 0\ncall STREAMON\n";
    // The file is read while the device is still open and streaming, so it must be up to date
    // after each call and not just at exit.
    QCOMPARE(readFile(path), "open 1\nstreaming 1\nmapped 1\nmaps_made 1\n" + calls);
    QCOMPARE(::close(fd), 0);
    QCOMPARE(readFile(path),
             "open 0\nstreaming 0\nmapped 1\nmaps_made 1\n" + calls + "call close\n");
    QCOMPARE(::munmap(p, b.length), 0);
    // mapped falls back to 0 when the buffer is unmapped, while maps_made keeps the total of
    // mappings made.
    QCOMPARE(readFile(path), "open 0\nstreaming 0\nmapped 0\nmaps_made 1\n" + calls +
                                 "call close\ncall munmap 0\n");
    QVERIFY(!QFile::exists(path + ".tmp"));
}

void TestSimcam::openEntryPoints_data()
{
    QTest::addColumn<QString>("entry");
    for (const char *name : {"open", "open64", "openat", "openat64", "__open_2", "__open64_2",
                             "__openat_2", "__openat64_2"})
        QTest::newRow(name) << QString(name);
}

void TestSimcam::openEntryPoints()
{
    QFETCH(QString, entry);
    // Sends one path and set of flags through the entry point named by the row. AT_FDCWD makes the
    // openat forms treat a relative path as open does, and the last return serves __openat64_2.
    const auto call = [&](const char *path, int flags) {
        if (entry == "open")
            return ::open(path, flags, 0640);
        if (entry == "open64")
            return ::open64(path, flags, 0640);
        if (entry == "openat")
            return ::openat(AT_FDCWD, path, flags, 0640);
        if (entry == "openat64")
            return ::openat64(AT_FDCWD, path, flags, 0640);
        if (entry == "__open_2")
            return __open_2(path, flags);
        if (entry == "__open64_2")
            return __open64_2(path, flags);
        if (entry == "__openat_2")
            return __openat_2(AT_FDCWD, path, flags);
        return __openat64_2(AT_FDCWD, path, flags);
    };
    // The names with leading underscores are the ones without a mode parameter.
    const bool takesMode = !entry.startsWith("__");

    const int device = call(kDevice, O_RDWR);
    QVERIFY(device >= 0);
    v4l2_capability cap{};
    QCOMPARE(::ioctl(device, VIDIOC_QUERYCAP, &cap), 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(cap.driver)), QByteArray("simcam"));
    QCOMPARE(::close(device), 0);

    // Other paths reach the C library: its errno, its files, the mode given.
    errno = 0;
    QCOMPARE(call(qPrintable(m_dir.filePath("missing/file")), O_RDONLY), -1);
    QCOMPARE(errno, ENOENT);
    // The entry's name is part of the file name, because the rows share one directory and O_EXCL
    // refuses a file that already exists.
    const QByteArray file = m_dir.filePath("created-" + entry).toLocal8Bit();
    const int fd = call(file.constData(), takesMode ? O_RDWR | O_CREAT | O_EXCL : O_RDWR);
    if (takesMode) {
        QVERIFY(fd >= 0);
        struct stat st {
        };
        QCOMPARE(::fstat(fd, &st), 0);
        // umask can't be read without being set, so it is set to 0 and put back at once. With a
        // mask of 077 the file must have mode 0600, not 0640.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        QCOMPARE(st.st_mode & 0777, 0640 & ~mask);
        QCOMPARE(::close(fd), 0);
    } else {
        // Without O_CREAT the file does not exist, so the call has to fail.
        QCOMPARE(fd, -1);
    }
    // The calls for the two other paths are absent: only those that concern the device are
    // recorded.
    QCOMPARE(simcam::record().calls, (std::vector<std::string>{"open", "QUERYCAP", "close"}));
}

void TestSimcam::otherDescriptorsPassThrough()
{
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    QCOMPARE(::write(fds[1], "abc", 3), ssize_t(3));
    int pending = 0;
    // The count comes back through the pointer argument, so a right answer shows that the argument
    // reaches the kernel unchanged.
    QCOMPARE(::ioctl(fds[0], FIONREAD, &pending), 0);
    QCOMPARE(pending, 3);
    // The simulation answers this request for its own descriptor; on a pipe it must leave it to
    // the kernel, which rejects it.
    QCOMPARE(::ioctl(fds[0], VIDIOC_QUERYCAP, nullptr), -1);
    // The kernel says ENOTTY; qemu-user, which knows no V4L2 ioctl, says ENOSYS.
    QVERIFY2(errno == ENOTTY || errno == ENOSYS, qPrintable(QString::number(errno)));
    QCOMPARE(::close(fds[0]), 0);
    QCOMPARE(::close(fds[1]), 0);
    QCOMPARE(::close(fds[1]), -1);
    QCOMPARE(errno, EBADF);

    void *p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QVERIFY(p != MAP_FAILED);
    // Writing the last byte shows that the mapping has its full length and is writable.
    static_cast<char *>(p)[4095] = 1;
    QCOMPARE(::munmap(p, 4096), 0);
    // 12345 stands for a descriptor that is not open, so the failure must be the system's own
    // EBADF.
    QVERIFY(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, 12345, 0) == MAP_FAILED);
    QCOMPARE(errno, EBADF);

    QVERIFY(simcam::record().calls.empty());
}

// These tests use no widgets and no event loop, so no application object is created.
QTEST_APPLESS_MAIN(TestSimcam)
#include "tst_simcam.moc"
