// The AVX2 row: the path most x86-64 processors take. Each 128-bit lane converts 16 pixels
// (8 pairs) on its own, lane 0 the first 16 of a 32-pixel step and lane 1 the next, so that
// every shuffle stays inside a lane. A lane's pairs come in two vectors of four, `first` and
// `second`. Chroma is worked in 16-bit lanes, and Y + term is clamped by unsigned saturation
// as Y + add - sub, where add and sub are the positive and negative part of the term.
//
// Built with -mavx2 and called only once the processor is known to have it. Every helper is
// local to this file, so that the linker can never take a copy built for AVX2 in place of one
// the baseline code calls.
#include "yuyv_bgr_rows.h"

#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__x86_64__)

#include <immintrin.h>

#include <utility>

namespace {

// The terms of four pairs: per pair b and r as 16-bit lanes, and g as a 32-bit one.
struct PairTerms {
    __m256i blue_red, green;
};

CAMSNAP_INLINE void pair_terms(PairTerms &terms, __m256i &quirk_seen, const __m256i &yuyv)
{
    // (U - 128) << 8 and (V - 128) << 8 as signed 16-bit lanes, then 4u and 4v.
    const __m256i scaled = _mm256_xor_si256(_mm256_and_si256(yuyv, _mm256_set1_epi16(-256)),
                                            _mm256_set1_epi16(-32768));
    const __m256i uv4 = _mm256_srai_epi16(scaled, 6);
    quirk_seen = _mm256_or_si256(quirk_seen, _mm256_cmpeq_epi32(uv4, _mm256_set1_epi32(QUIRK_UV4)));

    terms.blue_red = _mm256_mulhi_epi16(uv4, _mm256_set1_epi32(BLUE_RED_QUARTERS));
    const __m256i green_sum =
        _mm256_add_epi32(_mm256_madd_epi16(scaled, _mm256_set1_epi32(GREEN_HIGH)),
                         _mm256_madd_epi16(uv4, _mm256_set1_epi32(GREEN_LOW)));
    terms.green =
        _mm256_srai_epi32(_mm256_add_epi32(green_sum, _mm256_set1_epi32(GREEN_SUM_OFFSET)), 22);
}

// Terms as bytes, b and r of the four pairs in one half of each lane and g in
// the other (each g followed by an unused byte): the halves are swapped in the
// second vector, so that a dword blend of the two gives pairs 2 to 5 in place.
template <bool Second>
CAMSNAP_INLINE void term_bytes(__m256i &add, __m256i &sub, const PairTerms &terms)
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
CAMSNAP_INLINE __m256i spread_mask(std::index_sequence<I...>)
{
    return _mm256_setr_epi8(static_cast<char>(lane_source(16 * Slice + I, Luma))...,
                            static_cast<char>(lane_source(16 * Slice + I, Luma))...);
}

// Output slice `Slice` (of three) of a lane: the pixels' Y from the YUYV
// vectors (luma), or their terms from the term vectors. The middle slice
// (pairs 2 to 5) takes the dwords that hold them from both.
template <int Slice, bool Luma>
CAMSNAP_INLINE __m256i spread(const __m256i &first, const __m256i &second)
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
CAMSNAP_INLINE __m256i clamped_sum(const __m256i &first, const __m256i &second, const __m256i &add,
                                   const __m256i &other_add, const __m256i &sub,
                                   const __m256i &other_sub)
{
    const __m256i sum =
        _mm256_adds_epu8(spread<Slice, true>(first, second), spread<Slice, false>(add, other_add));
    return _mm256_subs_epu8(sum, spread<Slice, false>(sub, other_sub));
}

CAMSNAP_INLINE __m256i load_lanes(const unsigned char *low, const unsigned char *high)
{
    const __m128i low_lane = _mm_loadu_si128(reinterpret_cast<const __m128i *>(low));
    const __m128i high_lane = _mm_loadu_si128(reinterpret_cast<const __m128i *>(high));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low_lane), high_lane, 1);
}

} // namespace

void convert_row_avx2(const unsigned char *row_in, unsigned char *row_out)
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

#endif
