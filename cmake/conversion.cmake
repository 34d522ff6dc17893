# The YUYV to BGR conversion's sources, each row file built for its instruction set; the
# dispatch in yuyv_bgr.cpp is built for the baseline processor and calls them only once the
# processor is known to have it. Source file properties belong to the directory that sets
# them: include this file in every directory that builds the conversion.
get_filename_component(CAMSNAP_CONVERSION_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CAMSNAP_CONVERSION_SOURCES
    ${CAMSNAP_CONVERSION_DIR}/yuyv_bgr.cpp
    ${CAMSNAP_CONVERSION_DIR}/yuyv_bgr.h
    ${CAMSNAP_CONVERSION_DIR}/yuyv_bgr_rows.h
    ${CAMSNAP_CONVERSION_DIR}/yuyv_bgr_avx512.cpp
    ${CAMSNAP_CONVERSION_DIR}/yuyv_bgr_avx2.cpp
    ${CAMSNAP_CONVERSION_DIR}/yuyv_bgr_vector.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    # The subsets that yuyv_bgr.cpp looks for in CPUID before it takes this row.
    set_source_files_properties(${CAMSNAP_CONVERSION_DIR}/yuyv_bgr_avx512.cpp PROPERTIES
        COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vl;-mavx512vbmi;-mavx512vnni")
    set_source_files_properties(${CAMSNAP_CONVERSION_DIR}/yuyv_bgr_avx2.cpp
                                PROPERTIES COMPILE_OPTIONS -mavx2)
    set_source_files_properties(${CAMSNAP_CONVERSION_DIR}/yuyv_bgr_vector.cpp
                                PROPERTIES COMPILE_OPTIONS -msse4.1)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    # 32-bit ARM: NEON is optional (aarch64 always has it).
    set_source_files_properties(${CAMSNAP_CONVERSION_DIR}/yuyv_bgr_vector.cpp
                                PROPERTIES COMPILE_OPTIONS -mfpu=neon)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "riscv64")
    # 64-bit RISC-V: the vector extension is optional (Debian's baseline is rv64gc).
    set_source_files_properties(${CAMSNAP_CONVERSION_DIR}/yuyv_bgr_vector.cpp
                                PROPERTIES COMPILE_OPTIONS -march=rv64gcv)
endif()
