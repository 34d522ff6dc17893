#include "v4l2grab.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__arm__)
#include <sys/auxv.h> // NEON is looked for at run time
#endif

static const char *const DEVICE_PATH = "/dev/video0";
static constexpr unsigned int BUFFERS_REQUESTED = 4;
static constexpr int FRAME_WAIT_MS = 5000;
// Bounds on what a faulty driver could otherwise keep going forever.
static constexpr int INTERRUPTIONS_RETRIED = 100;
static constexpr unsigned int FORMATS_LISTED = 256;

static int fd = -1;
static struct v4l2_capability cap;

struct v4l2_fmtdesc fmtdesc;
struct v4l2_format fmt;
struct v4l2_requestbuffers req;
struct v4l2_buffer buf;
int type;
MappedBuffer *buffers;
unsigned char frame_buffer[FRAME_BUFFER_BYTES];

static bool setup_succeeded;
// Entries 0 .. buffers_mapped - 1 of buffers hold live mappings.
static unsigned int buffers_mapped;
static bool streaming;
// Index of the buffer the driver handed back full, and how much of it it filled;
// -1 until a grab succeeds.
static long frame_index = -1;
static std::uint32_t frame_bytes;

// Retries a call a signal interrupted; one that is interrupted every time fails.
static int xioctl(int fh, unsigned long request, void *arg)
{
    int result;
    int retries = 0;
    do {
        result = ioctl(fh, request, arg);
    } while (result == -1 && errno == EINTR && retries++ < INTERRUPTIONS_RETRIED);
    return result;
}

static long milliseconds_until(const struct timespec &deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long remaining =
        (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
    return remaining > 0 ? remaining : 0;
}

// Waits at most FRAME_WAIT_MS for the driver to fill a buffer; signals do not
// restart the clock. Returns 1 when a buffer is ready, 0 on timeout, -1 on error.
static int wait_for_frame()
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += FRAME_WAIT_MS / 1000;

    struct pollfd device = {fd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&device, 1, static_cast<int>(milliseconds_until(deadline)));
        if (ready >= 0)
            return ready > 0 ? 1 : 0;
        if (errno != EINTR)
            return -1;
    }
}

int init_v4l2()
{
    setup_succeeded = false;
    memset(&cap, 0, sizeof cap);
    memset(&fmtdesc, 0, sizeof fmtdesc);
    memset(&fmt, 0, sizeof fmt);

    // Non-blocking: a DQBUF after a wake-up without a frame fails instead of waiting unbounded.
    fd = open(DEVICE_PATH, O_RDWR | O_NONBLOCK);
    if (fd == -1) {
        puts("Error opening V4L interface");
        return 0;
    }

    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == -1) {
        printf("Error opening device %s: unable to query device.\n", DEVICE_PATH);
        return 0;
    }
    // The driver fills these; a faulty one may leave them unterminated.
    cap.driver[sizeof cap.driver - 1] = '\0';
    cap.card[sizeof cap.card - 1] = '\0';
    cap.bus_info[sizeof cap.bus_info - 1] = '\0';
    printf("driver:\t\t%s\n", reinterpret_cast<const char *>(cap.driver));
    printf("card:\t\t%s\n", reinterpret_cast<const char *>(cap.card));
    printf("bus_info:\t%s\n", reinterpret_cast<const char *>(cap.bus_info));
    printf("version:\t%d\n", static_cast<int>(cap.version));
    printf("capabili ties:\t%x\n", cap.capabilities);
    if (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)
        printf("Device %s: supports capture.\n", DEVICE_PATH);
    if (cap.capabilities & V4L2_CAP_STREAMING)
        printf("Device %s: supports streaming.\n", DEVICE_PATH);

    fmtdesc.index = 0;
    fmtdesc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    puts("Support format:");
    // A driver that answers every index would otherwise be listed forever.
    for (unsigned int listed = 0;
         listed < FORMATS_LISTED && xioctl(fd, VIDIOC_ENUM_FMT, &fmtdesc) != -1; ++listed) {
        // The driver fills description; a faulty one may leave it unterminated.
        fmtdesc.description[sizeof fmtdesc.description - 1] = '\0';
        printf("\t%d.%s\n", static_cast<int>(fmtdesc.index + 1),
               reinterpret_cast<const char *>(fmtdesc.description));
        fmtdesc.index++;
    }

    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = FRAME_WIDTH;
    fmt.fmt.pix.height = FRAME_HEIGHT;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
    if (xioctl(fd, VIDIOC_S_FMT, &fmt) == -1) {
        puts("Unable to set format");
        return 0;
    }
    if (xioctl(fd, VIDIOC_G_FMT, &fmt) == -1) {
        puts("Unable to get format");
        return 0;
    }

    const std::uint32_t fourcc = fmt.fmt.pix.pixelformat;
    printf("fmt.type:\t\t%d\n", static_cast<int>(fmt.type));
    printf("pix.pixelformat:\t%c%c%c%c\n", fourcc & 0xFF, (fourcc >> 8) & 0xFF,
           (fourcc >> 16) & 0xFF, (fourcc >> 24) & 0xFF);
    printf("pix.height:\t\t%d\n", static_cast<int>(fmt.fmt.pix.height));
    printf("pix.width:\t\t%d\n", static_cast<int>(fmt.fmt.pix.width));
    printf("pix.field:\t\t%d\n", static_cast<int>(fmt.fmt.pix.field));
    printf("init %s \t[OK]\n", DEVICE_PATH);
    setup_succeeded = true;
    return 1;
}

