// Command-line use of xtools for scripts:
//   xwindow shot NAME FILE [SECONDS]  waits until window NAME is painted, saves it as PNG
//   xwindow close NAME                closes it as a window manager does
#include "xtools.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

#include <cstdio>

namespace {

// The window counts as painted once it is no longer the all-black of a fresh mapping.
bool painted(const QImage &window)
{
    for (int y = 0; y < window.height(); ++y) {
        for (int x = 0; x < window.width(); ++x) {
            if ((window.pixel(x, y) & 0xFFFFFF) != 0)
                return true;
        }
    }
    return false;
}

int saveShot(const QString &display, const QString &name, const QString &file, int seconds)
{
    QElapsedTimer clock;
    clock.start();
    QImage window;
    while (clock.elapsed() < seconds * 1000) {
        if (const auto geometry = xtools::findWindow(display, name)) {
            window = xtools::grabScreen(display).copy(*geometry);
            if (painted(window)) {
                // Let the picture settle after the first paint.
                QThread::msleep(300);
                window = xtools::grabScreen(display).copy(*geometry);
                return window.save(file, "PNG") ? 0 : 1;
            }
        }
        QThread::msleep(100);
    }
    std::fprintf(stderr, "xwindow: no painted window \"%s\" within %d s\n", qPrintable(name),
                 seconds);
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString display = qEnvironmentVariable("DISPLAY");
    if (args.size() >= 3 && args[0] == "shot")
        return saveShot(display, args[1], args[2], args.size() > 3 ? args[3].toInt() : 30);
    if (args.size() == 2 && args[0] == "close")
        return xtools::closeWindow(display, args[1]) ? 0 : 1;
    std::fprintf(stderr, "usage: xwindow shot NAME FILE [SECONDS] | xwindow close NAME\n");
    return 2;
}
