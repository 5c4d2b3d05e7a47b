# Checks the PE headers and resources of navbridge.exe and navbridge-setup.exe
# after every link (cmake/check_pe.py): machine, console subsystem,
# large-address-aware for the 32-bit exes, imports only from the DLLs on
# each program's list, the application manifest and the version resource
# (VERSION's numbers, LICENSE's holder). A failed check fails the build.
# Included by the mingw-w64 toolchain files right after project(), so the
# targets are named before src/ defines them.
# check_pe.py reads the headers with pefile (python3-pefile): take the first
# python3 that has it, the system's when another one comes first on PATH.
if(NOT NAVBRIDGE_PE_PYTHON)
  find_program(navbridge_python3_on_path python3)
  foreach(candidate ${navbridge_python3_on_path} /usr/bin/python3)
    execute_process(COMMAND ${candidate} -c "import pefile" RESULT_VARIABLE status
                    OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      set(NAVBRIDGE_PE_PYTHON ${candidate} CACHE FILEPATH "python3 with pefile, for check_pe.py")
      break()
    endif()
  endforeach()
  if(NOT NAVBRIDGE_PE_PYTHON)
    message(FATAL_ERROR "no python3 with pefile for cmake/check_pe.py (install python3-pefile)")
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/product_info.cmake)
set(navbridge_pe_check_args --version ${NAVBRIDGE_VERSION}
    --license-holder ${NAVBRIDGE_LICENSE_HOLDER})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  list(APPEND navbridge_pe_check_args --machine i386 --large-address-aware)
else()
  list(APPEND navbridge_pe_check_args --machine amd64)
endif()
set(navbridge_pe_check_stamps)
foreach(exe navbridge navbridge-setup navbridge-session)
  set(stamp ${CMAKE_BINARY_DIR}/${exe}-pe-check.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${NAVBRIDGE_PE_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/check_pe.py ${navbridge_pe_check_args}
            --stamp ${stamp} $<TARGET_FILE:${exe}>
    DEPENDS ${exe} ${CMAKE_CURRENT_LIST_DIR}/check_pe.py
    COMMENT "Checking the PE headers and resources of ${exe}.exe"
    VERBATIM)
  list(APPEND navbridge_pe_check_stamps ${stamp})
endforeach()
add_custom_target(navbridge_pe_check ALL DEPENDS ${navbridge_pe_check_stamps})
