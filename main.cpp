#include "mainwindow.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    // Each line of the report goes out as it is printed. The viewer is often ended by a signal
    // (Ctrl+C, a service manager's SIGTERM): Qt's linuxfb handler then calls _exit(), elsewhere
    // the signal's default action ends the process, and either way a block-buffered stdout (a
    // file, a pipe, the journal) would be dropped unwritten.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    // A Wayland compositor matches the window to its desktop entry (icon, name) by this id.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.camsnap"));
    int status;
    {
        MainWindow window;
        window.show();
        status = app.exec();
    }
    // Qt's Wayland client (6.8) can hang for ever tearing down its connection: when its event
    // thread is slow to wake, it quits without cancelling the read the main thread prepared for
    // it, and its frame-queue thread then waits on that read while the teardown waits on the
    // thread. The camera and the window are gone by now; what is left of the connection, the
    // kernel closes at exit.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
