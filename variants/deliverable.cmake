# tavik_deliverable(NAME PLAN basic|extended INTRODUCTION ON|OFF
#                   RUNTIME static|shared TARGET baseline|sse42|avx
#                   GATE none|sse42|avx MANIFEST ON|OFF)
#
# The entry and the gate run before the processor is admitted, so they are
# built for the baseline instruction set; everything after them (kernels,
# harness, driver, platform layer) for the target.

set(TAVIK_GATE_LEVEL_none 0)
set(TAVIK_GATE_LEVEL_sse42 0x8000)
set(TAVIK_GATE_LEVEL_avx 0x20000)
set(TAVIK_GATE_REFUSAL_none 0)
set(TAVIK_GATE_REFUSAL_sse42 PROCESSOR_REFUSAL)
set(TAVIK_GATE_REFUSAL_avx SYSTEM_REFUSAL)

set(TAVIK_SOURCE ${PROJECT_SOURCE_DIR})

set(TAVIK_GATE_SOURCES ${TAVIK_SOURCE}/gate/gate.cpp ${TAVIK_SOURCE}/gate/messages.cpp
    ${TAVIK_MESSAGE_LIBRARY_SOURCES})

function(tavik_deliverable name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "PLAN;INTRODUCTION;RUNTIME;TARGET;GATE;MANIFEST" "")

    set(measured ${name}-measured)
    add_library(${measured} OBJECT
        ${TAVIK_SOURCE}/bench/harness.cpp
        ${TAVIK_SOURCE}/bench/driver.cpp
        ${TAVIK_SOURCE}/bench/plan.cpp
        ${TAVIK_SOURCE}/platform/platform_${TAVIK_PLATFORM}.cpp
        ${TAVIK_SOURCE}/platform/console.cpp)
    tavik_add_kernels(${measured} ${ARG_PLAN})
    if(ARG_PLAN STREQUAL "extended")
        target_compile_definitions(${measured} PRIVATE TAVIK_EXTENDED_PLAN=1)
    endif()
    if(ARG_INTRODUCTION)
        target_sources(${measured} PRIVATE ${TAVIK_SOURCE}/bench/banner.cpp)
        target_compile_definitions(${measured} PRIVATE
            TAVIK_INTRODUCTION=1
            TAVIK_BUILD_TYPE="$<CONFIG>"
            TAVIK_RUNTIME_STATIC=$<STREQUAL:${ARG_RUNTIME},static>)
    endif()
    target_include_directories(${measured} PRIVATE
        ${TAVIK_SOURCE}/platform ${TAVIK_SOURCE}/kernels ${TAVIK_SOURCE}/bench)
    target_compile_options(${measured} PRIVATE ${TAVIK_COMPILE_FLAGS} ${TAVIK_TARGET_FLAGS_${ARG_TARGET}})

    add_executable(${name}
        ${TAVIK_SOURCE}/bench/main.cpp
        $<TARGET_OBJECTS:${measured}>)
    target_include_directories(${name} PRIVATE
        ${TAVIK_SOURCE}/platform ${TAVIK_SOURCE}/kernels ${TAVIK_SOURCE}/bench ${TAVIK_SOURCE}/gate)
    target_compile_options(${name} PRIVATE ${TAVIK_COMPILE_FLAGS} ${TAVIK_TARGET_FLAGS_baseline})
    target_compile_definitions(${name} PRIVATE
        TAVIK_GATE_LEVEL=${TAVIK_GATE_LEVEL_${ARG_GATE}}
        TAVIK_GATE_REFUSAL=${TAVIK_GATE_REFUSAL_${ARG_GATE}})
    target_link_options(${name} PRIVATE ${TAVIK_RUNTIME_LINK_${ARG_RUNTIME}} ${TAVIK_EXECUTABLE_LINK_FLAGS})
    if(ARG_MANIFEST)
        target_sources(${name} PRIVATE ${TAVIK_MANIFEST_SOURCES})
    endif()
    if(NOT ARG_GATE STREQUAL "none")
        target_sources(${name} PRIVATE ${TAVIK_GATE_SOURCES})
    endif()
    if(ARG_PLAN STREQUAL "extended")
        target_link_options(${name} PRIVATE ${TAVIK_EXTENDED_LINK_FLAGS})
    endif()

    # The debug information goes to a file of its own beside the executable.
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}> $<TARGET_FILE:${name}>.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${name}>.debug
                $<TARGET_FILE:${name}>
        VERBATIM)
endfunction()
