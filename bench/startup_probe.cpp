// Starts a program on the X display in DISPLAY and watches it from outside:
// the time until its "MainWindow" is mapped, the time until the screen shows
// the expected picture in it, and, after closing it as a window manager
// would, its peak resident memory. Prints one line:
//   mapped_ms=... shown_ms=... peak_rss_kib=... exit=...
//
// usage: startup_probe bars|painted [NAME=VALUE...] -- PROGRAM [ARGUMENT...]
//   bars     the picture is eight vertical colour bars, 80 pixels wide, across
//            the 640-pixel label at (5, y) of the window
//   painted  the same strip of the window is painted in one colour, not black
// NAME=VALUE pairs go into the program's environment only.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *WINDOW_NAME = "MainWindow";
constexpr int LABEL_X = 5;
constexpr int LABEL_WIDTH = 640;
constexpr int BAR_WIDTH = 80;
constexpr double TIMEOUT_MS = 30000;

double nowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

int ignoreXError(Display *, XErrorEvent *)
{
    return 0; // windows come and go while they are looked at
}

bool isMainWindow(Display *dpy, Window window)
{
    char *name = nullptr;
    const bool match =
        XFetchName(dpy, window, &name) && name && std::strcmp(name, WINDOW_NAME) == 0;
    if (name)
        XFree(name);
    return match;
}

// One row of the screen across the label, as 0xRRGGBB values.
std::vector<std::uint32_t> labelRow(Display *dpy, int x, int y)
{
    std::vector<std::uint32_t> row;
    XImage *image =
        XGetImage(dpy, DefaultRootWindow(dpy), x, y, LABEL_WIDTH, 1, AllPlanes, ZPixmap);
    if (!image)
        return row;
    for (int i = 0; i < LABEL_WIDTH; ++i)
        row.push_back(static_cast<std::uint32_t>(XGetPixel(image, i, 0) & 0xffffff));
    XDestroyImage(image);
    return row;
}

bool uniform(const std::vector<std::uint32_t> &row, int from, int to)
{
    for (int i = from + 1; i < to; ++i) {
        if (row[i] != row[from])
            return false;
    }
    return true;
}

bool showsBars(const std::vector<std::uint32_t> &row)
{
    if (row.size() != LABEL_WIDTH)
        return false;
    for (int bar = 0; bar < LABEL_WIDTH / BAR_WIDTH; ++bar) {
        const int from = bar * BAR_WIDTH + 2, to = (bar + 1) * BAR_WIDTH - 2;
        if (!uniform(row, from, to))
            return false;
        for (int other = 0; other < bar; ++other) {
            if (row[other * BAR_WIDTH + 2] == row[from])
                return false;
        }
    }
    return true;
}

bool painted(const std::vector<std::uint32_t> &row)
{
    return row.size() == LABEL_WIDTH && uniform(row, 0, LABEL_WIDTH) && row[0] != 0;
}

pid_t start(char **program, const std::vector<char *> &environment)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (char *assignment : environment)
        putenv(assignment);
    // Its console output is not ours to show.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    execvp(program[0], program);
    _exit(127);
}

bool exited(pid_t pid, int *status, rusage *usage)
{
    return wait4(pid, status, WNOHANG, usage) == pid;
}

void closeWindow(Display *dpy, Window window)
{
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &event);
    XFlush(dpy);
}

int usage()
{
    std::fprintf(stderr,
                 "usage: startup_probe bars|painted [NAME=VALUE...] -- PROGRAM [ARGUMENT...]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    const bool bars = std::strcmp(argv[1], "bars") == 0;
    if (!bars && std::strcmp(argv[1], "painted") != 0)
        return usage();
    std::vector<char *> environment;
    int arg = 2;
    for (; arg < argc && std::strcmp(argv[arg], "--") != 0; ++arg)
        environment.push_back(argv[arg]);
    if (arg + 1 >= argc)
        return usage();
    char **program = argv + arg + 1;

    XSetErrorHandler(ignoreXError);
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "startup_probe: cannot open display\n");
        return 1;
    }
    // Top-level windows are children of the root: their mapping is reported here.
    XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
    XSync(dpy, False);

    const double started = nowMs();
    const pid_t pid = start(program, environment);
    if (pid < 0) {
        std::perror("startup_probe: fork");
        return 1;
    }

    int status = 0;
    rusage resources{};
    bool gone = false;
    Window window = None;
    double mapped = -1, shown = -1;
    while (!gone && shown < 0 && nowMs() - started < TIMEOUT_MS) {
        if (window == None) {
            // Wait for events, a millisecond at a time, to notice an early exit too.
            while (XPending(dpy) && window == None) {
                XEvent event;
                XNextEvent(dpy, &event);
                if (event.type == MapNotify && isMainWindow(dpy, event.xmap.window)) {
                    mapped = nowMs() - started;
                    window = event.xmap.window;
                }
            }
            if (window == None) {
                fd_set readable;
                FD_ZERO(&readable);
                FD_SET(ConnectionNumber(dpy), &readable);
                timeval tick = {0, 1000};
                select(ConnectionNumber(dpy) + 1, &readable, nullptr, nullptr, &tick);
            }
        } else {
            XWindowAttributes attributes;
            int x = 0, y = 0;
            Window child;
            if (XGetWindowAttributes(dpy, window, &attributes) &&
                XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) {
                const std::vector<std::uint32_t> row =
                    labelRow(dpy, x + LABEL_X, y + attributes.height / 2);
                if (bars ? showsBars(row) : painted(row))
                    shown = nowMs() - started;
            }
            if (shown < 0)
                usleep(500);
        }
        gone = exited(pid, &status, &resources);
    }

    if (window != None && !gone)
        closeWindow(dpy, window);
    const double deadline = nowMs() + 10000;
    while (!gone && nowMs() < deadline) {
        usleep(1000);
        gone = exited(pid, &status, &resources);
    }
    if (!gone) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &resources);
    }
    XCloseDisplay(dpy);

    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("mapped_ms=%.1f shown_ms=%.1f peak_rss_kib=%ld exit=%d\n", mapped, shown,
                resources.ru_maxrss, code);
    return shown >= 0 && code == 0 ? 0 : 1;
}
