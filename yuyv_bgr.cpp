// The conversion of a frame: the plain row, the row loop, and the choice of the row function
// the processor runs best. Built for the baseline processor: the rows built for other
// instruction sets are only called once the processor is known to have them.
#include "yuyv_bgr_rows.h"

#if defined(__arm__)
#include <sys/auxv.h> // NEON is looked for at run time
#endif

// 32-bit ARM: NEON is optional, so it is looked for at run time.
#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__arm__) && !defined(__ARM_NEON)
#define CAMSNAP_NEON_AT_RUN_TIME 1
#endif

namespace {

unsigned char quirk_green(int y)
{
    const int g = y - 37 - (y >= 94 && y <= 165 ? 1 : 0);
    return static_cast<unsigned char>(g < 0 ? 0 : g);
}

typedef void ConvertRow(const unsigned char *in, unsigned char *out);

// The frame a row at a time: the first camera row becomes the last BGR row.
template <ConvertRow convert_row>
void convert_rows(const unsigned char *src, std::size_t row_step, unsigned char *dst)
{
    for (int row = 0; row < FRAME_HEIGHT; ++row)
        convert_row(src + row * row_step, dst + (FRAME_HEIGHT - 1 - row) * BGR_ROW_BYTES);
}

#if !defined(CAMSNAP_VECTOR_CONVERSION) || defined(__x86_64__) || defined(CAMSNAP_NEON_AT_RUN_TIME)
unsigned char clamp_byte(int value)
{
    return static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value);
}

// One row, a pair at a time: for processors without a vector unit.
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

} // namespace

void patch_quirk_pairs(const unsigned char *in, unsigned char *out)
{
    for (int pair = 0; pair < FRAME_WIDTH / 2; ++pair, in += 4, out += 6) {
        if (in[1] == QUIRK_U && in[3] == QUIRK_V) {
            out[1] = quirk_green(in[0]);
            out[4] = quirk_green(in[2]);
        }
    }
}

// Chosen at run time: AVX2 on x86-64 where the processor has it, else the vector row
// (SSE4.1 on x86-64, NEON on ARM), else the plain row.
void yuyv_frame_to_bgr(const unsigned char *src, std::size_t row_step, unsigned char *dst)
{
#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__x86_64__)
    // The baseline x86-64 (SSE2) has no byte shuffle.
    if (__builtin_cpu_supports("avx2"))
        convert_rows<convert_row_avx2>(src, row_step, dst);
    else if (__builtin_cpu_supports("sse4.1"))
        convert_rows<convert_row_vector>(src, row_step, dst);
    else
        convert_rows<convert_row_plain>(src, row_step, dst);
#elif defined(CAMSNAP_NEON_AT_RUN_TIME)
    if (getauxval(AT_HWCAP) & HWCAP_ARM_NEON)
        convert_rows<convert_row_vector>(src, row_step, dst);
    else
        convert_rows<convert_row_plain>(src, row_step, dst);
#elif defined(CAMSNAP_VECTOR_CONVERSION)
    convert_rows<convert_row_vector>(src, row_step, dst);
#else
    convert_rows<convert_row_plain>(src, row_step, dst);
#endif
}
