// The board's packages on an emulated ARM board that tests/board/run.sh boots (as root there):
// Debian's arm64 kernel with its vivid camera and virtio-gpu's framebuffer, the viewers of the
// arm64 and armhf packages on Qt's linuxfb platform, the armhf one through the kernel's 32-bit
// compat ioctls. What the viewer prints, what the screen shows (read back from /dev/fb0 and
// compared pixel for pixel with the camera's own frame converted by the reference equations),
// that it frees the camera while the picture is shown, that a SIGTERM loses none of its report,
// and, printed only, how long the picture takes next to a bare Qt window.
#include "framebuffer.h"
#include "pictures.h"
#include "reference_picture.h"
#include "vivid.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vivid::frameBytes;
using vivid::queryOrSet;
const QSize frameSize(FRAME_WIDTH, FRAME_HEIGHT);
// What QEMU's virtio-gpu was told (xres, yres).
const QSize screenSize(1024, 768);
// Debian's nobody and nogroup; no account is needed for the numbers.
constexpr uid_t unprivilegedId = 65534;
constexpr gid_t unprivilegedGroup = 65534;

// Generous bounds that only stop a broken run; under emulation the picture takes about 2 s.
constexpr int pictureWaitMs = 30000;
constexpr int exitWaitMs = 10000;
constexpr int pollMs = 20;
constexpr int benchmarkRounds = 3;

QString setting(const char *name)
{
    return qEnvironmentVariable(name);
}

QImage blackPicture()
{
    QImage picture(frameSize, QImage::Format_RGB32);
    picture.fill(qRgb(0, 0, 0));
    return picture;
}

// Where the screen shows exactly the pixels of picture; with framed, only inside a painted ring.
std::optional<QPoint> findPicture(const QImage &screen, const QImage &picture, bool framed)
{
    const auto at = xtools::findPicture(screen, screen.rect(), picture);
    if (at && framed && !xtools::framedByNonBlack(screen, QRect(*at, picture.size())))
        return std::nullopt;
    return at;
}

struct Shown {
    double seconds = 0;       // when the screen was read that showed it
    double notYetSeconds = 0; // when it was read last before that
    std::optional<QPoint> at; // where the picture is, when one was looked for
    QImage screen;
};

} // namespace

class TestBoard : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void camsnap_data();
    void camsnap();
    void launchToPicture_data();
    void launchToPicture();

  private:
    QString viewer(const QString &arch, bool copy) const;
    QProcessEnvironment environment(const QString &arch, const QString &name, bool unprivileged);
    void start(QProcess &process, const QString &program, const QStringList &args,
               QElapsedTimer *sinceLaunch);
    Shown waitUntilShown(const QProcess &process, const QElapsedTimer &sinceLaunch,
                         const QImage *picture, bool black);
    void stop(QProcess &process);
    void saveScreen(const QImage &screen, const QString &name) const;

    Framebuffer framebuffer;
    QTemporaryDir work;
    vivid::Identity identity;
    QByteArray frame; // as another program captures it: what the picture must come from
    QImage barsPicture;
    gid_t videoGroup = 0;
};

