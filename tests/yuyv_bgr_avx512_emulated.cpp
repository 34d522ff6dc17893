// The AVX-512 row's own source on SIMDe's portable AVX-512 intrinsics, as
// convert_row_avx512_emulated: its arithmetic then runs, and is checked, on a processor without
// AVX-512 too. The compiler's own intrinsics header is kept out, since SIMDe declares the same
// names.
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
#define _IMMINTRIN_H_INCLUDED // GCC's intrinsics header
#define __IMMINTRIN_H         // clang's
#define convert_row_avx512 convert_row_avx512_emulated
#include "yuyv_bgr_avx512.cpp"