int v4l2_grab()
{
    frame_index = -1;
    memset(&req, 0, sizeof req);
    req.count = BUFFERS_REQUESTED;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_REQBUFS, &req) == -1)
        puts("request for buffers error");

    // The driver decides how many buffers it grants, but no more than VIDEO_MAX_FRAME are
    // used, so a wild count cannot size the table; a grant of none still gets a table, so it
    // never reads as out of memory.
    const unsigned int granted = req.count < VIDEO_MAX_FRAME ? req.count : VIDEO_MAX_FRAME;
    buffers = static_cast<MappedBuffer *>(calloc(granted ? granted : 1, sizeof *buffers));
    if (!buffers) {
        puts("Out of memory");
        return 0;
    }

    for (unsigned int i = 0; i < granted; ++i) {
        memset(&buf, 0, sizeof buf);
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_QUERYBUF, &buf) == -1) {
            puts("query buffer error");
            return 0;
        }
        buffers[i].length = buf.length;
        buffers[i].start =
            mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
        if (buffers[i].start == MAP_FAILED) {
            puts("buffer map error");
            return 0;
        }
        buffers_mapped = i + 1;
    }

    for (unsigned int i = 0; i < granted; ++i) {
        memset(&buf, 0, sizeof buf);
        buf.index = i;
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) {
            puts("queue buffer error");
            return 0;
        }
    }

    type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_STREAMON, &type) == -1) {
        puts("stream on error");
        return 0;
    }
    streaming = true;

    const int ready = wait_for_frame();
    if (ready == 0) {
        puts("grab frame timeout");
        return 0;
    }
    memset(&buf, 0, sizeof buf);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (ready < 0 || xioctl(fd, VIDIOC_DQBUF, &buf) == -1) {
        puts("dequeue buffer error");
        return 0;
    }
    // A buffer the driver flags as damaged holds no frame worth showing.
    if (buf.flags & V4L2_BUF_FLAG_ERROR) {
        puts("dequeue buffer error");
        return 0;
    }
    frame_index = buf.index;
    frame_bytes = buf.bytesused;
    puts("grab yuyv OK");
    return 1;
}

// Drivers may pad rows; a row is never shorter than 640 YUYV pixels.
static std::uint64_t yuyv_row_step()
{
    const std::uint64_t reported = fmt.fmt.pix.bytesperline;
    return reported > YUYV_ROW_BYTES ? reported : YUYV_ROW_BYTES;
}

