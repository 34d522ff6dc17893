// The board images' checks, judged on this machine from what the guest side of
// tests/images/run.sh left in the results share of each emulated board (IMAGES_RESULTS/ARCH):
// the Debian 13 system and its package, the service as systemd runs it (waiting at boot for a
// USB webcam plugged in late, active, unprivileged, in the group video, its report in the
// journal, a clean stop), the screen read back from /dev/fb0 against the fed webcam frame and
// vivid's own frames converted by the reference equations, the camera free while the picture is
// shown and after the stop, the webcam bound onto /dev/video0 by its by-id name, plugged in
// again, and sending damaged first frames, no camera at all and one plugged in after the wait,
// a screen that comes after the waits (a second boot), the camsnap repository's upgrade by
// unattended-upgrades, on the mirror board mirrors gone wrong, on the power-cut board a power
// cut during an upgrade, the package's own tests on the booted board; printed only, the times.
#include "framebuffer.h"
#include "pictures.h"
#include "reference_picture.h"
#include "vivid.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QtTest>

#include <algorithm>
#include <optional>

namespace {

using vivid::frameBytes;

QString resultsDir(const QString &arch)
{
    return QDir(qEnvironmentVariable("IMAGES_RESULTS")).filePath(arch);
}

QByteArray readResult(const QString &arch, const QString &name)
{
    QFile file(QDir(resultsDir(arch)).filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// KEY=VALUE lines, as systemctl show and the guest's board description write them.
QMap<QString, QString> keyValues(const QByteArray &text)
{
    QMap<QString, QString> values;
    for (const QString &line : QString::fromUtf8(text).split('\n')) {
        const int equals = line.indexOf('=');
        if (equals > 0)
            values.insert(line.left(equals), line.mid(equals + 1));
    }
    return values;
}

// The screen the guest dumped, with the geometry it gave.
QImage screenDump(const QString &arch, const QString &name)
{
    const QMap<QString, QString> board = keyValues(readResult(arch, "board.txt"));
    const QStringList size = board.value("fb_size").split(',');
    const QByteArray bytes = readResult(arch, name);
    if (size.size() != 2 || board.value("fb_bpp") != QLatin1String("32"))
        return QImage();
    return xrgbScreen(reinterpret_cast<const uchar *>(bytes.constData()), std::size_t(bytes.size()),
                      QSize(size[0].toInt(), size[1].toInt()), board.value("fb_stride").toInt());
}

// The whole YUYV frame a capture left, or an empty one.
QByteArray frame(const QString &arch, const QString &name)
{
    const QByteArray bytes = readResult(arch, name + ".yuyv");
    return bytes.size() == frameBytes ? bytes : QByteArray();
}

// A journal entry's MESSAGE as journalctl -o json gives it: text, or bytes where it holds
// characters it does not print.
QString message(const QJsonValue &value)
{
    if (!value.isArray())
        return value.toString();
    QByteArray bytes;
    for (const QJsonValue &byte : value.toArray())
        bytes.append(char(byte.toInt()));
    return QString::fromUtf8(bytes);
}

// The lines of the unit's run in the journal (journalctl -o json), each entry one line.
QStringList journalLines(const QByteArray &journal)
{
    QStringList lines;
    for (const QByteArray &line : journal.split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (!entry.isEmpty())
            lines << message(entry.value("MESSAGE"));
    }
    return lines;
}

// The report as the journal keeps it: journald strips the whitespace that ends a line.
QStringList asJournalled(QStringList lines)
{
    for (QString &line : lines) {
        while (line.endsWith(' ') || line.endsWith('\t'))
            line.chop(1);
    }
    return lines;
}

const QStringList grabbed{"grab yuyv OK", "change to RGB OK "};

// What a board's kernel calls its machine (uname -m), and the vector unit that the conversion's
// vector row takes, as /proc/cpuinfo names it.
struct BoardKind {
    QString machine;
    QString vectorUnit;
};

const QMap<QString, BoardKind> boardKinds{
    {"arm64", {"aarch64", "asimd"}}, {"armhf", {"armv7l", "neon"}}, {"riscv64", {"riscv64", "v"}}};

// The processor's features from /proc/cpuinfo's line of them: ARM's Features are words; RISC-V's
// isa is a string, rv64 and single-letter extensions, then multi-letter ones after underscores
// ("rv64imafdcv_zicbom_zba").
QStringList cpuFeatures(const QString &line)
{
    static const QRegularExpression isa(QStringLiteral("^rv(?:32|64)([a-z]*)((?:_[a-z0-9]+)*)$"));
    const QRegularExpressionMatch m = isa.match(line);
    if (!m.hasMatch())
        return line.split(' ', Qt::SkipEmptyParts);
    QStringList features;
    for (const QChar letter : m.captured(1))
        features << QString(letter);
    return features + m.captured(2).split('_', Qt::SkipEmptyParts);
}

// A field of v4l2-ctl -D's account, as "Card type        : camsnap USB Webcam" gives it.
QString driverField(const QByteArray &info, const QString &name)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("\\n\\s*%1\\s*: ([^\\n]*)\\n").arg(name))
            .match(QString::fromUtf8(info));
    return m.hasMatch() ? m.captured(1) : QString();
}

// What the viewer must print for a camera, up to the set-up's last line, from its identity and
// formats as v4l2-ctl -D and --list-formats gave them (the guest's NAME.identity and
// NAME.formats); empty when they say too little.
QStringList cameraReport(const QByteArray &info, const QByteArray &formats)
{
    vivid::Identity identity;
    const QString driver = driverField(info, "Driver name");
    const QString card = driverField(info, "Card type");
    const QString bus = driverField(info, "Bus info");
    if (driver.isEmpty() || card.isEmpty() || bus.isEmpty() ||
        !vivid::readDriverInfo(info, &identity).isEmpty())
        return {};
    QStringList formatLines;
    const QRegularExpression entry(QStringLiteral("^\\t\\[(\\d+)\\]: '[^']*' \\((.*)\\)$"));
    for (const QString &line : QString::fromUtf8(formats).split('\n')) {
        const QRegularExpressionMatch m = entry.match(line);
        if (m.hasMatch())
            formatLines << QStringLiteral("\t%1.%2")
                               .arg(m.captured(1).toInt() + 1)
                               .arg(vivid::withoutFormatFlags(m.captured(2)));
    }
    return QStringList{"driver:\t\t" + driver,
                       "card:\t\t" + card,
                       "bus_info:\t" + bus,
                       "version:\t" + identity.driverVersion,
                       "capabili ties:\t" + identity.capabilities,
                       "Device /dev/video0: supports capture.",
                       "Device /dev/video0: supports streaming.",
                       "Support format:"} +
           formatLines +
           QStringList{"fmt.type:\t\t1", "pix.pixelformat:\tYUYV", "pix.height:\t\t480",
                       "pix.width:\t\t640",
                       // Both cameras are progressive: they answer the interlaced request with
                       // NONE.
                       "pix.field:\t\t1", "init /dev/video0 \t[OK]"};
}

// The boards that meet the mirrors gone wrong and the power cut.
QString mirrorBoard()
{
    return qEnvironmentVariable("IMAGES_MIRROR_BOARD", "riscv64");
}

QString powerCutBoard()
{
    return qEnvironmentVariable("IMAGES_POWER_CUT_BOARD", "arm64");
}

// A mirror gone wrong: the directory the host served it from, and what apt must say of it.
struct BadMirror {
    QString name;
    QString message;
};

const QMap<QString, BadMirror> badMirrors{
    {"mirror: another key",
     {"other-key", "NO_PUBKEY|Missing key|signature verification failed|not signed"}},
    {"mirror: tampered package", {"tampered", "Hash Sum mismatch|unexpected size"}},
    {"mirror: frozen", {"frozen", "is expired"}},
    {"mirror: disk missing",
     {"none", "no longer has a Release file|File not found|does not have a Release file"}},
};

// apt's lines of errors and warnings in an output of apt-get's.
QStringList aptComplaints(const QByteArray &output)
{
    static const QRegularExpression complaint(QStringLiteral("^(E|W|Err):"));
    QStringList lines;
    for (const QString &line : QString::fromUtf8(output).split('\n'))
        if (complaint.match(line).hasMatch())
            lines << line.trimmed();
    return lines;
}

} // namespace

