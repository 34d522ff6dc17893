# The simulated camera's sources, for every build that compiles them (the library here, the
# fuzzer's own project in tests/fuzz).
set(SIMCAM_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/simcam.h
    ${CMAKE_CURRENT_LIST_DIR}/internal.h
    ${CMAKE_CURRENT_LIST_DIR}/interposer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/configuration.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frames.cpp
    ${CMAKE_CURRENT_LIST_DIR}/record.cpp)
