# Cross-compiling for 32-bit Windows (the shipped exe) with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(NAVBRIDGE_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
