/*
 * Runs a private X server and acts on its windows from outside, as a separate X client.
 * VirtualScreen::start launches Xvfb and works out the display name, which the caller then hands
 * to findWindow, grabScreen and closeWindow. Each of these opens its own Connection and drops it
 * on return, so no window handle outlives a call and windows are looked up afresh by name. The X
 * error handler is the state they share, since Xlib keeps one per process.
 */
#include "xtools.h"

#include <QDeadlineTimer>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace xtools {

namespace {

// Windows can vanish between listing and asking about them; Xlib's default
// handler would end the test process on the BadWindow that follows.
int ignoreXError(Display *, XErrorEvent *)
{
    return 0;
}

class Connection
{
  public:
    explicit Connection(const QString &display)
    {
        // Set before opening, and left in place after this connection closes: it applies to every
        // Xlib connection in the process. With errors ignored, callers must rely on return values.
        XSetErrorHandler(ignoreXError);
        dpy = XOpenDisplay(display.toLocal8Bit().constData());
    }
    ~Connection()
    {
        if (dpy)
            XCloseDisplay(dpy);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Null when the display could not be opened, so it must be checked before use.
    Display *dpy = nullptr;
};

QString windowName(Display *dpy, Window w)
{
    QString name;
    XTextProperty prop;
    if (XGetWMName(dpy, w, &prop) && prop.value) {
        char **list = nullptr;
        int count = 0;
        // Positive results count characters that could not be converted, while errors are
        // negative, so a name with a few unconvertible characters is still used.
        if (Xutf8TextPropertyToTextList(dpy, &prop, &list, &count) >= Success && list && count > 0)
            name = QString::fromUtf8(list[0]);
        if (list)
            XFreeStringList(list);
        XFree(prop.value);
    }
    return name;
}

// Depth first, so a client window inside a window manager's frame is found too.
Window findMapped(Display *dpy, Window parent, const QString &name)
{
    Window root, ignored;
    Window *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy, parent, &root, &ignored, &children, &count))
        return None;
    Window found = None;
    for (unsigned i = 0; i < count && found == None; ++i) {
        XWindowAttributes attrs;
        // Skipping a window skips its whole subtree too, since nothing below an unmapped window
        // can be viewable.
        if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable)
            continue;
        // The child's own name is tested before its descendants, and the first match ends the
        // search. The starting parent is never compared.
        if (windowName(dpy, children[i]) == name)
            found = children[i];
        else
            found = findMapped(dpy, children[i], name);
    }
    if (children)
        XFree(children);
    return found;
}

int shiftOf(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// Scales a colour field of any width to 0..255. With mask 0xf800 and pixel 0x8000 the shift is 11,
// the field 16 and max 31, giving 16 * 255 / 31 = 131.
int channel(unsigned long pixel, unsigned long mask)
{
    if (!mask)
        return 0;
    const unsigned long max = mask >> shiftOf(mask);
    return int(((pixel & mask) >> shiftOf(mask)) * 255 / max);
}

} // namespace

VirtualScreen::~VirtualScreen()
{
    if (server.state() == QProcess::NotRunning)
        return;
    // Asks politely first and kills after five seconds, so that the QProcess member is not
    // destroyed with its server still running.
    server.terminate();
    if (!server.waitForFinished(5000)) {
        server.kill();
        server.waitForFinished(5000);
    }
}

bool VirtualScreen::start(QString *error)
{
    // Collects the server's standard error before killing it, so the message carries Xvfb's own
    // explanation. A failed start leaves no server behind.
    auto fail = [&](const QString &why) {
        if (error)
            *error =
                why + QStringLiteral(" ") + QString::fromLocal8Bit(server.readAllStandardError());
        if (server.state() != QProcess::NotRunning) {
            server.kill();
            server.waitForFinished(5000);
        }
        return false;
    };

    // The server picks a free display and writes its number to standard output.
    // Without -noreset it resets whenever its last client leaves, and refuses
    // the next program that connects meanwhile.
    server.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!server.waitForStarted(10000))
        return fail(QStringLiteral("Xvfb did not start: ") + server.errorString());

    QByteArray number;
    // One 20 second allowance covers both waiting for the number and waiting for the first
    // connection.
    QDeadlineTimer deadline(20000);
    // Output may arrive in pieces, so the newline marks the number as complete: without it, the
    // "1" of "12" could be taken for the display.
    while (!number.contains('\n')) {
        if (server.state() == QProcess::NotRunning || deadline.hasExpired())
            return fail(QStringLiteral("Xvfb gave no display number."));
        server.waitForReadyRead(200);
        number += server.readAllStandardOutput();
    }
    bool ok = false;
    const int n = number.trimmed().toInt(&ok);
    if (!ok)
        return fail(QStringLiteral("Xvfb wrote no number: ") + QString::fromLatin1(number));
    displayName = QStringLiteral(":%1").arg(n);

    while (true) {
        // A trial connection, closed again before start returns, proves that the server accepts
        // clients.
        if (Connection(displayName).dpy)
            return true;
        if (server.state() == QProcess::NotRunning || deadline.hasExpired())
            return fail(QStringLiteral("Xvfb on %1 accepts no connection.").arg(displayName));
        QThread::msleep(100);
    }
}