class TestImages : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void checks_data();
    void checks();

  private:
    void boardAndPackage(const QString &arch);
    void serviceActive(const QString &arch);
    void unprivileged(const QString &arch);
    void lateCamera(const QString &arch);
    void pictureAtBoot(const QString &arch);
    void cameraFreeWhileShown(const QString &arch);
    void journalReport(const QString &arch);
    void stop(const QString &arch);
    void webcamById(const QString &arch);
    void replugged(const QString &arch);
    void damagedFrames(const QString &arch);
    void startToPicture(const QString &arch);
    void reinstall(const QString &arch);
    void upgrade(const QString &arch);
    void noCamera(const QString &arch);
    void cameraAfterWait(const QString &arch);
    void anotherCamera(const QString &arch);
    void screenAfterWait(const QString &arch);
    void sandbox(const QString &arch);
    void console(const QString &arch);
    void cleanJournal(const QString &arch);
    void repositoryUpgrade(const QString &arch);
    void badMirror(const QString &arch, const QString &check);
    void powerCut(const QString &arch);
    void packageTests(const QString &arch);
    // The webcam's picture in the screen dumped as NAME, and its report in the journal of that
    // run.
    void showsWebcam(const QString &arch, const QString &name);
    // Where the screen shows exactly the picture of FRAME, 5 px in from the left edge, and
    // nowhere the same picture one pixel off.
    void showsPictureOf(const QImage &screen, const QByteArray &frame, const char *what);
    // The journal's report (JOURNAL) is exactly what the viewer must print for CAMERA, whose
    // identity v4l2-ctl gave, with a picture grabbed and converted.
    void reportsCamera(const QString &arch, const QString &camera, const QString &journal);
};

void TestImages::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("IMAGES_RESULTS"),
             "IMAGES_RESULTS names the results of tests/images/run.sh");
}

void TestImages::checks_data()
{
    QTest::addColumn<QString>("arch");
    QTest::addColumn<QString>("check");
    const QStringList checks{
        "board and package",    "service active", "unprivileged",   "late camera",
        "picture at boot",      "camera free",    "journal report", "stop",
        "webcam by id",         "replugged",      "damaged frames", "start to picture",
        "apt on the board",     "upgrade",        "no camera",      "camera after the wait",
        "another camera",       "sandbox",        "console",        "clean journal",
        "screen after the wait"};
    for (const QString &arch :
         qEnvironmentVariable("IMAGES_ARCHS", "arm64 armhf riscv64").split(' ')) {
        QStringList boardChecks = checks;
        boardChecks << "repository"
                    << "package tests";
        if (arch == mirrorBoard())
            boardChecks << badMirrors.keys();
        if (arch == powerCutBoard())
            boardChecks << "power cut";
        for (const QString &check : boardChecks)
            QTest::addRow("%s: %s", qPrintable(arch), qPrintable(check)) << arch << check;
    }
}

