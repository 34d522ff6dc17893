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

// Rewrites green for the pairs of one row that have the quirk chroma. Built for the baseline
// processor, so that no copy of it is built for another instruction set.
void patch_quirk_pairs(const unsigned char *in, unsigned char *out);

// The vector rows read a YUYV group as a little-endian 32-bit word.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__arm__)) &&      \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define CAMSNAP_VECTOR_CONVERSION 1
#endif

// Forced inline: a row's helpers become part of its loop, whatever the optimization level.
#if defined(__GNUC__)
#define CAMSNAP_INLINE __attribute__((always_inline)) inline
#else
#define CAMSNAP_INLINE inline
#endif

// The rows built for other instruction sets, each converting one camera row of 640 pixels into
// one BGR row; the plain row and the choice between them are in yuyv_bgr.cpp.
#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__x86_64__)
// AVX2 intrinsics (yuyv_bgr_avx2.cpp, built with -mavx2).
void convert_row_avx2(const unsigned char *in, unsigned char *out);
#endif
#if defined(CAMSNAP_VECTOR_CONVERSION)
// GCC vector extensions (yuyv_bgr_vector.cpp): SSE4.1 on x86-64, NEON on ARM.
void convert_row_vector(const unsigned char *in, unsigned char *out);
#endif