bool v4l2_frame_convertible()
{
    return setup_succeeded && frame_index >= 0 && fmt.type == V4L2_BUF_TYPE_VIDEO_CAPTURE &&
           fmt.fmt.pix.width == FRAME_WIDTH && fmt.fmt.pix.height == FRAME_HEIGHT &&
           fmt.fmt.pix.pixelformat == V4L2_PIX_FMT_YUYV &&
           static_cast<unsigned long>(frame_index) < buffers_mapped &&
           buffers[frame_index].length >= yuyv_row_step() * FRAME_HEIGHT &&
           frame_bytes >= yuyv_row_step() * FRAME_HEIGHT;
}

// The conversion gives exactly the bytes of the double-precision equations
//   B = Y + 1.772 u,  G = (Y - 0.34414 u) - 0.71414 v,  R = Y + 1.402 v
// (u = U - 128, v = V - 128, truncated toward zero, clamped to 0..255) through
// their exact integer form: Y + floor(term), clamped, with each floor taken by
// a fixed-point product. That is exact because, unless whole, 1.772 u and
// 1.402 v stay at least 0.004 from a whole number and 0.34414 u + 0.71414 v
// at least 0.00002. Of the whole ones, only U 28, V 228 rounds differently in
// double precision, so it is patched afterwards.
// Chosen at run time: AVX2 intrinsics on x86-64 where the processor has it,
// else GCC vector extensions (NEON on ARM, SSE4.1 on x86-64), else plain code.
// The vector code reads a YUYV group as a little-endian 32-bit word.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__arm__)) &&      \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CAMSNAP_VECTOR_CONVERSION 1
#endif
// 32-bit ARM: NEON is optional, so it is looked for at run time.
#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__arm__) && !defined(__ARM_NEON)
#define CAMSNAP_NEON_AT_RUN_TIME 1
#endif

