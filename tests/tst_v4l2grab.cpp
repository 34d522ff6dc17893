#include "simcam.h"
#include "simcam_report.h"
#include "v4l2grab.h"
#include "yuyv_bgr.h"
#include "yuyv_bgr_rows.h"
#include "yuyv_reference.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#if defined(__arm__) || defined(__aarch64__) || defined(__riscv)
#include <elf.h> // AT_HWCAP
#endif

#if defined(__riscv)
#include <asm/hwprobe.h>
#include <sys/syscall.h>
#endif

using simcam::Step;

#if defined(CAMSNAP_AVX512_EMULATED)
// The AVX-512 row's source on SIMDe's portable intrinsics (yuyv_bgr_avx512_emulated.cpp).
void convert_row_avx512_emulated(const unsigned char *in, unsigned char *out);
#endif

Q_DECLARE_METATYPE(simcam::Config)

namespace {

// Collects what the module prints on standard output while it lives.
class Console
{
  public:
    Console()
    {
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        capture = std::tmpfile();
        dup2(fileno(capture), STDOUT_FILENO);
    }
    ~Console() { restore(); }

    QString text()
    {
        restore();
        std::rewind(capture);
        QByteArray bytes;
        char chunk[4096];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, capture)) > 0)
            bytes.append(chunk, static_cast<int>(got));
        return QString::fromUtf8(bytes);
    }

  private:
    void restore()
    {
        if (saved == -1)
            return;
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        saved = -1;
    }

    int saved = -1;
    std::FILE *capture = nullptr;
};

const QString workingReport = QString::fromLatin1(simcamReport::workingSetup);
const QString identity = QString::fromLatin1(simcamReport::identity);

simcam::Config camera()
{
    return simcam::Config();
}

simcam::Config withFailure(Step step, int error, int index = -1)
{
    simcam::Config config;
    config.failures.push_back({step, error, index});
    return config;
}

// The first `frames` frames after STREAMON damaged, each followed by the next after delayMs.
simcam::Config damaged(simcam::Damage damage, std::uint32_t frames, int delayMs = 0)
{
    simcam::Config config;
    config.damage = damage;
    config.damagedFrames = frames;
    config.deliveryDelayMs = delayMs;
    return config;
}

// Calls beginning with prefix that the driver answered with success.
int countSucceeded(const simcam::Record &record, const QString &prefix)
{
    int count = 0;
    for (const std::string &made : record.calls) {
        const QString call = QString::fromStdString(made);
        count += call.startsWith(prefix) && !call.contains(" -> ") ? 1 : 0;
    }
    return count;
}

bool called(const simcam::Record &record, const QString &call)
{
    for (const std::string &made : record.calls) {
        if (QString::fromStdString(made) == call)
            return true;
    }
    return false;
}

// A 640 x 480 YUYV frame whose rows lie step bytes apart; the padding holds bytes
// that would show as a visible stripe if a converter read them.
std::vector<unsigned char> yuyvFrame(std::size_t step, unsigned char y0, unsigned char u,
                                     unsigned char y1, unsigned char v)
{
    std::vector<unsigned char> frame(step * FRAME_HEIGHT, 0xEE);
    for (int row = 0; row < FRAME_HEIGHT; ++row) {
        unsigned char *pixels = frame.data() + row * step;
        for (std::size_t i = 0; i < YUYV_ROW_BYTES; i += 4) {
            pixels[i] = y0;
            pixels[i + 1] = u;
            pixels[i + 2] = y1;
            pixels[i + 3] = v;
        }
    }
    return frame;
}

std::uint64_t fnv1a(std::uint64_t hash, const unsigned char *bytes, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
    return hash;
}

#if defined(CAMSNAP_AVX512_EMULATED)
bool runsAnywhere()
{
    return true;
}
#endif

// Every row of the conversion, each tested directly whatever the dispatch picks, and where
// the build has it, the AVX-512 row's source on portable intrinsics (it runs anywhere).
const std::vector<RowFunction> &testedRows()
{
    static const std::vector<RowFunction> rows = [] {
        std::vector<RowFunction> all(ROW_FUNCTIONS, ROW_FUNCTIONS + ROW_FUNCTION_COUNT);
#if defined(CAMSNAP_AVX512_EMULATED)
        all.push_back({"avx512 on SIMDe", convert_row_avx512_emulated, runsAnywhere});
#endif
        return all;
    }();
    return rows;
}

void addRowColumn()
{
    QTest::addColumn<int>("row");
    for (std::size_t i = 0; i < testedRows().size(); ++i)
        QTest::newRow(testedRows()[i].name) << static_cast<int>(i);
}

const RowFunction &fetchedRow()
{
    QFETCH(int, row);
    return testedRows()[static_cast<std::size_t>(row)];
}

// Why a row the processor cannot run is skipped, by its name.
QString lacking(const RowFunction &row)
{
    return QString("the %1 row: this processor lacks its instructions").arg(row.name);
}

