// The real viewer against vivid, the kernel's own virtual camera, inside the VM that
// tests/vm/run.sh boots (as root there): what it prints, what it shows, that it frees the
// camera while its window is still open, and how it meets the errors vivid can inject.
#include "vivid.h"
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

using vivid::device;
using vivid::frameBytes;
using vivid::queryOrSet;
const QString windowTitle = QStringLiteral("MainWindow");
const QSize frameSize(640, 480);
// Debian's nobody; no account is needed for the numbers.
constexpr uid_t unprivilegedId = 65534;

// Generous bounds that only stop a broken run; the window's delay is judged apart.
constexpr int windowWaitMs = 20000;
constexpr int pictureWaitMs = 10000;
constexpr int exitWaitMs = 10000;

QImage barsPicture()
{
    QImage picture(frameSize, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const vivid::Bar &bar = vivid::bars[x / vivid::barWidth];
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
    void injectedErrorFlagsTheNextBuffer();
    void camsnap_data();
    void camsnap();

  private:
    void prepareUnprivileged();
    std::optional<QPoint> waitForPicture(const QImage &picture, bool black, QImage *shot);

    xtools::VirtualScreen screen;
    QTemporaryDir work;
    vivid::Identity identity;
    QString unprivilegedViewer;
};

void TestVivid::initTestCase()
{
    QVERIFY2(geteuid() == 0, "runs as root inside the VM: use tests/vm/run.sh");
    const QString failure = vivid::readIdentity(&identity);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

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

// What the damaged_buffer row rests on: vivid's button flags the next buffer it fills, and only
// that one.
void TestVivid::injectedErrorFlagsTheNextBuffer()
{
    QVERIFY(::chmod(QFile::encodeName(device).constData(), 0600) == 0);
    const QString failure = vivid::showBars({"inject_v4l2_buf_flag_error=1"});
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QString messages;
    const QByteArray frames =
        vivid::captureFrame(work.filePath(QStringLiteral("flagged.yuyv")), &messages, 2, true);
    QCOMPARE(frames.size(), 2 * frameBytes);
    const QList<QStringList> flags = vivid::bufferFlags(messages);
    // v4l2-ctl may list a buffer more than it wrote.
    QVERIFY2(flags.size() >= 2, qPrintable(messages));
    QVERIFY2(flags[0].contains("error"), qPrintable(messages));
    QVERIFY2(!flags[1].contains("error"), qPrintable(messages));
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
    // The driver hands the first frame back marked V4L2_BUF_FLAG_ERROR: the viewer queues it
    // again and shows the next, with a working camera's report. The capture after it gets no
    // flagged buffer: the viewer's stream took the one the button flagged.
    QTest::newRow("damaged_buffer")
        << QStringList{"inject_v4l2_buf_flag_error=1"} << false << grabbed << true << 0.0 << 8.0;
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
    QString failure = vivid::showBars(controls);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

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
    QString messages;
    const QByteArray frameData =
        vivid::captureFrame(work.filePath(QStringLiteral("frame.yuyv")), &messages, 1, true);
    if (frameData.size() != frameBytes)
        qWarning("v4l2-ctl: %s", qPrintable(messages));
    QCOMPARE(frameData.size(), frameBytes);
    QCOMPARE(frameData.left(640 * 2), vivid::barsRow());
    const QList<QStringList> flags = vivid::bufferFlags(messages);
    QVERIFY2(!flags.isEmpty() && !flags[0].contains("error"), qPrintable(messages));
    QVERIFY2(xtools::findWindow(screen.display(), windowTitle), "the window went away");

    QVERIFY(xtools::closeWindow(screen.display(), windowTitle));
    QVERIFY2(viewer.waitForFinished(exitWaitMs), "the viewer did not end on close");
    QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(viewer.exitCode(), 0);

    // Block-buffered into the pipe: whole only now.
    QStringList report = QString::fromUtf8(viewer.readAllStandardOutput()).split('\n');
    // Every line ends with a newline, the last too: an empty piece follows it.
    const QStringList expected = vivid::expectedReport(identity) + outcome + QStringList{QString()};
    if (report != expected)
        qWarning("the viewer's standard error: %s", viewer.readAllStandardError().constData());
    QCOMPARE(report, expected);
}

QTEST_GUILESS_MAIN(TestVivid)
#include "tst_vivid.moc"
