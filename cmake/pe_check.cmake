# Checks navbridge.exe's PE headers after every link (cmake/check_pe.py):
# machine, console subsystem, large-address-aware for the 32-bit exe, and
# imports only from DLLs that every Windows ships. A failed check fails the
# build. Included by the mingw-w64 toolchain files right after project(), so
# the target is named before src/ defines it.
find_program(NAVBRIDGE_PYTHON3 python3 REQUIRED)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(navbridge_pe_check_args --machine i386 --large-address-aware)
else()
  set(navbridge_pe_check_args --machine amd64)
endif()
set(navbridge_pe_check_stamp ${CMAKE_BINARY_DIR}/navbridge-pe-check.stamp)
add_custom_command(
  OUTPUT ${navbridge_pe_check_stamp}
  COMMAND ${NAVBRIDGE_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/check_pe.py ${navbridge_pe_check_args}
          --stamp ${navbridge_pe_check_stamp} $<TARGET_FILE:navbridge>
  DEPENDS navbridge ${CMAKE_CURRENT_LIST_DIR}/check_pe.py
  COMMENT "Checking the PE headers of navbridge.exe"
  VERBATIM)
add_custom_target(navbridge_pe_check ALL DEPENDS ${navbridge_pe_check_stamp})
