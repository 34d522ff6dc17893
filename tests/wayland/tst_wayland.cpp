// The Wayland suite's checks, judged on this machine from what tests/wayland/guest.sh left in
// WAYLAND_RESULTS: for each session, the viewer's exit status, its report as printed, the
// picture pixel for pixel in the compositor's own screenshot, the window as the compositor knows
// it (sway's tree, weston's protocol log) and the programs left running; and the validators'
// verdicts on the installed desktop entry and metadata.
#include "pictures.h"
#include "reference_picture.h"
#include "simcam_picture.h"
#include "simcam_report.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <optional>

namespace {

const QSize contentSize(650, 530);
// The decoration Qt draws itself where the compositor draws none (weston): 3 px borders and a
// 30 px title bar around the content, inside the window geometry the client sets.
const QMargins qtDecoration(3, 30, 3, 3);
// The headless outputs (tests/wayland/guest.sh).
const QSize outputSize(1024, 768);
constexpr int shots = 3;

const QByteArray working = simcamReport::workingSetup + "grab yuyv OK\n" + "change to RGB OK \n";

QString resultPath(const QString &name)
{
    return QDir(qEnvironmentVariable("WAYLAND_RESULTS")).filePath(name);
}

QByteArray result(const QString &name)
{
    QFile file(resultPath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll()
                                          : QByteArray("(no " + name.toUtf8() + ")");
}

// The node of sway's tree whose name is the window title, or an empty object.
QJsonObject swayWindow(const QJsonObject &node, const QString &title)
{
    if (node.value("name").toString() == title &&
        (node.value("type") == "con" || node.value("type") == "floating_con"))
        return node;
    for (const char *children : {"nodes", "floating_nodes"}) {
        for (const QJsonValue &child : node.value(children).toArray()) {
            const QJsonObject found = swayWindow(child.toObject(), title);
            if (!found.isEmpty())
                return found;
        }
    }
    return {};
}

QRect rectOf(const QJsonValue &value)
{
    const QJsonObject o = value.toObject();
    return QRect(o.value("x").toInt(), o.value("y").toInt(), o.value("width").toInt(),
                 o.value("height").toInt());
}

// The last value weston's protocol log gives for a request of the viewer's toplevel.
QString lastRequest(const QByteArray &log, const QString &request)
{
    const QRegularExpression re(QStringLiteral(" rq %1\\((.*)\\)$").arg(request),
                                QRegularExpression::MultilineOption);
    QString value;
    for (auto it = re.globalMatch(QString::fromUtf8(log)); it.hasNext();)
        value = it.next().captured(1);
    return value;
}

} // namespace

class TestWayland : public QObject
{
    Q_OBJECT

