// A UVC 1.1 webcam as a high-speed USB device: its descriptors (an interface association of a
// video control interface with a camera terminal, a processing unit with the usual picture
// controls, an output terminal and a status endpoint, and a video streaming interface that
// lists MJPEG before YUYV at several sizes and frame intervals), its answers to standard and
// class requests, and its video stream as UVC payloads with the frame ID, end-of-frame and
// error bits a camera sets. Streaming is isochronous with several alternate settings, or
// bulk on a streaming interface with a single setting.
#pragma once

#include "usbip.h"

#include <linux/usb/video.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace uvccam {

using Clock = std::chrono::steady_clock;

// How a scenario's camera behaves.
struct Settings {
    bool bulk = false;
    // MJPEG is the only format at 640x480; YUYV is offered at the other sizes only.
    bool mjpegOnlyAt640 = false;
    // From the start of each stream to its first frame (exposure settling).
    std::chrono::milliseconds firstFrameDelay{0};
    bool noFrames = false;
    // The first so many frames the camera sends carry the error bit in every payload...
    int errorFrames = 0;
    // ...or end (end-of-frame bit set) after half of the image. Either way their pixels are
    // the fed frame's inverted, so that a picture made from them shows it.
    int shortFrames = 0;
    // The 640x480 YUYV frame (614400 bytes); empty: a pattern of the camera's own.
    std::vector<std::uint8_t> frame640;
};

struct FrameSize {
    std::uint16_t width, height;
    std::vector<std::uint32_t> intervals; // 100 ns units, the default first
};

struct Format {
    bool mjpeg;
    std::vector<FrameSize> frames;
};

// One control of an entity: its length and the values GET_MIN, GET_MAX, GET_RES, GET_DEF
// answer; SET_CUR changes the current one.
struct Control {
    std::uint8_t size;
    std::int32_t min, max, res, def, cur;
};

// The answer to a control transfer: its data (IN), or a stall.
struct ControlReply {
    bool stall = false;
    std::vector<std::uint8_t> data;
};

// The YUYV pattern the camera shows at sizes without a fed frame.
std::vector<std::uint8_t> patternFrame(int width, int height);

class Webcam
{
  public:
    static constexpr std::uint8_t streamEndpoint = 1; // 0x81, IN
    static constexpr std::uint8_t statusEndpoint = 3; // 0x83, IN, interrupt

    explicit Webcam(Settings settings);

    usbip::DeviceInfo deviceInfo(const std::string &busId) const;
    ControlReply control(const std::uint8_t setup[8], const std::vector<std::uint8_t> &out,
                         Clock::time_point now);

    bool streaming() const { return streamOn; }
    // Whether a frame is being sent or is due by now; when not, nextFrameDue() says when.
    bool hasDataAt(Clock::time_point now) const;
    Clock::time_point nextFrameDue() const { return due; }
    // Fills an IN URB of the stream: for isochronous URBs each packet's payload, packed, and
    // the packets' actual lengths. Call only when hasDataAt(now).
    std::vector<std::uint8_t> fill(const usbip::Command &urb, Clock::time_point now,
                                   std::vector<usbip::IsoPacket> *iso);
    // What happened last, for the log: empty when nothing worth a line.
    std::string takeEvent();

  private:
    std::vector<std::uint8_t> deviceDescriptor() const;
    std::vector<std::uint8_t> configurationDescriptor() const;
    std::vector<std::uint8_t> stringDescriptor(std::uint8_t index) const;
    ControlReply standardRequest(const std::uint8_t setup[8], Clock::time_point now);
    ControlReply classRequest(const std::uint8_t setup[8], const std::vector<std::uint8_t> &out,
                              Clock::time_point now);
    ControlReply streamingControl(std::uint8_t request, std::uint8_t selector,
                                  const std::vector<std::uint8_t> &out, Clock::time_point now);
    uvc_streaming_control negotiate(const uvc_streaming_control &asked) const;
    uvc_streaming_control defaults() const;
    void startStream(Clock::time_point now, const std::string &how);
    void stopStream();
    void beginFrame(Clock::time_point now);
    std::vector<std::uint8_t> frameImage(bool inverted) const;
    std::size_t payload(std::uint8_t *out, std::size_t room);

    Settings settings;
    std::vector<Format> formats;
    std::map<std::uint16_t, Control> controls; // by entity << 8 | selector
    uvc_streaming_control probe{}, commit{};
    std::uint8_t alternate = 0;
    std::uint8_t requestError = 0;

    bool streamOn = false;
    Clock::time_point due{};
    bool inFrame = false;
    std::vector<std::uint8_t> image;
    std::size_t sent = 0;
    std::uint8_t headerBits = 0;
    std::uint8_t fid = 0;
    int framesStarted = 0;
    std::string event;
};

} // namespace uvccam
