# This build's row of the toolchain table, variants/toolchains.txt, which the
# scripts and the report read too: TAVIK_TOOLCHAIN names it (the presets set
# it), and the row's compiler must be the build's. Sets TAVIK_TOOLCHAIN_FLAGS,
# the column of the flags table, and TAVIK_TOOLCHAIN_CHECKS.

include(${CMAKE_CURRENT_LIST_DIR}/toolchain_rows.cmake)
set(TAVIK_TOOLCHAIN_TABLE ${PROJECT_SOURCE_DIR}/variants/toolchains.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAVIK_TOOLCHAIN_TABLE}
    ${TAVIK_TOOLCHAIN_ROWS_READER})
tavik_toolchain_rows(${TAVIK_TOOLCHAIN_TABLE} toolchain_rows)
get_filename_component(compiler_name ${CMAKE_CXX_COMPILER} NAME)
set(TAVIK_TOOLCHAIN "" CACHE STRING "The build's row of variants/toolchains.txt")
set(toolchain_names)
set(toolchain_row)
foreach(row ${toolchain_rows})
    string(REPLACE " " ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 4 compiler)
    list(APPEND toolchain_names ${name})
    # A build configured by hand, without a preset, takes the row of its compiler.
    if(name STREQUAL TAVIK_TOOLCHAIN OR (NOT TAVIK_TOOLCHAIN AND NOT toolchain_row
                                         AND compiler STREQUAL compiler_name))
        set(toolchain_row "${fields}")
    endif()
endforeach()
if(NOT toolchain_row)
    message(FATAL_ERROR "no row of ${TAVIK_TOOLCHAIN_TABLE} for the toolchain"
        " '${TAVIK_TOOLCHAIN}' and the compiler ${compiler_name}; the rows: ${toolchain_names}")
endif()
list(GET toolchain_row 0 TAVIK_TOOLCHAIN)
list(GET toolchain_row 3 TAVIK_TOOLCHAIN_FLAGS)
list(GET toolchain_row 4 toolchain_compiler)
list(GET toolchain_row 11 TAVIK_TOOLCHAIN_CHECKS)
if(NOT toolchain_compiler STREQUAL compiler_name)
    message(FATAL_ERROR "the toolchain ${TAVIK_TOOLCHAIN} compiles with ${toolchain_compiler},"
        " not ${compiler_name}")
endif()
message(STATUS "toolchain ${TAVIK_TOOLCHAIN}: the ${TAVIK_TOOLCHAIN_FLAGS} column of flags")