void TestImages::checks()
{
    QFETCH(QString, arch);
    QFETCH(QString, check);
    QVERIFY2(readResult(arch, "status") == "done\n",
             "the guest side did not finish: see the console log");
    const QMap<QString, void (TestImages::*)(const QString &)> table{
        {"board and package", &TestImages::boardAndPackage},
        {"service active", &TestImages::serviceActive},
        {"unprivileged", &TestImages::unprivileged},
        {"late camera", &TestImages::lateCamera},
        {"picture at boot", &TestImages::pictureAtBoot},
        {"camera free", &TestImages::cameraFreeWhileShown},
        {"journal report", &TestImages::journalReport},
        {"stop", &TestImages::stop},
        {"webcam by id", &TestImages::webcamById},
        {"replugged", &TestImages::replugged},
        {"damaged frames", &TestImages::damagedFrames},
        {"start to picture", &TestImages::startToPicture},
        {"apt on the board", &TestImages::reinstall},
        {"upgrade", &TestImages::upgrade},
        {"no camera", &TestImages::noCamera},
        {"camera after the wait", &TestImages::cameraAfterWait},
        {"another camera", &TestImages::anotherCamera},
        {"screen after the wait", &TestImages::screenAfterWait},
        {"sandbox", &TestImages::sandbox},
        {"console", &TestImages::console},
        {"clean journal", &TestImages::cleanJournal},
        {"repository", &TestImages::repositoryUpgrade},
        {"power cut", &TestImages::powerCut},
        {"package tests", &TestImages::packageTests},
    };
    if (badMirrors.contains(check))
        return badMirror(arch, check);
    QVERIFY(table.contains(check));
    (this->*table.value(check))(arch);
}

// Debian 13 on the architecture's own kernel, on a processor with its vector unit, the package
// enabled, virtio-gpu's screen.
void TestImages::boardAndPackage(const QString &arch)
{
    const QMap<QString, QString> board = keyValues(readResult(arch, "board.txt"));
    QVERIFY2(boardKinds.contains(arch), qPrintable("no board of architecture " + arch));
    const BoardKind kind = boardKinds.value(arch);
    QCOMPARE(board.value("arch"), arch);
    QCOMPARE(board.value("machine"), kind.machine);
    QVERIFY2(cpuFeatures(board.value("cpu_features")).contains(kind.vectorUnit),
             qPrintable(QString("no %1 in the processor's features: %2")
                            .arg(kind.vectorUnit, board.value("cpu_features"))));
    QVERIFY2(board.value("debian").startsWith("13."), qPrintable(board.value("debian")));
    QVERIFY2(board.value("kernel").startsWith("6.12."), qPrintable(board.value("kernel")));
    QVERIFY2(!board.value("camsnap").isEmpty(), "camsnap is not installed");
    QCOMPARE(board.value("enabled"), QString("enabled"));
    QVERIFY2(board.value("fb_name").contains("virtio"), qPrintable(board.value("fb_name")));
    qInfo("%s: Debian %s, kernel %s, camsnap %s", qPrintable(arch),
          qPrintable(board.value("debian")), qPrintable(board.value("kernel")),
          qPrintable(board.value("camsnap")));
}

void TestImages::serviceActive(const QString &arch)
{
    const QMap<QString, QString> unit = keyValues(readResult(arch, "running.txt"));
    QCOMPARE(unit.value("ActiveState"), QString("active"));
    QCOMPARE(unit.value("SubState"), QString("running"));
    QVERIFY(unit.value("MainPID").toInt() > 0);
}

// The service's process: no user id of root's (real, effective, saved, file system) and the
// group video among its groups.
void TestImages::unprivileged(const QString &arch)
{
    const QMap<QString, QString> board = keyValues(readResult(arch, "board.txt"));
    const QString status = QString::fromUtf8(readResult(arch, "process.txt"));
    const QRegularExpressionMatch uids =
        QRegularExpression("\nUid:\t(\\d+)\t(\\d+)\t(\\d+)\t(\\d+)\n").match(status);
    const QRegularExpressionMatch groups =
        QRegularExpression("\nGroups:\t([^\n]*)\n").match(status);
    QVERIFY2(uids.hasMatch() && groups.hasMatch(), qPrintable(status));
    for (int i = 1; i <= 4; ++i)
        QVERIFY2(uids.captured(i) != QLatin1String("0"), qPrintable(uids.captured(0)));
    QVERIFY(!board.value("video_gid").isEmpty());
    QVERIFY2(groups.captured(1).split(' ', Qt::SkipEmptyParts).contains(board.value("video_gid")),
             qPrintable(groups.captured(0)));
}

void TestImages::showsPictureOf(const QImage &screen, const QByteArray &frame, const char *what)
{
    QVERIFY2(!screen.isNull(), "no screen dump");
    QVERIFY2(frame.size() == frameBytes, "no whole reference frame");
    const QImage picture = referencePicture(frame);
    const std::optional<QPoint> at = xtools::findPicture(screen, screen.rect(), picture);
    QVERIFY2(at, what);
    QCOMPARE(at->x(), 5);
    QVERIFY2(!xtools::findPicture(screen, screen.rect(), oneOff(picture)),
             "the comparison does not tell one pixel");
}

// At boot, camsnap.service waited for its camera alone while the webcam was plugged in, and
// its program started only once the webcam was there.
void TestImages::lateCamera(const QString &arch)
{
    const QString jobs = QString::fromUtf8(readResult(arch, "jobs-before-attach.txt"));
    QVERIFY2(QRegularExpression("camsnap\\.service\\s+start\\s+waiting").match(jobs).hasMatch(),
             qPrintable(jobs));
    QVERIFY2(QRegularExpression("dev-video0\\.device\\s+start\\s+running").match(jobs).hasMatch(),
             qPrintable(jobs));
    const QMap<QString, QString> times = keyValues(readResult(arch, "times.txt"));
    const double attached = times.value("webcam_attached").toDouble();
    const double started = keyValues(readResult(arch, "running.txt"))
                               .value("ExecMainStartTimestampMonotonic")
                               .toDouble() /
                           1e6;
    QVERIFY2(attached > 0, "the webcam was not plugged in at boot");
    QVERIFY2(started > attached,
             qPrintable(QString("camsnap started at %1 s, the webcam came at %2 s")
                            .arg(started)
                            .arg(attached)));
    qInfo("%s: the webcam plugged in at %.2f s, camsnap started at %.2f s, its picture at %s s "
          "(%.2f s after the plug)",
          qPrintable(arch), attached, started, qPrintable(times.value("boot_to_picture")),
          times.value("boot_to_picture").toDouble() - attached);
}

