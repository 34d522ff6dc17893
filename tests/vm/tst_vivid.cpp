// The real viewer against vivid, the kernel's own virtual camera, inside the VM that
// tests/vm/run.sh boots (as root there): what it prints, what it shows, that it frees the
// camera while its window is still open, and how it meets the errors vivid can inject.
#include "xtools.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString device = QStringLiteral("/dev/video0");
const QString windowTitle = QStringLiteral("MainWindow");
const QSize frameSize(640, 480);
constexpr int frameBytes = 640 * 480 * 2;
// Debian's nobody; no account is needed for the numbers.
constexpr uid_t unprivilegedId = 65534;

// Generous bounds that only stop a broken run; the window's delay is judged apart.
constexpr int toolWaitMs = 20000;
constexpr int windowWaitMs = 20000;
constexpr int pictureWaitMs = 10000;
constexpr int exitWaitMs = 10000;

// vivid's 100% colour bars (test_pattern=1, osd_text_mode=2) at 640x480 YUYV, as
// `v4l2-ctl --stream-mmap --stream-count=1` captured them in the guest: all 480 rows
// alike, each bar 80 px (40 pairs) of one Y,U,V with no blending at the edges, so whole
// bars are compared. The screen colours are worked out by hand from
// B = Y + 1.772u, G = (Y - 0.34414u) - 0.71414v, R = Y + 1.402v (u = U-128, v = V-128),
// truncated toward zero and clamped to 0..255.
struct Bar {
    uchar y, u, v; // as captured, used to recognise a bars frame
    uchar r, g, b; // as the viewer must show it
};
const Bar bars[8] = {
    {234, 128, 128, 234, 234, 234}, // white:   u =    0, v =    0
    {209, 16, 146, 234, 234, 10},   // yellow:  u = -112, v =   18 -> 234.236 234.689 10.536
    {168, 165, 16, 10, 235, 233},   // cyan:    u =   37, v = -112 -> 10.976 235.251 233.564
    {144, 54, 34, 12, 236, 12},     // green:   u =  -74, v =  -94 -> 12.212 236.596 12.872
    {106, 201, 221, 236, 14, 235},  // magenta: u =   73, v =   93 -> 236.386 14.463 235.356
    {81, 90, 239, 236, 14, 13},     // red:     u =  -38, v =  111 -> 236.622 14.808 13.664
    {40, 239, 109, 13, 15, 236},    // blue:    u =  111, v =  -19 -> 13.362 15.369 236.692
    {16, 128, 128, 16, 16, 16},     // black:   u =    0, v =    0
};
constexpr int barWidth = 80;

QImage barsPicture()
{
    QImage picture(frameSize, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const Bar &bar = bars[x / barWidth];
            picture.setPixel(x, y, qRgb(bar.r, bar.g, bar.b));
        }
    return picture;
}

QImage blackPicture()
{
    QImage picture(frameSize, QImage::Format_RGB32);
    picture.fill(qRgb(0, 0, 0));
    return picture;
}

QByteArray barsRow()
{
    QByteArray row;
    for (const Bar &bar : bars)
        for (int pair = 0; pair < barWidth / 2; ++pair)
            row.append(char(bar.y)).append(char(bar.u)).append(char(bar.y)).append(char(bar.v));
    return row;
}

struct Result {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Result run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    Result result;
    result.finished = process.waitForFinished(toolWaitMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

Result v4l2ctl(const QStringList &args)
{
    return run(QStringLiteral("v4l2-ctl"), QStringList{"-d", device} + args);
}

// v4l2-ctl may exit 0 after a failed ioctl; it says so on standard error.
QString queryOrSet(const QStringList &args, QByteArray *out = nullptr)
{
    const Result result = v4l2ctl(args);
    if (out)
        *out = result.out;
    if (result.finished && result.exitCode == 0 && result.err.isEmpty())
        return QString();
    return QStringLiteral("v4l2-ctl %1: %2, status %3: %4")
        .arg(args.join(' '),
             result.finished ? QStringLiteral("finished") : QStringLiteral("did not finish"))
        .arg(result.exitCode)
        .arg(QString::fromLocal8Bit(result.err));
}

// The flags that v4l2-ctl --list-formats appends to each description.
QString withoutFormatFlags(QString text)
{
    static const QRegularExpression flag(QStringLiteral(
        ", (compressed|emulated|continuous-bytestream|dyn-resolution|enc-cap-frame-interval|"
        "csc-colorspace|csc-ycbcr|csc-hsv|csc-quantization|csc-xfer-func|meta-line-based)$"));
    for (;;) {
        const QRegularExpressionMatch m = flag.match(text);
        if (!m.hasMatch())
            return text;
        text.chop(m.capturedLength());
    }
}

QString resultsDir()
{
    return qEnvironmentVariable("VIVID_RESULTS");
}

} // namespace

class TestVivid : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void camsnap_data();
    void camsnap();

