// The real viewer against uvcvideo, the kernel's driver of USB webcams, inside the VM that
// tests/uvc/run.sh boots (as root there): the amd64 VM, where the viewer runs on Xvfb, or the
// emulated arm64 board (UVC_BOARD=1), where the viewers of the arm64 and armhf packages run on
// Qt's linuxfb and the screen is read back from /dev/fb0. Each row starts the emulated webcam
// (uvccam, a USB/IP server on 127.0.0.1) as its scenario wants it, attaches it with `usbip
// attach` through vhci-hcd and runs the viewer: what it prints, what it shows (pixel for
// pixel the fed frame converted by the reference equations, or black), that it keeps nothing
// of the camera open and frees it for another program while the picture is shown, and how
// long the window takes. uvcvideo's nodrop parameter decides whether it drops damaged frames
// itself or hands them on: the rows that depend on it run in both settings. On a kernel whose
// uvcvideo hands them on by default (6.14 and later, UVC_DEFAULT_NODROP=1), a table of its own
// leaves the parameter alone.
#include "framebuffer.h"
#include "reference_picture.h"
#include "vivid.h"
#include "xtools.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <iterator>
#include <optional>
#include <vector>

#include <unistd.h>

namespace {

using vivid::device;
using vivid::frameBytes;
const QString windowTitle = QStringLiteral("MainWindow");
const QString busId = QStringLiteral("1-1");
const QString nodropParameter = QStringLiteral("/sys/module/uvcvideo/parameters/nodrop");
// What uvcvideo makes of the camera's product name and its function's name: "NAME: NAME",
// cut at 32 bytes with the terminating zero.
const QString card = QStringLiteral("camsnap USB Webcam: camsnap USB");

// Generous bounds that only stop a broken run; the window's delay is judged apart.
constexpr int cameraWaitMs = 20000;
constexpr int windowWaitMs = 20000;
constexpr int pictureWaitMs = 10000;
constexpr int exitWaitMs = 10000;
// A detached camera must be reported well inside the 5 s frame wait.
constexpr double detachReportSeconds = 3.0;

QImage blackPicture()
{
    QImage picture(FRAME_WIDTH, FRAME_HEIGHT, QImage::Format_RGB32);
    picture.fill(qRgb(0, 0, 0));
    return picture;
}

QString setting(const char *name)
{
    return qEnvironmentVariable(name);
}

// Every byte value in every position: the conversion is checked on all of the frame. A pair
// that would show the board's marker colour gets a neutral U, so that a screen showing the
// picture still tells that it has been painted.
QByteArray noiseFrame()
{
    QByteArray frame(frameBytes, Qt::Uninitialized);
    QRandomGenerator generator(20240611);
    for (char &byte : frame)
        byte = char(generator.bounded(256));
    auto *pair = reinterpret_cast<unsigned char *>(frame.data());
    for (int i = 0; i < frameBytes; i += 4, pair += 4) {
        unsigned char first[3], second[3];
        referencePixel(pair[0], pair[1], pair[3], first);
        referencePixel(pair[2], pair[1], pair[3], second);
        if (qRgb(first[2], first[1], first[0]) == marker ||
            qRgb(second[2], second[1], second[0]) == marker)
            pair[1] = 128;
    }
    return frame;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What the process holds of the camera: its open files and mappings of /dev/video*.
QStringList cameraHeldBy(qint64 pid)
{
    QStringList held;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget().startsWith(QLatin1String("/dev/video")))
            held << QStringLiteral("fd %1").arg(fd);
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (maps.open(QIODevice::ReadOnly))
        for (const QByteArray &line : maps.readAll().split('\n'))
            if (line.contains("/dev/video"))
                held << QString::fromLatin1(line);
    return held;
}

} // namespace

