// The conversion of a frame: the plain row, the row loop, and the choice of the row function
// the processor runs best. Built for the baseline processor: the rows built for other
// instruction sets are only called once the processor is known to have them.
#include "yuyv_bgr_rows.h"

#if defined(__arm__) || defined(__riscv)
#include <sys/auxv.h> // NEON, or the RISC-V vector unit, is looked for at run time
#endif

#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__x86_64__)
#include <cpuid.h>
#endif

// 32-bit ARM: NEON is optional, so it is looked for at run time.
#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__arm__) && !defined(__ARM_NEON)
#define CAMSNAP_NEON_AT_RUN_TIME 1
#endif

// RISC-V: the vector extension (RVV 1.0) is optional, beyond Debian's rv64gc baseline.
#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__riscv) && !defined(__riscv_vector)
#define CAMSNAP_RVV_AT_RUN_TIME 1
#include <asm/hwprobe.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

unsigned char quirk_green(int y)
{
    const int g = y - 37 - (y >= 94 && y <= 165 ? 1 : 0);
    return static_cast<unsigned char>(g < 0 ? 0 : g);
}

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

bool runs_anywhere()
{
    return true;
}

#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__x86_64__)
// CPUID leaf 7 (EBX, ECX): the AVX-512 subsets the AVX-512 row is built for.
constexpr unsigned AVX512_F = 1u << 16, AVX512_BW = 1u << 30, AVX512_VL = 1u << 31;
constexpr unsigned AVX512_VBMI = 1u << 1, AVX512_VNNI = 1u << 11;
// XCR0: the state the OS saves on a context switch: SSE, AVX, the opmask registers, the upper
// halves of ZMM0-15 and ZMM16-31. Without all of them the registers would not survive.
constexpr unsigned XCR0_AVX512_STATE = 1u << 1 | 1u << 2 | 1u << 5 | 1u << 6 | 1u << 7;

bool runs_avx512()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE))
        return false;
    if (__get_cpuid_max(0, nullptr) < 7)
        return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    constexpr unsigned EBX_NEEDED = AVX512_F | AVX512_BW | AVX512_VL;
    constexpr unsigned ECX_NEEDED = AVX512_VBMI | AVX512_VNNI;
    if ((ebx & EBX_NEEDED) != EBX_NEEDED || (ecx & ECX_NEEDED) != ECX_NEEDED)
        return false;
    unsigned xcr0, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    return (xcr0 & XCR0_AVX512_STATE) == XCR0_AVX512_STATE;
}

bool runs_avx2()
{
    return __builtin_cpu_supports("avx2");
}

// The baseline x86-64 (SSE2) has no byte shuffle.
bool runs_sse41()
{
    return __builtin_cpu_supports("sse4.1");
}
#elif defined(CAMSNAP_NEON_AT_RUN_TIME)
bool runs_neon()
{
    return getauxval(AT_HWCAP) & HWCAP_ARM_NEON;
}
#elif defined(CAMSNAP_RVV_AT_RUN_TIME)
// AT_HWCAP's V alone is not enough: vendor kernels of boards with the vector unit of before
// RVV 1.0 (0.7.1) set it too, and the RVV 1.0 row dies there of SIGILL. riscv_hwprobe (Linux
// 6.4 and later) reports V only for RVV 1.0, but does not heed the per-process switch
// (prctl, abi.riscv_v_default_allow), which clears AT_HWCAP's V: both must say V.
constexpr unsigned long HWCAP_RISCV_V = 1ul << ('V' - 'A');

bool runs_rvv()
{
    if (!(getauxval(AT_HWCAP) & HWCAP_RISCV_V))
        return false;
    riscv_hwprobe pair = {RISCV_HWPROBE_KEY_IMA_EXT_0, 0};
    // Through glibc's syscall(), not its vDSO wrapper, so that a test can stand in for a kernel
    // without the call. No CPU set: the answer holds for every online CPU, wherever this thread
    // runs later. A kernel before 6.4 fails with ENOSYS; one that does not know the key sets it
    // to -1.
    if (syscall(__NR_riscv_hwprobe, &pair, 1, 0, nullptr, 0) != 0 || pair.key == -1)
        return false;
    return pair.value & RISCV_HWPROBE_IMA_V;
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

const RowFunction ROW_FUNCTIONS[] = {
#if defined(CAMSNAP_VECTOR_CONVERSION) && defined(__x86_64__)
    {"avx512", convert_row_avx512, runs_avx512},
    {"avx2", convert_row_avx2, runs_avx2},
    {"vector", convert_row_vector, runs_sse41},
#elif defined(CAMSNAP_NEON_AT_RUN_TIME)
    {"vector", convert_row_vector, runs_neon},
#elif defined(CAMSNAP_RVV_AT_RUN_TIME)
    {"vector", convert_row_vector, runs_rvv},
#elif defined(CAMSNAP_VECTOR_CONVERSION)
    {"vector", convert_row_vector, runs_anywhere},
#endif
    {"plain", convert_row_plain, runs_anywhere},
};
const std::size_t ROW_FUNCTION_COUNT = sizeof ROW_FUNCTIONS / sizeof ROW_FUNCTIONS[0];

const RowFunction &chosen_row()
{
    static const RowFunction &chosen = []() -> const RowFunction & {
        for (const RowFunction &row : ROW_FUNCTIONS) {
            if (row.runs_here())
                return row;
        }
        return ROW_FUNCTIONS[ROW_FUNCTION_COUNT - 1];
    }();
    return chosen;
}

// The frame a row at a time: the first camera row becomes the last BGR row.
void convert_frame(ConvertRow *convert_row, const unsigned char *src, std::size_t row_step,
                   unsigned char *dst)
{
    for (int row = 0; row < FRAME_HEIGHT; ++row)
        convert_row(src + row * row_step, dst + (FRAME_HEIGHT - 1 - row) * BGR_ROW_BYTES);
}

// Chosen once, at the first frame: AVX-512 or AVX2 on x86-64 where the processor has it, else
// the vector row (SSE4.1 on x86-64, NEON on ARM, RVV on RISC-V), else the plain row.
void yuyv_frame_to_bgr(const unsigned char *src, std::size_t row_step, unsigned char *dst)
{
    convert_frame(chosen_row().convert, src, row_step, dst);
}
