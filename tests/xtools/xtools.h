// Looking at the viewer as a person would: a virtual X server, screenshots of
// it, and closing a window the way a window manager does.
#pragma once

#include "pictures.h"

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QString>
#include <optional>

namespace xtools {

// An Xvfb server on a free display number, 1280x1024x24, not reset between
// clients, stopped on destruction.
class VirtualScreen
{
  public:
    VirtualScreen() = default;
    ~VirtualScreen();
    VirtualScreen(const VirtualScreen &) = delete;
    VirtualScreen &operator=(const VirtualScreen &) = delete;

    bool start(QString *error);
    QString display() const { return displayName; } // ":N"

  private:
    QProcess server;
    QString displayName;
};

// Absolute geometry of the top-level window whose WM_NAME is name, once it is mapped.
std::optional<QRect> findWindow(const QString &display, const QString &name);
// The whole screen (root window) as it is shown now.
QImage grabScreen(const QString &display);
// Sends WM_PROTOCOLS/WM_DELETE_WINDOW to the window, as a window manager does on close.
bool closeWindow(const QString &display, const QString &name);

} // namespace xtools
