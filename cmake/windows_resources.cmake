# The Windows resources of the shipped exes: the application manifest and a
# VERSIONINFO, compiled by mingw-w64's windres from src/bin/<exe>/<exe>.rc.
# The version and the holder of the copyright (product_info.cmake) go into
# navbridge_version.h in the build folder. windres runs as a
# plain command with its own options only (the C/C++ flags are no windres
# options), and its object holds no time or path, so builds stay byte-identical.

include(${CMAKE_CURRENT_LIST_DIR}/product_info.cmake)
set(NAVBRIDGE_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/navbridge_version.h.in
               ${NAVBRIDGE_GENERATED_DIR}/navbridge_version.h @ONLY)

set(navbridge_resources_dir ${PROJECT_SOURCE_DIR}/src/bin/resources)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(navbridge_windres_target pe-i386)
else()
  set(navbridge_windres_target pe-x86-64)
endif()

# Compiles RC_FILE into an object linked into TARGET.
function(navbridge_add_windows_resources target rc_file)
  get_filename_component(name ${rc_file} NAME_WE)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc.o)
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_RC_COMPILER} --target=${navbridge_windres_target}
            --preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E --preprocessor-arg=-xc
            --preprocessor-arg=-DRC_INVOKED
            -I ${navbridge_resources_dir} -I ${NAVBRIDGE_GENERATED_DIR}
            -i ${rc_file} -O coff -o ${object}
    DEPENDS ${rc_file} ${navbridge_resources_dir}/version_info.rc
            ${navbridge_resources_dir}/app.manifest ${NAVBRIDGE_GENERATED_DIR}/navbridge_version.h
    COMMENT "Compiling the resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${object})
endfunction()