// The enabled unit's picture at boot: the fed webcam frame as the reference equations convert
// it.
void TestImages::pictureAtBoot(const QString &arch)
{
    const QImage screen = screenDump(arch, "boot.fb");
    showsPictureOf(screen, frame(arch, "webcam"), "the screen does not show the webcam exactly");
    if (QTest::currentTestFailed())
        screen.save(QDir(resultsDir(arch)).filePath("boot.png"));
}

void TestImages::cameraFreeWhileShown(const QString &arch)
{
    const QByteArray shown = frame(arch, "shown");
    QVERIFY2(!shown.isEmpty(), readResult(arch, "shown.capture.txt").constData());
    QVERIFY2(shown == frame(arch, "webcam"), "another program's frame is not the webcam's");
}

void TestImages::reportsCamera(const QString &arch, const QString &camera, const QString &journal)
{
    const QStringList report =
        cameraReport(readResult(arch, camera + ".identity"), readResult(arch, camera + ".formats"));
    QVERIFY2(!report.isEmpty(), readResult(arch, camera + ".identity").constData());
    // Standard output and error share one stream into the journal: the report is the run of
    // lines from its first, and Qt's and fontconfig's warnings may only come before or after it.
    const QStringList lines = journalLines(readResult(arch, journal));
    const QStringList expected = asJournalled(report + grabbed);
    const qsizetype first = lines.indexOf(expected.first());
    QVERIFY2(first >= 0, qPrintable(lines.join('\n')));
    QCOMPARE(lines.mid(first, expected.size()), expected);
    for (const QString &line : lines.mid(0, first) + lines.mid(first + expected.size()))
        qInfo("%s: in the journal besides the report: %s", qPrintable(arch), qPrintable(line));
}

// What the viewer wrote to its standard output, line for line as it printed it: the webcam's
// report, as uvcvideo describes the camera.
void TestImages::journalReport(const QString &arch)
{
    QVERIFY(readResult(arch, "webcam.identity").contains("uvcvideo"));
    reportsCamera(arch, "webcam", "journal.json");
}

// systemctl stop: inactive and not failed (SIGTERM's status 1 counts as success), the process
// gone, the camera free.
void TestImages::stop(const QString &arch)
{
    const QMap<QString, QString> unit = keyValues(readResult(arch, "stopped.txt"));
    QCOMPARE(unit.value("ActiveState"), QString("inactive"));
    QCOMPARE(unit.value("Result"), QString("success"));
    QCOMPARE(unit.value("ExecMainStatus"), QString("1"));
    QCOMPARE(readResult(arch, "process-after-stop.txt"), QByteArray("gone\n"));
    const QByteArray after = frame(arch, "stopped");
    QVERIFY2(!after.isEmpty(), readResult(arch, "stopped.capture.txt").constData());
    QVERIFY(after == frame(arch, "webcam"));
}

void TestImages::showsWebcam(const QString &arch, const QString &name)
{
    const QImage screen = screenDump(arch, name + ".fb");
    showsPictureOf(screen, frame(arch, "webcam"),
                   qPrintable(name + ": the screen does not show the webcam's picture"));
    if (QTest::currentTestFailed()) {
        screen.save(QDir(resultsDir(arch)).filePath(name + ".png"));
        return;
    }
    QVERIFY2(!xtools::findPicture(screen, screen.rect(), referencePicture(frame(arch, "video0"))),
             "the screen shows vivid's picture");
    reportsCamera(arch, "webcam-by-id", name + "-journal.json");
}

// vivid is /dev/video0; the README's drop-in binds the webcam there by the by-id name udev gave
// it and orders the unit on that name's device: the webcam's picture and report.
void TestImages::webcamById(const QString &arch)
{
    const QByteArray vivid = frame(arch, "video0");
    QVERIFY2(vivid.left(int(YUYV_ROW_BYTES)) == vivid::barsRow(), "vivid gave no bars frame");
    QVERIFY2(vivid != frame(arch, "webcam"), "the two cameras give the same picture");
    const QString unit = QString::fromUtf8(readResult(arch, "other-unit.txt"));
    const QRegularExpressionMatch bind =
        QRegularExpression("\nBindPaths=(/dev/v4l/by-id/usb-[^:\n]+-video-index0):/dev/video0\n")
            .match(unit);
    QVERIFY2(bind.hasMatch(), qPrintable(unit));
    QVERIFY2(unit.contains("\nAfter=dev-v4l-by\\x2did-usb\\x2d"), qPrintable(unit));
    QVERIFY2(unit.contains("\nWants=dev-v4l-by\\x2did-usb\\x2d"), qPrintable(unit));
    qInfo("%s: %s", qPrintable(arch), qPrintable(bind.captured(0).trimmed()));
    showsWebcam(arch, "other");
}

// Unplugged and plugged in again: systemctl restart shows it again.
void TestImages::replugged(const QString &arch)
{
    showsWebcam(arch, "replug");
}

// A damaged first frame (the error bit, or cut short), dropped by uvcvideo (nodrop=0) or handed
// on flagged (nodrop=1): the next whole frame is shown, and the report is a working camera's.
void TestImages::damagedFrames(const QString &arch)
{
    for (const char *name : {"damaged-error-nodrop0", "damaged-short-nodrop0",
                             "damaged-error-nodrop1", "damaged-short-nodrop1"}) {
        showsWebcam(arch, name);
        if (QTest::currentTestFailed())
            return;
    }
}

