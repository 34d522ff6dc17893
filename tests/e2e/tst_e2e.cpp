// The real viewer on a real X server, with the simulated camera preloaded:
// what a person sees in the window, what the program prints, and that the
// camera is free again while the window is still shown.
#include "simcam_picture.h"
#include "simcam_report.h"
#include "xtools.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <optional>

#include <sys/types.h>

namespace {

using simcamPicture::frameSize;

const QString windowTitle = QStringLiteral("MainWindow");
const QSize windowSize(650, 530);

// Generous bounds: they only stop a broken run, they time nothing.
constexpr int windowWaitMs = 15000;
constexpr int pictureWaitMs = 10000;
constexpr int exitWaitMs = 10000;

// The transcript in pieces, as the capture module prints it.
using simcamReport::negotiated;
using simcamReport::yuyvListed;
const QByteArray report = simcamReport::identity + simcamReport::formatsHeading;
const QByteArray grabbed = "grab yuyv OK\n";
const QByteArray converted = "change to RGB OK \n";
const QByteArray working = simcamReport::workingSetup + grabbed + converted;

bool running(const QProcess &p)
{
    return p.state() != QProcess::NotRunning;
}

// E2E_CAMSNAP_COMMAND and E2E_SIMCAM_LIBRARY run another build (an installed package, an
// ARM build under qemu-user). A command of several words is an emulator and the viewer:
// the preload goes to the guest (qemu's -E), as the emulator cannot load it itself.
QString simcamLibrary()
{
    return qEnvironmentVariable("E2E_SIMCAM_LIBRARY", QStringLiteral(SIMCAM_LIBRARY));
}

QStringList viewerCommand()
{
    const QStringList command = QProcess::splitCommand(qEnvironmentVariable("E2E_CAMSNAP_COMMAND"));
    if (command.isEmpty())
        return {QStringLiteral(CAMSNAP_BINARY)};
    if (command.size() == 1)
        return command;
    return QStringList{command.first(), QStringLiteral("-E"),
                       QStringLiteral("LD_PRELOAD=") + simcamLibrary()} +
           command.mid(1);
}

} // namespace

class E2eTest : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void camsnap_data();
    void camsnap();

  private:
    xtools::VirtualScreen screen;
};

void E2eTest::initTestCase()
{
    // No server means nothing here can be judged: fail, never skip.
    QString error;
    QVERIFY2(screen.start(&error), qPrintable(error));
}