namespace {

// floor(1.772 u) = (B_FACTOR * U + B_OFFSET) >> 16, floor(1.402 v) likewise,
// floor(-(0.34414 u + 0.71414 v)) = (G_OFFSET - G_U * U - G_V * V) >> 20:
// checked for every byte U, V, and for green every one of the 2^16 pairs.
constexpr std::int32_t B_FACTOR = 116130;
constexpr std::int32_t B_OFFSET = 100 - B_FACTOR * 128;
constexpr std::int32_t R_FACTOR = 91881;
constexpr std::int32_t R_OFFSET = 100 - R_FACTOR * 128;
constexpr std::int32_t G_U = 360857;
constexpr std::int32_t G_V = 748830;
constexpr std::int32_t G_OFFSET = 16 + (G_U + G_V) * 128;

// At U 28, V 228 the green term is exactly -37, but the double-precision
// sum lands just below Y - 37 for Y 94..165, which truncates one lower.
constexpr unsigned char QUIRK_U = 28;
constexpr unsigned char QUIRK_V = 228;

unsigned char quirk_green(int y)
{
    const int g = y - 37 - (y >= 94 && y <= 165 ? 1 : 0);
    return static_cast<unsigned char>(g < 0 ? 0 : g);
}

// Rewrites green for the pairs of one row that have the quirk chroma.
void patch_quirk_pairs(const unsigned char *in, unsigned char *out)
{
    for (int pair = 0; pair < FRAME_WIDTH / 2; ++pair, in += 4, out += 6) {
        if (in[1] == QUIRK_U && in[3] == QUIRK_V) {
            out[1] = quirk_green(in[0]);
            out[4] = quirk_green(in[2]);
        }
    }
}

// Forced inline, so that a helper takes on the instruction set of its caller.
#if defined(__GNUC__)
#define CAMSNAP_INLINE __attribute__((always_inline)) inline
#else
#define CAMSNAP_INLINE inline
#endif

typedef void ConvertRow(const unsigned char *in, unsigned char *out);

// The frame a row at a time: the first camera row becomes the last BGR row.
template <ConvertRow convert_row>
CAMSNAP_INLINE void convert_rows(const unsigned char *src, std::size_t row_step, unsigned char *dst)
{
    for (int row = 0; row < FRAME_HEIGHT; ++row)
        convert_row(src + row * row_step, dst + (FRAME_HEIGHT - 1 - row) * BGR_ROW_BYTES);
}

#if !defined(CAMSNAP_VECTOR_CONVERSION) || defined(__x86_64__) || defined(CAMSNAP_NEON_AT_RUN_TIME)
unsigned char clamp_byte(int value)
{
    return static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// One row, a pair at a time: for targets without a vector unit.
void convert_row_plain(const unsigned char *row_in, unsigned char *row_out)
{
    const unsigned char *in = row_in;
    unsigned char *out = row_out;
    for (int pair = 0; pair < FRAME_WIDTH / 2; ++pair, in += 4, out += 6) {
        const std::int32_t u = in[1], v = in[3];
        const int b = (B_FACTOR * u + B_OFFSET) >> 16;
        const int r = (R_FACTOR * v + R_OFFSET) >> 16;
        const int g = (G_OFFSET - G_U * u - G_V * v) >> 20;
        for (int k = 0; k < 2; ++k) {
            const int y = in[2 * k];
            out[3 * k] = clamp_byte(y + b);
            out[3 * k + 1] = clamp_byte(y + g);
            out[3 * k + 2] = clamp_byte(y + r);
        }
    }
    patch_quirk_pairs(row_in, row_out);
}
#endif

#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__x86_64__)

// AVX2 by hand: the path most x86-64 processors take. Each 128-bit lane converts 16
// pixels (8 pairs) on its own, lane 0 the first 16 of a 32-pixel step and
// lane 1 the next, so that every shuffle stays inside a lane. A lane's pairs
// come in two vectors of four, `first` and `second`. Chroma is worked in
// 16-bit lanes, and Y + term is clamped by unsigned saturation as
// Y + add - sub, where add and sub are the positive and negative part of the term.
#define CAMSNAP_AVX2 __attribute__((always_inline, target("avx2"))) inline

// floor(1.772 u) = (4u * B_QUARTER) >> 16, floor(1.402 v) likewise: B_FACTOR
// and R_FACTOR in a 16-bit multiply, checked for every byte.
constexpr short B_QUARTER = (B_FACTOR + 2) / 4;
constexpr short R_QUARTER = (R_FACTOR + 2) / 4;

constexpr int pair_of_shorts(int low, int high)
{
    return static_cast<int>(static_cast<unsigned>(high) << 16 | static_cast<unsigned short>(low));
}

// The terms of four pairs: per pair b and r as 16-bit lanes, and g as a 32-bit one.
struct PairTerms {
    __m256i blue_red, green;
};

CAMSNAP_AVX2 void pair_terms(PairTerms &terms, __m256i &quirk_seen, const __m256i &yuyv)
{
    // (U - 128) << 8 and (V - 128) << 8 as signed 16-bit lanes, then 4u and 4v.
    const __m256i scaled = _mm256_xor_si256(_mm256_and_si256(yuyv, _mm256_set1_epi16(-256)),
                                            _mm256_set1_epi16(-32768));
    const __m256i uv4 = _mm256_srai_epi16(scaled, 6);
    const __m256i quirk =
        _mm256_set1_epi32(pair_of_shorts(4 * (QUIRK_U - 128), 4 * (QUIRK_V - 128)));
    quirk_seen = _mm256_or_si256(quirk_seen, _mm256_cmpeq_epi32(uv4, quirk));

    terms.blue_red =
        _mm256_mulhi_epi16(uv4, _mm256_set1_epi32(pair_of_shorts(B_QUARTER, R_QUARTER)));
    // Green from two 16 x 16-bit products, u << 8 times G_U / 64 and 4u times
    // the rest, which gives 4 * G_U * u exactly; likewise for v.
    const __m256i green_high = _mm256_set1_epi32(pair_of_shorts(-(G_U >> 6), -(G_V >> 6)));
    const __m256i green_low = _mm256_set1_epi32(pair_of_shorts(-(G_U & 63), -(G_V & 63)));
    const __m256i green_sum =
        _mm256_add_epi32(_mm256_madd_epi16(scaled, green_high), _mm256_madd_epi16(uv4, green_low));
    terms.green = _mm256_srai_epi32(
        _mm256_add_epi32(green_sum, _mm256_set1_epi32(4 * (G_OFFSET - (G_U + G_V) * 128))), 22);
}

// Terms as bytes, b and r of the four pairs in one half of each lane and g in
// the other (each g followed by an unused byte): the halves are swapped in the
// second vector, so that a dword blend of the two gives pairs 2 to 5 in place.
template <bool Second>
CAMSNAP_AVX2 void term_bytes(__m256i &add, __m256i &sub, const PairTerms &terms)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i negated_blue_red = _mm256_sub_epi16(zero, terms.blue_red);
    const __m256i negated_green = _mm256_sub_epi16(zero, terms.green);
    if constexpr (Second) {
        add = _mm256_packus_epi16(terms.green, terms.blue_red);
        sub = _mm256_packus_epi16(negated_green, negated_blue_red);
    } else {
        add = _mm256_packus_epi16(terms.blue_red, terms.green);
        sub = _mm256_packus_epi16(negated_blue_red, negated_green);
    }
}

// Where byte `byte` (0-47) of a lane's output is found: the pixel's Y in the
// YUYV vectors (luma), or its term in the term vectors.
constexpr int lane_source(int byte, bool luma)
{
    const int pixel = byte / 3;
    const int pair = pixel / 2 % 4;
    if (luma)
        return 4 * pair + 2 * (pixel % 2);
    const int blue_red = pixel / 2 < 4 ? 0 : 8;
    const int channel = byte % 3;
    return channel == 1 ? 8 - blue_red + 2 * pair : blue_red + 2 * pair + channel / 2;
}

template <int Slice, bool Luma, std::size_t... I>
CAMSNAP_AVX2 __m256i spread_mask(std::index_sequence<I...>)
{
    return _mm256_setr_epi8(static_cast<char>(lane_source(16 * Slice + I, Luma))...,
                            static_cast<char>(lane_source(16 * Slice + I, Luma))...);
}

// Output slice `Slice` (of three) of a lane: the pixels' Y from the YUYV
// vectors (luma), or their terms from the term vectors. The middle slice
// (pairs 2 to 5) takes the dwords that hold them from both.
template <int Slice, bool Luma>
CAMSNAP_AVX2 __m256i spread(const __m256i &first, const __m256i &second)
{
    const __m256i mask = spread_mask<Slice, Luma>(std::make_index_sequence<16>());
    if constexpr (Slice == 0)
        return _mm256_shuffle_epi8(first, mask);
    else if constexpr (Slice == 1)
        return _mm256_shuffle_epi8(_mm256_blend_epi32(first, second, Luma ? 0x33 : 0x55), mask);
    else
        return _mm256_shuffle_epi8(second, mask);
}

// Output slice `Slice` of a lane: Y + add - sub, each step saturated.
template <int Slice>
CAMSNAP_AVX2 __m256i clamped_sum(const __m256i &first, const __m256i &second, const __m256i &add,
                                 const __m256i &other_add, const __m256i &sub,
                                 const __m256i &other_sub)
{
    const __m256i sum =
        _mm256_adds_epu8(spread<Slice, true>(first, second), spread<Slice, false>(add, other_add));
    return _mm256_subs_epu8(sum, spread<Slice, false>(sub, other_sub));
}

CAMSNAP_AVX2 __m256i load_lanes(const unsigned char *low, const unsigned char *high)
{
    const __m128i low_lane = _mm_loadu_si128(reinterpret_cast<const __m128i *>(low));
    const __m128i high_lane = _mm_loadu_si128(reinterpret_cast<const __m128i *>(high));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low_lane), high_lane, 1);
}

