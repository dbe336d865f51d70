# The flags table: what each toolchain needs for the settings of a
# deliverable. The deliverable definitions use only these variables.

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(TAVIK_PLATFORM windows)
    # Console executables with the wide entry, for Windows 6.0 and later.
    set(TAVIK_EXECUTABLE_LINK_FLAGS -municode -mconsole
        -Wl,--major-os-version=6,--minor-os-version=0,--major-subsystem-version=6,--minor-subsystem-version=0)
    # The application manifest, for the deliverables that carry one.
    set(TAVIK_MANIFEST_SOURCES ${PROJECT_SOURCE_DIR}/variants/manifest.rc)
    # The gate's message library, opened by the system's loader as data.
    set(TAVIK_MESSAGE_LIBRARY_SOURCES ${PROJECT_SOURCE_DIR}/platform/message_library_windows.cpp
        ${PROJECT_SOURCE_DIR}/platform/pe_message_table.cpp)
else()
    set(TAVIK_PLATFORM linux)
    set(TAVIK_EXECUTABLE_LINK_FLAGS)
    # ELF executables have no manifest.
    set(TAVIK_MANIFEST_SOURCES)
    # The gate's message library, a Windows library read as a file.
    set(TAVIK_MESSAGE_LIBRARY_SOURCES ${PROJECT_SOURCE_DIR}/platform/message_library_linux.cpp
        ${PROJECT_SOURCE_DIR}/platform/pe_message_table.cpp)
endif()

set(TAVIK_TARGET_FLAGS_baseline -march=x86-64)
set(TAVIK_TARGET_FLAGS_sse42 -march=x86-64 -msse4.2 -mpopcnt)
set(TAVIK_TARGET_FLAGS_avx -march=x86-64 -mavx)

set(TAVIK_COMPILE_FLAGS -g)
set(TAVIK_RUNTIME_LINK_static -static)
set(TAVIK_RUNTIME_LINK_shared)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC has no per-loop no-vectorise directive.
    set(TAVIK_NOVECTOR_FLAGS -fno-tree-vectorize)
    set(TAVIK_EXTENDED_LINK_FLAGS)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(TAVIK_NOVECTOR_FLAGS)
    # Identical kernels are folded into one function where the linker can.
    list(APPEND TAVIK_COMPILE_FLAGS -ffunction-sections)
    set(TAVIK_EXTENDED_LINK_FLAGS -Wl,--icf=all)
    # lld, unlike Debian's GCC driver, records every library on the command
    # line as needed, libstdc++ included, which the program never calls.
    list(APPEND TAVIK_EXECUTABLE_LINK_FLAGS -Wl,--as-needed)
else()
    message(FATAL_ERROR "no flags for the compiler ${CMAKE_CXX_COMPILER_ID}")
endif()
