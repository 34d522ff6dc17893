// What the row functions of the conversion share: the integer form of the equations with the
// proof of its exactness, the patch for the one pair it cannot give, and the rows themselves.
// One row function per instruction set, each in a file of its own built for it (the build gives
// those files their flags); yuyv_bgr.cpp picks one at run time.
#pragma once

#include "yuyv_bgr.h"

#include <cstdint>

// The conversion gives exactly the bytes of the double-precision equations
//   B = Y + 1.772 u,  G = (Y - 0.34414 u) - 0.71414 v,  R = Y + 1.402 v
// (u = U - 128, v = V - 128, truncated toward zero, clamped to 0..255) through
// their exact integer form: Y + floor(term), clamped, with each floor taken by
// a fixed-point product. That is exact because, unless whole, 1.772 u and
// 1.402 v stay at least 0.004 from a whole number and 0.34414 u + 0.71414 v
// at least 0.00002. Of the whole ones, only U 28, V 228 rounds differently in
// double precision, so it is patched afterwards.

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

// The 16-bit form the intrinsic rows work in, on s = (U - 128) << 8 and 4u = s >> 6 (likewise
// for V) in 16-bit lanes, each pair's u and v side by side in a 32-bit word:
//   floor(1.772 u) = (4u * B_QUARTER) >> 16, floor(1.402 v) = (4v * R_QUARTER) >> 16
// (B_FACTOR and R_FACTOR in a 16-bit multiply, checked for every byte), and green from two
// 16 x 16-bit products, s times G_U / 64 and 4u times the rest, which give 4 * G_U * u exactly:
//   floor(-(0.34414 u + 0.71414 v)) = (s . GREEN_HIGH + 4u . GREEN_LOW + GREEN_SUM_OFFSET) >> 22
// where . multiplies the two lanes of a word by those of the constant and adds the products.
constexpr std::int16_t B_QUARTER = (B_FACTOR + 2) / 4;
constexpr std::int16_t R_QUARTER = (R_FACTOR + 2) / 4;
constexpr std::int32_t GREEN_SUM_OFFSET = 4 * (G_OFFSET - (G_U + G_V) * 128);
// Two 16-bit lanes as one 32-bit word, the first in the low half (only for the constants here).
static constexpr std::int32_t shorts_word(int low, int high)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(high) << 16 |
                                     static_cast<std::uint16_t>(low));
}
constexpr std::int32_t BLUE_RED_QUARTERS = shorts_word(B_QUARTER, R_QUARTER);
constexpr std::int32_t GREEN_HIGH = shorts_word(-(G_U >> 6), -(G_V >> 6));
constexpr std::int32_t GREEN_LOW = shorts_word(-(G_U & 63), -(G_V & 63));
// 4u and 4v of the quirk pair, as its word of 4u lanes.
constexpr std::int32_t QUIRK_UV4 = shorts_word(4 * (QUIRK_U - 128), 4 * (QUIRK_V - 128));

// Rewrites green for the pairs of one row that have the quirk chroma. Built for the baseline
// processor, so that no copy of it is built for another instruction set.
void patch_quirk_pairs(const unsigned char *in, unsigned char *out);

// The vector rows read a YUYV group as a little-endian 32-bit word.
#if defined(__GNUC__) &&                                                                           \
    (defined(__x86_64__) || defined(__aarch64__) || defined(__arm__) || defined(__riscv)) &&       \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CAMSNAP_VECTOR_CONVERSION 1
#endif

// Forced inline: a row's helpers become part of its loop, whatever the optimization level.
#if defined(__GNUC__)
#define CAMSNAP_INLINE __attribute__((always_inline)) inline
#else
#define CAMSNAP_INLINE inline
#endif

// A row function converts one camera row of 640 pixels into one BGR row.
typedef void ConvertRow(const unsigned char *in, unsigned char *out);

// The rows built for other instruction sets; the plain row and the choice between them are in
// yuyv_bgr.cpp.
#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__x86_64__)
// AVX-512 F, BW, VL, VBMI and VNNI intrinsics (yuyv_bgr_avx512.cpp, built for those subsets).
void convert_row_avx512(const unsigned char *in, unsigned char *out);
// AVX2 intrinsics (yuyv_bgr_avx2.cpp, built with -mavx2).
void convert_row_avx2(const unsigned char *in, unsigned char *out);
#endif
#if defined(CAMSNAP_VECTOR_CONVERSION)
// GCC vector extensions (yuyv_bgr_vector.cpp): SSE4.1 on x86-64, NEON on ARM, RVV on RISC-V.
void convert_row_vector(const unsigned char *in, unsigned char *out);
#endif

// One row of this build: its name, its function, and whether this processor can run it.
struct RowFunction {
    const char *name;
    ConvertRow *convert;
    bool (*runs_here)();
};

// Every row of this build, the one to prefer first; the plain row is last and runs anywhere.
extern const RowFunction ROW_FUNCTIONS[];
extern const std::size_t ROW_FUNCTION_COUNT;

// The row yuyv_frame_to_bgr takes on this processor: the first that runs here.
const RowFunction &chosen_row();

// yuyv_frame_to_bgr through the given row, whatever the processor would choose.
void convert_frame(ConvertRow *convert_row, const unsigned char *src, std::size_t row_step,
                   unsigned char *dst);