__attribute__((target("avx2"))) void convert_row_avx2(const unsigned char *row_in,
                                                      unsigned char *row_out)
{
    constexpr int STEP_PIXELS = 32;
    static_assert(FRAME_WIDTH % STEP_PIXELS == 0, "whole steps per row");
    const unsigned char *in = row_in;
    unsigned char *out = row_out;
    __m256i quirk_seen = _mm256_setzero_si256();
    for (int step = 0; step < FRAME_WIDTH / STEP_PIXELS; ++step, in += 64, out += 96) {
        const __m256i first = load_lanes(in, in + 32);
        const __m256i second = load_lanes(in + 16, in + 48);
        PairTerms first_terms, second_terms;
        pair_terms(first_terms, quirk_seen, first);
        pair_terms(second_terms, quirk_seen, second);
        __m256i add, sub, other_add, other_sub;
        term_bytes<false>(add, sub, first_terms);
        term_bytes<true>(other_add, other_sub, second_terms);

        const __m256i bgr0 = clamped_sum<0>(first, second, add, other_add, sub, other_sub);
        const __m256i bgr1 = clamped_sum<1>(first, second, add, other_add, sub, other_sub);
        const __m256i bgr2 = clamped_sum<2>(first, second, add, other_add, sub, other_sub);
        // Lane 0 holds output bytes 0-47, lane 1 bytes 48-95.
        __m256i *const pixels = reinterpret_cast<__m256i *>(out);
        _mm256_storeu_si256(pixels, _mm256_permute2x128_si256(bgr0, bgr1, 0x20));
        _mm256_storeu_si256(pixels + 1, _mm256_blend_epi32(bgr0, bgr2, 0x0f));
        _mm256_storeu_si256(pixels + 2, _mm256_permute2x128_si256(bgr1, bgr2, 0x31));
    }
    if (!_mm256_testz_si256(quirk_seen, quirk_seen))
        patch_quirk_pairs(row_in, row_out);
}

