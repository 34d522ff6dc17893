// The board's screen as Qt's linuxfb draws on it, read back and painted over by the tests
// that run on the emulated board, or read from a copy of it (tests/images).
#pragma once

#include <QFile>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstddef>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

const QString framebufferDevice = QStringLiteral("/dev/fb0");
// Painted over the whole screen before each start: no window, bars or label has it, so a
// screen free of it has been painted anew, and a picture left from an earlier run is gone.
constexpr QRgb marker = 0xffff00ff;
// Qt's linuxfb ends the process from its own SIGINT/SIGTERM handler with this status.
constexpr int linuxfbSignalStatus = 1;

// A screen of GEOMETRY held in BYTES (SIZE of them) as 32 bpp XRGB8888 rows STRIDE bytes
// apart, as /dev/fb0 or a copy of it holds it; the unused byte of each pixel is ignored. A null
// image where the bytes are too few.
inline QImage xrgbScreen(const uchar *bytes, std::size_t size, QSize geometry, int stride)
{
    if (stride < 4 * geometry.width() ||
        size < std::size_t(stride) * std::size_t(geometry.height()))
        return QImage();
    QImage screen(geometry, QImage::Format_RGB32);
    for (int y = 0; y < geometry.height(); ++y) {
        const auto *in = reinterpret_cast<const quint32 *>(bytes + std::size_t(y) * stride);
        auto *out = reinterpret_cast<QRgb *>(screen.scanLine(y));
        for (int x = 0; x < geometry.width(); ++x)
            out[x] = in[x] | 0xff000000u;
    }
    return screen;
}

// /dev/fb0 as Qt's linuxfb draws on it: 32 bpp XRGB8888, rows stride bytes apart.
class Framebuffer
{
  public:
    ~Framebuffer()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // Empty when the device is open and its geometry known, else what went wrong.
    QString open()
    {
        const QString sysfs = QStringLiteral("/sys/class/graphics/fb0/");
        const QStringList size = attribute(sysfs + "virtual_size").split(',');
        stride = attribute(sysfs + "stride").toInt();
        const int bits = attribute(sysfs + "bits_per_pixel").toInt();
        if (size.size() != 2 || bits != 32 || stride < 4 * size.value(0).toInt())
            return QStringLiteral("fb0: size %1, stride %2, %3 bits per pixel")
                .arg(size.join(','))
                .arg(stride)
                .arg(bits);
        geometry = QSize(size[0].toInt(), size[1].toInt());
        fd = ::open(QFile::encodeName(framebufferDevice).constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return QStringLiteral("cannot open %1: %2").arg(framebufferDevice, qt_error_string());
        bytes.resize(std::size_t(stride) * std::size_t(geometry.height()));
        return QString();
    }

    QSize size() const { return geometry; }

    // The screen as it is shown now.
    QImage read()
    {
        if (::pread(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
            return QImage();
        return xrgbScreen(bytes.data(), bytes.size(), geometry, stride);
    }

    bool fill(QRgb colour)
    {
        std::vector<quint32> row(std::size_t(stride) / 4, quint32(colour));
        for (int y = 0; y < geometry.height(); ++y)
            if (::pwrite(fd, row.data(), std::size_t(stride), off_t(y) * stride) != stride)
                return false;
        return true;
    }

  private:
    static QString attribute(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed()
                                              : QString();
    }

    int fd = -1;
    int stride = 0;
    QSize geometry;
    std::vector<uchar> bytes;
};

inline bool containsColour(const QImage &screen, QRgb colour)
{
    for (int y = 0; y < screen.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(screen.constScanLine(y));
        if (std::find(row, row + screen.width(), colour) != row + screen.width())
            return true;
    }
    return false;
}
