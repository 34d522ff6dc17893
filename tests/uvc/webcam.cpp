/*
 * Models the camera itself: descriptors, control requests and the video stream, with no I/O of its
 * own. control routes a setup packet to the standard or the class requests; the latter change the
 * controls map and the probe and commit settings. Streaming starts with an alternate setting, or
 * with the commit for a bulk camera, and uses whatever commit holds then. From there the caller
 * asks hasDataAt and, if it is true, calls fill, which begins a frame when none is under way and
 * cuts it into payloads. The current time is passed in by the caller, and takeEvent hands over the
 * text of the latest event.
 */
#include "webcam.h"

#include <linux/usb/ch9.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace uvccam {

namespace {

constexpr std::uint16_t vendorId = 0x1209;  // pid.codes
constexpr std::uint16_t productId = 0x0001; // its test ID
// The descriptor, the import reply and GET_CONFIGURATION all have to report this same value.
constexpr std::uint8_t configurationValue = 1;
// Interface numbers as the descriptors give them; classRequest compares the low byte of wIndex
// with them to find the target.
constexpr std::uint8_t controlInterface = 0;
constexpr std::uint8_t streamingInterface = 1;
// Entity IDs. The descriptors chain them by source, camera terminal to processing unit to output
// terminal, and the first two also form the upper byte of the keys in controls.
constexpr std::uint8_t cameraTerminal = 1;
constexpr std::uint8_t processingUnit = 2;
constexpr std::uint8_t outputTerminal = 3;
constexpr std::uint32_t clockFrequency = 48000000;
// Microframes of a high-speed bus per second.
constexpr std::uint32_t microframes = 8000;
constexpr std::uint16_t bulkPacket = 512;
// A bulk payload: one URB of uvcvideo's (32 packets of 512 bytes).
constexpr std::uint32_t bulkPayload = 16384;
// A payload header here is its length byte and its flag byte, with no time stamps.
constexpr std::size_t headerLength = 2;
// wMaxPacketSize of the alternate settings 1 to 5: bits 12..11 are the additional
// transactions per microframe of a high-bandwidth endpoint.
constexpr std::uint16_t isoPacketSizes[] = {128, 512, 1024, 0x0800 | 1024, 0x1000 | 1024};

// The position is the string descriptor's index. Entry 0 is null because index 0 asks for the
// language list, which stringDescriptor answers before it looks in here.
const char *const strings[] = {nullptr, "camsnap tests", "camsnap USB Webcam", "0001"};

constexpr std::uint8_t yuy2Guid[16] = {'Y',  'U',  'Y',  '2',  0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

std::uint32_t packetBytes(std::uint16_t maxPacketSize)
{
    // Bits 10..0 are the size of one transaction and bits 12..11 the number of extra ones: 0x0800
    // | 1024 gives 1024 * 2 = 2048 bytes, and 0x1000 | 1024 gives 1024 * 3 = 3072.
    return (maxPacketSize & 0x7ff) * (((maxPacketSize >> 11) & 3) + 1);
}

// Little-endian descriptor bytes.
class Bytes
{
  public:
    // Keeps the low byte of value, which the wider writers rely on. Returning *this lets a
    // descriptor be written as one chain in field order.
    Bytes &u8(unsigned value)
    {
        data.push_back(std::uint8_t(value));
        return *this;
    }
    Bytes &u16(unsigned value) { return u8(value & 0xff).u8(value >> 8); }
    Bytes &u32(std::uint32_t value) { return u16(value & 0xffff).u16(value >> 16); }
    Bytes &raw(const std::uint8_t *bytes, std::size_t size)
    {
        data.insert(data.end(), bytes, bytes + size);
        return *this;
    }
    Bytes &append(const Bytes &other) { return raw(other.data.data(), other.data.size()); }
    std::size_t size() const { return data.size(); }
    // Overwrites two bytes already written, for total lengths that are known only at the end. at +
    // 1 must lie within the data.
    void set16(std::size_t at, unsigned value)
    {
        data[at] = std::uint8_t(value & 0xff);
        data[at + 1] = std::uint8_t(value >> 8);
    }

    std::vector<std::uint8_t> data;
};

std::uint32_t frameBytes(const FrameSize &frame)
{
    // Two bytes per pixel, as in YUYV: 640x480 gives 614400. MJPEG frames use the same figure as
    // their upper limit.
    return std::uint32_t(frame.width) * frame.height * 2;
}

// Appends the low size bytes, lowest first. Through the unsigned cast a negative value keeps its
// two's complement form: -64 in two bytes is c0 ff.
void putValue(std::vector<std::uint8_t> &out, std::int32_t value, std::uint8_t size)
{
    for (std::uint8_t i = 0; i < size; ++i)
        out.push_back(std::uint8_t(std::uint32_t(value) >> (8 * i)));
}

// The inverse of putValue. Bytes missing from a short request count as 0, and bytes beyond size
// are ignored.
std::int32_t getValue(const std::vector<std::uint8_t> &in, std::uint8_t size)
{
    std::uint32_t value = 0;
    for (std::uint8_t i = 0; i < size && i < in.size(); ++i)
        value |= std::uint32_t(in[i]) << (8 * i);
    // Two-byte controls such as brightness and hue are signed.
    if (size == 2)
        return std::int16_t(value);
    return std::int32_t(value);
}

// The value of a control that a GET request other than GET_LEN and GET_INFO reads.
std::int32_t Control::*valueAsked(std::uint8_t request)
{
    // Returns a pointer to a member, so one line in classRequest serves five requests. GET_CUR
    // takes the default branch; other requests must be sorted out by the caller.
    switch (request) {
    case UVC_GET_MIN:
        return &Control::min;
    case UVC_GET_MAX:
        return &Control::max;
    case UVC_GET_RES:
        return &Control::res;
    case UVC_GET_DEF:
        return &Control::def;
    default:
        return &Control::cur;
    }
}

} // namespace

// A YUYV test picture whose luma rises from left to right while one chroma value rises and the
// other falls from top to bottom. Two pixels share four bytes, so width must be even: an odd one
// would write beyond the buffer.
std::vector<std::uint8_t> patternFrame(int width, int height)
{
    std::vector<std::uint8_t> frame(std::size_t(width) * std::size_t(height) * 2);
    std::uint8_t *at = frame.data();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 2, at += 4) {
            // Luma starts at 16: for a width of 640 the last pixel gets 16 + 639 * 219 / 640 =
            // 234.
            at[0] = std::uint8_t(16 + (x * 219) / width);
            at[1] = std::uint8_t((y * 255) / height);
            at[2] = std::uint8_t(16 + ((x + 1) * 219) / width);
            at[3] = std::uint8_t(255 - (y * 255) / height);
        }
    return frame;
}

