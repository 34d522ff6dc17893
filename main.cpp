#include "mainwindow.h"

#include <QApplication>

#include <cstdio>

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
    MainWindow window;
    window.show();
    return app.exec();
}