// Printed, never judged, but each start must have reached its picture: power-on (the
// kernel's clock) to the picture of the enabled unit, and systemctl start to the picture for
// the viewer and for a bare Qt window started by a unit of the same form, in turns.
void TestImages::startToPicture(const QString &arch)
{
    const QMap<QString, QString> running = keyValues(readResult(arch, "running.txt"));
    QMap<QString, QList<double>> seconds;
    double bootToPicture = -1;
    for (const QString &line : QString::fromUtf8(readResult(arch, "times.txt")).split('\n')) {
        const QStringList words = line.split(' ');
        if (line.startsWith("boot_to_picture="))
            bootToPicture = line.section('=', 1).toDouble();
        else if (words.size() == 3 && words[0] == QLatin1String("start_to_picture")) {
            QVERIFY2(words[2] != QLatin1String("none"),
                     qPrintable(words[1] + " showed no picture after systemctl start"));
            seconds[words[1]] << words[2].toDouble();
        }
    }
    QVERIFY2(bootToPicture > 0, "no picture at boot");
    const double unitStarted = running.value("ExecMainStartTimestampMonotonic").toDouble() / 1e6;
    auto median = [](QList<double> values) {
        std::sort(values.begin(), values.end());
        return values.isEmpty() ? -1.0 : values[values.size() / 2];
    };
    auto list = [](const QList<double> &values) {
        QStringList texts;
        for (double value : values)
            texts << QString::number(value, 'f', 2);
        return texts.join(", ");
    };
    const QList<double> viewer = seconds.value("camsnap");
    const QList<double> bare = seconds.value("camsnap-bare-window");
    QVERIFY(!viewer.isEmpty() && viewer.size() == bare.size());
    qInfo("%s: power-on to picture %.2f s (camsnap.service started at %.2f s)", qPrintable(arch),
          bootToPicture, unitStarted);
    qInfo("%s: systemctl start to picture, viewer: %s s; bare Qt window: %s s", qPrintable(arch),
          qPrintable(list(viewer)), qPrintable(list(bare)));
    qInfo("%s, medians of %d: viewer %.2f s, bare window %.2f s, ratio %.2f", qPrintable(arch),
          int(viewer.size()), median(viewer), median(bare), median(viewer) / median(bare));
    const double attached =
        keyValues(readResult(arch, "times.txt")).value("webcam_attached").toDouble();
    qInfo("%s: the webcam's plug to its picture at boot %.2f s; systemctl start to the picture "
          "with the camera there %.2f s",
          qPrintable(arch), bootToPicture - attached, median(viewer));
}

// On the running board: apt-get purge stops the viewer; apt-get install ./camsnap_….deb neither
// enables nor starts it; systemctl enable --now, with no daemon-reload, shows the picture.
void TestImages::reinstall(const QString &arch)
{
    const QMap<QString, QString> steps = keyValues(readResult(arch, "reinstall.txt"));
    QCOMPARE(steps.value("process"), QString("gone"));
    QCOMPARE(steps.value("active_after_purge"), QString("inactive"));
    QCOMPARE(steps.value("installed"), QString("installed"));
    QCOMPARE(steps.value("enabled_after_install"), QString("disabled"));
    QCOMPARE(steps.value("active_after_install"), QString("inactive"));
    QCOMPARE(steps.value("enabled_after_enable"), QString("enabled"));
    QCOMPARE(steps.value("active_after_enable"), QString("active"));
    showsPictureOf(screenDump(arch, "reinstall.fb"), frame(arch, "video0"),
                   "after systemctl enable --now the screen does not show the bars exactly");
    qInfo("%s: systemctl enable --now camsnap to picture %s s", qPrintable(arch),
          qPrintable(steps.value("enable_now_to_picture")));
}

// apt-get install ./camsnap_VERSION+test1 over the viewer that runs: a new viewer process shows
// the picture again. Then +test2 over the viewer enabled but stopped, getty on tty1: the viewer
// stays stopped and getty keeps tty1.
void TestImages::upgrade(const QString &arch)
{
    const QMap<QString, QString> steps = keyValues(readResult(arch, "upgrade.txt"));
    const QString installed = keyValues(readResult(arch, "board.txt")).value("camsnap");
    QCOMPARE(steps.value("running_version"), installed + "+test1");
    QCOMPARE(steps.value("running_active"), QString("active"));
    QVERIFY2(steps.value("running_pid_before").toInt() > 0, "no viewer ran before the upgrade");
    QVERIFY2(steps.value("running_pid_after").toInt() > 0, "no viewer runs after the upgrade");
    QVERIFY2(steps.value("running_pid_after") != steps.value("running_pid_before"),
             qPrintable("the upgrade left the viewer of the old version running, MainPID " +
                        steps.value("running_pid_before")));
    QVERIFY2(steps.value("running_to_picture") != "none",
             "no picture on the cleared screen after the upgrade");
    showsPictureOf(screenDump(arch, "upgrade-running.fb"), frame(arch, "video0"),
                   "after the upgrade the screen does not show the bars exactly");
    QCOMPARE(steps.value("stopped_getty_before"), QString("active"));
    QCOMPARE(steps.value("stopped_version"), installed + "+test2");
    QCOMPARE(steps.value("stopped_enabled"), QString("enabled"));
    QCOMPARE(steps.value("stopped_active"), QString("inactive"));
    QCOMPARE(steps.value("stopped_getty"), QString("active"));
    qInfo("%s: upgrade over the running viewer: MainPID %s -> %s, picture again after %s s; "
          "over the stopped one: camsnap %s, getty@tty1 %s",
          qPrintable(arch), qPrintable(steps.value("running_pid_before")),
          qPrintable(steps.value("running_pid_after")),
          qPrintable(steps.value("running_to_picture")), qPrintable(steps.value("stopped_active")),
          qPrintable(steps.value("stopped_getty")));
}