// Every (Y, U, V) in both places of a pair: group n holds Y0 = Y, U, Y1 = 255 - Y, V for
// n = Y << 16 | U << 8 | V, filling 55 frames; frame k starts at group k * GROUPS_PER_FRAME.
constexpr std::uint32_t GROUPS = 1u << 24;
constexpr std::uint32_t GROUPS_PER_FRAME = FRAME_WIDTH / 2 * FRAME_HEIGHT;
constexpr std::uint32_t EVERY_INPUT_FRAMES = (GROUPS + GROUPS_PER_FRAME - 1) / GROUPS_PER_FRAME;
constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;

void everyInputFrame(std::uint32_t first, std::vector<unsigned char> &frame)
{
    for (std::uint32_t i = 0; i < GROUPS_PER_FRAME; ++i) {
        const std::uint32_t n = (first + i) % GROUPS;
        frame[4 * i] = static_cast<unsigned char>(n >> 16);
        frame[4 * i + 1] = static_cast<unsigned char>(n >> 8);
        frame[4 * i + 2] = static_cast<unsigned char>(255 - (n >> 16));
        frame[4 * i + 3] = static_cast<unsigned char>(n);
    }
}

// FNV-1a of the equations' frames in order, after each frame: computed once for all rows.
// Each step of FNV-1a maps its state one to one, so any one byte that differs from the
// equations changes the digest from there on.
const std::vector<std::uint64_t> &referenceDigests()
{
    static const std::vector<std::uint64_t> digests = [] {
        std::vector<std::uint64_t> after(EVERY_INPUT_FRAMES);
        std::vector<unsigned char> frame(YUYV_ROW_BYTES * FRAME_HEIGHT);
        std::vector<unsigned char> expected(FRAME_BUFFER_BYTES);
        std::uint64_t digest = FNV_OFFSET;
        for (std::uint32_t index = 0; index < EVERY_INPUT_FRAMES; ++index) {
            everyInputFrame(index * GROUPS_PER_FRAME, frame);
            referenceFrame(frame.data(), YUYV_ROW_BYTES, expected.data());
            digest = fnv1a(digest, expected.data(), expected.size());
            after[index] = digest;
        }
        return after;
    }();
    return digests;
}

// The instruction sets the kernel reports, by their names on the line of /proc/cpuinfo that
// starts with LABEL ("flags" on x86-64, "Features" on ARM); empty when there is no such line.
std::set<std::string> cpuinfoFeatures(const std::string &label)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, label.size(), label) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            return std::set<std::string>(std::istream_iterator<std::string>(words),
                                         std::istream_iterator<std::string>());
        }
    }
    return {};
}

#if defined(__arm__) || defined(__aarch64__) || defined(__riscv)
// The hardware capabilities in the auxiliary vector, as the kernel gives them, or qemu-user
// for the processor it emulates (where /proc/cpuinfo may be the host's).
unsigned long hardwareCapabilities()
{
    std::ifstream auxv("/proc/self/auxv", std::ios::binary);
    unsigned long entry[2];
    while (auxv.read(reinterpret_cast<char *>(entry), sizeof entry) && entry[0] != AT_NULL) {
        if (entry[0] == AT_HWCAP)
            return entry[1];
    }
    return 0;
}
#endif

#if defined(__arm__) || defined(__aarch64__)
// Whether the processor offers NEON (Advanced SIMD): by the kernel's account of an ARM
// processor, else by the hardware capabilities.
bool armOffersNeon()
{
#if defined(__aarch64__)
    const char *feature = "asimd";
    constexpr unsigned long HWCAP_BIT = 1ul << 1;
#else
    const char *feature = "neon";
    constexpr unsigned long HWCAP_BIT = 1ul << 12;
#endif
    const std::set<std::string> features = cpuinfoFeatures("Features");
    if (!features.empty())
        return features.count(feature) > 0;
    return hardwareCapabilities() & HWCAP_BIT;
}
#elif defined(__riscv)
// Whether the processor offers the vector extension: by the kernel's account of a RISC-V
// processor, a `v` among the single letters of its isa line ("rv64imafdcv_zicbom_..."), before
// the first underscore, else by bit 'V' - 'A' of the hardware capabilities.
bool riscvOffersVector()
{
    const std::set<std::string> isa = cpuinfoFeatures("isa");
    if (!isa.empty()) {
        const std::string &name = *isa.begin();
        const std::string letters = name.substr(0, name.find('_'));
        return letters.compare(0, 4, "rv64") == 0 && letters.find('v', 4) != std::string::npos;
    }
    return hardwareCapabilities() & (1ul << ('V' - 'A'));
}