#undef CAMSNAP_AVX2
#endif

#if defined(CAMSNAP_VECTOR_CONVERSION)

// GCC vector extensions: the same source becomes NEON on ARM and SSE4.1 on
// x86-64. The helpers are always inlined into a caller built for one
// instruction set; they take vectors by reference because a vector passed by
// value would have a different ABI in each.

template <int Bytes> struct Vec {
    typedef std::uint8_t u8 __attribute__((vector_size(Bytes)));
    typedef std::int16_t i16 __attribute__((vector_size(Bytes)));
    typedef std::uint32_t u32 __attribute__((vector_size(Bytes)));
    typedef std::int32_t i32 __attribute__((vector_size(Bytes)));
};

// Byte i of output vector `slice` (of three) from the two input vectors of a
// step: the pixel's Y when `luma`, else its channel of the pair's chroma word.
template <int Bytes> constexpr int output_source(int slice, bool luma, int i)
{
    const int byte = Bytes * slice + i;
    const int pixel = byte / 3;
    const int pair = pixel / 2;
    return 4 * pair + (luma ? 2 * (pixel % 2) : byte % 3);
}

template <int Bytes, int Slice, bool Luma, std::size_t... I>
CAMSNAP_INLINE void gather(typename Vec<Bytes>::u8 &out, const typename Vec<Bytes>::u32 &a,
                           const typename Vec<Bytes>::u32 &b, std::index_sequence<I...>)
{
    using u8 = typename Vec<Bytes>::u8;
    out = __builtin_shufflevector(u8(a), u8(b), output_source<Bytes>(Slice, Luma, I)...);
}

// Per pair, as bytes 0, 1, 2 = B, G, R of a 32-bit word: the positive part of
// each chroma term (add) and the negative part (sub); one of the two is 0.
template <int Bytes> struct Chroma {
    typename Vec<Bytes>::u32 add, sub;
};