  private:
    QStringList expectedReport() const;
    void prepareUnprivileged();
    std::optional<QPoint> waitForPicture(const QImage &picture, bool black, QImage *shot);

    xtools::VirtualScreen screen;
    QTemporaryDir work;
    QString driverVersion;
    QString capabilities;
    QStringList formatLines;
    QString unprivilegedViewer;
};

void TestVivid::initTestCase()
{
    QVERIFY2(geteuid() == 0, "runs as root inside the VM: use tests/vm/run.sh");
    QByteArray info;
    const QString failure = queryOrSet({"-D"}, &info);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(info.contains("Driver name      : vivid"), info.constData());

    // What the viewer must print for them, as VIDIOC_QUERYCAP gives them.
    const QRegularExpressionMatch version =
        QRegularExpression(QStringLiteral("Driver version\\s*: (\\d+)\\.(\\d+)\\.(\\d+)"))
            .match(QString::fromLatin1(info));
    QVERIFY2(version.hasMatch(), info.constData());
    driverVersion =
        QString::number((version.captured(1).toInt() << 16) | (version.captured(2).toInt() << 8) |
                        version.captured(3).toInt());
    const QRegularExpressionMatch caps =
        QRegularExpression(QStringLiteral("\tCapabilities\\s*: 0x([0-9a-f]+)"))
            .match(QString::fromLatin1(info));
    QVERIFY2(caps.hasMatch(), info.constData());
    capabilities = QString::number(caps.captured(1).toUInt(nullptr, 16), 16);

    QByteArray formats;
    const QString listed = queryOrSet({"--list-formats"}, &formats);
    QVERIFY2(listed.isEmpty(), qPrintable(listed));
    const QRegularExpression entry(QStringLiteral("^\t\\[(\\d+)\\]: '[^']*' \\((.*)\\)$"));
    for (const QString &line : QString::fromUtf8(formats).split('\n')) {
        const QRegularExpressionMatch m = entry.match(line);
        if (m.hasMatch())
            formatLines << QStringLiteral("\t%1.%2")
                               .arg(m.captured(1).toInt() + 1)
                               .arg(withoutFormatFlags(m.captured(2)));
    }
    QVERIFY2(!formatLines.isEmpty(), formats.constData());
    QCOMPARE(formatLines.first(), QStringLiteral("\t1.YUYV 4:2:2"));

    QVERIFY(work.isValid());
    QString error;
    QVERIFY2(screen.start(&error), qPrintable(error));
    prepareUnprivileged();
}

// A copy of the viewer, a home and a runtime directory that nobody can reach; the build
// tree may lie under a directory closed to others.
void TestVivid::prepareUnprivileged()
{
    QVERIFY(::chmod(QFile::encodeName(work.path()).constData(), 0755) == 0);
    unprivilegedViewer = work.filePath(QStringLiteral("camsnap"));
    QVERIFY(QFile::copy(QStringLiteral(CAMSNAP_BINARY), unprivilegedViewer));
    QVERIFY(::chmod(QFile::encodeName(unprivilegedViewer).constData(), 0755) == 0);
    for (const QString &name : {QStringLiteral("home"), QStringLiteral("runtime")}) {
        QVERIFY(QDir(work.path()).mkdir(name));
        const QByteArray path = QFile::encodeName(work.filePath(name));
        QVERIFY(::chown(path.constData(), unprivilegedId, unprivilegedId) == 0);
        QVERIFY(::chmod(path.constData(), 0700) == 0);
    }
}

