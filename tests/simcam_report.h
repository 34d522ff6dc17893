// The capture module's set-up report for the simulated camera's default identity,
// as the tests compare it, in the pieces that scenarios recombine.
#pragma once

#include <QByteArray>

namespace simcamReport {

inline const QByteArray identity = "driver:\t\tsimcam\n"
                                   "card:\t\tSimulated Camera\n"
                                   "bus_info:\tplatform:simcam-0\n"
                                   "version:\t393472\n"
                                   "capabili ties:\t4000001\n"
                                   "Device /dev/video0: supports capture.\n"
                                   "Device /dev/video0: supports streaming.\n";
inline const QByteArray formatsHeading = "Support format:\n";
inline const QByteArray yuyvListed = "\t1.YUYV 4:2:2\n";

// The format the driver reported (interlaced, as requested) and the closing line.
inline QByteArray negotiated(const char *fourcc, int height, int width)
{
    return QByteArray("fmt.type:\t\t1\n") + "pix.pixelformat:\t" + fourcc + "\n" +
           "pix.height:\t\t" + QByteArray::number(height) + "\n" + "pix.width:\t\t" +
           QByteArray::number(width) + "\n" + "pix.field:\t\t4\n" + "init /dev/video0 \t[OK]\n";
}

inline const QByteArray workingSetup =
    identity + formatsHeading + yuyvListed + negotiated("YUYV", 480, 640);

} // namespace simcamReport