void TestBoard::initTestCase()
{
    QVERIFY2(geteuid() == 0, "runs as root inside the VM: use tests/board/run.sh");
    for (const char *name :
         {"BOARD_CAMSNAP_ARM64", "BOARD_CAMSNAP_ARMHF", "BOARD_BARE_WINDOW_ARM64",
          "BOARD_BARE_WINDOW_ARMHF", "BOARD_ARMHF_FONTCONFIG", "BOARD_RESULTS"})
        QVERIFY2(QFileInfo::exists(setting(name)), name);
    const QString failure = vivid::readIdentity(&identity);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    const QString opened = framebuffer.open();
    QVERIFY2(opened.isEmpty(), qPrintable(opened));
    QCOMPARE(framebuffer.size(), screenSize);

    // The frame every picture must come from, captured as YUYV: vivid's 100% bars.
    const QString set = vivid::showBars();
    QVERIFY2(set.isEmpty(), qPrintable(set));
    QVERIFY(work.isValid());
    QString messages;
    frame = vivid::captureFrame(work.filePath(QStringLiteral("reference.yuyv")), &messages);
    QVERIFY2(frame.size() == frameBytes, qPrintable(messages));
    QCOMPARE(frame.left(int(YUYV_ROW_BYTES)), vivid::barsRow());
    barsPicture = referencePicture(frame);

    const struct group *video = ::getgrnam("video");
    QVERIFY2(video, "no group video");
    videoGroup = video->gr_gid;
    // The unprivileged viewer's copies, home and runtime directory: the build tree may lie
    // under a directory closed to others.
    QVERIFY(::chmod(QFile::encodeName(work.path()).constData(), 0755) == 0);
    for (const QString &arch : {QStringLiteral("arm64"), QStringLiteral("armhf")}) {
        QVERIFY(QDir(work.path()).mkdir(arch));
        QVERIFY(QFile::copy(viewer(arch, false), viewer(arch, true)));
        QVERIFY(::chmod(QFile::encodeName(viewer(arch, true)).constData(), 0755) == 0);
    }
}

// The viewer of ARCH's package, or the copy anyone may run.
QString TestBoard::viewer(const QString &arch, bool copy) const
{
    if (copy)
        return work.filePath(arch + QStringLiteral("/camsnap"));
    return setting(arch == QLatin1String("arm64") ? "BOARD_CAMSNAP_ARM64" : "BOARD_CAMSNAP_ARMHF");
}

// As a board starts it: the framebuffer platform, no input devices, a home and a runtime
// directory of its own; 32-bit programs get the fontconfig caches made for them.
QProcessEnvironment TestBoard::environment(const QString &arch, const QString &name,
                                           bool unprivileged)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *key : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(key));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("linuxfb"));
    env.insert(QStringLiteral("QT_QPA_FB_DISABLE_INPUT"), QStringLiteral("1"));
    if (arch == QLatin1String("armhf"))
        env.insert(QStringLiteral("FONTCONFIG_FILE"), setting("BOARD_ARMHF_FONTCONFIG"));
    const QString home = work.filePath(name + QStringLiteral(".home"));
    const QString runtime = work.filePath(name + QStringLiteral(".runtime"));
    for (const QString &dir : {home, runtime}) {
        QDir().mkpath(dir);
        const QByteArray path = QFile::encodeName(dir);
        if (unprivileged && ::chown(path.constData(), unprivilegedId, unprivilegedGroup) != 0)
            qWarning("chown %s: %s", path.constData(), qPrintable(qt_error_string()));
        ::chmod(path.constData(), 0700);
    }
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    return env;
}

void TestBoard::start(QProcess &process, const QString &program, const QStringList &args,
                      QElapsedTimer *sinceLaunch)
{
    // The screen is the marker's until the program paints it.
    QVERIFY2(framebuffer.fill(marker), "cannot write to /dev/fb0");
    sinceLaunch->start();
    process.start(program, args);
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
}

// Polls the framebuffer until the program has painted all of the screen and, given a picture,
// the screen shows it; fails after pictureWaitMs, keeping the screen as last read.
Shown TestBoard::waitUntilShown(const QProcess &process, const QElapsedTimer &sinceLaunch,
                                const QImage *picture, bool black)
{
    Shown shown;
    for (;;) {
        shown.notYetSeconds = shown.seconds;
        shown.seconds = sinceLaunch.elapsed() / 1000.0;
        shown.screen = framebuffer.read();
        if (!shown.screen.isNull() && !containsColour(shown.screen, marker)) {
            if (!picture)
                return shown;
            shown.at = findPicture(shown.screen, *picture, black);
            if (shown.at)
                return shown;
        }
        if (process.state() != QProcess::Running || sinceLaunch.elapsed() > pictureWaitMs)
            return shown;
        QThread::msleep(pollMs);
    }
}

// Ended as a board's user or service manager ends it.
void TestBoard::stop(QProcess &process)
{
    QCOMPARE(::kill(pid_t(process.processId()), SIGTERM), 0);
    QVERIFY2(process.waitForFinished(exitWaitMs), "the program did not end on SIGTERM");
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), linuxfbSignalStatus);
}