// Whether this process may run RVV 1.0 code: the processor offers the vector extension, the
// kernel lets this process use it (AT_HWCAP's V) and knows it as RVV 1.0 (riscv_hwprobe, which
// kernels before 6.4 lack). Asked through syscall(), as the conversion asks, so that a
// preloaded stand-in for an older kernel answers this test too.
bool riscvRunsVector()
{
    if (!riscvOffersVector() || !(hardwareCapabilities() & (1ul << ('V' - 'A'))))
        return false;
    riscv_hwprobe pair = {RISCV_HWPROBE_KEY_IMA_EXT_0, 0};
    return syscall(__NR_riscv_hwprobe, &pair, 1, 0, nullptr, 0) == 0 && pair.key != -1 &&
           (pair.value & RISCV_HWPROBE_IMA_V);
}
#endif

} // namespace

class TestV4l2Grab : public QObject
{
    Q_OBJECT

  private slots:
    void cleanup();
    void setup_data();
    void setup();
    void closeWithoutDevice();
    void grab_data();
    void grab();
    void frameWaitIsBounded_data();
    void frameWaitIsBounded();
    void signalsDoNotBreakCapture();
    void wholeFrameIsConverted_data();
    void wholeFrameIsConverted();
    void conversion_data();
    void conversion();
    void conversionFlipsRows();
    void conversionSteps_data();
    void conversionSteps();
    void everyInputMatchesTheEquations_data();
    void everyInputMatchesTheEquations();
    void paddedNoiseMatchesTheEquations_data();
    void paddedNoiseMatchesTheEquations();
    void dispatchTakesTheBestRow();
};

void TestV4l2Grab::cleanup()
{
    close_v4l2();
}

void TestV4l2Grab::setup_data()
{
    QTest::addColumn<simcam::Config>("config");
    QTest::addColumn<QString>("report");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("leftOpen");

    QTest::newRow("working camera") << camera() << workingReport << 1 << true;

    simcam::Config noFormats;
    noFormats.formats.clear();
    QString noFormatsReport = workingReport;
    noFormatsReport.remove("\t1.YUYV 4:2:2\n");
    QTest::newRow("no formats offered") << noFormats << noFormatsReport << 1 << true;

    simcam::Config captureOnly;
    captureOnly.capabilities = V4L2_CAP_VIDEO_CAPTURE;
    QString captureOnlyReport = workingReport;
    captureOnlyReport.replace("4000001", "1").remove("Device /dev/video0: supports streaming.\n");
    QTest::newRow("no streaming flag") << captureOnly << captureOnlyReport << 1 << true;

    simcam::Config twoFormats;
    twoFormats.formats.push_back({V4L2_PIX_FMT_MJPEG, "Motion-JPEG"});
    QString twoFormatsReport = workingReport;
    twoFormatsReport.replace("\t1.YUYV 4:2:2\n", "\t1.YUYV 4:2:2\n\t2.Motion-JPEG\n");
    QTest::newRow("two formats") << twoFormats << twoFormatsReport << 1 << true;

    simcam::Config smaller;
    smaller.answer.width = 320;
    smaller.answer.height = 240;
    smaller.answer.field = V4L2_FIELD_NONE;
    QString smallerReport = workingReport;
    smallerReport.replace("pix.height:\t\t480", "pix.height:\t\t240")
        .replace("pix.width:\t\t640", "pix.width:\t\t320")
        .replace("pix.field:\t\t4", "pix.field:\t\t1");
    QTest::newRow("adjusted to 320 x 240") << smaller << smallerReport << 1 << true;

    simcam::Config absent;
    absent.present = false;
    QTest::newRow("no camera") << absent << "Error opening V4L interface\n" << 0 << false;
    QTest::newRow("open refused") << withFailure(Step::Open, EACCES)
                                  << "Error opening V4L interface\n"
                                  << 0 << false;
    QTest::newRow("QUERYCAP fails") << withFailure(Step::QueryCap, EINVAL)
                                    << "Error opening device /dev/video0: unable to query device.\n"
                                    << 0 << true;
    QTest::newRow("S_FMT fails") << withFailure(Step::SetFmt, EBUSY)
                                 << identity + "Support format:\n\t1.YUYV 4:2:2\n"
                                               "Unable to set format\n"
                                 << 0 << true;
    QTest::newRow("G_FMT fails") << withFailure(Step::GetFmt, EIO)
                                 << identity + "Support format:\n\t1.YUYV 4:2:2\n"
                                               "Unable to get format\n"
                                 << 0 << true;

    simcam::Config interrupted;
    interrupted.eintrOnce = {Step::QueryCap, Step::EnumFmt, Step::SetFmt, Step::GetFmt};
    QTest::newRow("EINTR once at every set-up call") << interrupted << workingReport << 1 << true;
}

void TestV4l2Grab::setup()
{
    QFETCH(simcam::Config, config);
    QFETCH(QString, report);
    QFETCH(int, result);
    QFETCH(bool, leftOpen);

    simcam::configure(config);
    Console console;
    const int returned = init_v4l2();
    QCOMPARE(console.text(), report);
    QCOMPARE(returned, result);
    QCOMPARE(simcam::record().open, leftOpen);

    QCOMPARE(close_v4l2(), leftOpen ? 1 : 0);
    QCOMPARE(simcam::record().open, false);
}