Webcam::Webcam(Settings settings)
    : settings(std::move(settings))
{
    // Frame intervals in units of 100 ns, shortest first: 333333 is 30 frames a second, 666666 is
    // 15 and 1000000 is 10. The first is the default, and the last serves as the longest when bit
    // rates are computed.
    const std::vector<std::uint32_t> fast{333333, 666666, 1000000};
    const std::vector<std::uint32_t> slow{1000000, 2000000};
    // Position plus one is the format or frame index the host uses, so MJPEG is format 1.
    // this->settings is needed below because the plain name means the parameter, which has been
    // moved from.
    formats.push_back({true, {{640, 480, fast}, {320, 240, fast}, {1280, 720, fast}}});
    if (this->settings.mjpegOnlyAt640)
        formats.push_back({false, {{320, 240, fast}, {1280, 720, slow}}});
    else
        formats.push_back({false, {{640, 480, fast}, {320, 240, fast}, {1280, 720, slow}}});

    auto add = [this](std::uint8_t entity, std::uint8_t selector, Control control) {
        // The key joins entity and selector as they appear in a request: entity 2 with selector
        // 0x0a gives 0x020a.
        controls[std::uint16_t(entity << 8 | selector)] = control;
    };
    add(cameraTerminal, UVC_CT_AE_MODE_CONTROL, {1, 0, 0, 0x09, 0x08, 0x08});
    add(cameraTerminal, UVC_CT_EXPOSURE_TIME_ABSOLUTE_CONTROL, {4, 3, 2047, 1, 156, 156});
    add(processingUnit, UVC_PU_BRIGHTNESS_CONTROL, {2, -64, 64, 1, 0, 0});
    add(processingUnit, UVC_PU_CONTRAST_CONTROL, {2, 0, 95, 1, 32, 32});
    add(processingUnit, UVC_PU_HUE_CONTROL, {2, -2000, 2000, 1, 0, 0});
    add(processingUnit, UVC_PU_SATURATION_CONTROL, {2, 0, 100, 1, 64, 64});
    add(processingUnit, UVC_PU_SHARPNESS_CONTROL, {2, 0, 7, 1, 2, 2});
    add(processingUnit, UVC_PU_GAMMA_CONTROL, {2, 100, 300, 1, 100, 100});
    add(processingUnit, UVC_PU_WHITE_BALANCE_TEMPERATURE_CONTROL, {2, 2800, 6500, 1, 4600, 4600});
    add(processingUnit, UVC_PU_BACKLIGHT_COMPENSATION_CONTROL, {2, 0, 2, 1, 1, 1});
    add(processingUnit, UVC_PU_GAIN_CONTROL, {2, 0, 100, 1, 0, 0});
    add(processingUnit, UVC_PU_POWER_LINE_FREQUENCY_CONTROL, {1, 0, 2, 1, 1, 1});
    add(processingUnit, UVC_PU_WHITE_BALANCE_TEMPERATURE_AUTO_CONTROL, {1, 0, 1, 1, 1, 1});
    // Has to follow the filling of formats, which defaults reads. It also gives commit valid
    // indexes before the host has sent any.
    probe = commit = defaults();
}

