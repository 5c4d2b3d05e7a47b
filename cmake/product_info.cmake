# What the exes' resources and their check say about the product: the
# version from VERSION (read by the top-level CMakeLists.txt into
# NAVBRIDGE_VERSION), and NAVBRIDGE_COPYRIGHT and NAVBRIDGE_LICENSE_HOLDER from
# LICENSE's "Copyright (c) <years> <holder>" line.
include_guard(GLOBAL)

if(NOT NAVBRIDGE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "VERSION must be MAJOR.MINOR.PATCH, got \"${NAVBRIDGE_VERSION}\"")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE NAVBRIDGE_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT NAVBRIDGE_COPYRIGHT MATCHES "^Copyright \\([cC]\\) [0-9][0-9, -]* (.+)$")
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) <years> <holder>\" line")
endif()
set(NAVBRIDGE_LICENSE_HOLDER ${CMAKE_MATCH_1})
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/VERSION ${PROJECT_SOURCE_DIR}/LICENSE)
