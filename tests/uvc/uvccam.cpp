// An emulated USB webcam: a USB/IP server on 127.0.0.1 that is a UVC 1.1 camera, for
// `usbip attach -r 127.0.0.1 -b BUSID`, which puts it on vhci-hcd for uvcvideo to drive.
// One import per run: the camera's process ends when the host lets go of it (a detach).
// Each line it prints says what happened (the import, each stream and frame, the end).
#include "usbip.h"
#include "webcam.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using uvccam::Clock;

const char usage[] =
    "usage: uvccam [--port N] [--bus-id ID] [--bulk] [--frame FILE] [--mjpeg-only-at-640]\n"
    "              [--first-frame-delay MS] [--no-frames] [--error-frames N]\n"
    "              [--short-frames N]\n";

void say(const std::string &text)
{
    // The flush makes a line visible at once when stdout is a pipe or file, where it would
    // otherwise sit in the buffer.
    std::printf("uvccam: %s\n", text.c_str());
    std::fflush(stdout);
}

// Ends the process with status 1. Being noreturn, it lets callers go on without handling a failure
// value.
[[noreturn]] void fail(const std::string &text)
{
    std::fprintf(stderr, "uvccam: %s\n", text.c_str());
    std::exit(1);
}

struct Options {
    int port = 3240;
    std::string busId = "1-1";
    uvccam::Settings settings;
};

// Takes a whole decimal number from 0 to 1000000. An empty text, trailing characters as in "12x"
// and values too large for long, which strtol turns into LONG_MAX, all end the program. The upper
// bound also makes the conversion to int lossless.
int number(const char *text)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < 0 || value > 1000000)
        fail(std::string("not a number: ") + text);
    return int(value);
}

Options parse(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the option's value, so the loop's own ++i then steps past it. It may be
        // called once per option, and a missing value ends the program.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                fail(arg + " needs a value\n" + usage);
            return argv[++i];
        };
        if (arg == "--port") {
            options.port = number(value());
        } else if (arg == "--bus-id") {
            options.busId = value();
        } else if (arg == "--bulk") {
            options.settings.bulk = true;
        } else if (arg == "--frame") {
            const char *file = value();
            // A file that can't be opened reads as empty and is caught by the size check below, so
            // it needs no test of its own.
            std::ifstream in(file, std::ios::binary);
            options.settings.frame640.assign(std::istreambuf_iterator<char>(in), {});
            if (options.settings.frame640.size() != 640 * 480 * 2)
                fail(std::string(file) + " is no 640x480 YUYV frame (614400 bytes)");
        } else if (arg == "--mjpeg-only-at-640") {
            options.settings.mjpegOnlyAt640 = true;
        } else if (arg == "--first-frame-delay") {
            options.settings.firstFrameDelay = std::chrono::milliseconds(number(value()));
        } else if (arg == "--no-frames") {
            options.settings.noFrames = true;
        } else if (arg == "--error-frames") {
            options.settings.errorFrames = number(value());
        } else if (arg == "--short-frames") {
            options.settings.shortFrames = number(value());
        } else {
            fail("unknown argument " + arg + "\n" + usage);
        }
    }
    return options;
}

int listenOn(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(std::string("socket: ") + std::strerror(errno));
    // SO_REUSEADDR lets a new run bind the port while connections of an earlier run are still in
    // TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    // Bound to loopback, so the camera can be attached from this machine alone.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0)
        fail("cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno));
    return fd;
}

// Accepts connections until one imports the camera; a device list request is answered on
// the way.
int acceptImport(int listener, const usbip::DeviceInfo &device)
{
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A signal interrupting the wait is no failure; other errors end the program.
            if (errno == EINTR)
                continue;
            fail(std::string("accept: ") + std::strerror(errno));
        }
        // Replies are often small, and TCP_NODELAY sends them without waiting for earlier ones to
        // be acknowledged, which would delay control transfers and frames.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        // Connection doesn't close its descriptor, so returning fd below hands it to the caller
        // still open. On the other path it has to be closed here.
        usbip::Connection connection(fd);
        std::string why;
        if (connection.handshake(device, &why)) {
            say("imported as bus ID " + device.busId);
            return fd;
        }
        say(why);
        ::close(fd);
    }
}