usbip::DeviceInfo Webcam::deviceInfo(const std::string &busId) const
{
    // These values repeat those in deviceDescriptor and configurationDescriptor, and the two sets
    // must be changed together.
    usbip::DeviceInfo info;
    info.busId = busId;
    info.idVendor = vendorId;
    info.idProduct = productId;
    info.bcdDevice = 0x0100;
    info.deviceClass = USB_CLASS_MISC;
    info.deviceSubClass = 0x02; // common class
    info.deviceProtocol = 0x01; // interface association
    info.configurationValue = configurationValue;
    info.interfaces = {USB_CLASS_VIDEO, UVC_SC_VIDEOCONTROL,   0,
                       USB_CLASS_VIDEO, UVC_SC_VIDEOSTREAMING, 0};
    return info;
}

std::vector<std::uint8_t> Webcam::deviceDescriptor() const
{
    Bytes d;
    d.u8(USB_DT_DEVICE_SIZE).u8(USB_DT_DEVICE).u16(0x0200);
    d.u8(USB_CLASS_MISC).u8(0x02).u8(0x01).u8(64);
    d.u16(vendorId).u16(productId).u16(0x0100);
    // Indexes into strings for manufacturer, product and serial number, then the number of
    // configurations.
    d.u8(1).u8(2).u8(3).u8(1);
    return d.data;
}