void E2eTest::camsnap_data()
{
    // environment: "NAME=value" sets, a bare "NAME" removes (after DISPLAY,
    // LD_PRELOAD, SIMCAM_RECORD, HOME and XDG_RUNTIME_DIR are set).
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("picture");    // "bars" or "black"
    QTest::addColumn<bool>("streamed");      // a STREAMOFF must be in the record
    QTest::addColumn<int>("windowWithinMs"); // 0: only the general bound
    // 0: the window is closed as a window manager does, the transcript read from a pipe;
    // else the viewer gets this signal while its window is shown, as a service manager
    // stops it, with its standard output going to a file.
    QTest::addColumn<int>("stopSignal");
    QTest::addColumn<QByteArray>("transcript");

    QTest::newRow("working camera")
        << QStringList() << QStringList() << "bars" << true << 0 << 0 << working;

    QTest::newRow("rows padded to 1536 bytes")
        << QStringList() << QStringList{"SIMCAM_FORMAT=bytesperline=1536"} << "bars" << true << 0
        << 0 << working;

    QTest::newRow("no camera") << QStringList() << QStringList{"SIMCAM_PRESENT=0"} << "black"
                               << false << 0 << 0
                               << QByteArray("Error opening V4L interface\n"
                                             "request for buffers error\n"
                                             "query buffer error\n");

    // A refused set-up still grabs, but never converts.
    QTest::newRow("format refused")
        << QStringList() << QStringList{"SIMCAM_FAIL=s_fmt:EINVAL"} << "black" << true << 0 << 0
        << report + yuyvListed + "Unable to set format\n" + grabbed;

    QTest::newRow("driver adjusts to 320x240")
        << QStringList() << QStringList{"SIMCAM_FORMAT=width=320,height=240"} << "black" << true
        << 0 << 0 << report + yuyvListed + negotiated("YUYV", 240, 320) + grabbed;

    // The buffer would hold a whole 640x480 frame: only the negotiated size can refuse it.
    QTest::newRow("320x240 in a full-size buffer")
        << QStringList()
        << QStringList{"SIMCAM_FORMAT=width=320,height=240", "SIMCAM_BUFFER_LENGTH=614400"}
        << "black" << true << 0 << 0
        << report + yuyvListed + negotiated("YUYV", 240, 320) + grabbed;

    QTest::newRow("MJPEG only") << QStringList()
                                << QStringList{"SIMCAM_FORMATS=MJPG:Motion-JPEG",
                                               "SIMCAM_FORMAT=pixelformat=MJPG,sizeimage=921600"}
                                << "black" << true << 0 << 0
                                << report + "\t1.Motion-JPEG\n" + negotiated("MJPG", 480, 640) +
                                       grabbed;

    // No buffer granted: the module goes on to STREAMON, which fails
    // (EINVAL, as vb2 does) and nothing is mapped or converted.
    QTest::newRow("no buffers granted")
        << QStringList() << QStringList{"SIMCAM_BUFFERS=0"} << "black" << false << 0 << 0
        << report + yuyvListed + negotiated("YUYV", 480, 640) + "stream on error\n";

    QTest::newRow("stream on refused")
        << QStringList() << QStringList{"SIMCAM_FAIL=streamon:EIO"} << "black" << false << 0 << 0
        << report + yuyvListed + negotiated("YUYV", 480, 640) + "stream on error\n";

    // The 5 s frame wait is bounded, so the window still comes up soon.
    QTest::newRow("frame never delivered")
        << QStringList() << QStringList{"SIMCAM_DELIVER=0"} << "black" << true << 8000 << 0
        << report + yuyvListed + negotiated("YUYV", 480, 640) + "grab frame timeout\n";

    // Damaged frames (noise, flagged or cut short) go back to the driver; the whole frame
    // after them is the one shown, and the report is a working camera's.
    QTest::newRow("first frame flagged damaged")
        << QStringList() << QStringList{"SIMCAM_DAMAGED=error:1"} << "bars" << true << 0 << 0
        << working;
    QTest::newRow("three frames cut short")
        << QStringList() << QStringList{"SIMCAM_DAMAGED=short:3", "SIMCAM_DELAY_MS=50"} << "bars"
        << true << 0 << 0 << working;
    // A damaged frame every 100 ms for 10 s: the 5 s wait still ends the grab.
    QTest::newRow("only damaged frames")
        << QStringList() << QStringList{"SIMCAM_DAMAGED=error:100", "SIMCAM_DELAY_MS=100"}
        << "black" << true << 8000 << 0
        << report + yuyvListed + negotiated("YUYV", 480, 640) +
               "grab frame error: only damaged frames\n";
    // Every requeued buffer back at once, damaged, so the device is never idle.
    QTest::newRow("damaged frames at once, without end")
        << QStringList() << QStringList{"SIMCAM_DAMAGED=error:1000000000", "SIMCAM_DELAY_MS=0"}
        << "black" << true << 8000 << 0
        << report + yuyvListed + negotiated("YUYV", 480, 640) +
               "grab frame error: only damaged frames\n";

    // The arguments are the toolkit's: the display named on the command line is used.
    QTest::newRow("display as argument")
        << QStringList{"-display", screen.display()} << QStringList{"DISPLAY"} << "bars" << true
        << 0 << 0 << working;

    QTest::newRow("unknown argument")
        << QStringList{"--no-such-option"} << QStringList() << "bars" << true << 0 << 0 << working;

    // Stopped as a service manager stops it, or as Ctrl+C does, while the picture is shown:
    // the report printed so far is in the file all the same. Qt on xcb has no handler for
    // the signal, so its default action ends the process.
    QTest::newRow("stopped with SIGTERM, output to a file")
        << QStringList() << QStringList() << "bars" << true << 0 << int(SIGTERM) << working;
}