template <int Bytes>
CAMSNAP_INLINE void pair_chroma(Chroma<Bytes> &chroma, const typename Vec<Bytes>::u32 &yuyv)
{
    using V = Vec<Bytes>;
    const typename V::i32 u = typename V::i32((yuyv >> 8) & 0xff);
    const typename V::i32 v = typename V::i32(yuyv >> 24);
    // b in the low half, r in the high half of each word, as 16-bit lanes.
    const typename V::u32 b = typename V::u32(B_FACTOR * u + B_OFFSET) >> 16;
    const typename V::u32 r = typename V::u32(R_FACTOR * v + R_OFFSET) & 0xffff0000u;
    const typename V::i16 br = typename V::i16(b | r);
    // g in bits 8..15 (and the sign above).
    const typename V::i32 g = ((G_OFFSET - G_U * u - G_V * v) >> 12) & ~0xff;
    const typename V::i16 zero16 = {};
    const typename V::i32 zero32 = {};
    const typename V::i16 br_add = br > zero16 ? br : zero16;
    const typename V::i32 g_add = g > zero32 ? g : zero32;
    chroma.add = typename V::u32(br_add) | typename V::u32(g_add);
    chroma.sub = typename V::u32(br_add - br) | typename V::u32(g_add - g);
}

// Writes output vector `slice`: clamp(Y + term) as max(min(Y, 255 - add) + add, sub) - sub,
// which never leaves 0..255 on the way.
template <int Bytes, int Slice>
CAMSNAP_INLINE void store_slice(unsigned char *out, const typename Vec<Bytes>::u32 &in0,
                                const typename Vec<Bytes>::u32 &in1, const Chroma<Bytes> &c0,
                                const Chroma<Bytes> &c1)
{
    const auto lanes = std::make_index_sequence<Bytes>();
    typename Vec<Bytes>::u8 y, add, sub;
    gather<Bytes, Slice, true>(y, in0, in1, lanes);
    gather<Bytes, Slice, false>(add, c0.add, c1.add, lanes);
    gather<Bytes, Slice, false>(sub, c0.sub, c1.sub, lanes);
    const typename Vec<Bytes>::u8 room = ~add;
    typename Vec<Bytes>::u8 bgr = y < room ? y : room;
    bgr += add;
    bgr = bgr > sub ? bgr : sub;
    bgr -= sub;
    std::memcpy(out + Bytes * Slice, &bgr, Bytes);
}

// Lane 0 becomes the least of all lanes.
template <int Bytes, int Half, std::size_t... I>
CAMSNAP_INLINE void fold_least(typename Vec<Bytes>::u32 &lanes, std::index_sequence<I...> order)
{
    constexpr std::size_t COUNT = sizeof...(I);
    const typename Vec<Bytes>::u32 upper =
        __builtin_shufflevector(lanes, lanes, (I + Half) % COUNT...);
    lanes = lanes < upper ? lanes : upper;
    if constexpr (Half > 1)
        fold_least<Bytes, Half / 2>(lanes, order);
}

// Whether a pair of the row has the quirk chroma: a pass of its own, which
// costs less than the same check inside the conversion loop.
template <int Bytes> CAMSNAP_INLINE bool has_quirk_pair(const unsigned char *in)
{
    using V = Vec<Bytes>;
    constexpr std::uint32_t CHROMA = 0xff00ff00u;
    constexpr std::uint32_t QUIRK = std::uint32_t(QUIRK_V) << 24 | std::uint32_t(QUIRK_U) << 8;
    typename V::u32 least = ~typename V::u32{};
    for (int i = 0; i < FRAME_WIDTH / 2 * 4 / Bytes; ++i, in += Bytes) {
        typename V::u32 pairs;
        std::memcpy(&pairs, in, Bytes);
        pairs = (pairs & CHROMA) ^ QUIRK; // 0 for a quirk pair
        least = least < pairs ? least : pairs;
    }
    fold_least<Bytes, Bytes / 8>(least, std::make_index_sequence<Bytes / 4>());
    return least[0] == 0;
}