std::vector<std::uint8_t> Webcam::configurationDescriptor() const
{
    // The video control interface and its class-specific descriptors.
    Bytes vc;
    // The descriptors are put together from the inside out, because the headers state total sizes
    // that are known only once their contents exist.
    vc.u8(UVC_DT_HEADER_SIZE(1)).u8(USB_DT_CS_INTERFACE).u8(UVC_VC_HEADER).u16(0x0110);
    const std::size_t vcTotalAt = vc.size();
    // The 0 holds the place of the total length, which set16 fills in below. The last two values
    // list the one streaming interface that belongs to this control interface.
    vc.u16(0).u32(clockFrequency).u8(1).u8(streamingInterface);
    vc.u8(UVC_DT_CAMERA_TERMINAL_SIZE(3)).u8(USB_DT_CS_INTERFACE).u8(UVC_VC_INPUT_TERMINAL);
    vc.u8(cameraTerminal).u16(UVC_ITT_CAMERA).u8(0).u8(0).u16(0).u16(0).u16(0);
    // Auto-exposure mode (bit 1) and absolute exposure time (bit 3).
    vc.u8(3).u8(0x0a).u8(0).u8(0);
    vc.u8(UVC_DT_PROCESSING_UNIT_SIZE(2)).u8(USB_DT_CS_INTERFACE).u8(UVC_VC_PROCESSING_UNIT);
    // The unit's own ID, then the ID of its source, and 2 bytes of control bits after the
    // multiplier field. A bit set there needs an entry in controls, since requests for a selector
    // without one are stalled.
    vc.u8(processingUnit).u8(cameraTerminal).u16(0).u8(2);
    // Brightness, contrast, hue, saturation, sharpness, gamma, white balance temperature
    // (bits 0-6), backlight compensation, gain, power line frequency (8-10), white balance
    // temperature auto (12).
    vc.u16(0x177f).u8(0).u8(0);
    vc.u8(UVC_DT_OUTPUT_TERMINAL_SIZE).u8(USB_DT_CS_INTERFACE).u8(UVC_VC_OUTPUT_TERMINAL);
    vc.u8(outputTerminal).u16(UVC_TT_STREAMING).u8(0).u8(processingUnit).u8(0);
    // Taken before the status endpoint is added, as the total covers the class-specific interface
    // descriptors alone.
    vc.set16(vcTotalAt, unsigned(vc.size()));

    // The streaming interface's class-specific descriptors.
    Bytes vs;
    vs.u8(UVC_DT_INPUT_HEADER_SIZE(std::size_t(formats.size()), 1)).u8(USB_DT_CS_INTERFACE);
    vs.u8(UVC_VS_INPUT_HEADER).u8(std::uint8_t(formats.size()));
    const std::size_t vsTotalAt = vs.size();
    vs.u16(0).u8(USB_DIR_IN | streamEndpoint).u8(0).u8(outputTerminal).u8(0).u8(0).u8(0).u8(1);
    // One byte of control bits for each format, none set. The size in the header descriptor
    // already counts them.
    for (std::size_t i = 0; i < formats.size(); ++i)
        vs.u8(0);
    for (std::size_t f = 0; f < formats.size(); ++f) {
        const Format &format = formats[f];
        // Indexes on the wire start at 1; negotiate subtracts 1 to get back to the position in
        // formats.
        const auto index = std::uint8_t(f + 1);
        const auto count = std::uint8_t(format.frames.size());
        if (format.mjpeg) {
            vs.u8(UVC_DT_FORMAT_MJPEG_SIZE).u8(USB_DT_CS_INTERFACE).u8(UVC_VS_FORMAT_MJPEG);
            vs.u8(index).u8(count).u8(1).u8(1).u8(0).u8(0).u8(0).u8(0);
        } else {
            vs.u8(UVC_DT_FORMAT_UNCOMPRESSED_SIZE).u8(USB_DT_CS_INTERFACE);
            vs.u8(UVC_VS_FORMAT_UNCOMPRESSED).u8(index).u8(count).raw(yuy2Guid, 16);
            // 16 bits per pixel and frame 1 as the default; the fields after them are zero.
            vs.u8(16).u8(1).u8(0).u8(0).u8(0).u8(0);
        }
        for (std::size_t i = 0; i < format.frames.size(); ++i) {
            const FrameSize &frame = format.frames[i];
            const auto intervals = std::uint8_t(frame.intervals.size());
            const std::uint32_t bytes = frameBytes(frame);
            const std::uint32_t bits = bytes * 8;
            // Both formats share this size macro, since their frame descriptors have the same
            // layout and differ in the subtype.
            vs.u8(UVC_DT_FRAME_UNCOMPRESSED_SIZE(intervals)).u8(USB_DT_CS_INTERFACE);
            vs.u8(format.mjpeg ? UVC_VS_FRAME_MJPEG : UVC_VS_FRAME_UNCOMPRESSED);
            vs.u8(std::uint8_t(i + 1)).u8(0).u16(frame.width).u16(frame.height);
            // The lowest bit rate comes from the longest interval, here the last in the list. For
            // 640x480, 614400 * 8 = 4915200 bits a frame at 10 frames a second make 49152000.
            vs.u32(bits * std::uint32_t(10000000 / frame.intervals.back()));
            // The highest rate comes from the shortest interval: 4915200 * 30 = 147456000 for
            // 640x480.
            vs.u32(bits * std::uint32_t(10000000 / *std::min_element(frame.intervals.begin(),
                                                                     frame.intervals.end())));
            // The default interval is the first one, the same that negotiate falls back on.
            vs.u32(bytes).u32(frame.intervals.front()).u8(intervals);
            for (std::uint32_t interval : frame.intervals)
                vs.u32(interval);
        }
        // BT.709 primaries and transfer, BT.601 (SMPTE 170M) matrix.
        vs.u8(UVC_DT_COLOR_MATCHING_SIZE).u8(USB_DT_CS_INTERFACE).u8(UVC_VS_COLORFORMAT);
        vs.u8(1).u8(1).u8(4);
    }
    // The total covers the header, the formats, their frames and the color descriptors, but no
    // endpoint.
    vs.set16(vsTotalAt, unsigned(vs.size()));

    auto interface = [](Bytes &d, std::uint8_t number, std::uint8_t alternate,
                        std::uint8_t endpoints, std::uint8_t subclass) {
        d.u8(USB_DT_INTERFACE_SIZE).u8(USB_DT_INTERFACE).u8(number).u8(alternate).u8(endpoints);
        d.u8(USB_CLASS_VIDEO).u8(subclass).u8(0).u8(0);
    };
    auto endpoint = [](Bytes &d, std::uint8_t address, std::uint8_t attributes,
                       std::uint16_t maxPacket, std::uint8_t interval) {
        d.u8(USB_DT_ENDPOINT_SIZE).u8(USB_DT_ENDPOINT).u8(address).u8(attributes);
        d.u16(maxPacket).u8(interval);
    };

    Bytes body;
    // Ties the two interfaces together as one video function. It has to stand before the first of
    // them.
    body.u8(USB_DT_INTERFACE_ASSOCIATION_SIZE).u8(USB_DT_INTERFACE_ASSOCIATION);
    body.u8(controlInterface).u8(2).u8(USB_CLASS_VIDEO).u8(UVC_SC_VIDEO_INTERFACE_COLLECTION);
    body.u8(0).u8(2);
    interface(body, controlInterface, 0, 1, UVC_SC_VIDEOCONTROL);
    body.append(vc);
    endpoint(body, USB_DIR_IN | statusEndpoint, USB_ENDPOINT_XFER_INT, 16, 8);
    // The class-specific endpoint descriptor belongs to the endpoint just before it, so the two
    // must stay adjacent.
    body.u8(UVC_DT_CONTROL_ENDPOINT_SIZE).u8(USB_DT_CS_ENDPOINT).u8(UVC_EP_INTERRUPT).u16(16);
    // Alternate setting 0 of an isochronous camera has no endpoint and so reserves no bandwidth
    // while idle. A bulk camera has no other setting, so its endpoint is here.
    interface(body, streamingInterface, 0, settings.bulk ? 1 : 0, UVC_SC_VIDEOSTREAMING);
    body.append(vs);
    if (settings.bulk) {
        endpoint(body, USB_DIR_IN | streamEndpoint, USB_ENDPOINT_XFER_BULK, bulkPacket, 0);
    } else {
        std::uint8_t alternate = 1;
        // Settings 1 to 5 follow the order of isoPacketSizes; SET_INTERFACE depends on this when
        // it looks up entry alternate - 1.
        for (std::uint16_t size : isoPacketSizes) {
            interface(body, streamingInterface, alternate++, 1, UVC_SC_VIDEOSTREAMING);
            endpoint(body, USB_DIR_IN | streamEndpoint,
                     USB_ENDPOINT_XFER_ISOC | USB_ENDPOINT_SYNC_ASYNC, size, 1);
        }
    }

    Bytes d;
    // The total length counts this descriptor too, so its own size is added to that of the body.
    d.u8(USB_DT_CONFIG_SIZE).u8(USB_DT_CONFIG).u16(unsigned(USB_DT_CONFIG_SIZE + body.size()));
    d.u8(2).u8(configurationValue).u8(0).u8(USB_CONFIG_ATT_ONE).u8(250); // 500 mA
    d.append(body);
    return d.data;
}

