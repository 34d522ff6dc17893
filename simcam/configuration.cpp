// Reading the environment into the configuration: SIMCAM_* variables, each parsed into its
// Config field. A malformed value is reported once and leaves the default in place.
#include "internal.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace simcam::internal {

// Formats into a fixed buffer, so a message longer than 511 characters is cut, not overrun. This
// matters because fromEnv passes in whole environment values of any length.
void warn(const char *format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    std::fprintf(stderr, "simcam: %s\n", line);
}

namespace {

// Steps as the environment spells them.
struct StepName {
    Step step;
    const char *name;
};

// The one table of spellings: a step left out of it cannot be named in SIMCAM_FAIL or
// SIMCAM_EINTR.
constexpr StepName kStepNames[] = {
    {Step::Open, "open"},         {Step::QueryCap, "querycap"}, {Step::EnumFmt, "enum_fmt"},
    {Step::SetFmt, "s_fmt"},      {Step::GetFmt, "g_fmt"},      {Step::ReqBufs, "reqbufs"},
    {Step::QueryBuf, "querybuf"}, {Step::Mmap, "mmap"},         {Step::QBuf, "qbuf"},
    {Step::StreamOn, "streamon"}, {Step::DqBuf, "dqbuf"},       {Step::StreamOff, "streamoff"},
};

// Matches the whole name, case included, and leaves step untouched when nothing fits.
bool stepFromName(const std::string &name, Step &step)
{
    for (const auto &s : kStepNames) {
        if (name == s.name) {
            step = s.step;
            return true;
        }
    }
    return false;
}

// The steps that may carry an "@N" suffix in SIMCAM_FAIL; parseFailures refuses the suffix on the
// others.
bool stepHasIndex(Step step)
{
    return step == Step::QueryBuf || step == Step::Mmap || step == Step::QBuf;
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. That is
// why the list parsers test for an empty text before they call it.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // At the last part end is npos, and substr cuts the oversized count down to what is left
        // of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Plain digits only: strtoull alone would take signs and leading blanks.
bool parseNumber(const std::string &text, int base, unsigned long long max,
                 unsigned long long &value)
{
    // Hexadecimal digits pass here for base 10 too; a text such as "f" is then refused below,
    // because strtoull stops at its first character. The cast is needed as isxdigit is undefined
    // for negative char values.
    if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text[0])))
        return false;
    // strtoull reports overflow through errno but never clears it, so an old value would make a
    // good number look bad.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // The end check refuses trailing text such as "12ms", and the max check narrows the result to
    // the caller's type.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    value = v;
    return true;
}