  private slots:
    void initTestCase();
    void validators();
    void sessions_data();
    void sessions();
};

void TestWayland::initTestCase()
{
    QVERIFY2(QFileInfo(qEnvironmentVariable("WAYLAND_RESULTS")).isDir(),
             "WAYLAND_RESULTS names no directory: use tests/wayland/run.sh");
}

// desktop-file-validate and appstreamcli validate end with their status on the last line.
void TestWayland::validators()
{
    const QByteArray desktop = result("validate.desktop");
    qInfo("desktop-file-validate: %s", desktop.trimmed().constData());
    QCOMPARE(desktop, QByteArray("0\n"));
    const QByteArray metainfo = result("validate.metainfo");
    qInfo("appstreamcli validate --no-net --pedantic: %s", metainfo.trimmed().constData());
    QVERIFY2(metainfo.endsWith("\n0\n"), "appstreamcli validate failed");
    QVERIFY2(!QRegularExpression("^[EW]: ", QRegularExpression::MultilineOption)
                  .match(QString::fromUtf8(metainfo))
                  .hasMatch(),
             "appstreamcli reports errors or warnings");
    QCOMPARE(result("validate.icons"),
             QByteArray("/usr/share/icons/hicolor/128x128/apps/org.example.camsnap.png\n"
                        "/usr/share/icons/hicolor/256x256/apps/org.example.camsnap.png\n"
                        "/usr/share/icons/hicolor/48x48/apps/org.example.camsnap.png\n"
                        "/usr/share/icons/hicolor/64x64/apps/org.example.camsnap.png\n"
                        "/usr/share/icons/hicolor/scalable/apps/org.example.camsnap.svg\n"));
}

void TestWayland::sessions_data()
{
    QTest::addColumn<QString>("name");      // the guest's case
    QTest::addColumn<QByteArray>("status"); // as the guest wrote it
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<bool>("picture"); // the bars in a screenshot
    // How the compositor knows the window: "sway" (its tree), "weston" (its protocol log) or
    // "" (not asked: an X window under weston, or none).
    QTest::addColumn<QString>("window");
    QTest::addColumn<QString>("shell"); // sway's: xdg_shell, xwayland
    QTest::addColumn<QSize>("content");
    QTest::addColumn<QString>("message"); // what the viewer must have written to stderr

    // The README's desktop line (qt6-wayland by the Recommends), no Xwayland: Qt on Wayland.
    QTest::newRow("weston desktop shell, the compositor ends")
        << "weston-desktop" << QByteArray("255\n") << working << true << "weston"
        << "" << contentSize << "";
    // The kiosk shell makes every window fill the screen.
    QTest::newRow("weston kiosk shell, the compositor ends")
        << "weston-kiosk" << QByteArray("255\n") << working << true << "weston"
        << "" << outputSize << "";
    QTest::newRow("sway, the user closes the window")
        << "sway" << QByteArray("0\n") << working << true << "sway"
        << "xdg_shell" << contentSize << "";
    QTest::newRow("sway, the compositor ends")
        << "sway-compositor-ends" << QByteArray("255\n") << working << true << "sway"
        << "xdg_shell" << contentSize << "";
    // Launched as a desktop launches it: no status to see, the window closed by the user.
    QTest::newRow("sway, launched from the desktop entry")
        << "desktop-entry" << QByteArray("-\n") << working << true << "sway"
        << "xdg_shell" << contentSize << "";

    // The README's board line (no qt6-wayland): Qt falls back to X11 on Xwayland.
    QTest::newRow("weston with Xwayland, no qt6-wayland, the compositor ends")
        << "weston-xwayland" << QByteArray("1\n") << working << true << ""
        << "" << QSize() << "Could not find the Qt platform plugin \"wayland\"";
    QTest::newRow("sway with Xwayland, no qt6-wayland, the user closes the window")
        << "sway-xwayland" << QByteArray("0\n") << working << true << "sway"
        << "xwayland" << contentSize << "Could not find the Qt platform plugin \"wayland\"";
    QTest::newRow("sway with Xwayland, no qt6-wayland, the compositor ends")
        << "sway-xwayland-compositor-ends" << QByteArray("1\n") << working << true << "sway"
        << "xwayland" << contentSize << "Could not find the Qt platform plugin \"wayland\"";
    // ./run.sh in a checkout on sway: it installs qt6-wayland (checked below) and shows the viewer.
    QTest::newRow("./run.sh on sway, the user closes the window")
        << "run-sh" << QByteArray("0\n") << working << true << "sway"
        << "xdg_shell" << contentSize << "";

    // Neither: Qt aborts before the viewer prints a line.
    QTest::newRow("weston without Xwayland, no qt6-wayland")
        << "weston-no-plugin" << QByteArray("134\n") << QByteArray() << false << ""
        << "" << QSize() << "no Qt platform plugin could be initialized";
}

void TestWayland::sessions()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, report);
    QFETCH(bool, picture);
    QFETCH(QString, window);
    QFETCH(QString, shell);
    QFETCH(QSize, content);
    QFETCH(QString, message);

    const QByteArray errors = result(name + ".stderr");
    if (!message.isEmpty())
        QVERIFY2(errors.contains(message.toUtf8()), errors.constData());
    // What run.sh installed for a Wayland session: Qt's plugin, and no virtual X server.
    if (name == QLatin1String("run-sh")) {
        const QByteArray installed = result(name + ".installed");
        qInfo("run.sh: %s", installed.trimmed().constData());
        QVERIFY2(QRegularExpression("^==> installing .*\\bqt6-wayland\\b")
                     .match(QString::fromUtf8(installed))
                     .hasMatch(),
                 "run.sh did not install qt6-wayland");
        QVERIFY2(!installed.contains("xvfb") && !installed.contains("xauth"),
                 "run.sh installed a virtual X server on a Wayland session");
    }
    // Started as the desktop entry's Exec= says, the program found on PATH as GLib does.
    if (name == QLatin1String("desktop-entry"))
        QCOMPARE(result(name + ".cmdline"), QByteArray("/usr/bin/camsnap "));

    // The window as the compositor knows it.
    std::optional<QRect> contentOnScreen;
    if (window == QLatin1String("sway")) {
        const QJsonObject node =
            swayWindow(QJsonDocument::fromJson(result(name + ".tree.json")).object(), "MainWindow");
        QVERIFY2(!node.isEmpty(), "no window titled MainWindow in sway's tree");
        QCOMPARE(node.value("shell").toString(), shell);
        if (shell == QLatin1String("xdg_shell"))
            QCOMPARE(node.value("app_id").toString(), QStringLiteral("org.example.camsnap"));
        else
            QCOMPARE(node.value("window_properties").toObject().value("class").toString(),
                     QStringLiteral("camsnap"));
        const QRect windowRect = rectOf(node.value("window_rect"));
        QCOMPARE(windowRect.size(), content);
        contentOnScreen = windowRect.translated(rectOf(node.value("rect")).topLeft());
        qInfo("sway: \"MainWindow\", %s, %dx%d content at (%d,%d)",
              qPrintable(
                  shell == QLatin1String("xdg_shell")
                      ? "app_id " + node.value("app_id").toString()
                      : "X class " +
                            node.value("window_properties").toObject().value("class").toString()),
              windowRect.width(), windowRect.height(), contentOnScreen->x(), contentOnScreen->y());
    } else if (window == QLatin1String("weston")) {
        const QByteArray proto = result(name + ".proto");
        QCOMPARE(lastRequest(proto, "xdg_toplevel@\\d+\\.set_title"),
                 QStringLiteral("\"MainWindow\""));
        QCOMPARE(lastRequest(proto, "xdg_toplevel@\\d+\\.set_app_id"),
                 QStringLiteral("\"org.example.camsnap\""));
        // Decorated by Qt where the window is not full screen.
        const QString geometry = lastRequest(proto, "xdg_surface@\\d+\\.set_window_geometry");
        const QSize decorated = content == outputSize ? content : content.grownBy(qtDecoration);
        QCOMPARE(geometry,
                 QStringLiteral("0, 0, %1, %2").arg(decorated.width()).arg(decorated.height()));
        qInfo("weston: set_title(\"MainWindow\"), set_app_id(\"org.example.camsnap\"), "
              "window geometry %s",
              qPrintable(geometry));
    }

    // The picture, pixel for pixel, in one of the compositor's screenshots, and nowhere a
    // picture one pixel off.
    const QImage bars = simcamPicture::expected(QStringLiteral("bars"));
    std::optional<QPoint> at;
    int shot = 0;
    QImage screen;
    for (int n = 1; n <= shots && !at; ++n) {
        screen = QImage(resultPath(QStringLiteral("%1.shot%2.png").arg(name).arg(n)));
        if (screen.isNull())
            continue;
        at = xtools::findPicture(screen, screen.rect(), bars);
        shot = n;
    }
    if (picture) {
        QVERIFY2(at, "no screenshot shows the picture");
        QVERIFY(!xtools::findPicture(screen, screen.rect(), oneOff(bars)));
        if (contentOnScreen)
            QVERIFY2(contentOnScreen->contains(QRect(*at, bars.size())),
                     "the picture is not inside the window's content");
        qInfo("picture: the bars pixel for pixel at (%d,%d) of screenshot %d (%dx%d)", at->x(),
              at->y(), shot, screen.width(), screen.height());
    } else {
        QVERIFY2(!at, "a screenshot shows the picture");
    }

    const QByteArray printed = result(name + ".report");
    if (printed != report)
        qWarning("printed:\n%s\nexpected:\n%s", printed.constData(), report.constData());
    QCOMPARE(printed, report);
    qInfo("report: %d lines, as expected", int(report.count('\n')));
    QCOMPARE(result(name + ".status"), status);
    qInfo("exit status: %s", status.trimmed().constData());
    if (result(name + ".log").contains("closed again"))
        qInfo("the window was closed twice: it was still shown 10 s after the first close");
    QCOMPARE(result(name + ".left"), QByteArray());
    qInfo("left running: nothing");
}

QTEST_GUILESS_MAIN(TestWayland)
#include "tst_wayland.moc"