QStringList TestVivid::expectedReport() const
{
    return QStringList{
               "driver:\t\tvivid",
               "card:\t\tvivid",
               "bus_info:\tplatform:vivid-000",
               "version:\t" + driverVersion,
               "capabili ties:\t" + capabilities,
               "Device /dev/video0: supports capture.",
               "Device /dev/video0: supports streaming.",
               "Support format:",
           } +
           formatLines +
           QStringList{
               "fmt.type:\t\t1",
               "pix.pixelformat:\tYUYV",
               "pix.height:\t\t480",
               "pix.width:\t\t640",
               // vivid's webcam input is progressive: it answers the interlaced request with NONE.
               "pix.field:\t\t1",
               "init /dev/video0 \t[OK]",
           };
}

// An unpainted window is black too: a black picture counts only inside painted pixels.
std::optional<QPoint> TestVivid::waitForPicture(const QImage &picture, bool black, QImage *shot)
{
    QElapsedTimer timer;
    timer.start();
    do {
        const std::optional<QRect> window = xtools::findWindow(screen.display(), windowTitle);
        *shot = xtools::grabScreen(screen.display());
        if (window) {
            const std::optional<QPoint> at = xtools::findPicture(*shot, *window, picture);
            if (at && (!black || xtools::framedByNonBlack(*shot, QRect(*at, picture.size()))))
                return at;
        }
        QThread::msleep(200);
    } while (timer.elapsed() < pictureWaitMs);
    return std::nullopt;
}

void TestVivid::camsnap_data()
{
    QTest::addColumn<QStringList>("controls"); // set right before the run
    QTest::addColumn<bool>("unprivileged");
    QTest::addColumn<QStringList>("outcome"); // the report's lines after the format
    QTest::addColumn<bool>("showsBars");      // otherwise a black picture
    QTest::addColumn<double>("minSeconds");   // to the window being mapped
    QTest::addColumn<double>("maxSeconds");

    const QStringList grabbed{"grab yuyv OK", "change to RGB OK "};
    QTest::newRow("working") << QStringList() << false << grabbed << true << 0.0 << 8.0;
    QTest::newRow("streamon_error") << QStringList{"inject_vidioc_streamon_error=1"} << false
                                    << QStringList{"stream on error"} << false << 0.0 << 8.0;
    // Every buffer dropped: the viewer waits its 5 s for a frame, then shows the window.
    QTest::newRow("all_buffers_dropped")
        << QStringList{"percentage_of_dropped_buffers=100"} << false
        << QStringList{"grab frame timeout"} << false << 5.0 << 8.0;
    // The driver hands the frame back marked V4L2_BUF_FLAG_ERROR: it is not shown.
    QTest::newRow("damaged_buffer") << QStringList{"inject_v4l2_buf_flag_error=1"} << false
                                    << QStringList{"dequeue buffer error"} << false << 0.0 << 8.0;
    QTest::newRow("unprivileged") << QStringList() << true << grabbed << true << 0.0 << 8.0;
}

