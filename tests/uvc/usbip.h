// The USB/IP wire format as a device's side speaks it: the import handshake that
// `usbip attach` starts, then URBs submitted by vhci-hcd and the answers to them.
// All fields are big-endian on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbip {

constexpr std::uint16_t version = 0x0111;
constexpr std::uint16_t opReqDevlist = 0x8005;
constexpr std::uint16_t opRepDevlist = 0x0005;
constexpr std::uint16_t opReqImport = 0x8003;
constexpr std::uint16_t opRepImport = 0x0003;

constexpr std::uint32_t cmdSubmit = 1;
constexpr std::uint32_t cmdUnlink = 2;
constexpr std::uint32_t retSubmit = 3;
constexpr std::uint32_t retUnlink = 4;
constexpr std::uint32_t dirIn = 1;

// What the import reply says about the device (the rest comes from its descriptors).
struct DeviceInfo {
    std::string busId;
    std::uint32_t busNum = 1;
    std::uint32_t devNum = 2;
    std::uint32_t speed = 3; // USB_SPEED_HIGH
    std::uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
    std::uint8_t deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
    std::uint8_t configurationValue = 1, numConfigurations = 1;
    // class, subclass and protocol of each interface
    std::vector<std::uint8_t> interfaces;
};

struct IsoPacket {
    std::uint32_t offset = 0, length = 0, actualLength = 0;
    std::int32_t status = 0;
};

// One command from the host: a submitted URB, or the unlink of one.
struct Command {
    std::uint32_t command = 0, seqnum = 0, direction = 0, ep = 0;
    // CMD_SUBMIT
    std::uint32_t transferFlags = 0;
    std::int32_t transferLength = 0, startFrame = 0, numberOfPackets = 0, interval = 0;
    std::uint8_t setup[8] = {};
    std::vector<std::uint8_t> out; // the data of an OUT transfer
    std::vector<IsoPacket> iso;
    // CMD_UNLINK
    std::uint32_t unlinkSeqnum = 0;
};

// The device's end of an imported connection. Blocking I/O on a connected socket.
class Connection
{
  public:
    explicit Connection(int fd)
        : fd(fd)
    {
    }

    // Answers OP_REQ_DEVLIST (and returns false: the host hangs up) or OP_REQ_IMPORT for
    // device's bus ID (true: URBs follow). False too on anything else or a closed socket.
    bool handshake(const DeviceInfo &device, std::string *error);

    // False when the host closed the connection (a detach) or sent something malformed.
    bool receive(Command *command, std::string *error);

    // The answer to a submitted URB: length bytes done, for IN URBs the data (for
    // isochronous URBs, each packet's actual bytes back to back) and, for isochronous URBs,
    // the packets.
    bool replySubmit(const Command &urb, std::int32_t status, const std::uint8_t *data,
                     std::size_t length, const std::vector<IsoPacket> &iso = {});
    bool replyUnlink(const Command &unlink, std::int32_t status);

  private:
    bool readAll(void *data, std::size_t length);
    bool writeAll(const void *data, std::size_t length);

    int fd;
};

} // namespace usbip