void TestV4l2Grab::closeWithoutDevice()
{
    simcam::Config absent;
    absent.present = false;
    simcam::configure(absent);
    Console console;
    init_v4l2();
    console.text();
    QCOMPARE(close_v4l2(), 0);
    QCOMPARE(countSucceeded(simcam::record(), "close"), 0);
}

void TestV4l2Grab::grab_data()
{
    QTest::addColumn<simcam::Config>("config");
    QTest::addColumn<QString>("messages");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("mapped");
    QTest::addColumn<int>("queued");
    QTest::addColumn<bool>("streamed");
    QTest::addColumn<bool>("convertible");

    QTest::newRow("working camera") << camera() << "grab yuyv OK\n" << 1 << 4 << 4 << true << true;

    simcam::Config two;
    two.granted = 2;
    QTest::newRow("two buffers granted") << two << "grab yuyv OK\n" << 1 << 2 << 2 << true << true;

    simcam::Config none;
    none.granted = 0;
    QTest::newRow("no buffers granted") << none << "stream on error\n"
                                        << 0 << 0 << 0 << false << false;

    simcam::Config absent;
    absent.present = false;
    QTest::newRow("no camera") << absent << "request for buffers error\nquery buffer error\n"
                               << 0 << 0 << 0 << false << false;

    QTest::newRow("REQBUFS fails")
        << withFailure(Step::ReqBufs, EINVAL) << "request for buffers error\nquery buffer error\n"
        << 0 << 0 << 0 << false << false;
    QTest::newRow("QUERYBUF fails at buffer 2")
        << withFailure(Step::QueryBuf, EINVAL, 2) << "query buffer error\n"
        << 0 << 2 << 0 << false << false;
    QTest::newRow("mmap fails at buffer 3")
        << withFailure(Step::Mmap, ENOMEM, 3) << "buffer map error\n"
        << 0 << 3 << 0 << false << false;
    QTest::newRow("QBUF fails") << withFailure(Step::QBuf, EIO, 1) << "queue buffer error\n"
                                << 0 << 4 << 1 << false << false;
    QTest::newRow("STREAMON fails") << withFailure(Step::StreamOn, EIO) << "stream on error\n"
                                    << 0 << 4 << 4 << false << false;
    QTest::newRow("DQBUF fails") << withFailure(Step::DqBuf, EIO) << "dequeue buffer error\n"
                                 << 0 << 4 << 4 << true << false;

    simcam::Config late;
    late.deliveryDelayMs = 300;
    QTest::newRow("frame after 300 ms") << late << "grab yuyv OK\n" << 1 << 4 << 4 << true << true;

    simcam::Config interrupted;
    interrupted.eintrOnce = {Step::ReqBufs, Step::QueryBuf, Step::QBuf, Step::StreamOn,
                             Step::DqBuf};
    QTest::newRow("EINTR once at every grab call") << interrupted << "grab yuyv OK\n"
                                                   << 1 << 4 << 4 << true << true;

    simcam::Config strayIndex;
    strayIndex.dqbufIndex = 7;
    QTest::newRow("DQBUF returns an index never granted") << strayIndex << "grab yuyv OK\n"
                                                          << 1 << 4 << 4 << true << false;

    // DQBUF says the frame is whole: only the guard can tell that the buffer cannot hold it.
    simcam::Config shortBuffers;
    shortBuffers.bufferLength = 614399;
    shortBuffers.dqbufBytesUsed = 614400;
    QTest::newRow("buffers one byte short") << shortBuffers << "grab yuyv OK\n"
                                            << 1 << 4 << 4 << true << false;

    simcam::Config smaller;
    smaller.answer.width = 320;
    smaller.answer.height = 240;
    QTest::newRow("adjusted to 320 x 240") << smaller << "grab yuyv OK\n"
                                           << 1 << 4 << 4 << true << false;

    simcam::Config mjpeg;
    mjpeg.formats = {{V4L2_PIX_FMT_MJPEG, "Motion-JPEG"}};
    mjpeg.answer.pixelformat = V4L2_PIX_FMT_MJPEG;
    mjpeg.answer.sizeimage = 921600;
    QTest::newRow("MJPEG with long buffers") << mjpeg << "grab yuyv OK\n"
                                             << 1 << 4 << 4 << true << false;

    simcam::Config refused = withFailure(Step::SetFmt, EBUSY);
    QTest::newRow("format refused, old format streams") << refused << "grab yuyv OK\n"
                                                        << 1 << 4 << 4 << true << false;

    simcam::Config padded;
    padded.answer.bytesperline = 1536;
    QTest::newRow("padded rows") << padded << "grab yuyv OK\n" << 1 << 4 << 4 << true << true;

    simcam::Config paddedShort = padded;
    paddedShort.bufferLength = 1536 * 480 - 1;
    paddedShort.dqbufBytesUsed = 1536 * 480;
    QTest::newRow("padded rows, buffer short of the last row") << paddedShort << "grab yuyv OK\n"
                                                               << 1 << 4 << 4 << true << false;

    // A damaged buffer is queued again, once each: the whole frame after it is taken.
    using simcam::Damage;
    QTest::newRow("first frame flagged damaged") << damaged(Damage::Error, 1) << "grab yuyv OK\n"
                                                 << 1 << 4 << 5 << true << true;
    QTest::newRow("three frames flagged damaged") << damaged(Damage::Error, 3) << "grab yuyv OK\n"
                                                  << 1 << 4 << 7 << true << true;
    QTest::newRow("first frame one byte short") << damaged(Damage::Short, 1) << "grab yuyv OK\n"
                                                << 1 << 4 << 5 << true << true;
    // A frame is measured in rows of the negotiated step, not of 640 pixels.
    simcam::Config paddedCut = damaged(Damage::Short, 3);
    paddedCut.answer.bytesperline = 1536;
    QTest::newRow("padded rows, three frames one byte short") << paddedCut << "grab yuyv OK\n"
                                                              << 1 << 4 << 7 << true << true;
    // With a single buffer, every frame after the first needs it queued again.
    simcam::Config oneBuffer = damaged(Damage::Error, 3);
    oneBuffer.granted = 1;
    QTest::newRow("one buffer, three frames flagged damaged") << oneBuffer << "grab yuyv OK\n"
                                                              << 1 << 1 << 4 << true << true;
    // Each frame comes 50 ms after the one before: a DQBUF without a wait finds none.
    QTest::newRow("damaged frames 50 ms apart") << damaged(Damage::Error, 3, 50) << "grab yuyv OK\n"
                                                << 1 << 4 << 7 << true << true;
    simcam::Config strayDamaged = damaged(Damage::Error, 1);
    strayDamaged.dqbufIndex = 7;
    QTest::newRow("damaged frame in a buffer never granted")
        << strayDamaged << "queue buffer error\n"
        << 0 << 4 << 4 << true << false;
    // Only the flag tells a frame of a format that is never converted as damaged.
    simcam::Config mjpegDamaged = damaged(Damage::Error, 1);
    mjpegDamaged.formats = {{V4L2_PIX_FMT_MJPEG, "Motion-JPEG"}};
    mjpegDamaged.answer.pixelformat = V4L2_PIX_FMT_MJPEG;
    mjpegDamaged.answer.sizeimage = 100000;
    QTest::newRow("MJPEG, small frames, the first flagged damaged")
        << mjpegDamaged << "grab yuyv OK\n"
        << 1 << 4 << 5 << true << false;
}