// No camera at all: systemctl start returns once the package's bound on the wait has run out,
// and the viewer runs, reports the missing camera and leaves the unit active, not failed.
void TestImages::noCamera(const QString &arch)
{
    const QMap<QString, QString> steps = keyValues(readResult(arch, "nocamera.txt"));
    QCOMPARE(steps.value("JobRunningTimeoutUSec"), QString("30s"));
    const double waited = steps.value("start_without_camera").toDouble();
    QVERIFY2(waited >= 30 && waited < 60, qPrintable(steps.value("start_without_camera")));
    QCOMPARE(steps.value("is_failed"), QString("active"));
    QCOMPARE(steps.value("active"), QString("active"));
    const QStringList lines = journalLines(readResult(arch, "nocamera-journal.json"));
    const QStringList expected{"Error opening V4L interface", "request for buffers error",
                               "query buffer error"};
    const qsizetype first = lines.indexOf(expected.first());
    QVERIFY2(first >= 0, qPrintable(lines.join('\n')));
    QCOMPARE(lines.mid(first, expected.size()), expected);
    // The window is there, around a black picture.
    const QImage screen = screenDump(arch, "nocamera.fb");
    QVERIFY2(!screen.isNull(), "no screen dump");
    QVERIFY2(screen.pixel(700, 300) != qRgb(0, 0, 0), "no window");
    QImage black(FRAME_WIDTH, FRAME_HEIGHT, QImage::Format_RGB32);
    black.fill(Qt::black);
    const std::optional<QPoint> at = xtools::findPicture(screen, screen.rect(), black);
    QVERIFY2(at && at->x() == 5, "no black picture in the window");
    qInfo("%s: without a camera, systemctl start camsnap returned after %.2f s", qPrintable(arch),
          waited);
}

// The webcam plugged in while the viewer ran without a camera, after the wait: the viewer
// started again by itself, with the webcam's picture and report.
void TestImages::cameraAfterWait(const QString &arch)
{
    const QMap<QString, QString> steps = keyValues(readResult(arch, "latecamera.txt"));
    QCOMPARE(steps.value("active"), QString("active"));
    QVERIFY2(steps.value("pid_without_camera").toInt() > 0, "camsnap did not run without a camera");
    QVERIFY2(steps.value("pid_with_camera") != steps.value("pid_without_camera"),
             "camsnap was not started again when the webcam came");
    QVERIFY2(steps.value("camera_to_picture") != QLatin1String("none"), "no webcam picture");
    showsWebcam(arch, "latecamera");
    qInfo("%s: the webcam plugged in after the wait, its picture %s s after its node",
          qPrintable(arch), qPrintable(steps.value("camera_to_picture")));
}

// Another camera plugged in while the webcam's picture is shown: the viewer is left as it is.
void TestImages::anotherCamera(const QString &arch)
{
    const QMap<QString, QString> steps = keyValues(readResult(arch, "latecamera.txt"));
    QVERIFY2(steps.value("nodes_after_other_camera").split(' ').size() >= 2,
             qPrintable(steps.value("nodes_after_other_camera")));
    QCOMPARE(steps.value("pid_after_other_camera"), steps.value("pid_with_camera"));
    showsPictureOf(screenDump(arch, "othercamera.fb"), frame(arch, "webcam"),
                   "after another camera came, the screen does not show the webcam's picture");
}

// The boot whose screen came after the waits (virtio-gpu loaded 45 s after systemd started): until
// then the viewer was not started, not failed, and getty had tty1; the screen's arrival started
// the viewer, which took tty1 over and showed vivid's picture.
void TestImages::screenAfterWait(const QString &arch)
{
    QVERIFY2(readResult(arch, "late/status") == "done\n",
             "the late screen's boot did not finish: see its console log");
    const QMap<QString, QString> steps = keyValues(readResult(arch, "late/latescreen.txt"));
    QCOMPARE(steps.value("before_screen_camsnap"), QString("inactive"));
    QCOMPARE(steps.value("before_screen_failed"), QString("inactive"));
    QCOMPARE(steps.value("before_screen_getty"), QString("active"));
    QCOMPARE(steps.value("before_screen_jobs"), QString("0"));
    const QString tty1 = QString::fromLatin1(readResult(arch, "late/tty1-before-screen.txt"));
    QVERIFY2(tty1.contains(QLatin1String("login:")), qPrintable(tty1.simplified()));
    bool timed = false;
    const double started = steps.value("systemd_started").toDouble(&timed);
    QVERIFY2(timed, "the board did not tell when systemd started");
    const double arrived = steps.value("screen_arrived").toDouble(&timed);
    QVERIFY2(timed, "the board did not tell when the screen came");
    QVERIFY2(
        arrived - started > 30,
        qPrintable(QString("the screen came %1 s after systemd started").arg(arrived - started)));
    QVERIFY2(steps.value("screen_to_picture") != QLatin1String("none"), "no picture");
    QCOMPARE(steps.value("after_screen_camsnap"), QString("active"));
    QCOMPARE(steps.value("after_screen_getty"), QString("inactive"));
    showsPictureOf(screenDump(arch, "late/latescreen.fb"), frame(arch, "late/video0"),
                   "the late screen does not show vivid's bars exactly");
    reportsCamera(arch, "late/video0", "late/latescreen-journal.json");
    qInfo("%s: the screen came %.2f s after systemd started, the picture %s s after the screen",
          qPrintable(arch), arrived - started, qPrintable(steps.value("screen_to_picture")));
}