void TestBoard::saveScreen(const QImage &screen, const QString &name) const
{
    const QString file = QDir(setting("BOARD_RESULTS")).filePath(name + QStringLiteral(".png"));
    if (!screen.isNull() && !screen.save(file))
        qWarning("cannot save %s", qPrintable(file));
}

void TestBoard::camsnap_data()
{
    QTest::addColumn<QString>("arch");
    QTest::addColumn<QStringList>("controls"); // set right before the run
    QTest::addColumn<bool>("unprivileged");    // nobody, in the group video
    QTest::addColumn<QStringList>("outcome");  // the report's lines after the set-up's
    QTest::addColumn<bool>("showsBars");       // otherwise a black picture

    const QStringList grabbed{"grab yuyv OK", "change to RGB OK "};
    QTest::newRow("arm64") << "arm64" << QStringList() << false << grabbed << true;
    QTest::newRow("armhf") << "armhf" << QStringList() << false << grabbed << true;
    // The compat path refuses too: the error reaches the 32-bit viewer.
    QTest::newRow("armhf streamon_error")
        << "armhf" << QStringList{"inject_vidioc_streamon_error=1"} << false
        << QStringList{"stream on error"} << false;
    QTest::newRow("arm64 unprivileged") << "arm64" << QStringList() << true << grabbed << true;
}

void TestBoard::camsnap()
{
    QFETCH(QString, arch);
    QFETCH(QStringList, controls);
    QFETCH(bool, unprivileged);
    QFETCH(QStringList, outcome);
    QFETCH(bool, showsBars);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');

    // As udev leaves them on a board: the group video may use the camera and the screen.
    for (const QString &node : {vivid::device, framebufferDevice}) {
        const QByteArray path = QFile::encodeName(node);
        QVERIFY(::chown(path.constData(), 0, videoGroup) == 0);
        QVERIFY(::chmod(path.constData(), 0660) == 0);
    }
    QString failure = vivid::showBars(controls);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    QProcess process;
    process.setProcessEnvironment(environment(arch, tag, unprivileged));
    // Kept in the results for a look.
    const QString reportFile =
        QDir(setting("BOARD_RESULTS")).filePath(tag + QStringLiteral(".stdout"));
    process.setStandardOutputFile(reportFile);
    if (unprivileged) {
        const gid_t groups[] = {videoGroup};
        process.setChildProcessModifier([groups] {
            if (::setgroups(1, groups) != 0 || ::setgid(unprivilegedGroup) != 0 ||
                ::setuid(unprivilegedId) != 0)
                ::_exit(126);
        });
    }
    auto cleanup = qScopeGuard([&process] {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    });
    QElapsedTimer sinceLaunch;
    start(process, viewer(arch, unprivileged), {}, &sinceLaunch);
    if (QTest::currentTestFailed())
        return;

    const QImage picture = showsBars ? barsPicture : blackPicture();
    const Shown shown = waitUntilShown(process, sinceLaunch, &picture, !showsBars);
    saveScreen(shown.screen, tag);
    if (!shown.at)
        qWarning("the viewer's standard error: %s", process.readAllStandardError().constData());
    QVERIFY2(process.state() == QProcess::Running, "the viewer ended before its picture showed");
    QVERIFY2(shown.at, showsBars ? "the screen does not show the bars exactly"
                                 : "the screen shows no black picture in a painted window");
    qInfo("%s: launch to picture %.2f s (not yet at %.2f s), the picture at (%d, %d)",
          qPrintable(arch), shown.seconds, shown.notYetSeconds, shown.at->x(), shown.at->y());
    // The window fills the screen; the label sits 5 px in from its left edge.
    QCOMPARE(shown.at->x(), 5);
    // Pixel for pixel: the same picture one pixel off is not on the screen.
    QVERIFY2(!findPicture(shown.screen, oneOff(picture), !showsBars),
             "the comparison does not tell one pixel");

    if (unprivileged) {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        QVERIFY(status.open(QIODevice::ReadOnly));
        const QByteArray text = status.readAll();
        QVERIFY2(text.contains("\nUid:\t" + QByteArray::number(unprivilegedId) + '\t'), text);
        QVERIFY2(text.contains("\nGroups:\t" + QByteArray::number(videoGroup) + ' '), text);
    }

    // The camera is free while the picture is shown: someone else gets a whole frame.
    QString messages;
    const QByteArray again =
        vivid::captureFrame(work.filePath(tag + QStringLiteral(".yuyv")), &messages);
    if (again.size() != frameBytes)
        qWarning("v4l2-ctl: %s", qPrintable(messages));
    QCOMPARE(again.size(), frameBytes);
    QVERIFY2(again == frame, "another program's frame is not the bars");
    QVERIFY2(process.state() == QProcess::Running, "the viewer went away");

    stop(process);
    if (QTest::currentTestFailed())
        return;
    // Nothing of the report is lost to the signal.
    QFile output(reportFile);
    QVERIFY(output.open(QIODevice::ReadOnly));
    const QStringList report = QString::fromUtf8(output.readAll()).split('\n');
    // Every line ends with a newline, the last too: an empty piece follows it.
    const QStringList expected = vivid::expectedReport(identity) + outcome + QStringList{QString()};
    if (report != expected)
        qWarning("the viewer's standard error: %s", process.readAllStandardError().constData());
    QCOMPARE(report, expected);
}

