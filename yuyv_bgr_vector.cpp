// The vector row: GCC vector extensions, from which one source becomes SSE4.1 on x86-64 (built
// with -msse4.1), NEON on ARM (built with -mfpu=neon on 32-bit ARM, where NEON is optional;
// every arm64 processor has it) and RVV 1.0 on RISC-V (built with -march=rv64gcv: the 16-byte
// vectors fit the 128 bits that V guarantees). Where the instruction set is optional the row is
// called only once the processor is known to have it. The helpers are always inlined into the
// row, and local to this file, so that the linker can never take a copy built for these
// instructions in place of one the baseline code calls.
#include "yuyv_bgr_rows.h"

#if defined(CAMSNAP_VECTOR_CONVERSION)

#include <cstring>
#include <utility>

namespace {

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
template <int Bytes> CAMSNAP_INLINE void vector_row(const unsigned char *in, unsigned char *out)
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

} // namespace

void convert_row_vector(const unsigned char *in, unsigned char *out)
{
    vector_row<16>(in, out);
}

#endif