void TestVivid::camsnap()
{
    QFETCH(QStringList, controls);
    QFETCH(bool, unprivileged);
    QFETCH(QStringList, outcome);
    QFETCH(bool, showsBars);
    QFETCH(double, minSeconds);
    QFETCH(double, maxSeconds);

    // No udev in the guest: the node is root's until opened up.
    QVERIFY(::chmod(QFile::encodeName(device).constData(), unprivileged ? 0666 : 0600) == 0);
    QString failure = queryOrSet(
        {"-c", "test_pattern=1", "-c", "osd_text_mode=2", "-c", "percentage_of_dropped_buffers=0"});
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    for (const QString &control : controls) {
        failure = queryOrSet({"-c", control});
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), screen.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QString program = QStringLiteral(CAMSNAP_BINARY);
    QStringList args;
    if (unprivileged) {
        env.insert(QStringLiteral("HOME"), work.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), work.filePath(QStringLiteral("runtime")));
        program = QStringLiteral("setpriv");
        args = QStringList{QStringLiteral("--reuid=%1").arg(unprivilegedId),
                           QStringLiteral("--regid=%1").arg(unprivilegedId), "--clear-groups",
                           unprivilegedViewer};
    }
    QProcess viewer;
    viewer.setProcessEnvironment(env);
    QElapsedTimer sinceStart;
    sinceStart.start();
    viewer.start(program, args);
    QVERIFY2(viewer.waitForStarted(), qPrintable(viewer.errorString()));
    auto cleanup = qScopeGuard([&viewer] {
        if (viewer.state() != QProcess::NotRunning) {
            viewer.kill();
            viewer.waitForFinished();
        }
    });

    while (!xtools::findWindow(screen.display(), windowTitle)) {
        QVERIFY2(viewer.state() == QProcess::Running, viewer.readAllStandardError().constData());
        QVERIFY2(sinceStart.elapsed() < windowWaitMs, "no window");
        QThread::msleep(50);
    }
    const double seconds = sinceStart.elapsed() / 1000.0;
    qInfo("window mapped after %.2f s", seconds);
    QVERIFY2(seconds >= minSeconds, qPrintable(QString::number(seconds)));
    QVERIFY2(seconds < maxSeconds, qPrintable(QString::number(seconds)));

    if (unprivileged) {
        QFile status(QStringLiteral("/proc/%1/status").arg(viewer.processId()));
        QVERIFY(status.open(QIODevice::ReadOnly));
        QVERIFY(status.readAll().contains(QByteArray("\nUid:\t") +
                                          QByteArray::number(unprivilegedId) + '\t'));
    }

    QImage shot;
    const QImage picture = showsBars ? barsPicture() : blackPicture();
    const std::optional<QPoint> at = waitForPicture(picture, !showsBars, &shot);
    if (!resultsDir().isEmpty())
        shot.save(
            QDir(resultsDir()).filePath(QStringLiteral("%1.png").arg(QTest::currentDataTag())));
    QVERIFY2(at, showsBars ? "the bars are not on screen" : "no black picture in a painted window");
    // The label sits 5 px in from the window's left edge; tool bars only push it down.
    const std::optional<QRect> window = xtools::findWindow(screen.display(), windowTitle);
    QVERIFY(window);
    QCOMPARE(at->x() - window->x(), 5);

    // The camera is free while the window is still open: someone else gets a frame.
    failure = queryOrSet({"-c", "percentage_of_dropped_buffers=0"});
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QString frameFile = work.filePath(QStringLiteral("frame.yuyv"));
    QFile::remove(frameFile);
    // Busy or not, v4l2-ctl exits 0: the frame it wrote is what counts.
    const Result capture =
        v4l2ctl({"--set-fmt-video=width=640,height=480,pixelformat=YUYV", "--stream-mmap",
                 "--stream-count=1", "--stream-to=" + frameFile});
    QVERIFY2(capture.finished, "v4l2-ctl did not finish capturing");
    QFile frame(frameFile);
    QVERIFY2(frame.open(QIODevice::ReadOnly), capture.err.constData());
    const QByteArray frameData = frame.readAll();
    if (frameData.size() != frameBytes)
        qWarning("v4l2-ctl: %s", capture.err.constData());
    QCOMPARE(frameData.size(), frameBytes);
    QCOMPARE(frameData.left(640 * 2), barsRow());
    QVERIFY2(xtools::findWindow(screen.display(), windowTitle), "the window went away");

    QVERIFY(xtools::closeWindow(screen.display(), windowTitle));
    QVERIFY2(viewer.waitForFinished(exitWaitMs), "the viewer did not end on close");
    QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(viewer.exitCode(), 0);

    // Block-buffered into the pipe: whole only now.
    QStringList report = QString::fromUtf8(viewer.readAllStandardOutput()).split('\n');
    // Every line ends with a newline, the last too: an empty piece follows it.
    const QStringList expected = expectedReport() + outcome + QStringList{QString()};
    if (report != expected)
        qWarning("the viewer's standard error: %s", viewer.readAllStandardError().constData());
    QCOMPARE(report, expected);
}

QTEST_GUILESS_MAIN(TestVivid)
#include "tst_vivid.moc"
