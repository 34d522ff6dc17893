/*
 * Builds and parses the device's end of USB/IP on one connected socket. handshake has to come
 * first: it answers a single request, and when it returns true the stream carries commands from
 * then on. receive turns a command header, with any OUT data and packet descriptors behind it,
 * into a Command, which the caller hands back to replySubmit or replyUnlink so that its seqnum
 * returns to the host. Replies are assembled whole in a byte vector and go out through one
 * writeAll.
 */
#include "usbip.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace usbip {

namespace {

// Commands and their replies both start with a header of this size. Bytes that a command leaves
// unused are padding that still has to be read or sent, or the stream loses its alignment.
constexpr std::size_t headerBytes = 48;
constexpr std::size_t busIdBytes = 32;
constexpr std::size_t pathBytes = 256;
// vhci-hcd's own bound on packets per URB.
constexpr std::int32_t maxIsoPackets = 1024;

void put16(std::vector<std::uint8_t> &out, std::uint32_t value)
{
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

void put32(std::vector<std::uint8_t> &out, std::uint32_t value)
{
    put16(out, value >> 16);
    put16(out, value & 0xffff);
}

// Appends a field of exactly size bytes. The resize zeroes it and at most size - 1 bytes are
// copied, so the text ends in a NUL even when cut: 40 characters in a 32-byte field keep 31. size
// must not be 0.
void putText(std::vector<std::uint8_t> &out, const std::string &text, std::size_t size)
{
    std::size_t start = out.size();
    out.resize(start + size, 0);
    std::memcpy(out.data() + start, text.data(), text.size() < size ? text.size() : size - 1);
}

std::uint32_t get32(const std::uint8_t *in)
{
    // A byte promotes to signed int, so the casts come before the shifts: a first byte of 128 or
    // more moved up by 24 would reach the sign bit.
    return std::uint32_t(in[0]) << 24 | std::uint32_t(in[1]) << 16 | std::uint32_t(in[2]) << 8 |
           in[3];
}

std::uint16_t get16(const std::uint8_t *in)
{
    return std::uint16_t(in[0] << 8 | in[1]);
}

// The device as OP_REP_DEVLIST and OP_REP_IMPORT describe it.
void putDevice(std::vector<std::uint8_t> &out, const DeviceInfo &device)
{
    // The record takes 312 bytes: 256 + 32 of text, 12 for three 32-bit fields, 6 for three 16-bit
    // ones and 6 single bytes. It carries no length of its own, so order and widths are fixed.
    putText(out, "/sys/devices/platform/uvccam/" + device.busId, pathBytes);
    putText(out, device.busId, busIdBytes);
    put32(out, device.busNum);
    put32(out, device.devNum);
    put32(out, device.speed);
    put16(out, device.idVendor);
    put16(out, device.idProduct);
    put16(out, device.bcdDevice);
    out.push_back(device.deviceClass);
    out.push_back(device.deviceSubClass);
    out.push_back(device.deviceProtocol);
    out.push_back(device.configurationValue);
    out.push_back(device.numConfigurations);
    // interfaces holds three bytes per interface, so six bytes make a count of 2.
    out.push_back(std::uint8_t(device.interfaces.size() / 3));
}

// Writes the first 20 of a reply's 48 header bytes; the caller supplies the other 28.
void putBasic(std::vector<std::uint8_t> &out, std::uint32_t command, std::uint32_t seqnum)
{
    put32(out, command);
    put32(out, seqnum);
    // devid, direction and ep are the host's: the device answers with zeros.
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
}

} // namespace

bool Connection::readAll(void *data, std::size_t length)
{
    auto *at = static_cast<std::uint8_t *>(data);
    while (length > 0) {
        // A stream socket may deliver less than asked, so the loop advances by what arrived. A
        // result of 0 is the end of the stream and counts as failure, even after part of the data.
        const ssize_t got = ::read(fd, at, length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        length -= std::size_t(got);
    }
    return true;
}

bool Connection::writeAll(const void *data, std::size_t length)
{
    const auto *at = static_cast<const std::uint8_t *>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the process.
        const ssize_t sent = ::send(fd, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
        length -= std::size_t(sent);
    }
    return true;
}

bool Connection::handshake(const DeviceInfo &device, std::string *error)
{
    std::uint8_t op[8];
    if (!readAll(op, sizeof op)) {
        *error = "the host closed the connection before its request";
        return false;
    }
    // The request's 8 bytes are version, code and status; the code alone decides what follows.
    const std::uint16_t code = get16(op + 2);
    std::vector<std::uint8_t> reply;
    if (code == opReqDevlist) {
        put16(reply, version);
        put16(reply, opRepDevlist);
        put32(reply, 0);
        put32(reply, 1);
        putDevice(reply, device);
        // Three bytes per interface plus one of padding. The bound i + 2 < size drops an
        // incomplete triple, which keeps the number of entries equal to the count putDevice wrote.
        for (std::size_t i = 0; i + 2 < device.interfaces.size(); i += 3) {
            reply.insert(reply.end(), device.interfaces.begin() + long(i),
                         device.interfaces.begin() + long(i) + 3);
            reply.push_back(0);
        }
        writeAll(reply.data(), reply.size());
        *error = "device list sent";
        return false;
    }
    if (code != opReqImport) {
        *error = "unknown request " + std::to_string(code);
        return false;
    }
    // One byte longer than the field and zeroed, so the ID is terminated even if the host fills
    // all 32 bytes.
    char busId[busIdBytes + 1] = {};
    if (!readAll(busId, busIdBytes)) {
        *error = "the import request is cut short";
        return false;
    }
    const bool known = device.busId == busId;
    put16(reply, version);
    put16(reply, opRepImport);
    // A nonzero status tells the host that the import failed, and the device record is then left
    // out.
    put32(reply, known ? 0 : 1);
    if (known)
        putDevice(reply, device);
    if (!writeAll(reply.data(), reply.size()) || !known) {
        *error = std::string("no device ") + busId;
        return false;
    }
    return true;
}

bool Connection::receive(Command *command, std::string *error)
{
    std::uint8_t header[headerBytes];
    if (!readAll(header, sizeof header)) {
        *error = "the host closed the connection";
        return false;
    }
    *command = Command();
    command->command = get32(header);
    command->seqnum = get32(header + 4);
    command->direction = get32(header + 12);
    command->ep = get32(header + 16);
    if (command->command == cmdUnlink) {
        // Bytes 20 to 23 mean different things by command: the seqnum to cancel here, the transfer
        // flags in a submit.
        command->unlinkSeqnum = get32(header + 20);
        return true;
    }
    if (command->command != cmdSubmit) {
        *error = "unknown command " + std::to_string(command->command);
        return false;
    }
    command->transferFlags = get32(header + 20);
    command->transferLength = std::int32_t(get32(header + 24));
    command->startFrame = std::int32_t(get32(header + 28));
    command->numberOfPackets = std::int32_t(get32(header + 32));
    command->interval = std::int32_t(get32(header + 36));
    std::memcpy(command->setup, header + 40, sizeof command->setup);
    // Refused before the conversions to std::size_t, which would turn a negative length into a
    // huge one.
    if (command->transferLength < 0) {
        *error = "negative transfer length";
        return false;
    }
    // For an IN transfer the length is the room the host offers, and no data follows the header.
    if (command->direction != dirIn && command->transferLength > 0) {
        command->out.resize(std::size_t(command->transferLength));
        if (!readAll(command->out.data(), command->out.size())) {
            *error = "OUT data cut short";
            return false;
        }
    }
    // Not isochronous: 0 or 0xffffffff.
    if (command->numberOfPackets > 0) {
        // 0xffffffff becomes -1 as a signed number and skips this block like 0. The bound is
        // checked before memory is set aside for the packets.
        if (command->numberOfPackets > maxIsoPackets) {
            *error = "too many isochronous packets";
            return false;
        }
        command->iso.resize(std::size_t(command->numberOfPackets));
        for (IsoPacket &packet : command->iso) {
            // A descriptor is 16 bytes, of which offset and length are taken. Actual length and
            // status are the device's to fill in, so they keep their zeros.
            std::uint8_t raw[16];
            if (!readAll(raw, sizeof raw)) {
                *error = "isochronous descriptors cut short";
                return false;
            }
            packet.offset = get32(raw);
            packet.length = get32(raw + 4);
        }
    }
    return true;
}

bool Connection::replySubmit(const Command &urb, std::int32_t status, const std::uint8_t *data,
                             std::size_t length, const std::vector<IsoPacket> &iso)
{
    std::vector<std::uint8_t> reply;
    reply.reserve(headerBytes + length + 16 * iso.size());
    // 20 bytes here and seven 32-bit fields below make up the 48 of the header.
    putBasic(reply, retSubmit, urb.seqnum);
    put32(reply, std::uint32_t(status));
    put32(reply, std::uint32_t(length));
    put32(reply, std::uint32_t(urb.startFrame));
    put32(reply, std::uint32_t(urb.numberOfPackets));
    put32(reply, 0); // error_count
    put32(reply, 0);
    put32(reply, 0);
    // OUT data went to the device: only its length comes back.
    if (urb.direction == dirIn && length > 0)
        reply.insert(reply.end(), data, data + length);
    for (const IsoPacket &packet : iso) {
        put32(reply, packet.offset);
        put32(reply, packet.length);
        put32(reply, packet.actualLength);
        put32(reply, std::uint32_t(packet.status));
    }
    return writeAll(reply.data(), reply.size());
}

bool Connection::replyUnlink(const Command &unlink, std::int32_t status)
{
    std::vector<std::uint8_t> reply;
    putBasic(reply, retUnlink, unlink.seqnum);
    put32(reply, std::uint32_t(status));
    // 24 bytes are filled so far; the rest of the header goes out as zeros.
    reply.resize(headerBytes, 0);
    return writeAll(reply.data(), reply.size());
}

} // namespace usbip