void TestBoard::launchToPicture_data()
{
    QTest::addColumn<QString>("arch");
    QTest::addColumn<QString>("bare");
    QTest::newRow("arm64") << "arm64" << setting("BOARD_BARE_WINDOW_ARM64");
    QTest::newRow("armhf") << "armhf" << setting("BOARD_BARE_WINDOW_ARMHF");
}

// Printed, never judged: from launch to the picture for the viewer and for a bare Qt window
// with the same widget tree (bench/bare_window --with-bars, screen painted) of one
// architecture, in turns.
void TestBoard::launchToPicture()
{
    QFETCH(QString, arch);
    QFETCH(QString, bare);
    QList<double> viewerSeconds, bareSeconds;
    for (int round = 0; round < benchmarkRounds; ++round) {
        for (const bool isViewer : {true, false}) {
            QProcess process;
            process.setProcessEnvironment(environment(arch, QStringLiteral("bench"), false));
            process.setStandardOutputFile(QProcess::nullDevice());
            QElapsedTimer sinceLaunch;
            if (isViewer)
                start(process, viewer(arch, false), {}, &sinceLaunch);
            else
                start(process, bare, {"--with-bars"}, &sinceLaunch);
            if (QTest::currentTestFailed())
                return;
            const Shown shown =
                waitUntilShown(process, sinceLaunch, isViewer ? &barsPicture : nullptr, false);
            const bool painted = !containsColour(shown.screen, marker) && (!isViewer || shown.at);
            if (!painted)
                saveScreen(shown.screen, QStringLiteral("bench-%1-%2").arg(arch).arg(round));
            stop(process);
            QVERIFY2(painted, isViewer ? "no bars" : "the bare window did not paint the screen");
            (isViewer ? viewerSeconds : bareSeconds) << shown.seconds;
        }
    }
    auto median = [](QList<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    auto list = [](const QList<double> &values) {
        QStringList texts;
        for (double value : values)
            texts << QString::number(value, 'f', 2);
        return texts.join(QStringLiteral(", "));
    };
    qInfo("launch to picture, %s viewer: %s s; bare Qt window with the same widget tree: %s s",
          qPrintable(arch), qPrintable(list(viewerSeconds)), qPrintable(list(bareSeconds)));
    qInfo("%s, medians of %d: viewer %.2f s, bare window %.2f s, ratio %.2f", qPrintable(arch),
          benchmarkRounds, median(viewerSeconds), median(bareSeconds),
          median(viewerSeconds) / median(bareSeconds));
}

QTEST_GUILESS_MAIN(TestBoard)
#include "tst_board.moc"