void E2eTest::camsnap()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, environment);
    QFETCH(QString, picture);
    QFETCH(bool, streamed);
    QFETCH(int, windowWithinMs);
    QFETCH(int, stopSignal);
    QFETCH(QByteArray, transcript);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString runtimeDir = home.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkdir(runtimeDir));
    QVERIFY(
        QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString recordPath = home.filePath(QStringLiteral("simcam.record"));
    const QString outputPath = home.filePath(QStringLiteral("stdout.txt"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &key : env.keys()) {
        if (key.startsWith(QLatin1String("SIMCAM_")))
            env.remove(key);
    }
    // As a person starts it on an X desktop: the platform is Qt's default.
    for (const char *key : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XAUTHORITY"})
        env.remove(QString::fromLatin1(key));
    env.insert(QStringLiteral("DISPLAY"), screen.display());
    QStringList command = viewerCommand();
    if (command.size() == 1)
        env.insert(QStringLiteral("LD_PRELOAD"), simcamLibrary());
    env.insert(QStringLiteral("SIMCAM_RECORD"), recordPath);
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    for (const QString &setting : environment) {
        const int eq = setting.indexOf(QLatin1Char('='));
        if (eq < 0)
            env.remove(setting);
        else
            env.insert(setting.left(eq), setting.mid(eq + 1));
    }

    QProcess viewer;
    viewer.setProcessEnvironment(env);
    if (stopSignal != 0)
        viewer.setStandardOutputFile(outputPath);

    // Whatever fails below, no viewer outlives its row, and the screen and
    // the transcript as they were are kept for a look.
    struct Cleanup {
        QProcess &viewer;
        const QString display;
        std::optional<QImage> shot;
        ~Cleanup()
        {
            const bool failed = QTest::currentTestFailed();
            if (failed) {
                if (!shot)
                    shot = xtools::grabScreen(display);
                QString tag = QString::fromUtf8(QTest::currentDataTag());
                tag.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")),
                            QStringLiteral("-"));
                const QString file = QStringLiteral(SHOT_DIR "/tst_e2e-%1.png").arg(tag);
                if (shot->save(file))
                    qWarning("screenshot kept in %s", qPrintable(file));
            }
            // Closed rather than killed, so its buffered output is not lost.
            if (running(viewer) && xtools::closeWindow(display, windowTitle))
                viewer.waitForFinished(5000);
            if (running(viewer)) {
                viewer.kill();
                viewer.waitForFinished(5000);
            }
            if (failed) {
                qWarning("viewer stdout:\n%s", viewer.readAllStandardOutput().constData());
                qWarning("viewer stderr:\n%s", viewer.readAllStandardError().constData());
            }
        }
    } cleanup{viewer, screen.display(), std::nullopt};

    QElapsedTimer sinceStart;
    sinceStart.start();
    const QString program = command.takeFirst();
    viewer.start(program, command + arguments);
    QVERIFY2(viewer.waitForStarted(10000), qPrintable(viewer.errorString()));

    std::optional<QRect> window;
    while (!(window = xtools::findWindow(screen.display(), windowTitle))) {
        QVERIFY2(running(viewer), "the viewer ended before showing its window");
        QVERIFY2(sinceStart.elapsed() < windowWaitMs, "no window named MainWindow appeared");
        viewer.waitForFinished(100); // a pause that notices an early end
    }
    const qint64 windowAfterMs = sinceStart.elapsed();
    if (windowWithinMs > 0) {
        QVERIFY2(windowAfterMs < windowWithinMs,
                 qPrintable(QStringLiteral("the window took %1 ms").arg(windowAfterMs)));
    }
    QCOMPARE(window->size(), windowSize);

    // Painting follows mapping; a black picture counts only inside the painted window.
    const QImage expected = simcamPicture::expected(picture);
    std::optional<QPoint> at;
    bool framed = false;
    const QDeadlineTimer pictureDeadline(pictureWaitMs);
    while (true) {
        cleanup.shot = xtools::grabScreen(screen.display());
        QVERIFY2(!cleanup.shot->isNull(), "no screenshot");
        at = xtools::findPicture(*cleanup.shot, *window, expected);
        framed = at && window->contains(QRect(*at, frameSize)) &&
                 xtools::framedByNonBlack(*cleanup.shot, QRect(*at, frameSize));
        if (framed || pictureDeadline.hasExpired())
            break;
        viewer.waitForFinished(200);
    }
    QVERIFY2(at, qPrintable(QStringLiteral("no %1 picture in the window").arg(picture)));
    QVERIFY2(framed,
             qPrintable(QStringLiteral("the %1 picture at (%2,%3) is not inside the painted window")
                            .arg(picture)
                            .arg(at->x())
                            .arg(at->y())));

    // The camera is free again while the window is still up.
    QVERIFY(running(viewer));
    QFile recordFile(recordPath);
    QVERIFY2(recordFile.open(QIODevice::ReadOnly), "no simcam record: was the camera preloaded?");
    const QStringList record = QString::fromUtf8(recordFile.readAll()).split(QLatin1Char('\n'));
    const QString recordText = record.join(QStringLiteral(" | "));
    for (const char *line : {"open 0", "streaming 0", "mapped 0"})
        QVERIFY2(record.contains(QLatin1String(line)),
                 qPrintable(QStringLiteral("no \"%1\" in the record: %2")
                                .arg(QLatin1String(line), recordText)));
    if (streamed)
        QVERIFY2(record.contains(QLatin1String("call STREAMOFF")),
                 qPrintable(QStringLiteral("no STREAMOFF in the record: ") + recordText));

    QByteArray out;
    if (stopSignal == 0) {
        QVERIFY(xtools::closeWindow(screen.display(), windowTitle));
        QVERIFY2(viewer.waitForFinished(exitWaitMs),
                 "the viewer did not end when its window was closed");
        QCOMPARE(viewer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(viewer.exitCode(), 0);
        out = viewer.readAllStandardOutput();
    } else {
        QCOMPARE(::kill(pid_t(viewer.processId()), stopSignal), 0);
        QVERIFY2(viewer.waitForFinished(exitWaitMs), "the viewer did not end on the signal");
        // Ended by the signal itself: QProcess gives its number as the exit code.
        QCOMPARE(viewer.exitStatus(), QProcess::CrashExit);
        QCOMPARE(viewer.exitCode(), stopSignal);
        QFile output(outputPath);
        QVERIFY2(output.open(QIODevice::ReadOnly), "no file took the viewer's standard output");
        out = output.readAll();
    }
    if (out != transcript)
        qWarning("printed:\n%s\nexpected:\n%s", out.constData(), transcript.constData());
    QCOMPARE(out, transcript);
}

QTEST_GUILESS_MAIN(E2eTest)
#include "tst_e2e.moc"