// A step takes two input vectors (Bytes / 2 pairs) and writes three output vectors.
template <int Bytes>
CAMSNAP_INLINE void convert_row_vector(const unsigned char *in, unsigned char *out)
{
    using V = Vec<Bytes>;
    constexpr int STEP_PAIRS = Bytes / 2;
    static_assert(FRAME_WIDTH / 2 % STEP_PAIRS == 0, "whole steps per row");

    const unsigned char *pairs = in;
    unsigned char *pixels = out;
    for (int step = 0; step < FRAME_WIDTH / 2 / STEP_PAIRS;
         ++step, pairs += 2 * Bytes, pixels += 3 * Bytes) {
        typename V::u32 in0, in1;
        std::memcpy(&in0, pairs, Bytes);
        std::memcpy(&in1, pairs + Bytes, Bytes);
        Chroma<Bytes> c0, c1;
        pair_chroma<Bytes>(c0, in0);
        pair_chroma<Bytes>(c1, in1);
        store_slice<Bytes, 0>(pixels, in0, in1, c0, c1);
        store_slice<Bytes, 1>(pixels, in0, in1, c0, c1);
        store_slice<Bytes, 2>(pixels, in0, in1, c0, c1);
    }
    if (has_quirk_pair<Bytes>(in))
        patch_quirk_pairs(in, out);
}

#if defined(__x86_64__)
__attribute__((target("sse4.1"))) void convert_frame_sse41(const unsigned char *src,
                                                           std::size_t row_step, unsigned char *dst)
{
    convert_rows<convert_row_vector<16>>(src, row_step, dst);
}
#endif

#if defined(CAMSNAP_NEON_AT_RUN_TIME)
__attribute__((target("fpu=neon"))) void
convert_frame_neon(const unsigned char *src, std::size_t row_step, unsigned char *dst)
{
    convert_rows<convert_row_vector<16>>(src, row_step, dst);
}
#endif

#endif

#undef CAMSNAP_INLINE

} // namespace

void yuyv_frame_to_bgr(const unsigned char *src, std::size_t row_step, unsigned char *dst)
{
#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__x86_64__)
    // Chosen at run time: the baseline x86-64 (SSE2) has no byte shuffle.
    if (__builtin_cpu_supports("avx2"))
        convert_rows<convert_row_avx2>(src, row_step, dst);
    else if (__builtin_cpu_supports("sse4.1"))
        convert_frame_sse41(src, row_step, dst);
    else
        convert_rows<convert_row_plain>(src, row_step, dst);
#elif defined(CAMSNAP_NEON_AT_RUN_TIME)
    if (getauxval(AT_HWCAP) & HWCAP_ARM_NEON)
        convert_frame_neon(src, row_step, dst);
    else
        convert_rows<convert_row_plain>(src, row_step, dst);
#elif defined(CAMSNAP_VECTOR_CONVERSION)
    convert_rows<convert_row_vector<16>>(src, row_step, dst);
#else
    convert_rows<convert_row_plain>(src, row_step, dst);
#endif
}

void yuyv_2_rgb888()
{
    if (!v4l2_frame_convertible())
        return;
    yuyv_frame_to_bgr(static_cast<const unsigned char *>(buffers[frame_index].start),
                      yuyv_row_step(), frame_buffer);
    puts("change to RGB OK ");
}

int close_v4l2()
{
    if (streaming) {
        type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(fd, VIDIOC_STREAMOFF, &type);
        streaming = false;
    }
    // Buffers stay owned by the driver until unmapped.
    while (buffers_mapped > 0) {
        --buffers_mapped;
        munmap(buffers[buffers_mapped].start, buffers[buffers_mapped].length);
    }
    free(buffers);
    buffers = nullptr;
    frame_index = -1;
    setup_succeeded = false;

    if (fd == -1)
        return 0;
    close(fd);
    fd = -1;
    return 1;
}