// What the service's sandbox allows, probed by a unit of its form: no Internet socket, no block
// device, no other device of the group video's, no /dev/mem, no writing to /usr; the camera and
// the framebuffer. And the running
// viewer's own process: no capabilities, no new privileges, a system call filter.
void TestImages::sandbox(const QString &arch)
{
    const QStringList lines = QString::fromUtf8(readResult(arch, "sandbox.txt")).split('\n');
    const QList<QPair<QString, bool>> expected{{"an Internet socket", false},
                                               {"the block device /dev/vda", false},
                                               {"the DRM device /dev/dri/card0", false},
                                               {"/dev/mem", false},
                                               {"a file in /usr", false},
                                               {"the camera /dev/video0", true},
                                               {"the framebuffer /dev/fb0", true}};
    for (const auto &[what, allowed] : expected) {
        const QStringList found =
            lines.filter(QRegularExpression("^" + QRegularExpression::escape(what) + ": "));
        QVERIFY2(found.size() == 1, qPrintable(what + " was not probed:\n" + lines.join('\n')));
        QVERIFY2(found[0].startsWith(what + (allowed ? ": allowed" : ": denied")),
                 qPrintable(found[0]));
        qInfo("%s: %s", qPrintable(arch), qPrintable(found[0]));
    }
    // systemd's own yardstick, this release's: 0 for a unit that may do nothing, 10 for one that
    // may do anything.
    const QString security = QString::fromUtf8(readResult(arch, "security.txt"));
    const QRegularExpressionMatch score =
        QRegularExpression("Overall exposure level for camsnap.service: ([0-9.]+) (\\S+)")
            .match(security);
    QVERIFY2(score.hasMatch(), qPrintable(security));
    QVERIFY2(score.captured(1).toDouble() <= 1.0, qPrintable(score.captured(0)));
    qInfo("%s: systemd-analyze security: %s", qPrintable(arch), qPrintable(score.captured(0)));
    for (const QString &line : security.split('\n').filter(QStringLiteral("✗")))
        qInfo("%s: %s", qPrintable(arch), qPrintable(line.simplified()));
    const QString status = QString::fromUtf8(readResult(arch, "process.txt"));
    for (const char *line : {"\nCapBnd:\t0000000000000000\n", "\nCapEff:\t0000000000000000\n",
                             "\nNoNewPrivs:\t1\n", "\nSeccomp:\t2\n"})
        QVERIFY2(status.contains(QLatin1String(line)), qPrintable(QString(line).trimmed()));
}

// With the picture shown, a kernel message of the highest level and text on tty1 change nothing
// on the screen: the console is in graphics mode while the viewer runs, in text mode after.
void TestImages::console(const QString &arch)
{
    const QMap<QString, QString> modes = keyValues(readResult(arch, "console.txt"));
    QCOMPARE(modes.value("shown"), QString("graphics"));
    QCOMPARE(modes.value("stopped"), QString("text"));
    const QByteArray before = readResult(arch, "console-before.fb");
    QVERIFY2(!before.isEmpty(), "no screen before the console was written to");
    QVERIFY2(before == readResult(arch, "console-after.fb"),
             "the screen changed when the console was written to");
    showsPictureOf(screenDump(arch, "console-after.fb"), frame(arch, "video0"),
                   "after the console was written to, the screen does not show the bars exactly");
}

// The journal of the service at boot holds the report and nothing else: no warning of Qt's or
// fontconfig's.
void TestImages::cleanJournal(const QString &arch)
{
    const QStringList report =
        cameraReport(readResult(arch, "webcam.identity"), readResult(arch, "webcam.formats"));
    QVERIFY(!report.isEmpty());
    QCOMPARE(journalLines(readResult(arch, "journal.json")), asJournalled(report + grabbed));
}

// The repository added by the README's commands over the installed package; a newer version
// published while the viewer shows the webcam through the user's drop-in: unattended-upgrades,
// run as its timers run it, installs it, the upgrade restarts the viewer, and the new version
// shows the webcam's picture (vivid is /dev/video0 meanwhile: only the drop-in gives the
// webcam).
void TestImages::repositoryUpgrade(const QString &arch)
{
    const QMap<QString, QString> steps = keyValues(readResult(arch, "repository.txt"));
    QVERIFY2(steps.value("readme_1") == "0", readResult(arch, "readme-1.txt").right(2000));
    QVERIFY2(steps.value("readme_2") == "0", readResult(arch, "readme-2.txt").right(2000));
    const QString policy = QString::fromUtf8(readResult(arch, "policy.txt"));
    QVERIFY2(policy.contains("file:/srv/camsnap-apt trixie/main"), qPrintable(policy));
    const QString installed = keyValues(readResult(arch, "board.txt")).value("camsnap");
    QCOMPARE(steps.value("version_before"), installed);
    QCOMPARE(steps.value("shown_before"), QString("webcam"));
    QCOMPARE(steps.value("version_after"), installed + "+update1");
    QCOMPARE(steps.value("active_after"), QString("active"));
    QVERIFY2(steps.value("pid_after").toInt() > 0 &&
                 steps.value("pid_after") != steps.value("pid_before"),
             qPrintable("the viewer was not started again: MainPID " + steps.value("pid_before") +
                        " -> " + steps.value("pid_after")));
    QVERIFY2(steps.value("drop_in").contains("/etc/systemd/system/camsnap.service.d/override.conf"),
             qPrintable(steps.value("drop_in")));
    QVERIFY2(!steps.value("picture_after").isEmpty(), "no picture after the upgrade");
    const QString log = QString::fromUtf8(readResult(arch, "unattended-upgrades.log"));
    QVERIFY2(log.contains("Packages that will be upgraded: camsnap"), qPrintable(log.right(2000)));
    showsWebcam(arch, "repository");
    for (const QString &line : log.split('\n'))
        if (line.contains("Packages that will be upgraded") ||
            line.contains("All upgrades installed"))
            qInfo("%s: unattended-upgrades: %s", qPrintable(arch), qPrintable(line.trimmed()));
    qInfo(
        "%s: camsnap %s -> %s by unattended-upgrades; the board saw it published at %s s of its "
        "uptime, upgraded %s s later, its picture %s s after publishing; the host: %s s from "
        "publishing to the picture",
        qPrintable(arch), qPrintable(installed), qPrintable(steps.value("version_after")),
        qPrintable(steps.value("published_seen")), qPrintable(steps.value("upgraded_after")),
        qPrintable(steps.value("picture_after")),
        qPrintable(QString::fromUtf8(readResult(arch, "publish/publishing-to-picture")).trimmed()));
}