bool parseU32(const std::string &text, std::uint32_t &value)
{
    unsigned long long v;
    if (!parseNumber(text, 10, UINT32_MAX, v))
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// Takes the minus sign off before parseNumber, which refuses signs. The magnitude is limited to
// INT_MAX, so negating it cannot overflow; the lowest value accepted is -INT_MAX. A lone "-"
// leaves an empty text and fails.
bool parseInt(const std::string &text, int &value)
{
    const bool negative = !text.empty() && text[0] == '-';
    unsigned long long v;
    if (!parseNumber(negative ? text.substr(1) : text, 10, INT_MAX, v))
        return false;
    value = negative ? -static_cast<int>(v) : static_cast<int>(v);
    return true;
}

bool hasHexPrefix(const std::string &text)
{
    // At least one character must follow the prefix, so a bare "0x" does not count as one.
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

bool parseBool(const std::string &text, bool &value)
{
    if (text != "0" && text != "1")
        return false;
    value = text == "1";
    return true;
}

// Four characters ("YUYV", "Y10 "), or a number ("0x56595559").
bool parseFourcc(const std::string &text, std::uint32_t &value)
{
    // The prefix is tested first, so a four-character text like "0x12" is the number 18 and not a
    // character code.
    if (hasHexPrefix(text)) {
        unsigned long long v;
        if (!parseNumber(text.substr(2), 16, UINT32_MAX, v))
            return false;
        value = static_cast<std::uint32_t>(v);
        return true;
    }
    if (text.size() != 4)
        return false;
    value = v4l2_fourcc(text[0], text[1], text[2], text[3]);
    return true;
}

// Accepts a name known to errnoFromName or a positive number. A zero or negative number can
// already be stored in value when this returns false, so callers must use value only on success.
bool parseErrno(const std::string &text, int &value)
{
    return errnoFromName(text, value) || (parseInt(text, value) && value > 0);
}

// Reads a comma-separated list of CODE or CODE:DESCRIPTION. Everything is gathered in a local list
// and assigned at the end, so one bad item leaves the old formats in place. An empty text is valid
// and gives an empty list.
bool parseFormats(const std::string &text, std::vector<simcam::FormatDesc> &formats)
{
    std::vector<simcam::FormatDesc> parsed;
    if (!text.empty()) {
        for (const std::string &item : split(text, ',')) {
            // The description may hold colons itself ("YUYV 4:2:2").
            const std::size_t colon = item.find(':');
            simcam::FormatDesc desc;
            if (!parseFourcc(item.substr(0, colon), desc.pixelformat))
                return false;
            // Without a colon the code doubles as the description: "YUYV" is described as "YUYV".
            desc.description = colon == std::string::npos ? item : item.substr(colon + 1);
            parsed.push_back(desc);
        }
    }
    formats = parsed;
    return true;
}

// Reads KEY=VALUE items into a fresh answer, so keys that are not mentioned get the defaults of
// FormatAnswer, and a repeated key takes its last value. An unknown key leaves ok false and
// rejects the whole text.
bool parseAnswer(const std::string &text, simcam::FormatAnswer &answer)
{
    simcam::FormatAnswer parsed;
    if (!text.empty()) {
        for (const std::string &item : split(text, ',')) {
            const std::size_t equals = item.find('=');
            if (equals == std::string::npos)
                return false;
            const std::string key = item.substr(0, equals);
            const std::string value = item.substr(equals + 1);
            bool ok = false;
            if (key == "width")
                ok = parseU32(value, parsed.width);
            else if (key == "height")
                ok = parseU32(value, parsed.height);
            else if (key == "pixelformat")
                ok = parseFourcc(value, parsed.pixelformat);
            else if (key == "field")
                ok = parseU32(value, parsed.field);
            else if (key == "bytesperline")
                ok = parseU32(value, parsed.bytesperline);
            else if (key == "sizeimage")
                ok = parseU32(value, parsed.sizeimage);
            if (!ok)
                return false;
        }
    }
    answer = parsed;
    return true;
}

bool parseByte(const std::string &text, std::uint8_t &value)
{
    unsigned long long v;
    if (!parseNumber(text, 10, 255, v))
        return false;
    value = static_cast<std::uint8_t>(v);
    return true;
}

// Takes "bars", "solid:Y,U,V" or "file:PATH". Config is written only after the whole text has been
// accepted, so "solid:16,128" with its missing third value changes nothing.
bool parsePattern(const std::string &text, Config &config)
{
    if (text == "bars") {
        config.pattern = simcam::Pattern::Bars;
        return true;
    }
    if (text.rfind("solid:", 0) == 0) {
        const std::vector<std::string> yuv = split(text.substr(6), ',');
        std::uint8_t y, u, v;
        if (yuv.size() != 3 || !parseByte(yuv[0], y) || !parseByte(yuv[1], u) ||
            !parseByte(yuv[2], v))
            return false;
        config.pattern = simcam::Pattern::Solid;
        config.solidY = y;
        config.solidU = u;
        config.solidV = v;
        return true;
    }
    // The size test refuses "file:" without a path.
    if (text.rfind("file:", 0) == 0 && text.size() > 5) {
        config.pattern = simcam::Pattern::File;
        config.patternFile = text.substr(5);
        return true;
    }
    return false;
}

// KIND:N, as "error:3" (flagged V4L2_BUF_FLAG_ERROR) or "short:1" (cut short).
bool parseDamage(const std::string &text, Config &config)
{
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string kind = text.substr(0, colon);
    simcam::Damage damage;
    if (kind == "error")
        damage = simcam::Damage::Error;
    else if (kind == "short")
        damage = simcam::Damage::Short;
    else
        return false;
    std::uint32_t frames;
    if (!parseU32(text.substr(colon + 1), frames))
        return false;
    // Both fields are set together, once kind and count have been read, so a bad count cannot
    // leave a new kind with the old number.
    config.damage = damage;
    config.damagedFrames = frames;
    return true;
}

// Reads items of the form STEP[@N]:ERROR. For example, "mmap@1:12" becomes step Mmap, index 1,
// error 12, while "open@0:5" is refused because that step takes no index. One bad item discards
// the whole list.
bool parseFailures(const std::string &text, std::vector<simcam::Failure> &failures)
{
    std::vector<simcam::Failure> parsed;
    if (!text.empty()) {
        for (const std::string &item : split(text, ',')) {
            const std::size_t colon = item.find(':');
            if (colon == std::string::npos)
                return false;
            std::string step = item.substr(0, colon);
            simcam::Failure failure{Step::Open, 0};
            const std::size_t at = step.find('@');
            if (at != std::string::npos) {
                if (!parseInt(step.substr(at + 1), failure.index) || failure.index < 0)
                    return false;
                // Cuts the suffix off after its number has been read, since stepFromName needs the
                // bare name.
                step.resize(at);
            }
            if (!stepFromName(step, failure.step) ||
                !parseErrno(item.substr(colon + 1), failure.error))
                return false;
            if (failure.index >= 0 && !stepHasIndex(failure.step))
                return false;
            parsed.push_back(failure);
        }
    }
    failures = parsed;
    return true;
}

bool parseSteps(const std::string &text, std::vector<Step> &steps)
{
    std::vector<Step> parsed;
    if (!text.empty()) {
        for (const std::string &item : split(text, ',')) {
            Step step;
            if (!stepFromName(item, step))
                return false;
            parsed.push_back(step);
        }
    }
    steps = parsed;
    return true;
}

// Runs parse on the variable's value if it is set; a failed parse must leave its target alone.
void fromEnv(const char *name, const std::function<bool(const std::string &)> &parse)
{
    // An unset variable keeps the default, but one set to nothing is still parsed: it empties a
    // list or a text and is malformed for a number.
    const char *value = std::getenv(name);
    if (value && !parse(value))
        warn("ignoring malformed %s=\"%s\"", name, value);
}

} // namespace
} // namespace simcam::internal