std::vector<std::uint8_t> Webcam::stringDescriptor(std::uint8_t index) const
{
    Bytes d;
    if (index == 0)
        return d.u8(4).u8(USB_DT_STRING).u16(0x0409).data;
    // An empty result makes standardRequest stall, which tells the host that there is no such
    // string.
    if (index >= sizeof strings / sizeof *strings)
        return {};
    const std::string text = strings[index];
    // Two bytes of header and two per character: "0001" takes 2 + 2 * 4 = 10.
    d.u8(std::uint8_t(2 + 2 * text.size())).u8(USB_DT_STRING);
    for (char c : text)
        d.u16(std::uint8_t(c));
    return d.data;
}

ControlReply Webcam::control(const std::uint8_t setup[8], const std::vector<std::uint8_t> &out,
                             Clock::time_point now)
{
    // The type bits of bmRequestType pick the handler. Vendor requests, like other types not
    // handled here, are stalled.
    const std::uint8_t type = setup[0] & USB_TYPE_MASK;
    ControlReply reply;
    if (type == USB_TYPE_STANDARD)
        reply = standardRequest(setup, now);
    else if (type == USB_TYPE_CLASS)
        reply = classRequest(setup, out, now);
    else
        reply.stall = true;
    // wLength, low byte first. The host may ask for less than there is: the first 9 bytes of the
    // configuration, for example, tell it the total length to ask for next.
    const std::size_t asked = std::size_t(setup[6] | setup[7] << 8);
    if (reply.data.size() > asked)
        reply.data.resize(asked);
    return reply;
}

ControlReply Webcam::standardRequest(const std::uint8_t setup[8], Clock::time_point now)
{
    const std::uint8_t request = setup[1];
    const unsigned value = unsigned(setup[2] | setup[3] << 8);
    const unsigned index = unsigned(setup[4] | setup[5] << 8);
    ControlReply reply;
    switch (request) {
    case USB_REQ_GET_DESCRIPTOR:
        // The high byte of wValue is the descriptor type and the low byte its index, which matters
        // for strings alone here.
        switch (value >> 8) {
        case USB_DT_DEVICE:
            reply.data = deviceDescriptor();
            break;
        case USB_DT_CONFIG:
            reply.data = configurationDescriptor();
            break;
        case USB_DT_STRING:
            reply.data = stringDescriptor(std::uint8_t(value));
            break;
        }
        // A type missing from the switch leaves the data empty and so is stalled, like an unknown
        // string.
        reply.stall = reply.data.empty();
        break;
    case USB_REQ_GET_STATUS:
        reply.data = {0, 0};
        break;
    case USB_REQ_GET_CONFIGURATION:
        reply.data = {configurationValue};
        break;
    case USB_REQ_GET_INTERFACE:
        reply.data = {std::uint8_t(index == streamingInterface ? alternate : 0)};
        break;
    case USB_REQ_SET_INTERFACE:
        // For the control interface, or a bulk camera, the request succeeds and changes nothing.
        if (index == streamingInterface && !settings.bulk) {
            // Five packet sizes allow settings 0 to 5. The check comes before the assignment, so a
            // refused request leaves the current setting and stream alone.
            if (value > sizeof isoPacketSizes / sizeof *isoPacketSizes) {
                reply.stall = true;
                break;
            }
            alternate = std::uint8_t(value);
            // Setting 0 is how the host ends an isochronous stream. Other settings start one, even
            // if a stream is already running.
            if (alternate == 0)
                stopStream();
            else
                startStream(now, "isochronous, alternate setting " + std::to_string(alternate) +
                                     ", " +
                                     std::to_string(packetBytes(isoPacketSizes[alternate - 1])) +
                                     " bytes a microframe");
        }
        break;
    case USB_REQ_CLEAR_FEATURE:
        // uvcvideo stops a bulk stream with CLEAR_FEATURE(ENDPOINT_HALT) on its endpoint.
        if ((setup[0] & USB_RECIP_MASK) == USB_RECIP_ENDPOINT &&
            (index & USB_ENDPOINT_NUMBER_MASK) == streamEndpoint && settings.bulk)
            stopStream();
        break;
    case USB_REQ_SET_CONFIGURATION:
    case USB_REQ_SET_FEATURE:
        // Accepted without effect: there is a single configuration, and streaming doesn't depend
        // on it being set.
        break;
    default:
        reply.stall = true;
    }
    return reply;
}