class TestUvc : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void camsnap_data();
    void camsnap();
    void cleanup();

  private:
    bool startCamera(const QStringList &args);
    bool waitForCameraLine(const QString &text, int ms);
    QString runUsbip(const QStringList &args, QByteArray *out = nullptr);
    void detach();
    QProcessEnvironment environment(const QString &arch, const QString &tag) const;
    QString viewerOf(const QString &arch) const;
    std::optional<QRect> window();
    QImage grab();
    std::optional<QPoint> waitForPicture(const QImage &picture, bool black, QRect *area,
                                         QImage *shot);
    void stopViewer(QProcess &viewer);
    QStringList expectedReport(const QString &width, const QString &height) const;

    const bool board = qEnvironmentVariableIntValue("UVC_BOARD") == 1;
    const bool kernelDefault = qEnvironmentVariableIntValue("UVC_DEFAULT_NODROP") == 1;
    xtools::VirtualScreen screen;
    Framebuffer framebuffer;
    QTemporaryDir work;
    QString fedFile;
    QByteArray fed;
    QImage fedPicture;
    QProcess camera;
    QByteArray cameraLog;
    vivid::Identity identity;
};

void TestUvc::initTestCase()
{
    QVERIFY2(geteuid() == 0, "runs as root inside the VM: use tests/uvc/run.sh");
    QStringList needed{"UVC_CAMERA", "UVC_USBIP", "UVC_RESULTS"};
    if (board)
        needed << "BOARD_CAMSNAP_ARM64"
               << "BOARD_CAMSNAP_ARMHF"
               << "BOARD_ARMHF_FONTCONFIG";
    for (const QString &name : needed)
        QVERIFY2(QFileInfo::exists(setting(qPrintable(name))), qPrintable(name));
    QFile nodrop(nodropParameter);
    QVERIFY2(nodrop.open(QIODevice::ReadOnly), "uvcvideo is not loaded");
    const QByteArray byDefault = nodrop.readAll().trimmed();
    qInfo("uvcvideo's nodrop parameter defaults to %s", byDefault.constData());
    if (kernelDefault)
        QVERIFY2(byDefault == "1", "this kernel's uvcvideo drops damaged frames by default");

    QVERIFY(work.isValid());
    fed = noiseFrame();
    fedFile = work.filePath(QStringLiteral("fed.yuyv"));
    QVERIFY(writeFile(fedFile, fed));
    fedPicture = referencePicture(fed);
    QString error = board ? framebuffer.open() : QString();
    if (!board)
        screen.start(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestUvc::cleanup()
{
    detach();
    if (camera.state() != QProcess::NotRunning) {
        camera.kill();
        camera.waitForFinished(exitWaitMs);
    }
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    writeFile(QDir(setting("UVC_RESULTS")).filePath(tag + ".camera"),
              cameraLog + camera.readAllStandardOutput());
}

bool TestUvc::waitForCameraLine(const QString &text, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!cameraLog.contains(text.toUtf8())) {
        if (camera.state() == QProcess::NotRunning || timer.elapsed() > ms)
            return false;
        camera.waitForReadyRead(50);
        cameraLog += camera.readAllStandardOutput();
    }
    return true;
}

bool TestUvc::startCamera(const QStringList &args)
{
    cameraLog.clear();
    camera.setProcessChannelMode(QProcess::MergedChannels);
    camera.start(setting("UVC_CAMERA"), QStringList{"--bus-id", busId} + args);
    return camera.waitForStarted() && waitForCameraLine(QStringLiteral("listening"), cameraWaitMs);
}

// Empty when the tool succeeded, else what it said.
QString TestUvc::runUsbip(const QStringList &args, QByteArray *out)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!setting("UVC_USBIP_LIBRARY_PATH").isEmpty())
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), setting("UVC_USBIP_LIBRARY_PATH"));
    const vivid::Result result = vivid::run(setting("UVC_USBIP"), args, env);
    if (out)
        *out = result.out;
    if (result.finished && result.exitCode == 0)
        return QString();
    return QStringLiteral("usbip %1: status %2: %3%4")
        .arg(args.join(' '))
        .arg(result.exitCode)
        .arg(QString::fromLocal8Bit(result.out), QString::fromLocal8Bit(result.err));
}

