# Shared by the two mingw-w64 toolchain files, which set
# CMAKE_SYSTEM_PROCESSOR and NAVBRIDGE_MINGW_TRIPLE first. The posix thread
# model is the one that has std::thread and friends.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${NAVBRIDGE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NAVBRIDGE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NAVBRIDGE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${NAVBRIDGE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Reproducible links: no link time in the PE header (the date of a release
# comes from SOURCE_DATE_EPOCH in scripts/package.sh instead).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")

# The build checks the exe it links (pe_check.cmake).
set(CMAKE_PROJECT_navbridge_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/pe_check.cmake)