ControlReply Webcam::classRequest(const std::uint8_t setup[8], const std::vector<std::uint8_t> &out,
                                  Clock::time_point now)
{
    const std::uint8_t request = setup[1];
    // wValue carries the selector in its high byte; wIndex carries the interface in its low byte
    // and the entity in its high byte.
    const std::uint8_t selector = setup[3];
    const std::uint8_t interfaceNumber = setup[4];
    const std::uint8_t entity = setup[5];
    ControlReply reply;
    if ((setup[0] & USB_RECIP_MASK) != USB_RECIP_INTERFACE) {
        reply.stall = true;
        return reply;
    }
    // Entity 0 means the interface itself, which on the streaming side leads to the probe and
    // commit controls.
    if (interfaceNumber == streamingInterface && entity == 0) {
        reply = streamingControl(request, selector, out, now);
    } else if (interfaceNumber == controlInterface && entity == 0 &&
               selector == UVC_VC_REQUEST_ERROR_CODE_CONTROL && request == UVC_GET_CUR) {
        // Returns before requestError is updated below, so that reading the code doesn't change
        // it.
        reply.data = {requestError};
        return reply;
    } else {
        const auto found = controls.find(std::uint16_t(entity << 8 | selector));
        // Entities, selectors and interfaces without a matching control are stalled. The iterator
        // is used only after this test.
        if (interfaceNumber != controlInterface || found == controls.end()) {
            reply.stall = true;
        } else {
            Control &c = found->second;
            switch (request) {
            case UVC_SET_CUR:
                // A value out of range is pulled to the nearest limit instead of being refused: a
                // brightness of 100 is stored as 64. The inner std::min keeps the lower bound from
                // exceeding the upper one, which std::clamp requires.
                c.cur = std::clamp(getValue(out, c.size), std::min(c.min, c.max), c.max);
                break;
            case UVC_GET_CUR:
            case UVC_GET_MIN:
            case UVC_GET_MAX:
            case UVC_GET_RES:
            case UVC_GET_DEF:
                putValue(reply.data, c.*valueAsked(request), c.size);
                break;
            case UVC_GET_LEN:
                // The length of a control is itself reported in two bytes, whatever the control's
                // size.
                putValue(reply.data, c.size, 2);
                break;
            case UVC_GET_INFO:
                reply.data = {0x03}; // GET and SET supported
                break;
            default:
                reply.stall = true;
            }
        }
    }
    // 0x06: invalid control, 0x07: invalid request; the host reads it after a stall.
    requestError = reply.stall ? 0x06 : 0x00;
    return reply;
}

uvc_streaming_control Webcam::defaults() const
{
    // Zeroed, then pointed at the first format and frame. negotiate works out the remaining
    // fields, so the defaults obey the same rules as an answer to the host.
    uvc_streaming_control ctrl{};
    ctrl.bFormatIndex = 1;
    ctrl.bFrameIndex = 1;
    ctrl.dwFrameInterval = formats[0].frames[0].intervals.front();
    return negotiate(ctrl);
}

// The camera's answer to a probe: the nearest format, size and interval it has, and what
// they take.
uvc_streaming_control Webcam::negotiate(const uvc_streaming_control &asked) const
{
    uvc_streaming_control ctrl = asked;
    // Clamped before use as a position, so indexes from the host can't leave the vectors: with two
    // formats 0 becomes 1 and 9 becomes 2. The frame index is then clamped against the chosen
    // format's own list.
    ctrl.bFormatIndex = std::uint8_t(std::clamp<int>(asked.bFormatIndex, 1, int(formats.size())));
    const Format &format = formats[ctrl.bFormatIndex - 1];
    ctrl.bFrameIndex =
        std::uint8_t(std::clamp<int>(asked.bFrameIndex, 1, int(format.frames.size())));
    const FrameSize &frame = format.frames[ctrl.bFrameIndex - 1];
    // Picks the longest offered interval that isn't longer than the one asked for. With 333333,
    // 666666 and 1000000 on offer, 700000 first keeps 333333, moves to 666666 and passes over
    // 1000000. If all are longer, as for 100000, or if 0 is asked, the first one stays.
    std::uint32_t interval = frame.intervals.front();
    for (std::uint32_t offered : frame.intervals)
        if (asked.dwFrameInterval != 0 && offered <= asked.dwFrameInterval &&
            (interval > asked.dwFrameInterval || offered > interval))
            interval = offered;
    ctrl.dwFrameInterval = interval;
    ctrl.bmHint = 1;
    ctrl.wKeyFrameRate = ctrl.wPFrameRate = ctrl.wCompQuality = ctrl.wCompWindowSize = 0;
    ctrl.wDelay = 0;
    ctrl.dwMaxVideoFrameSize = frameBytes(frame);
    if (settings.bulk) {
        // Computed from neither size nor interval: a bulk stream reserves no bandwidth, so the
        // payload size is constant.
        ctrl.dwMaxPayloadTransferSize = bulkPayload;
    } else {
        // The stream's bytes a microframe, headers included; MJPEG takes a fifth or so.
        std::uint64_t perSecond = std::uint64_t(frameBytes(frame)) * 10000000u / interval;
        if (format.mjpeg)
            perSecond /= 5;
        // Rounded up, or the frame wouldn't fit its interval. YUYV 640x480 at interval 333333
        // makes 18432018 bytes a second, so 2305 a microframe and 2307 with the header. MJPEG at a
        // fifth needs 461 + 2 = 463. The host compares this with the packet sizes of the alternate
        // settings.
        const std::uint64_t need = (perSecond + microframes - 1) / microframes + headerLength;
        // No payload can exceed the largest packet size offered, 3072 bytes a microframe.
        ctrl.dwMaxPayloadTransferSize =
            std::uint32_t(std::min<std::uint64_t>(need, packetBytes(isoPacketSizes[4])));
    }
    ctrl.dwClockFrequency = clockFrequency;
    ctrl.bmFramingInfo = 0x03; // FID and EOF in every payload header
    ctrl.bPreferedVersion = ctrl.bMinVersion = ctrl.bMaxVersion = 1;
    return ctrl;
}