namespace simcam {

using namespace internal;

// Starts from the defaults of Config and lets each variable that is set replace its own part. The
// variables do not depend on each other, so a malformed one costs only its own setting.
Config configFromEnvironment()
{
    Config c;
    // Makes a parser that stores the value as it is and cannot fail. It holds a reference to a
    // field of c, which is fine because fromEnv runs it before returning.
    const auto text = [](std::string &target) {
        return [&target](const std::string &v) {
            target = v;
            return true;
        };
    };
    fromEnv("SIMCAM_PRESENT", [&](const std::string &v) { return parseBool(v, c.present); });
    fromEnv("SIMCAM_DRIVER", text(c.driver));
    fromEnv("SIMCAM_CARD", text(c.card));
    fromEnv("SIMCAM_BUS_INFO", text(c.busInfo));
    fromEnv("SIMCAM_VERSION", [&](const std::string &v) {
        unsigned long long n;
        // Decimal unless prefixed, so "10" is ten here but sixteen in SIMCAM_CAPS, which is read
        // as hexadecimal with or without the prefix.
        const bool hex = hasHexPrefix(v);
        if (!parseNumber(hex ? v.substr(2) : v, hex ? 16 : 10, UINT32_MAX, n))
            return false;
        c.version = static_cast<std::uint32_t>(n);
        return true;
    });
    fromEnv("SIMCAM_CAPS", [&](const std::string &v) {
        unsigned long long n;
        if (!parseNumber(hasHexPrefix(v) ? v.substr(2) : v, 16, UINT32_MAX, n))
            return false;
        c.capabilities = static_cast<std::uint32_t>(n);
        return true;
    });
    fromEnv("SIMCAM_FORMATS", [&](const std::string &v) { return parseFormats(v, c.formats); });
    fromEnv("SIMCAM_FORMAT", [&](const std::string &v) { return parseAnswer(v, c.answer); });
    fromEnv("SIMCAM_BUFFERS", [&](const std::string &v) { return parseU32(v, c.granted); });
    fromEnv("SIMCAM_BUFFER_LENGTH",
            [&](const std::string &v) { return parseU32(v, c.bufferLength); });
    fromEnv("SIMCAM_DQBUF_INDEX", [&](const std::string &v) { return parseInt(v, c.dqbufIndex); });
    fromEnv("SIMCAM_DELIVER", [&](const std::string &v) { return parseBool(v, c.deliver); });
    fromEnv("SIMCAM_DELAY_MS", [&](const std::string &v) {
        // Parsed into a local first, because parseInt accepts negative numbers and a refused one
        // must not reach the configuration.
        int ms;
        if (!parseInt(v, ms) || ms < 0)
            return false;
        c.deliveryDelayMs = ms;
        return true;
    });
    fromEnv("SIMCAM_DAMAGED", [&](const std::string &v) { return parseDamage(v, c); });
    fromEnv("SIMCAM_PATTERN", [&](const std::string &v) { return parsePattern(v, c); });
    fromEnv("SIMCAM_FAIL", [&](const std::string &v) { return parseFailures(v, c.failures); });
    fromEnv("SIMCAM_EINTR", [&](const std::string &v) { return parseSteps(v, c.eintrOnce); });
    fromEnv("SIMCAM_RECORD", text(c.recordFile));
    return c;
}

} // namespace simcam
