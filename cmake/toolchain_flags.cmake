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

# The instruction-set targets, each an interface library that a target links
# to be compiled for it.
set(TAVIK_TARGETS baseline sse42 avx)
add_library(tavik-target-baseline INTERFACE)
target_compile_options(tavik-target-baseline INTERFACE -march=x86-64)
add_library(tavik-target-sse42 INTERFACE)
target_compile_options(tavik-target-sse42 INTERFACE -march=x86-64 -msse4.2 -mpopcnt)
add_library(tavik-target-avx INTERFACE)
target_compile_options(tavik-target-avx INTERFACE -march=x86-64 -mavx)

# The sanitizers of the gcc-sanitize preset; nothing in the other builds.
add_library(tavik-sanitize INTERFACE)
if(TAVIK_SANITIZE)
    set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_compile_options(tavik-sanitize INTERFACE ${sanitize_flags})
    target_link_options(tavik-sanitize INTERFACE ${sanitize_flags})
endif()

# The optimisation level of the deliverables' code, the kernels' above all,
# the same in all six: -O3 under both code generators. GCC vectorises the
# kernels' loops only there (its -O2 cost model leaves them scalar), and the
# extended plan's default group is to show its vectorisation; Clang makes the
# same kernels at -O2 and -O3, and -O3 keeps the level one name across the
# toolchains.
set(TAVIK_COMPILE_FLAGS -O3 -g)
set(TAVIK_RUNTIME_LINK_static -static)
set(TAVIK_RUNTIME_LINK_shared)

# The column of flags is the toolchain table's; its compiler must take them.
set(flags_compiler_gcc GNU)
set(flags_compiler_clang Clang)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL flags_compiler_${TAVIK_TOOLCHAIN_FLAGS})
    message(FATAL_ERROR "the ${TAVIK_TOOLCHAIN_FLAGS} column of flags is not for the compiler"
        " ${CMAKE_CXX_COMPILER_ID}")
endif()
if(TAVIK_TOOLCHAIN_FLAGS STREQUAL "gcc")
    # GCC has no per-loop no-vectorise directive.
    set(TAVIK_NOVECTOR_FLAGS -fno-tree-vectorize)
    # The basic plan's kernels stay scalar, so that the instruction-set target
    # of tavik-dyn-avx shows in the harness alone: no loop, no straight-line
    # vectorisation.
    set(TAVIK_SCALAR_KERNEL_FLAGS -fno-tree-loop-vectorize -fno-tree-slp-vectorize)
    set(TAVIK_EXTENDED_LINK_FLAGS)
elseif(TAVIK_TOOLCHAIN_FLAGS STREQUAL "clang")
    set(TAVIK_NOVECTOR_FLAGS)
    set(TAVIK_SCALAR_KERNEL_FLAGS -fno-vectorize -fno-slp-vectorize)
    # Identical kernels are folded into one function where the linker can.
    list(APPEND TAVIK_COMPILE_FLAGS -ffunction-sections)
    set(TAVIK_EXTENDED_LINK_FLAGS -Wl,--icf=all)
    # lld, unlike Debian's GCC driver, records every library on the command
    # line as needed, libstdc++ included, which the program never calls.
    list(APPEND TAVIK_EXECUTABLE_LINK_FLAGS -Wl,--as-needed)
else()
    message(FATAL_ERROR "no column of flags ${TAVIK_TOOLCHAIN_FLAGS}")
endif()