std::optional<QRect> findWindow(const QString &display, const QString &name)
{
    Connection c(display);
    if (!c.dpy)
        return std::nullopt;
    const Window root = DefaultRootWindow(c.dpy);
    const Window w = findMapped(c.dpy, root, name);
    if (w == None)
        return std::nullopt;
    XWindowAttributes attrs;
    int x = 0, y = 0;
    Window child;
    // A window's attributes give its position relative to its parent, which may be a window
    // manager's frame, so its origin is translated to root coordinates instead.
    if (!XGetWindowAttributes(c.dpy, w, &attrs) ||
        !XTranslateCoordinates(c.dpy, w, root, 0, 0, &x, &y, &child))
        return std::nullopt;
    return QRect(x, y, attrs.width, attrs.height);
}

QImage grabScreen(const QString &display)
{
    Connection c(display);
    if (!c.dpy)
        return QImage();
    const int screen = DefaultScreen(c.dpy);
    const int width = DisplayWidth(c.dpy, screen);
    const int height = DisplayHeight(c.dpy, screen);
    XImage *xi = XGetImage(c.dpy, RootWindow(c.dpy, screen), 0, 0, unsigned(width),
                           unsigned(height), AllPlanes, ZPixmap);
    if (!xi)
        return QImage();

    QImage shot(width, height, QImage::Format_RGB32);
    // True when the server's pixels already have the layout of QRgb in this machine's byte order,
    // so that a row needs no more than its alpha set to opaque. Other layouts go through XGetPixel
    // and the colour masks, which is slower.
    const bool direct =
        xi->bits_per_pixel == 32 && xi->red_mask == 0xff0000 && xi->green_mask == 0xff00 &&
        xi->blue_mask == 0xff &&
        xi->byte_order == (QSysInfo::ByteOrder == QSysInfo::LittleEndian ? LSBFirst : MSBFirst);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(shot.scanLine(y));
        if (direct) {
            // Rows are found through bytes_per_line because they may be padded.
            const auto *src = reinterpret_cast<const quint32 *>(xi->data + y * xi->bytes_per_line);
            for (int x = 0; x < width; ++x)
                line[x] = 0xff000000u | src[x];
        } else {
            for (int x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(xi, x, y);
                line[x] = qRgb(channel(p, xi->red_mask), channel(p, xi->green_mask),
                               channel(p, xi->blue_mask));
            }
        }
    }
    XDestroyImage(xi);
    return shot;
}

bool closeWindow(const QString &display, const QString &name)
{
    Connection c(display);
    if (!c.dpy)
        return false;
    const Window w = findMapped(c.dpy, DefaultRootWindow(c.dpy), name);
    if (w == None)
        return false;
    const Atom protocols = XInternAtom(c.dpy, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(c.dpy, "WM_DELETE_WINDOW", False);

    // A window manager asks only windows that take part in the protocol.
    Atom *offered = nullptr;
    int count = 0;
    bool takesPart = false;
    if (XGetWMProtocols(c.dpy, w, &offered, &count)) {
        for (int i = 0; i < count; ++i)
            takesPart = takesPart || offered[i] == deleteWindow;
        XFree(offered);
    }
    // No event goes to a window that does not offer WM_DELETE_WINDOW; the caller gets false.
    if (!takesPart)
        return false;

    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(deleteWindow);
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window. A true
    // result means the request was sent, not that the window has closed.
    const bool sent = XSendEvent(c.dpy, w, False, NoEventMask, &ev) != 0;
    // Waits until the server has processed the event, before the connection closes on return.
    XSync(c.dpy, False);
    return sent;
}

} // namespace xtools