void TestV4l2Grab::grab()
{
    QFETCH(simcam::Config, config);
    QFETCH(QString, messages);
    QFETCH(int, result);
    QFETCH(int, mapped);
    QFETCH(int, queued);
    QFETCH(bool, streamed);
    QFETCH(bool, convertible);

    simcam::configure(config);
    {
        Console setupReport;
        init_v4l2();
    }
    Console console;
    const int returned = v4l2_grab();
    QCOMPARE(console.text(), messages);
    QCOMPARE(returned, result);
    QCOMPARE(v4l2_frame_convertible(), convertible);

    const simcam::Record during = simcam::record();
    QCOMPARE(during.mapped, mapped);
    QCOMPARE(countSucceeded(during, "QBUF "), queued);
    QCOMPARE(during.streaming, streamed);

    QCOMPARE(close_v4l2(), config.present ? 1 : 0);
    QCOMPARE(close_v4l2(), 0);
    QVERIFY(!v4l2_frame_convertible());
    QCOMPARE(buffers, nullptr);

    const simcam::Record after = simcam::record();
    QCOMPARE(after.open, false);
    QCOMPARE(after.mapped, 0);
    QCOMPARE(after.streaming, false);
    QCOMPARE(called(after, "STREAMOFF"), streamed);
}

void TestV4l2Grab::frameWaitIsBounded_data()
{
    QTest::addColumn<simcam::Config>("config");
    QTest::addColumn<QString>("messages");

    simcam::Config silent;
    silent.deliver = false;
    QTest::newRow("no frame") << silent << "grab frame timeout\n";
    // The whole frame would come after 8 s: the 5 s run from STREAMON, not from each frame.
    QTest::newRow("frames flagged damaged for 8 s")
        << damaged(simcam::Damage::Error, 80, 100) << "grab frame error: only damaged frames\n";
    QTest::newRow("frames one byte short for 8 s")
        << damaged(simcam::Damage::Short, 80, 100) << "grab frame error: only damaged frames\n";
    // Every requeued buffer completed at once, damaged: the device is always ready.
    QTest::newRow("frames flagged damaged at once, without end")
        << damaged(simcam::Damage::Error, 1000000000) << "grab frame error: only damaged frames\n";
    simcam::Config partial;
    partial.dqbufBytesUsed = 614399;
    QTest::newRow("one frame one byte short, then none")
        << partial << "grab frame error: only damaged frames\n";
}