ControlReply Webcam::streamingControl(std::uint8_t request, std::uint8_t selector,
                                      const std::vector<std::uint8_t> &out, Clock::time_point now)
{
    ControlReply reply;
    if (selector != UVC_VS_PROBE_CONTROL && selector != UVC_VS_COMMIT_CONTROL) {
        reply.stall = true;
        return reply;
    }
    // Probe and commit behave alike but are stored apart, so a host can try out settings without
    // touching those the stream uses.
    uvc_streaming_control &ctrl = selector == UVC_VS_PROBE_CONTROL ? probe : commit;
    // Copies the struct as it lies in memory. The wire is little-endian, so this relies on the
    // machine being so too.
    auto send = [&reply](const uvc_streaming_control &value) {
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(&value);
        reply.data.assign(bytes, bytes + sizeof value);
    };
    switch (request) {
    case UVC_SET_CUR: {
        uvc_streaming_control asked{};
        // Copies no more than either side holds. A host that sends a shorter form of the struct
        // leaves the other fields at 0.
        std::memcpy(&asked, out.data(), std::min(out.size(), sizeof asked));
        // What is stored is the negotiated answer, not the request, so GET_CUR returns what the
        // camera will do and the stored indexes are valid.
        ctrl = negotiate(asked);
        // A bulk camera streams once committed: it has no alternate setting to wait for.
        if (selector == UVC_VS_COMMIT_CONTROL && settings.bulk)
            startStream(now, "bulk, " + std::to_string(bulkPayload) + "-byte payloads");
        break;
    }
    case UVC_GET_CUR:
        send(ctrl);
        break;
    case UVC_GET_MIN:
    case UVC_GET_MAX:
    case UVC_GET_DEF:
        // Minimum and maximum answer with the current settings; the default is worked out anew.
        send(request == UVC_GET_DEF ? defaults() : ctrl);
        break;
    case UVC_GET_LEN:
        putValue(reply.data, sizeof(uvc_streaming_control), 2);
        break;
    case UVC_GET_INFO:
        reply.data = {0x03};
        break;
    default:
        reply.stall = true;
    }
    return reply;
}

void Webcam::startStream(Clock::time_point now, const std::string &how)
{
    streamOn = true;
    // A frame left unfinished by an earlier stream is dropped, and the first payload will belong
    // to a new one.
    inFrame = false;
    // hasDataAt stays false until this moment, which is how the first frame is held back.
    due = now + settings.firstFrameDelay;
    // Uses commit and not probe. negotiate has kept its indexes within range, so they need no
    // check here.
    const Format &format = formats[commit.bFormatIndex - 1];
    const FrameSize &frame = format.frames[commit.bFrameIndex - 1];
    event = "stream on: " + std::string(format.mjpeg ? "MJPEG " : "YUYV ") +
            std::to_string(frame.width) + "x" + std::to_string(frame.height) + ", interval " +
            std::to_string(commit.dwFrameInterval) + " x 100 ns, " + how;
}

void Webcam::stopStream()
{
    // Stopping a stream that isn't running reports nothing, so a host that selects setting 0
    // beforehand causes no event.
    if (streamOn)
        event = "stream off";
    streamOn = false;
    inFrame = false;
}

bool Webcam::hasDataAt(Clock::time_point now) const
{
    // The due time matters between frames alone: once a frame has begun, its remaining payloads
    // are available at once. With noFrames set no frame begins, though the stream counts as on.
    return streamOn && (inFrame || (!settings.noFrames && now >= due));
}

std::vector<std::uint8_t> Webcam::frameImage(bool inverted) const
{
    const Format &format = formats[commit.bFormatIndex - 1];
    const FrameSize &frame = format.frames[commit.bFrameIndex - 1];
    std::vector<std::uint8_t> bytes;
    if (format.mjpeg) {
        // Start and end of image around a comment: the size of a JPEG stream, not a picture.
        const std::string text = "camsnap test frame " + std::to_string(frame.width) + "x" +
                                 std::to_string(frame.height);
        // The segment's length field counts its own two bytes. For 640x480 the text has 26
        // characters, so it holds 28 and the whole image is 6 + 26 + 2 = 34 bytes. The high byte
        // is fixed at 0, so the text must stay below 254 characters.
        bytes = {0xff, 0xd8, 0xff, 0xfe, 0, std::uint8_t(text.size() + 2)};
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0xff);
        bytes.push_back(0xd9);
        // MJPEG images return here, so inverted has no effect on them; flipping the bytes would
        // destroy the markers.
        return bytes;
    }
    // The frame given in the settings has the size of 640x480 YUYV and is used for that size
    // alone.
    if (frame.width == 640 && frame.height == 480 && !settings.frame640.empty())
        bytes = settings.frame640;
    else
        bytes = patternFrame(frame.width, frame.height);
    // Inverting makes a frame that is marked bad or cut short recognizable by its content if a
    // receiver passes it on.
    if (inverted)
        for (std::uint8_t &byte : bytes)
            byte = std::uint8_t(~byte);
    return bytes;
}

