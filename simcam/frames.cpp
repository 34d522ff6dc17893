// Frame content: what the simulated hardware writes into a buffer at DQBUF. Colour bars or a
// solid colour in YUYV, rows stepped by the negotiated line length; the same noise every time
// for other pixel formats; or a file's bytes as they are. Damaged frames are noise of their own.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace simcam::internal {
namespace {

struct Yuv {
    std::uint8_t y, u, v;
};

// 100% colour bars, left to right.
constexpr Yuv kBars[8] = {
    {255, 128, 128}, {226, 0, 149}, {179, 171, 1},  {150, 44, 21},
    {105, 212, 235}, {76, 85, 255}, {29, 255, 107}, {0, 128, 128},
};

Yuv colourAt(const Config &config, const v4l2_pix_format &f, std::size_t x, std::size_t y)
{
    if (config.pattern == simcam::Pattern::Solid)
        return {config.solidY, config.solidU, config.solidV};
    const std::size_t barWidth = std::max<std::size_t>(1, f.width / 8);
    std::size_t bar = std::min<std::size_t>(7, x / barWidth);
    if (y < f.height / 8)
        bar = 7 - bar; // the top band runs the other way, so a flipped picture shows
    return kBars[bar];
}

// Rows stepped by bytesperline; the padding at the end of a row stays 0xEE.
std::vector<std::uint8_t> yuyvFrame(const Config &config, const v4l2_pix_format &f,
                                    std::size_t limit)
{
    const std::size_t width = f.width;
    const std::size_t step = f.bytesperline ? f.bytesperline : width * 2;
    const std::size_t pixelBytes = std::min(step, width * 2);
    std::vector<std::uint8_t> out(std::min<std::size_t>(limit, step * f.height), 0xEE);
    // A row depends only on whether it lies in the top band: each kind is made once.
    std::vector<std::uint8_t> kinds[2];
    for (std::size_t y = 0; y < f.height && y * step < out.size(); ++y) {
        const std::size_t end = std::min(pixelBytes, out.size() - y * step);
        std::vector<std::uint8_t> &kind = kinds[y < f.height / 8 ? 0 : 1];
        for (std::size_t b = kind.size(); b < end; ++b) {
            const std::size_t pair = b / 4 * 2; // first pixel of the Y U Y V group
            switch (b % 4) {
            case 0:
                kind.push_back(colourAt(config, f, pair, y).y);
                break;
            case 1:
                kind.push_back(colourAt(config, f, pair, y).u);
                break;
            case 2:
                kind.push_back(colourAt(config, f, pair + 1, y).y);
                break;
            default:
                kind.push_back(colourAt(config, f, pair, y).v);
                break;
            }
        }
        std::memcpy(out.data() + y * step, kind.data(), end);
    }
    return out;
}

// A fixed seed: every run shows the same noise.
std::vector<std::uint8_t> noiseFrame(std::size_t size, std::uint32_t seed)
{
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = seed;
    for (auto &byte : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x);
    }
    return out;
}

std::vector<std::uint8_t> fileFrame(const std::string &path, std::size_t limit)
{
    std::vector<std::uint8_t> out(limit);
    std::size_t got = 0;
    const int fd = next_open()(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        warn("cannot read the pattern file %s: %s", path.c_str(), std::strerror(errno));
        return {};
    }
    while (got < limit) {
        const ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    next_close()(fd);
    out.resize(got);
    return out;
}

} // namespace

std::vector<std::uint8_t> frameContent(const Config &config, const v4l2_pix_format &format,
                                       std::uint32_t length, std::uint32_t bytesused, bool damaged)
{
    // Not the noise of other pixel formats: a damaged frame never looks like a whole one.
    if (damaged)
        return noiseFrame(length, 0x9e3779b9);
    if (config.pattern == simcam::Pattern::File)
        return fileFrame(config.patternFile, length);
    if (format.pixelformat != V4L2_PIX_FMT_YUYV)
        return noiseFrame(length, 0x2545f491);
    return yuyvFrame(config, format, std::min(bytesused, length));
}

} // namespace simcam::internal