void TestV4l2Grab::frameWaitIsBounded()
{
    QFETCH(simcam::Config, config);
    QFETCH(QString, messages);

    simcam::configure(config);
    {
        Console setupReport;
        init_v4l2();
    }
    Console console;
    QElapsedTimer clock;
    clock.start();
    const int returned = v4l2_grab();
    const qint64 waited = clock.elapsed();
    QCOMPARE(console.text(), messages);
    QCOMPARE(returned, 0);
    QVERIFY2(waited >= 4900 && waited < 8000, qPrintable(QString::number(waited)));
    QVERIFY(!v4l2_frame_convertible());
}

void TestV4l2Grab::wholeFrameIsConverted_data()
{
    QTest::addColumn<simcam::Config>("config");
    using simcam::Damage;
    // Only the dequeued buffer holds the frame; the others stay zero (dark green).
    simcam::Config notFirst;
    notFirst.dqbufIndex = 2;
    QTest::newRow("the dequeued buffer, not the first") << notFirst;
    // The whole frame lands in buffer 1, 3, 1 (after buffer 0 went round again) and 3; the
    // damaged ones before it are noise.
    QTest::newRow("after one flagged") << damaged(Damage::Error, 1);
    QTest::newRow("after three flagged") << damaged(Damage::Error, 3);
    QTest::newRow("after five flagged, four buffers") << damaged(Damage::Error, 5);
    QTest::newRow("after three one byte short") << damaged(Damage::Short, 3);
}

// The picture is the whole frame, white, and none of the other buffers or the damaged frames
// before it.
void TestV4l2Grab::wholeFrameIsConverted()
{
    QFETCH(simcam::Config, config);
    config.pattern = simcam::Pattern::Solid;
    config.solidY = 255;
    config.solidU = 128;
    config.solidV = 128;
    simcam::configure(config);
    Console console;
    init_v4l2();
    QCOMPARE(v4l2_grab(), 1);
    QVERIFY(v4l2_frame_convertible());
    std::memset(frame_buffer, 0, FRAME_BUFFER_BYTES);
    yuyv_2_rgb888();
    QVERIFY(console.text().endsWith("init /dev/video0 \t[OK]\ngrab yuyv OK\nchange to RGB OK \n"));
    const std::vector<unsigned char> white(FRAME_BUFFER_BYTES, 255);
    QVERIFY(std::memcmp(frame_buffer, white.data(), FRAME_BUFFER_BYTES) == 0);
}

void TestV4l2Grab::conversion_data()
{
    QTest::addColumn<QByteArray>("yuyv"); // Y0 U Y1 V
    QTest::addColumn<QByteArray>("bgr");  // B0 G0 R0 B1 G1 R1

    auto bytes = [](std::initializer_list<int> values) {
        QByteArray array;
        for (int value : values)
            array.append(static_cast<char>(value));
        return array;
    };
    QTest::newRow("black") << bytes({0, 128, 0, 128}) << bytes({0, 0, 0, 0, 0, 0});
    QTest::newRow("white") << bytes({255, 128, 255, 128}) << bytes({255, 255, 255, 255, 255, 255});
    // R = 128 + 1.402 * 127 = 306.054, G = 128 - 0.71414 * 127 = 37.304
    QTest::newRow("red clamps") << bytes({128, 128, 128, 255})
                                << bytes({128, 37, 255, 128, 37, 255});
    // B = -226.816, G = 44.04992
    QTest::newRow("blue clamps below") << bytes({0, 0, 0, 128}) << bytes({0, 44, 0, 0, 44, 0});
    // G = (128 + 34.414) - 71.414 lands just below 91
    QTest::newRow("green grouping")
        << bytes({128, 28, 128, 228}) << bytes({0, 90, 255, 0, 90, 255});
    QTest::newRow("all zero bytes") << bytes({0, 0, 0, 0}) << bytes({0, 135, 0, 0, 135, 0});
    // R = 200.944 and B = 240.744 truncate; B = -0.772 becomes 0, G = 1.344 becomes 1
    QTest::newRow("truncation") << bytes({100, 128, 60, 200}) << bytes({100, 48, 200, 60, 8, 160});
    QTest::newRow("truncation of B") << bytes({60, 230, 1, 128}) << bytes({240, 24, 60, 181, 0, 1});
    QTest::newRow("negative fraction") << bytes({1, 127, 1, 128}) << bytes({0, 1, 1, 0, 1, 1});
    QTest::newRow("pair shares chroma")
        << bytes({16, 128, 235, 128}) << bytes({16, 16, 16, 235, 235, 235});
}