// Serves URBs until the host closes the connection. Control transfers are answered at once;
// IN URBs of the stream wait for the camera's next payloads, those of the status endpoint
// until they are unlinked (the camera reports no status changes).
void serve(int fd, uvccam::Webcam &webcam)
{
    // A second Connection on the same descriptor loses nothing, since the one used for the
    // handshake buffered no input.
    usbip::Connection connection(fd);
    // URBs that have been received but not answered. They are appended at the back and stream URBs
    // are answered from the front, so the frame's bytes reach the host in the order of its
    // submissions.
    std::deque<usbip::Command> streamUrbs, statusUrbs;
    // The camera holds one pending event and a later one replaces it, so this runs right after the
    // calls that can set one.
    auto log = [&webcam] {
        const std::string event = webcam.takeEvent();
        if (!event.empty())
            say(event);
    };
    for (;;) {
        Clock::time_point now = Clock::now();
        // Answers waiting URBs for as long as the camera has something to send. In the middle of a
        // frame that is true regardless of the clock, so a frame goes out as fast as the host
        // supplies URBs.
        while (!streamUrbs.empty() && webcam.hasDataAt(now)) {
            std::vector<usbip::IsoPacket> iso;
            const std::vector<std::uint8_t> data = webcam.fill(streamUrbs.front(), now, &iso);
            log();
            if (!connection.replySubmit(streamUrbs.front(), 0, data.data(), data.size(), iso))
                return say("the host closed the connection");
            // Removed after the reply, because both fill and replySubmit read the URB at the
            // front.
            streamUrbs.pop_front();
            // Sending may have taken a while, so the next frame's due time is compared with a
            // fresh reading.
            now = Clock::now();
        }
        // -1 waits without limit for the host. A limit is needed when an URB is waiting and time
        // alone will make a frame due.
        int timeout = -1;
        if (!streamUrbs.empty() && webcam.streaming() && !webcam.hasDataAt(now)) {
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(webcam.nextFrameDue() - now);
            // The cast drops the fraction of a millisecond, so one is added to avoid waking early:
            // 12.7 ms left becomes 12, then 13. The minimum of 1 keeps an overdue time from giving
            // a negative timeout, which poll takes as no limit.
            timeout = int(std::max<long long>(1, wait.count() + 1));
        }
        pollfd socketReady{fd, POLLIN, 0};
        const int ready = ::poll(&socketReady, 1, timeout);
        if (ready < 0 && errno != EINTR)
            fail(std::string("poll: ") + std::strerror(errno));
        // A timeout or a signal leads back to the top, where a frame that has become due is sent.
        if (ready <= 0)
            continue;

        usbip::Command command;
        std::string why;
        if (!connection.receive(&command, &why))
            return say(why);
        if (command.command == usbip::cmdUnlink) {
            bool found = false;
            for (auto *urbs : {&streamUrbs, &statusUrbs})
                for (auto it = urbs->begin(); it != urbs->end(); ++it)
                    if (it->seqnum == command.unlinkSeqnum) {
                        // erase invalidates the iterator, so the inner loop must stop here. The
                        // outer loop goes on to the next queue with a new one.
                        urbs->erase(it);
                        found = true;
                        break;
                    }
            // Unlinked before it was answered: no RET_SUBMIT follows for it.
            connection.replyUnlink(command, found ? -ECONNRESET : 0);
        } else if (command.ep == 0) {
            const uvccam::ControlReply reply =
                webcam.control(command.setup, command.out, Clock::now());
            log();
            // A stall reports no bytes, an IN transfer the bytes it returns, and an OUT transfer
            // the bytes the host sent.
            const std::size_t length = reply.stall                         ? 0
                                       : command.direction == usbip::dirIn ? reply.data.size()
                                                                           : command.out.size();
            // A stalled endpoint shows up at the host as -EPIPE.
            connection.replySubmit(command, reply.stall ? -EPIPE : 0, reply.data.data(), length);
        } else if (command.ep == uvccam::Webcam::streamEndpoint &&
                   command.direction == usbip::dirIn) {
            // No answer yet: the loop above replies once the camera has data, or an unlink removes
            // the URB.
            streamUrbs.push_back(std::move(command));
        } else if (command.ep == uvccam::Webcam::statusEndpoint) {
            statusUrbs.push_back(std::move(command));
        } else {
            // Endpoints and directions the camera doesn't have are answered as a stall, so the
            // host isn't left waiting for the URB.
            connection.replySubmit(command, -EPIPE, nullptr, 0);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parse(argc, argv);
    uvccam::Webcam webcam(options.settings);
    const int listener = listenOn(options.port);
    say("listening on 127.0.0.1:" + std::to_string(options.port) + ", bus ID " + options.busId);
    // Returns once a host has imported the camera. The listener is closed right after, so no
    // second host can connect during the run.
    const int fd = acceptImport(listener, webcam.deviceInfo(options.busId));
    ::close(listener);
    serve(fd, webcam);
    ::close(fd);
    return 0;
}