void Webcam::beginFrame(Clock::time_point now)
{
    // Frames with errors come first and cut ones after them. With errorFrames 2 and shortFrames 1,
    // counts 0 and 1 have the error bit, count 2 is cut, and from 3 on frames are normal.
    const bool error = framesStarted < settings.errorFrames;
    const bool cut = !error && framesStarted < settings.errorFrames + settings.shortFrames;
    image = frameImage(error || cut);
    // payload goes by the size of image, so the halved frame still closes with the end-of-frame
    // bit, just too early: 307200 bytes instead of 614400 for 640x480.
    if (cut)
        image.resize(image.size() / 2);
    ++framesStarted;
    sent = 0;
    // The frame ID flips with every frame; a receiver sees from it that a new frame has begun even
    // if the end of the last one was lost.
    fid ^= UVC_STREAM_FID;
    headerBits = std::uint8_t(fid | (error ? UVC_STREAM_ERR : 0));
    inFrame = true;
    const std::uint32_t interval = commit.dwFrameInterval;
    // The interval is in 100 ns units, so dividing by 10 gives microseconds: 333333 becomes 33333.
    // Counting from the previous due time keeps small delays from adding up, and the maximum with
    // now prevents a burst of overdue frames after a long pause.
    due = std::max(due + std::chrono::microseconds(interval / 10), now);
    event = "frame " + std::to_string(framesStarted) + ": " + std::to_string(image.size()) +
            " bytes" + (error ? ", error bit set" : "") + (cut ? ", ends early" : "");
}

// One payload of at most room bytes: its header, then as much of the frame as fits; the
// last one of the frame has the end-of-frame bit. After it, headers only, with the frame ID
// of the frame just ended, as a camera sends while it has nothing new.
std::size_t Webcam::payload(std::uint8_t *out, std::size_t room)
{
    // Without room for a header nothing is written and the frame doesn't advance, so the data
    // waits for the next packet.
    if (room < headerLength)
        return 0;
    std::uint8_t bits = std::uint8_t(UVC_STREAM_EOH | headerBits);
    std::size_t length = 0;
    if (inFrame) {
        // The header comes out of the same room: a 1024-byte packet carries up to 1022 bytes of
        // the image.
        length = std::min(room - headerLength, image.size() - sent);
        std::memcpy(out + headerLength, image.data() + sent, length);
        sent += length;
        // Clearing inFrame here lets the next call to fill begin a new frame, once hasDataAt
        // allows it.
        if (sent == image.size()) {
            bits |= UVC_STREAM_EOF;
            inFrame = false;
        }
    } else {
        // Built from fid and not headerBits, so the error bit isn't repeated after the frame has
        // ended.
        bits = std::uint8_t(UVC_STREAM_EOH | fid);
    }
    out[0] = headerLength;
    out[1] = bits;
    return headerLength + length;
}

std::vector<std::uint8_t> Webcam::fill(const usbip::Command &urb, Clock::time_point now,
                                       std::vector<usbip::IsoPacket> *iso)
{
    // Begins a frame without looking at the due time, so the caller has to ask hasDataAt first.
    if (!inFrame)
        beginFrame(now);
    // The length can't be negative here, as receive refuses such commands.
    std::vector<std::uint8_t> data(std::size_t(urb.transferLength));
    std::size_t used = 0;
    if (urb.iso.empty()) {
        // A bulk URB is one payload. With 16384 bytes of room a 614400-byte frame takes 37
        // payloads of 16382 image bytes and a last one of 8266.
        used = payload(data.data(), data.size());
    } else {
        *iso = urb.iso;
        for (usbip::IsoPacket &packet : *iso) {
            // Room is the smaller of the packet's length and what is left of the buffer, so packet
            // lengths that add up to more than the transfer can't cause a write past its end.
            const std::size_t room = std::min<std::size_t>(
                packet.length, data.size() - std::min<std::size_t>(used, data.size()));
            packet.actualLength = std::uint32_t(payload(data.data() + used, room));
            packet.status = 0;
            // Packets are packed back to back by actual length, not placed at their offsets, which
            // is the form replySubmit sends. Those after the end of the frame take 2 bytes, a
            // header alone.
            used += packet.actualLength;
        }
    }
    // Cut to what was written, because the caller reports the size as the length transferred.
    data.resize(used);
    return data;
}

std::string Webcam::takeEvent()
{
    std::string taken;
    // The swap leaves event empty, so an event is handed out once and a later call returns an
    // empty string.
    taken.swap(event);
    return taken;
}

} // namespace uvccam