void TestV4l2Grab::conversion()
{
    QFETCH(QByteArray, yuyv);
    QFETCH(QByteArray, bgr);

    const auto *group = reinterpret_cast<const unsigned char *>(yuyv.constData());
    const std::vector<unsigned char> frame =
        yuyvFrame(YUYV_ROW_BYTES, group[0], group[1], group[2], group[3]);
    std::vector<unsigned char> out(FRAME_BUFFER_BYTES);
    yuyv_frame_to_bgr(frame.data(), YUYV_ROW_BYTES, out.data());

    for (std::size_t offset : {std::size_t(0), BGR_ROW_BYTES * 240 + 600, FRAME_BUFFER_BYTES - 6})
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(out.data()) + offset, 6), bgr);
}

void TestV4l2Grab::conversionFlipsRows()
{
    // First camera row red (Y 76, U 85, V 255 -> B 0, G 0, R 254), the rest black.
    std::vector<unsigned char> frame = yuyvFrame(YUYV_ROW_BYTES, 0, 128, 0, 128);
    for (std::size_t i = 0; i < YUYV_ROW_BYTES; i += 4) {
        frame[i] = 76;
        frame[i + 1] = 85;
        frame[i + 2] = 76;
        frame[i + 3] = 255;
    }
    std::vector<unsigned char> out(FRAME_BUFFER_BYTES, 0x55);
    yuyv_frame_to_bgr(frame.data(), YUYV_ROW_BYTES, out.data());

    for (std::size_t i = 0; i < FRAME_BUFFER_BYTES; ++i) {
        const bool lastRow = i >= FRAME_BUFFER_BYTES - BGR_ROW_BYTES;
        const unsigned char expected = lastRow && i % 3 == 2 ? 254 : 0;
        if (out[i] != expected)
            QFAIL(qPrintable(QString("byte %1 is %2").arg(i).arg(out[i])));
    }
}

void TestV4l2Grab::conversionSteps_data()
{
    QTest::addColumn<int>("rowStep");
    QTest::newRow("tight rows") << 1280;
    QTest::newRow("rows padded to 1536") << 1536;
    QTest::newRow("rows padded by 4 bytes") << 1284;
}

void TestV4l2Grab::conversionSteps()
{
    QFETCH(int, rowStep);

    // Each row a different grey (Y = row / 2), so a wrong step shows as wrong rows.
    std::vector<unsigned char> frame(static_cast<std::size_t>(rowStep) * FRAME_HEIGHT, 0xEE);
    for (int row = 0; row < FRAME_HEIGHT; ++row) {
        for (std::size_t i = 0; i < YUYV_ROW_BYTES; i += 2) {
            frame[row * rowStep + i] = static_cast<unsigned char>(row / 2);
            frame[row * rowStep + i + 1] = 128;
        }
    }
    std::vector<unsigned char> out(FRAME_BUFFER_BYTES);
    yuyv_frame_to_bgr(frame.data(), rowStep, out.data());

    for (int row = 0; row < FRAME_HEIGHT; ++row) {
        const unsigned char *bgr = out.data() + (FRAME_HEIGHT - 1 - row) * BGR_ROW_BYTES;
        const std::vector<unsigned char> grey(BGR_ROW_BYTES, static_cast<unsigned char>(row / 2));
        if (std::memcmp(bgr, grey.data(), BGR_ROW_BYTES) != 0)
            QFAIL(qPrintable(QString("camera row %1 is wrong").arg(row)));
    }
}

void TestV4l2Grab::everyInputMatchesTheEquations_data()
{
    addRowColumn();
}

void TestV4l2Grab::everyInputMatchesTheEquations()
{
    const RowFunction &tested = fetchedRow();
    if (!tested.runs_here())
        QSKIP(qPrintable(lacking(tested)));
    const std::vector<std::uint64_t> &expectedDigests = referenceDigests();
    std::vector<unsigned char> frame(YUYV_ROW_BYTES * FRAME_HEIGHT);
    std::vector<unsigned char> converted(FRAME_BUFFER_BYTES);
    std::uint64_t digest = FNV_OFFSET;

    for (std::uint32_t index = 0; index < EVERY_INPUT_FRAMES; ++index) {
        const std::uint32_t first = index * GROUPS_PER_FRAME;
        everyInputFrame(first, frame);
        convert_frame(tested.convert, frame.data(), YUYV_ROW_BYTES, converted.data());
        digest = fnv1a(digest, converted.data(), converted.size());
        if (digest != expectedDigests[index]) {
            std::vector<unsigned char> expected(FRAME_BUFFER_BYTES);
            referenceFrame(frame.data(), YUYV_ROW_BYTES, expected.data());
            std::size_t at = 0;
            while (converted[at] == expected[at])
                ++at;
            QFAIL(qPrintable(QString("frame from group %1: byte %2 is %3, the equations give %4")
                                 .arg(first)
                                 .arg(at)
                                 .arg(converted[at])
                                 .arg(expected[at])));
        }
    }

    // FNV-1a (64 bit) of all 55 converted frames in order, from the double-precision
    // equations on x86-64. To recompute, print digest here from an x86-64 build
    // with -ffp-contract=off; a board that rounds differently gives another value.
    QCOMPARE(QString::number(digest, 16), QString("cb21112354bd4c37"));
}