// Detaches whatever vhci-hcd holds, as `usbip port` lists it.
void TestUvc::detach()
{
    QByteArray ports;
    if (!runUsbip({"port"}, &ports).isEmpty())
        return;
    static const QRegularExpression inUse(QStringLiteral("Port (\\d+): <Port in Use>"));
    auto it = inUse.globalMatch(QString::fromLatin1(ports));
    while (it.hasNext()) {
        const QString failure = runUsbip({"detach", "-p", it.next().captured(1)});
        if (!failure.isEmpty())
            qWarning("%s", qPrintable(failure));
    }
}

// As the platform starts it: Xvfb on amd64; on the board the framebuffer, no input devices,
// a home and a runtime directory of its own, and for 32-bit programs their fontconfig caches.
QProcessEnvironment TestUvc::environment(const QString &arch, const QString &tag) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (!board) {
        env.insert(QStringLiteral("DISPLAY"), screen.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        return env;
    }
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("linuxfb"));
    env.insert(QStringLiteral("QT_QPA_FB_DISABLE_INPUT"), QStringLiteral("1"));
    if (arch == QLatin1String("armhf"))
        env.insert(QStringLiteral("FONTCONFIG_FILE"), setting("BOARD_ARMHF_FONTCONFIG"));
    for (const char *name : {"HOME", "XDG_RUNTIME_DIR"}) {
        const QString dir = work.filePath(tag + QLatin1Char('.') + QLatin1String(name));
        QDir().mkpath(dir);
        env.insert(QLatin1String(name), dir);
    }
    return env;
}

QString TestUvc::viewerOf(const QString &arch) const
{
    if (!board)
        return QStringLiteral(CAMSNAP_BINARY);
    return setting(arch == QLatin1String("arm64") ? "BOARD_CAMSNAP_ARM64" : "BOARD_CAMSNAP_ARMHF");
}

// The window once it is there: mapped on X; on the board, once it has painted the screen.
std::optional<QRect> TestUvc::window()
{
    if (!board)
        return xtools::findWindow(screen.display(), windowTitle);
    const QImage shown = framebuffer.read();
    if (shown.isNull() || containsColour(shown, marker))
        return std::nullopt;
    return shown.rect();
}

QImage TestUvc::grab()
{
    return board ? framebuffer.read() : xtools::grabScreen(screen.display());
}

// An unpainted window is black too: a black picture counts only inside painted pixels.
std::optional<QPoint> TestUvc::waitForPicture(const QImage &picture, bool black, QRect *area,
                                              QImage *shot)
{
    QElapsedTimer timer;
    timer.start();
    do {
        const std::optional<QRect> shown = window();
        *shot = grab();
        if (shown) {
            *area = *shown;
            const std::optional<QPoint> at = xtools::findPicture(*shot, *shown, picture);
            if (at && (!black || xtools::framedByNonBlack(*shot, QRect(*at, picture.size()))))
                return at;
        }
        QThread::msleep(200);
    } while (timer.elapsed() < pictureWaitMs);
    return std::nullopt;
}

// Closed as a window manager closes it; on the board, where there is none, stopped as a
// service manager stops it.
void TestUvc::stopViewer(QProcess &viewer)
{
    if (board)
        QCOMPARE(::kill(pid_t(viewer.processId()), SIGTERM), 0);
    else
        QVERIFY(xtools::closeWindow(screen.display(), windowTitle));
    QVERIFY2(viewer.waitForFinished(exitWaitMs), "the viewer did not end");
    QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(viewer.exitCode(), board ? linuxfbSignalStatus : 0);
}

// The report up to the set-up's last line; the grab's lines follow.
QStringList TestUvc::expectedReport(const QString &width, const QString &height) const
{
    return QStringList{
        "driver:\t\tuvcvideo",
        "card:\t\t" + card,
        "bus_info:\tusb-vhci_hcd.0-1",
        "version:\t" + identity.driverVersion,
        "capabili ties:\t" + identity.capabilities,
        "Device /dev/video0: supports capture.",
        "Device /dev/video0: supports streaming.",
        "Support format:",
        // In the camera's order: MJPEG first, as webcams list it.
        "\t1.Motion-JPEG",
        "\t2.YUYV 4:2:2",
        "fmt.type:\t\t1",
        "pix.pixelformat:\tYUYV",
        "pix.height:\t\t" + height,
        "pix.width:\t\t" + width,
        // Progressive: uvcvideo answers the interlaced request with NONE.
        "pix.field:\t\t1",
        "init /dev/video0 \t[OK]",
    };
}

