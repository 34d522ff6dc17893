// The AVX-512 row: 64 pixels a step, in 512-bit vectors. The byte permutes of VBMI take any
// byte of two vectors, so a step reads its 128 bytes of YUYV as two plain vectors and writes
// its 192 bytes of BGR as three, without the in-lane shuffles and lane fix-ups of the AVX2 row.
// Chroma is worked in 16-bit lanes (yuyv_bgr_rows.h), green with VNNI's multiply-accumulate,
// and Y + term is clamped by unsigned saturation as Y + add - sub, where add and sub are the
// positive and negative part of the term. A row with a quirk pair is patched afterwards, as
// the other rows do.
//
// Built for AVX-512 F, BW, VL, VBMI and VNNI and called only once the processor is known to
// have them and the OS to save their registers. Every helper is local to this file, so that the
// linker can never take a copy built for AVX-512 in place of one the baseline code calls.
#include "yuyv_bgr_rows.h"

#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__x86_64__)

#include <immintrin.h>

namespace {

constexpr int STEP_PIXELS = 64;
constexpr int STEP_PAIRS = STEP_PIXELS / 2;

// Where the permutes of a step find each byte of its three output vectors: the pixel's Y in
// the two YUYV vectors (luma), and its term in the two term vectors, which hold per 128-bit
// lane four pairs' b and r bytes, then their g bytes, each after an unused byte.
struct StepIndices {
    unsigned char luma[3][64];
    unsigned char term[3][64];
};

constexpr int term_byte(int pair, int channel)
{
    const int vector = pair / 16, lane = pair % 16 / 4, in_lane = pair % 4;
    const int offset = channel == 1 ? 9 + 2 * in_lane : 2 * in_lane + channel / 2;
    return 64 * vector + 16 * lane + offset;
}

constexpr StepIndices step_indices()
{
    StepIndices indices{};
    for (int byte = 0; byte < 3 * STEP_PIXELS; ++byte) {
        const int pixel = byte / 3;
        indices.luma[byte / 64][byte % 64] = static_cast<unsigned char>(2 * pixel);
        indices.term[byte / 64][byte % 64] =
            static_cast<unsigned char>(term_byte(pixel / 2, byte % 3));
    }
    return indices;
}

alignas(64) constexpr StepIndices STEP_INDICES = step_indices();

// The terms of 16 pairs as bytes: add holds the positive parts, sub the negative ones.
CAMSNAP_INLINE void term_bytes(__m512i &add, __m512i &sub, unsigned &quirk_seen,
                               const __m512i &yuyv)
{
    // (U - 128) << 8 and (V - 128) << 8 as signed 16-bit lanes: (yuyv & 0xff00) ^ 0x8000.
    const __m512i scaled =
        _mm512_ternarylogic_epi32(yuyv, _mm512_set1_epi16(-256), _mm512_set1_epi16(-32768), 0x6a);
    const __m512i uv4 = _mm512_srai_epi16(scaled, 6);
    quirk_seen |= _mm512_cmpeq_epi32_mask(uv4, _mm512_set1_epi32(QUIRK_UV4));

    const __m512i blue_red = _mm512_mulhi_epi16(uv4, _mm512_set1_epi32(BLUE_RED_QUARTERS));
    __m512i green_sum = _mm512_set1_epi32(GREEN_SUM_OFFSET);
    green_sum = _mm512_dpwssd_epi32(green_sum, scaled, _mm512_set1_epi32(GREEN_HIGH));
    green_sum = _mm512_dpwssd_epi32(green_sum, uv4, _mm512_set1_epi32(GREEN_LOW));
    // g = green_sum >> 22, in the high half of each word: that half is green_sum >> 16.
    const __m512i green = _mm512_srai_epi16(green_sum, 6);

    const __m512i zero = _mm512_setzero_si512();
    add = _mm512_packus_epi16(blue_red, green);
    sub = _mm512_packus_epi16(_mm512_sub_epi16(zero, blue_red), _mm512_sub_epi16(zero, green));
}

// Output vector `slice` (of three) of a step: Y + add - sub, each step saturated.
template <int Slice>
CAMSNAP_INLINE __m512i clamped_sum(const __m512i &first, const __m512i &second, const __m512i &add,
                                   const __m512i &other_add, const __m512i &sub,
                                   const __m512i &other_sub)
{
    const __m512i luma = _mm512_load_si512(STEP_INDICES.luma[Slice]);
    const __m512i term = _mm512_load_si512(STEP_INDICES.term[Slice]);
    const __m512i sum = _mm512_adds_epu8(_mm512_permutex2var_epi8(first, luma, second),
                                         _mm512_permutex2var_epi8(add, term, other_add));
    return _mm512_subs_epu8(sum, _mm512_permutex2var_epi8(sub, term, other_sub));
}

} // namespace

void convert_row_avx512(const unsigned char *row_in, unsigned char *row_out)
{
    static_assert(FRAME_WIDTH % STEP_PIXELS == 0, "whole steps per row");
    const unsigned char *in = row_in;
    unsigned char *out = row_out;
    unsigned quirk_seen = 0;
    for (int step = 0; step < FRAME_WIDTH / STEP_PIXELS;
         ++step, in += 4 * STEP_PAIRS, out += 3 * STEP_PIXELS) {
        const __m512i first = _mm512_loadu_si512(in);
        const __m512i second = _mm512_loadu_si512(in + 64);
        __m512i add, sub, other_add, other_sub;
        term_bytes(add, sub, quirk_seen, first);
        term_bytes(other_add, other_sub, quirk_seen, second);
        const __m512i bgr0 = clamped_sum<0>(first, second, add, other_add, sub, other_sub);
        const __m512i bgr1 = clamped_sum<1>(first, second, add, other_add, sub, other_sub);
        const __m512i bgr2 = clamped_sum<2>(first, second, add, other_add, sub, other_sub);
        _mm512_storeu_si512(out, bgr0);
        _mm512_storeu_si512(out + 64, bgr1);
        _mm512_storeu_si512(out + 128, bgr2);
    }
    if (quirk_seen)
        patch_quirk_pairs(row_in, row_out);
}

#endif
