// The kernel's virtual camera (vivid) as the guest tests see it (tests/vm on amd64, tests/board
// on the emulated ARM board): v4l2-ctl to set and capture, vivid's colour bars, and the report
// the viewer must print for it, worked out from what vivid itself says it is.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace vivid {

inline const QString device = QStringLiteral("/dev/video0");
constexpr int frameBytes = 640 * 480 * 2;
// Generous: it only stops a broken run.
constexpr int toolWaitMs = 20000;

// vivid's 100% colour bars (test_pattern=1, osd_text_mode=2) at 640x480 YUYV, as
// `v4l2-ctl --stream-mmap --stream-count=1` captured them in the guest: all 480 rows
// alike, each bar 80 px (40 pairs) of one Y,U,V with no blending at the edges, so whole
// bars are compared. The screen colours are worked out by hand from
// B = Y + 1.772u, G = (Y - 0.34414u) - 0.71414v, R = Y + 1.402v (u = U-128, v = V-128),
// truncated toward zero and clamped to 0..255.
struct Bar {
    uchar y, u, v; // as captured, used to recognise a bars frame
    uchar r, g, b; // as the viewer must show it
};
inline const Bar bars[8] = {
    {234, 128, 128, 234, 234, 234}, // white:   u =    0, v =    0
    {209, 16, 146, 234, 234, 10},   // yellow:  u = -112, v =   18 -> 234.236 234.689 10.536
    {168, 165, 16, 10, 235, 233},   // cyan:    u =   37, v = -112 -> 10.976 235.251 233.564
    {144, 54, 34, 12, 236, 12},     // green:   u =  -74, v =  -94 -> 12.212 236.596 12.872
    {106, 201, 221, 236, 14, 235},  // magenta: u =   73, v =   93 -> 236.386 14.463 235.356
    {81, 90, 239, 236, 14, 13},     // red:     u =  -38, v =  111 -> 236.622 14.808 13.664
    {40, 239, 109, 13, 15, 236},    // blue:    u =  111, v =  -19 -> 13.362 15.369 236.692
    {16, 128, 128, 16, 16, 16},     // black:   u =    0, v =    0
};
constexpr int barWidth = 80;

// One row of a bars frame, as captured.
inline QByteArray barsRow()
{
    QByteArray row;
    for (const Bar &bar : bars)
        for (int pair = 0; pair < barWidth / 2; ++pair)
            row.append(char(bar.y)).append(char(bar.u)).append(char(bar.y)).append(char(bar.v));
    return row;
}