void TestV4l2Grab::paddedNoiseMatchesTheEquations_data()
{
    addRowColumn();
}

void TestV4l2Grab::paddedNoiseMatchesTheEquations()
{
    const RowFunction &tested = fetchedRow();
    if (!tested.runs_here())
        QSKIP(qPrintable(lacking(tested)));
    const std::size_t step = 1536;
    std::vector<unsigned char> frame(step * FRAME_HEIGHT);
    std::uint32_t state = 12345;
    for (unsigned char &byte : frame) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    std::vector<unsigned char> converted(FRAME_BUFFER_BYTES);
    std::vector<unsigned char> expected(FRAME_BUFFER_BYTES);
    convert_frame(tested.convert, frame.data(), step, converted.data());
    referenceFrame(frame.data(), step, expected.data());
    QVERIFY(converted == expected);
}

// The dispatch takes the best row the processor has: the one named in CAMSNAP_EXPECTED_ROW
// (an emulated x86-64 processor), else the one the kernel's account of an x86-64 processor
// gives. On ARM and RISC-V the row follows from what the processor offers (NEON, the vector
// extension; on RISC-V also what the kernel says of it), which must then be what an emulated
// processor's CAMSNAP_EXPECTED_ROW names.
void TestV4l2Grab::dispatchTakesTheBestRow()
{
    QString expected = qEnvironmentVariable("CAMSNAP_EXPECTED_ROW");
#if defined(__x86_64__)
    if (expected.isEmpty()) {
        const std::set<std::string> flags = cpuinfoFeatures("flags");
        auto has = [&flags](std::initializer_list<const char *> names) {
            for (const char *name : names) {
                if (!flags.count(name))
                    return false;
            }
            return true;
        };
        expected = has({"avx512f", "avx512bw", "avx512vl", "avx512vbmi", "avx512_vnni"}) ? "avx512"
                   : has({"avx2"})                                                       ? "avx2"
                   : has({"sse4_1"})                                                     ? "vector"
                                                                                         : "plain";
    }
#elif defined(__arm__) || defined(__aarch64__) || defined(__riscv)
#if defined(__riscv)
    const QString offered = riscvRunsVector() ? "vector" : "plain";
#else
    const QString offered = armOffersNeon() ? "vector" : "plain";
#endif
    if (!expected.isEmpty())
        QCOMPARE(offered, expected);
    expected = offered;
#endif
    if (expected.isEmpty())
        QSKIP("no account of this processor's instructions: set CAMSNAP_EXPECTED_ROW");
    QCOMPARE(QString(chosen_row().name), expected);
}

namespace {

std::atomic<int> signalsCaught{0};

extern "C" void countSignal(int)
{
    signalsCaught.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void TestV4l2Grab::signalsDoNotBreakCapture()
{
    // No SA_RESTART: every signal that lands in a system call ends it with EINTR.
    struct sigaction counting = {};
    counting.sa_handler = countSignal;
    sigemptyset(&counting.sa_mask);
    struct sigaction previous = {};
    QCOMPARE(sigaction(SIGUSR1, &counting, &previous), 0);

    simcam::Config late;
    late.deliveryDelayMs = 300;
    simcam::configure(late);

    const pthread_t capturing = pthread_self();
    std::atomic<bool> done{false};
    std::thread sender([&] {
        const struct timespec pause = {0, 1000000};
        while (!done.load()) {
            pthread_kill(capturing, SIGUSR1);
            nanosleep(&pause, nullptr);
        }
    });
    // Set-up starts only once the stream of signals is reaching this thread.
    while (signalsCaught.load() == 0)
        sched_yield();

    int setup, grabbed, duringSetup, duringGrab;
    QString text;
    {
        Console console;
        const int before = signalsCaught.load();
        setup = init_v4l2();
        const int afterSetup = signalsCaught.load();
        grabbed = v4l2_grab();
        duringSetup = afterSetup - before;
        duringGrab = signalsCaught.load() - afterSetup;
        text = console.text();
    }
    done = true;
    sender.join();
    // Every signal sent has been handled by now: the default action would end the process.
    sigaction(SIGUSR1, &previous, nullptr);

    QCOMPARE(text, workingReport + "grab yuyv OK\n");
    QCOMPARE(setup, 1);
    QCOMPARE(grabbed, 1);
    QVERIFY(v4l2_frame_convertible());
    // The grab is almost all the 300 ms wait, at a signal a millisecond.
    QVERIFY2(duringGrab >= 5, qPrintable(QString("%1 signals during the grab, %2 during set-up")
                                             .arg(duringGrab)
                                             .arg(duringSetup)));
}

QTEST_MAIN(TestV4l2Grab)
#include "tst_v4l2grab.moc"