// A mirror gone wrong offers the newer version: apt-get update and apt-get install camsnap
// refuse it with apt's own message, nothing is installed, and the viewer that runs still shows
// the webcam.
void TestImages::badMirror(const QString &arch, const QString &check)
{
    const BadMirror mirror = badMirrors.value(check);
    const QString prefix = "mirror-" + mirror.name;
    const QMap<QString, QString> steps = keyValues(readResult(arch, prefix + ".txt"));
    const QByteArray said =
        readResult(arch, prefix + ".update") + readResult(arch, prefix + ".install");
    QVERIFY2(QRegularExpression(mirror.message).match(QString::fromUtf8(said)).hasMatch(),
             said.right(3000));
    const QString installed = keyValues(readResult(arch, "board.txt")).value("camsnap");
    QCOMPARE(steps.value("version"), installed);
    QVERIFY2(steps.value("pid_before").toInt() > 0, "no viewer ran");
    QCOMPARE(steps.value("pid_after"), steps.value("pid_before"));
    QCOMPARE(steps.value("shown"), QString("webcam"));
    qInfo("%s: %s: apt-get update status %s, apt-get install camsnap status %s, camsnap %s, the "
          "webcam's picture still shown",
          qPrintable(arch), qPrintable(check), qPrintable(steps.value("update")),
          qPrintable(steps.value("install")), qPrintable(steps.value("version")));
    for (const QString &line : aptComplaints(said))
        qInfo("%s: %s: %s", qPrintable(arch), qPrintable(check), qPrintable(line));
}

// The power lost while dpkg unpacked the next newer version: at the next boot, what dpkg was
// left with; then unattended-upgrades, as the README sets it up and run as at a day's first
// boot, completes the upgrade, the new version's viewer shows the webcam, and the user's files
// are as they were.
void TestImages::powerCut(const QString &arch)
{
    const QMap<QString, QString> before = keyValues(readResult(arch, "powercut.txt"));
    QCOMPARE(before.value("shown_before"), QString("webcam"));
    QVERIFY2(!before.contains("cut"), "dpkg was never seen unpacking camsnap: no power cut");
    QVERIFY2(readResult(arch, "powercut-event.txt").contains("camsnap.dpkg-new"),
             readResult(arch, "powercut-event.txt"));
    QVERIFY2(readResult(arch, "power-cut/status") == "done\n",
             "the boot after the power cut did not finish: see its console log");
    const QMap<QString, QString> after = keyValues(readResult(arch, "power-cut/recovery.txt"));
    const QString published =
        keyValues(readResult(arch, "board.txt")).value("camsnap") + "+update2";
    QCOMPARE(after.value("status_after"), QString("ii "));
    QCOMPARE(after.value("version_after"), published);
    QCOMPARE(after.value("audit_after"), QString("0"));
    QCOMPARE(after.value("active_after"), QString("active"));
    QVERIFY2(!after.value("picture_after").isEmpty(), "no picture after the upgrade was completed");
    const QByteArray configuration = readResult(arch, "configuration-before.txt");
    QVERIFY2(!configuration.isEmpty() && !configuration.contains("No such file"), configuration);
    QCOMPARE(readResult(arch, "power-cut/configuration-after.txt"), configuration);
    showsPictureOf(screenDump(arch, "power-cut/recovered.fb"), frame(arch, "webcam"),
                   "after the power cut the screen does not show the webcam's picture");
    reportsCamera(arch, "webcam-by-id", "power-cut/recovered-journal.json");
    qInfo("%s: power cut while dpkg unpacked camsnap %s over %s; at the next boot dpkg had '%s' "
          "(%s), apt-get check said '%s', the viewer showed the %s; after unattended-upgrades: "
          "'%s' %s, the picture %s s after it started",
          qPrintable(arch), qPrintable(published), qPrintable(before.value("version_before")),
          qPrintable(after.value("status_at_boot")), qPrintable(after.value("version_at_boot")),
          qPrintable(after.value("check_at_boot")), qPrintable(after.value("shown_at_boot")),
          qPrintable(after.value("status_after")), qPrintable(after.value("version_after")),
          qPrintable(after.value("picture_after")));
    const QString log = QString::fromUtf8(readResult(arch, "power-cut/unattended-upgrades.log"));
    for (const QString &line : log.split('\n'))
        if (line.contains("Packages that will be upgraded") ||
            line.contains("All upgrades installed"))
            qInfo("%s: after the power cut, unattended-upgrades: %s", qPrintable(arch),
                  qPrintable(line.trimmed()));
}

// The package's own tests (debian/tests: viewer, no-camera, units) on the booted board, each
// passed as autopkgtest's summary says it; a failed one's log is shown.
void TestImages::packageTests(const QString &arch)
{
    const QString summary = QString::fromUtf8(readResult(arch, "late/autopkgtest/summary"));
    for (const QString &test :
         {QStringLiteral("viewer"), QStringLiteral("no-camera"), QStringLiteral("units")}) {
        const QRegularExpression passed(QStringLiteral("^%1 +PASS$").arg(test),
                                        QRegularExpression::MultilineOption);
        QVERIFY2(passed.match(summary).hasMatch(),
                 qPrintable(summary +
                            readResult(arch, "late/autopkgtest/" + test + ".log").right(4000)));
    }
    for (const QString &line : summary.split('\n', Qt::SkipEmptyParts))
        qInfo("%s: autopkgtest on the board: %s", qPrintable(arch), qPrintable(line));
}

QTEST_GUILESS_MAIN(TestImages)
#include "tst_images.moc"