struct Result {
    bool finished = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline Result run(const QString &program, const QStringList &args,
                  const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    Result result;
    result.finished = process.waitForFinished(toolWaitMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// v4l2-ctl from PATH, or V4L2_CTL with its libraries in V4L2_CTL_LIBRARY_PATH (a foreign
// architecture's, unpacked rather than installed).
inline Result v4l2ctl(const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString libraries = qEnvironmentVariable("V4L2_CTL_LIBRARY_PATH");
    if (!libraries.isEmpty())
        env.insert(QStringLiteral("LD_LIBRARY_PATH"), libraries);
    return run(qEnvironmentVariable("V4L2_CTL", QStringLiteral("v4l2-ctl")),
               QStringList{"-d", device} + args, env);
}

// v4l2-ctl may exit 0 after a failed ioctl; it says so on standard error.
inline QString queryOrSet(const QStringList &args, QByteArray *out = nullptr)
{
    const Result result = v4l2ctl(args);
    if (out)
        *out = result.out;
    if (result.finished && result.exitCode == 0 && result.err.isEmpty())
        return QString();
    return QStringLiteral("v4l2-ctl %1: %2, status %3: %4")
        .arg(args.join(' '),
             result.finished ? QStringLiteral("finished") : QStringLiteral("did not finish"))
        .arg(result.exitCode)
        .arg(QString::fromLocal8Bit(result.err));
}

// vivid's 100% bars with no text over them and no buffer dropped, then the given controls
// ("name=value": the error injections are one-shot buttons, set right before a run). Returns
// what failed, or nothing.
inline QString showBars(const QStringList &controls = {})
{
    QString failure = queryOrSet(
        {"-c", "test_pattern=1", "-c", "osd_text_mode=2", "-c", "percentage_of_dropped_buffers=0"});
    for (int i = 0; failure.isEmpty() && i < controls.size(); ++i)
        failure = queryOrSet({"-c", controls[i]});
    return failure;
}

// Frames through memory-mapped buffers into file, 640x480 YUYV, as another program would take
// them; verbose, v4l2-ctl also says on standard error what each buffer came with (see
// bufferFlags). Busy or not, it exits 0: the frames it wrote are what count.
inline QByteArray captureFrame(const QString &file, QString *messages, int count = 1,
                               bool verbose = false)
{
    QFile::remove(file);
    QStringList args{"--set-fmt-video=width=640,height=480,pixelformat=YUYV", "--stream-mmap",
                     QStringLiteral("--stream-count=%1").arg(count), "--stream-to=" + file};
    if (verbose)
        args << "--verbose";
    const Result capture = v4l2ctl(args);
    *messages = capture.finished ? QString::fromLocal8Bit(capture.err)
                                 : QStringLiteral("v4l2-ctl did not finish capturing");
    QFile frame(file);
    return frame.open(QIODevice::ReadOnly) ? frame.readAll() : QByteArray();
}

// The flags of each buffer a verbose capture dequeued, in order, as v4l2-ctl lists them
// ("cap dqbuf: 0 seq: 0 bytesused: 614400 ts: 9.302498 (error, ts-monotonic, ts-src-eof)").
inline QList<QStringList> bufferFlags(const QString &messages)
{
    static const QRegularExpression dequeued(
        QStringLiteral("^cap dqbuf: \\d+ seq: .*\\(([^)]*)\\)$"),
        QRegularExpression::MultilineOption);
    QList<QStringList> flags;
    auto it = dequeued.globalMatch(messages);
    while (it.hasNext())
        flags << it.next().captured(1).split(QStringLiteral(", "));
    return flags;
}

// The flags that v4l2-ctl --list-formats appends to each description.
inline QString withoutFormatFlags(QString text)
{
    static const QRegularExpression flag(QStringLiteral(
        ", (compressed|emulated|continuous-bytestream|dyn-resolution|enc-cap-frame-interval|"
        "csc-colorspace|csc-ycbcr|csc-hsv|csc-quantization|csc-xfer-func|meta-line-based)$"));
    for (;;) {
        const QRegularExpressionMatch m = flag.match(text);
        if (!m.hasMatch())
            return text;
        text.chop(m.capturedLength());
    }
}

// What the viewer must print for the camera, as VIDIOC_QUERYCAP and VIDIOC_ENUM_FMT give it
// (v4l2-ctl -D and --list-formats tell).
struct Identity {
    QString busInfo;
    QString driverVersion;
    QString capabilities;
    QStringList formatLines;
};

// The driver version and capabilities that v4l2-ctl -D printed (info), as the viewer prints
// them. Empty when identity is filled in, else what went wrong.
inline QString readDriverInfo(const QByteArray &info, Identity *identity)
{
    const QRegularExpressionMatch version =
        QRegularExpression(QStringLiteral("Driver version\\s*: (\\d+)\\.(\\d+)\\.(\\d+)"))
            .match(QString::fromLatin1(info));
    const QRegularExpressionMatch caps =
        QRegularExpression(QStringLiteral("\tCapabilities\\s*: 0x([0-9a-f]+)"))
            .match(QString::fromLatin1(info));
    if (!version.hasMatch() || !caps.hasMatch())
        return QStringLiteral("no driver version or capabilities in: ") +
               QString::fromLocal8Bit(info);
    identity->driverVersion =
        QString::number((version.captured(1).toInt() << 16) | (version.captured(2).toInt() << 8) |
                        version.captured(3).toInt());
    identity->capabilities = QString::number(caps.captured(1).toUInt(nullptr, 16), 16);
    return QString();
}

// Fills identity in from what v4l2-ctl -D (info) and --list-formats (formats) printed for a
// vivid device; empty when it could, else what went wrong.
inline QString parseIdentity(const QByteArray &info, const QByteArray &formats, Identity *identity)
{
    if (!info.contains("Driver name      : vivid"))
        return QStringLiteral("not vivid: ") + QString::fromLocal8Bit(info);
    const QString failure = readDriverInfo(info, identity);
    if (!failure.isEmpty())
        return failure;
    const QRegularExpressionMatch bus =
        QRegularExpression(QStringLiteral("Bus info\\s*: (\\S+)")).match(QString::fromLatin1(info));
    if (!bus.hasMatch())
        return QStringLiteral("no bus in: ") + QString::fromLocal8Bit(info);
    identity->busInfo = bus.captured(1);

    const QRegularExpression entry(QStringLiteral("^\t\\[(\\d+)\\]: '[^']*' \\((.*)\\)$"));
    identity->formatLines.clear();
    for (const QString &line : QString::fromUtf8(formats).split('\n')) {
        const QRegularExpressionMatch m = entry.match(line);
        if (m.hasMatch())
            identity->formatLines << QStringLiteral("\t%1.%2")
                                         .arg(m.captured(1).toInt() + 1)
                                         .arg(withoutFormatFlags(m.captured(2)));
    }
    if (identity->formatLines.value(0) != QLatin1String("\t1.YUYV 4:2:2"))
        return QStringLiteral("YUYV is not the first format: ") + QString::fromUtf8(formats);
    return QString();
}

// Empty when identity is filled in from the device, else what went wrong.
inline QString readIdentity(Identity *identity)
{
    QByteArray info, formats;
    QString failure = queryOrSet({"-D"}, &info);
    if (failure.isEmpty())
        failure = queryOrSet({"--list-formats"}, &formats);
    return failure.isEmpty() ? parseIdentity(info, formats, identity) : failure;
}

// The report's lines up to the set-up's last, "init ... [OK]"; the grab's lines follow.
inline QStringList expectedReport(const Identity &identity)
{
    return QStringList{
               "driver:\t\tvivid",
               "card:\t\tvivid",
               "bus_info:\t" + identity.busInfo,
               "version:\t" + identity.driverVersion,
               "capabili ties:\t" + identity.capabilities,
               "Device /dev/video0: supports capture.",
               "Device /dev/video0: supports streaming.",
               "Support format:",
           } +
           identity.formatLines +
           QStringList{
               "fmt.type:\t\t1",
               "pix.pixelformat:\tYUYV",
               "pix.height:\t\t480",
               "pix.width:\t\t640",
               // vivid's webcam input is progressive: it answers the interlaced request with NONE.
               "pix.field:\t\t1",
               "init /dev/video0 \t[OK]",
           };
}

} // namespace vivid