void TestUvc::camsnap_data()
{
    QTest::addColumn<QString>("arch"); // the package's, on the board
    QTest::addColumn<QStringList>("cameraArgs");
    QTest::addColumn<int>("nodrop");   // uvcvideo's parameter while it binds the camera; -1: the
                                       // kernel's default, left alone
    QTest::addColumn<QString>("size"); // what the driver made of 640x480 YUYV
    QTest::addColumn<QStringList>("outcome"); // the report's lines after the set-up's
    QTest::addColumn<bool>("showsFed");       // the fed frame, else a black picture
    QTest::addColumn<bool>("detachWhileWaiting");
    QTest::addColumn<bool>("framesCome");   // whole good frames, for another program after
    QTest::addColumn<double>("minSeconds"); // from launch to the window being shown
    QTest::addColumn<double>("maxSeconds");

    struct Row {
        const char *name;
        QStringList cameraArgs;
        int nodrop;
        QString size;
        QStringList outcome;
        bool showsFed, detachWhileWaiting, framesCome;
        double minSeconds, maxSeconds;
    };
    const QStringList grabbed{"grab yuyv OK", "change to RGB OK "};
    const QStringList gone{"dequeue buffer error"};
    const QStringList timeout{"grab frame timeout"};
    const QStringList onlyDamaged{"grab frame error: only damaged frames"};
    const QString vga = QStringLiteral("640x480");
    // Bounds that a loaded machine keeps to, and yet tell the 5 s wait from none; under
    // emulation the board's viewer takes about twice as long to its window.
    const double slack = board ? 10.0 : 4.0;
    const Row rows[] = {
        {"isochronous", {}, 0, vga, grabbed, true, false, true, 0, 8},
        {"bulk", {"--bulk"}, 0, vga, grabbed, true, false, true, 0, 8},
        // The nearest YUYV size to 640x480 is 320x240: a frame comes, and is not converted.
        {"mjpeg_only_at_640",
         {"--mjpeg-only-at-640"},
         0,
         "320x240",
         {"grab yuyv OK"},
         false,
         false,
         true,
         0,
         8},
        // The first frame has the error bit in its payloads (and other pixels): uvcvideo drops
        // it (nodrop=0), or hands it on flagged as damaged (V4L2_BUF_FLAG_ERROR, nodrop=1, the
        // default from Linux 6.14 on) and the viewer queues it again. Either way the next, whole
        // frame is shown.
        {"error_bit_nodrop0", {"--error-frames", "1"}, 0, vga, grabbed, true, false, true, 0, 8},
        {"error_bit_nodrop1", {"--error-frames", "1"}, 1, vga, grabbed, true, false, true, 0, 8},
        {"error_bit_bulk_nodrop1",
         {"--bulk", "--error-frames", "1"},
         1,
         vga,
         grabbed,
         true,
         false,
         true,
         0,
         8},
        // One frame with the error bit, two cut short: three buffers go back, the fourth holds
        // the frame shown.
        {"three_damaged_nodrop1",
         {"--error-frames", "1", "--short-frames", "2"},
         1,
         vga,
         grabbed,
         true,
         false,
         true,
         0,
         8},
        // Every frame damaged: all dropped, and the 5 s wait runs out with none (nodrop=0),
        // or all handed on and queued again until it runs out (nodrop=1).
        {"error_bit_always_nodrop0",
         {"--error-frames", "1000000"},
         0,
         vga,
         timeout,
         false,
         false,
         false,
         5,
         9},
        {"error_bit_always_nodrop1",
         {"--error-frames", "1000000"},
         1,
         vga,
         onlyDamaged,
         false,
         false,
         false,
         5,
         9},
        // The first frame ends after half of the image: uvcvideo marks it damaged itself, and
        // drops it or hands it on with half the bytes.
        {"short_frame_nodrop0", {"--short-frames", "1"}, 0, vga, grabbed, true, false, true, 0, 8},
        {"short_frame_nodrop1", {"--short-frames", "1"}, 1, vga, grabbed, true, false, true, 0, 8},
        {"first_frame_after_2s",
         {"--first-frame-delay", "2000"},
         0,
         vga,
         grabbed,
         true,
         false,
         true,
         2,
         8},
        {"no_frame", {"--no-frames"}, 0, vga, timeout, false, false, false, 5, 9},
        {"detached_while_waiting", {"--no-frames"}, 0, vga, gone, false, true, false, 0, 8},
    };
    // uvcvideo as the kernel sets it up: damaged frames handed on, flagged.
    const Row defaultRows[] = {
        {"isochronous_default", {}, -1, vga, grabbed, true, false, true, 0, 8},
        {"error_bit_default", {"--error-frames", "1"}, -1, vga, grabbed, true, false, true, 0, 8},
        {"error_bit_bulk_default",
         {"--bulk", "--error-frames", "1"},
         -1,
         vga,
         grabbed,
         true,
         false,
         true,
         0,
         8},
        {"short_frame_default", {"--short-frames", "1"}, -1, vga, grabbed, true, false, true, 0, 8},
        {"three_damaged_default",
         {"--error-frames", "1", "--short-frames", "2"},
         -1,
         vga,
         grabbed,
         true,
         false,
         true,
         0,
         8},
        {"error_bit_always_default",
         {"--error-frames", "1000000"},
         -1,
         vga,
         onlyDamaged,
         false,
         false,
         false,
         5,
         9},
    };
    const QStringList archs =
        board ? QStringList{"arm64", "armhf"} : QStringList{QStringLiteral("native")};
    std::vector<Row> table(std::begin(rows), std::end(rows));
    if (kernelDefault)
        table.assign(std::begin(defaultRows), std::end(defaultRows));
    for (const QString &arch : archs)
        for (const Row &row : table) {
            const QByteArray tag =
                board ? (arch + QLatin1Char(' ') + row.name).toLatin1() : QByteArray(row.name);
            QTest::newRow(tag.constData())
                << arch << row.cameraArgs << row.nodrop << row.size << row.outcome << row.showsFed
                << row.detachWhileWaiting << row.framesCome << row.minSeconds
                << row.maxSeconds + slack;
        }
}

void TestUvc::camsnap()
{
    QFETCH(QString, arch);
    QFETCH(QStringList, cameraArgs);
    QFETCH(int, nodrop);
    QFETCH(QString, size);
    QFETCH(QStringList, outcome);
    QFETCH(bool, showsFed);
    QFETCH(bool, detachWhileWaiting);
    QFETCH(bool, framesCome);
    QFETCH(double, minSeconds);
    QFETCH(double, maxSeconds);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');

    if (nodrop >= 0) {
        QFile parameter(nodropParameter);
        QVERIFY(parameter.open(QIODevice::WriteOnly));
        QVERIFY(parameter.write(QByteArray::number(nodrop)) > 0);
    }
    QElapsedTimer sinceEnd;
    sinceEnd.start();
    while (QFileInfo::exists(device)) {
        QVERIFY2(sinceEnd.elapsed() < cameraWaitMs, "a camera is still there from before");
        QThread::msleep(50);
    }

    QVERIFY2(startCamera(cameraArgs + QStringList{"--frame", fedFile}), cameraLog.constData());
    QString failure = runUsbip({"attach", "-r", "127.0.0.1", "-b", busId});
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QElapsedTimer sinceAttach;
    sinceAttach.start();
    while (!QFileInfo::exists(device)) {
        QVERIFY2(sinceAttach.elapsed() < cameraWaitMs, "uvcvideo made no /dev/video0");
        QThread::msleep(50);
    }
    qInfo("/dev/video0 after %.2f s", sinceAttach.elapsed() / 1000.0);
    QByteArray info;
    failure = vivid::queryOrSet({"-D"}, &info);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(info.contains("Driver name      : uvcvideo"), info.constData());
    failure = vivid::readDriverInfo(info, &identity);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    QProcess viewer;
    viewer.setProcessEnvironment(environment(arch, tag));
    // On linuxfb the report is read from its file once SIGTERM has ended the viewer.
    const QString reportFile = QDir(setting("UVC_RESULTS")).filePath(tag + ".stdout");
    if (board) {
        viewer.setStandardOutputFile(reportFile);
        QVERIFY2(framebuffer.fill(marker), "cannot write to /dev/fb0");
    }
    QElapsedTimer sinceStart;
    sinceStart.start();
    viewer.start(viewerOf(arch), QStringList());
    QVERIFY2(viewer.waitForStarted(), qPrintable(viewer.errorString()));
    auto stopAnyway = qScopeGuard([&viewer] {
        if (viewer.state() != QProcess::NotRunning) {
            viewer.kill();
            viewer.waitForFinished();
        }
    });

    QElapsedTimer sinceDetach;
    if (detachWhileWaiting) {
        QVERIFY2(waitForCameraLine(QStringLiteral("stream on"), windowWaitMs), "no stream");
        QThread::msleep(500);
        sinceDetach.start();
        detach();
        qInfo("detached %.2f s after launch", sinceStart.elapsed() / 1000.0);
    }

    while (!window()) {
        QVERIFY2(viewer.state() == QProcess::Running, viewer.readAllStandardError().constData());
        QVERIFY2(sinceStart.elapsed() < windowWaitMs, "no window");
        QThread::msleep(20);
    }
    const double seconds = sinceStart.elapsed() / 1000.0;
    qInfo("window shown after %.2f s", seconds);
    QVERIFY2(seconds >= minSeconds, qPrintable(QString::number(seconds)));
    QVERIFY2(seconds < maxSeconds, qPrintable(QString::number(seconds)));
    if (detachWhileWaiting) {
        const double afterDetach = sinceDetach.elapsed() / 1000.0;
        qInfo("window shown %.2f s after the detach", afterDetach);
        QVERIFY2(afterDetach < detachReportSeconds + (board ? 1.0 : 0.0),
                 qPrintable(QString::number(afterDetach)));
    }

    QImage shot;
    QRect area;
    const QImage picture = showsFed ? fedPicture : blackPicture();
    const std::optional<QPoint> at = waitForPicture(picture, !showsFed, &area, &shot);
    shot.save(QDir(setting("UVC_RESULTS")).filePath(tag + ".png"));
    QVERIFY2(at, showsFed ? "the fed frame is not on screen pixel for pixel"
                          : "no black picture in a painted window");
    // The label sits 5 px in from the window's left edge; tool bars only push it down.
    QCOMPARE(at->x() - area.x(), 5);

    // Nothing of the camera is kept while the picture is shown.
    QCOMPARE(cameraHeldBy(viewer.processId()), QStringList());
    if (framesCome) {
        // Free for another program: it gets a whole frame.
        QString messages;
        const QByteArray again =
            vivid::captureFrame(work.filePath(QStringLiteral("again.yuyv")), &messages);
        if (size == QLatin1String("640x480")) {
            QVERIFY2(again.size() == frameBytes, qPrintable(messages));
            QVERIFY2(again == fed, "another program's frame is not the fed one");
        } else {
            QVERIFY2(again.size() == 320 * 240 * 2, qPrintable(messages));
        }
        QVERIFY2(viewer.state() == QProcess::Running, "the viewer went away");
    }

    stopViewer(viewer);
    if (QTest::currentTestFailed())
        return;
    QByteArray printed = viewer.readAllStandardOutput();
    if (board) {
        QFile file(reportFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        printed = file.readAll();
    }
    const QStringList report = QString::fromUtf8(printed).split('\n');
    const QStringList dimensions = size.split('x');
    // Every line ends with a newline, the last too: an empty piece follows it.
    const QStringList expected =
        expectedReport(dimensions[0], dimensions[1]) + outcome + QStringList{QString()};
    if (report != expected)
        qWarning("the viewer's standard error: %s", viewer.readAllStandardError().constData());
    QCOMPARE(report, expected);

    // The camera's process ends when the host lets go of it.
    detach();
    QVERIFY2(camera.waitForFinished(exitWaitMs), "the camera outlived its detach");
    QCOMPARE(camera.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestUvc)
#include "tst_uvc.moc"
