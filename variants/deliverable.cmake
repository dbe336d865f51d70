# tavik_deliverable(NAME name PLAN basic|extended INTRODUCTION ON|OFF
#                   RUNTIME static|shared TARGET baseline|sse42|avx
#                   GATE none|sse42|avx MANIFEST ON|OFF)
#
# The entry and the gate run before the processor is admitted, so they are
# built for the baseline instruction set; everything after them (kernels,
# harness, driver, platform layer) for the target, in the object library
# NAME-measured.
#
# Every deliverable has a measurement twin: an executable of the same object
# library NAME-measured whose entry checks, instead of any gate, only the
# CPUID feature bits that the target's code needs, whatever the vendor, and
# where one is missing says so on standard error and ends with
# TAVIK_TWIN_REFUSED_STATUS; given --cpu N, it moves the driver's binding from
# CPU 0 to CPU N. Its link sends the driver's call of measure to the twin's
# harness (bench/twin_harness.cpp, built for the target like the measured
# objects), which times the calls alike and prints each call's ticks. It lies in measure/, named twin-..., and is no deliverable:
# the report measures a gated deliverable's twin where the gate refuses a
# processor that can run the code, and every twin for scripts/run --cpu N.
#
# tavik_write_product_table(FILE) writes the deliverables and twins made so
# far, each with its executable's file relative to the build folder, as JSON;
# each deliverable with the measurements of its plan, from the one list of
# them (kernels/measurements.def), and its placement twins.

include(${CMAKE_CURRENT_LIST_DIR}/measurements.cmake)
set(TAVIK_MEASUREMENT_LIST ${PROJECT_SOURCE_DIR}/kernels/measurements.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAVIK_MEASUREMENT_LIST})
tavik_read_measurements(${TAVIK_MEASUREMENT_LIST})

set(TAVIK_SETTINGS PLAN INTRODUCTION RUNTIME TARGET GATE MANIFEST)
set(TAVIK_VALUES_PLAN basic extended)
set(TAVIK_VALUES_INTRODUCTION ON OFF)
set(TAVIK_VALUES_RUNTIME static shared)
set(TAVIK_VALUES_TARGET ${TAVIK_TARGETS})
set(TAVIK_VALUES_GATE none sse42 avx)
set(TAVIK_VALUES_MANIFEST ON OFF)

# Each gate by the names of its required level and refusal form in gate.h.
set(TAVIK_GATE_LEVEL_sse42 LEVEL_SSE42_POPCNT)
set(TAVIK_GATE_LEVEL_avx LEVEL_AVX)
set(TAVIK_GATE_REFUSAL_sse42 PROCESSOR_REFUSAL)
set(TAVIK_GATE_REFUSAL_avx SYSTEM_REFUSAL)
# The extensions that the SSE4.2 gate asks for beyond its level: the
# target's, so that no processor it admits faults in the code. The AVX gate
# asks for its level alone.
set(TAVIK_GATE_EXTENSIONS_sse42 SSE42_TARGET_EXTENSIONS)
set(TAVIK_GATE_EXTENSIONS_avx NO_EXTENSIONS)

set(TAVIK_TWIN_TARGET_baseline TWIN_BASELINE)
set(TAVIK_TWIN_TARGET_sse42 TWIN_SSE42)
set(TAVIK_TWIN_TARGET_avx TWIN_AVX)

# The linker name of the driver's call that a twin wraps to move its binding:
# set_thread_affinity_mask(std::uint64_t), where std::uint64_t is unsigned
# long on Linux and unsigned long long on Windows. Where it is wrong, the
# twin's link fails on the unresolved __real_ name.
# The same for the driver's call of measure(kernel_fn, const char *), which
# returns std::int64_t: long on Linux, long long on Windows.
if(TAVIK_PLATFORM STREQUAL "windows")
    set(TAVIK_AFFINITY_SYMBOL _Z24set_thread_affinity_masky)
    set(TAVIK_MEASURE_SYMBOL _Z7measurePFxiEPKc)
else()
    set(TAVIK_AFFINITY_SYMBOL _Z24set_thread_affinity_maskm)
    set(TAVIK_MEASURE_SYMBOL _Z7measurePFliEPKc)
endif()

set(TAVIK_SOURCE ${PROJECT_SOURCE_DIR})

# The measured objects start on a boundary of their own in every executable
# linked from them (measured_alignment.cpp), so that a twin's kernels lie at
# its deliverable's addresses. An ELF link places the entry's functions and
# the runtime's stubs in front of them, well within 64 KiB; a PE section aligns
# its parts to at most 8 KiB, and only the runtime's start-up code, the same in
# both, lies in front there.
if(TAVIK_PLATFORM STREQUAL "windows")
    set(TAVIK_MEASURED_ALIGNMENT 8192)
else()
    set(TAVIK_MEASURED_ALIGNMENT 65536)
endif()
add_library(tavik-measured-alignment OBJECT ${TAVIK_SOURCE}/variants/measured_alignment.cpp)
target_compile_definitions(tavik-measured-alignment PRIVATE
    TAVIK_MEASURED_ALIGNMENT=${TAVIK_MEASURED_ALIGNMENT})

set(TAVIK_GATE_SOURCES ${TAVIK_SOURCE}/gate/gate.cpp ${TAVIK_SOURCE}/gate/messages.cpp
    ${TAVIK_MESSAGE_LIBRARY_SOURCES})

function(tavik_deliverable)
    cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;${TAVIK_SETTINGS}" "")
    set(name ${ARG_NAME})
    if(ARG_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tavik_deliverable ${name}: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    if(ARG_KEYWORDS_MISSING_VALUES)
        message(FATAL_ERROR "tavik_deliverable ${name}: no value for ${ARG_KEYWORDS_MISSING_VALUES}")
    endif()
    if(NOT name MATCHES "^tavik[-a-z0-9]*$")
        message(FATAL_ERROR "tavik_deliverable: the NAME '${name}' is not a deliverable's name")
    endif()
    foreach(setting ${TAVIK_SETTINGS})
        if(NOT DEFINED ARG_${setting})
            message(FATAL_ERROR "tavik_deliverable ${name}: no ${setting}")
        endif()
        if(NOT ARG_${setting} IN_LIST TAVIK_VALUES_${setting})
            string(REPLACE ";" ", " allowed "${TAVIK_VALUES_${setting}}")
            message(FATAL_ERROR
                "tavik_deliverable ${name}: ${setting} is '${ARG_${setting}}', not one of ${allowed}")
        endif()
    endforeach()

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
    target_compile_options(${measured} PRIVATE ${TAVIK_COMPILE_FLAGS})
    target_link_libraries(${measured} PRIVATE tavik-target-${ARG_TARGET})

    tavik_entry(${name} ${measured} ${ARG_PLAN} ${ARG_RUNTIME} ${ARG_MANIFEST})
    if(NOT ARG_GATE STREQUAL "none")
        target_sources(${name} PRIVATE ${TAVIK_GATE_SOURCES})
        target_compile_definitions(${name} PRIVATE
            TAVIK_GATE_LEVEL=${TAVIK_GATE_LEVEL_${ARG_GATE}}
            TAVIK_GATE_REFUSAL=${TAVIK_GATE_REFUSAL_${ARG_GATE}}
            TAVIK_GATE_EXTENSIONS=${TAVIK_GATE_EXTENSIONS_${ARG_GATE}})
    endif()

    string(REGEX REPLACE "^tavik" "twin" twin ${name})
    set(twin_harness ${twin}-harness)
    add_library(${twin_harness} OBJECT ${TAVIK_SOURCE}/bench/twin_harness.cpp
        ${TAVIK_SOURCE}/calibration/chain.cpp)
    target_include_directories(${twin_harness} PRIVATE ${TAVIK_SOURCE}/platform
        ${TAVIK_SOURCE}/kernels ${TAVIK_SOURCE}/bench ${TAVIK_SOURCE}/calibration)
    target_compile_options(${twin_harness} PRIVATE ${TAVIK_COMPILE_FLAGS})
    target_compile_definitions(${twin_harness} PRIVATE TAVIK_MEASURE_SYMBOL="${TAVIK_MEASURE_SYMBOL}")
    target_link_libraries(${twin_harness} PRIVATE tavik-target-${ARG_TARGET})
    tavik_entry(${twin} ${measured} ${ARG_PLAN} ${ARG_RUNTIME} ${ARG_MANIFEST})
    set_target_properties(${twin} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/measure)
    target_sources(${twin} PRIVATE ${TAVIK_SOURCE}/bench/twin.cpp ${TAVIK_SOURCE}/bench/twin_binding.cpp
        ${TAVIK_SOURCE}/gate/twin_check.cpp $<TARGET_OBJECTS:${twin_harness}>)
    target_compile_definitions(${twin} PRIVATE
        TAVIK_TWIN_TARGET=${TAVIK_TWIN_TARGET_${ARG_TARGET}}
        TAVIK_TWIN_REFUSED_STATUS=${TAVIK_TWIN_REFUSED_STATUS}
        TAVIK_AFFINITY_SYMBOL="${TAVIK_AFFINITY_SYMBOL}")
    target_link_options(${twin} PRIVATE "LINKER:--wrap=${TAVIK_AFFINITY_SYMBOL}"
        "LINKER:--wrap=${TAVIK_MEASURE_SYMBOL}")
    set(json_twin ", \"twin\": \"${twin}\"")
    string(CONCAT twin_entry
        "    {\"name\": \"${twin}\", \"file\": \"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${twin}>,${PROJECT_BINARY_DIR}>\", "
        "\"measures\": \"${name}\", \"target\": \"${ARG_TARGET}\", "
        "\"refusal_status\": ${TAVIK_TWIN_REFUSED_STATUS}}\n")
    set_property(GLOBAL APPEND PROPERTY TAVIK_TWINS ${twin})
    set_property(GLOBAL APPEND_STRING PROPERTY TAVIK_TWIN_ENTRIES "${twin_entry}")

    set(json_introduction false)
    set(json_manifest false)
    if(ARG_INTRODUCTION)
        set(json_introduction true)
    endif()
    if(ARG_MANIFEST)
        set(json_manifest true)
    endif()
    set_property(GLOBAL APPEND PROPERTY TAVIK_DELIVERABLES ${name})
    string(CONCAT entry
        "    {\"name\": \"${name}\", \"file\": \"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${name}>,${PROJECT_BINARY_DIR}>\", "
        "\"plan\": \"${ARG_PLAN}\", \"introduction\": ${json_introduction}, "
        "\"runtime\": \"${ARG_RUNTIME}\", \"target\": \"${ARG_TARGET}\", \"gate\": \"${ARG_GATE}\", "
        "\"manifest\": ${json_manifest}${json_twin}, "
        "\"measurements\": ${TAVIK_MEASUREMENTS_${ARG_PLAN}}")
    set_property(GLOBAL PROPERTY TAVIK_PRODUCT_ENTRY_${name} "${entry}")
endfunction()

# An executable of the measured objects with the entry, built for the
# baseline instruction set.
function(tavik_entry name measured plan runtime manifest)
    add_executable(${name} ${TAVIK_SOURCE}/bench/main.cpp $<TARGET_OBJECTS:tavik-measured-alignment>
        $<TARGET_OBJECTS:${measured}>)
    target_include_directories(${name} PRIVATE
        ${TAVIK_SOURCE}/platform ${TAVIK_SOURCE}/kernels ${TAVIK_SOURCE}/bench ${TAVIK_SOURCE}/gate)
    target_compile_options(${name} PRIVATE ${TAVIK_COMPILE_FLAGS})
    target_link_libraries(${name} PRIVATE tavik-target-baseline)
    target_link_options(${name} PRIVATE ${TAVIK_RUNTIME_LINK_${runtime}} ${TAVIK_EXECUTABLE_LINK_FLAGS})
    if(manifest)
        target_sources(${name} PRIVATE ${TAVIK_MANIFEST_SOURCES})
    endif()
    if(plan STREQUAL "extended")
        target_link_options(${name} PRIVATE ${TAVIK_EXTENDED_LINK_FLAGS})
    endif()
    tavik_split_debug_information(${name})
endfunction()

# The debug information goes to a file of its own beside the executable.
function(tavik_split_debug_information name)
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}> $<TARGET_FILE:${name}>.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${name}>.debug
                $<TARGET_FILE:${name}>
        VERBATIM)
endfunction()

function(tavik_write_product_table file)
    get_property(deliverables GLOBAL PROPERTY TAVIK_DELIVERABLES)
    set(entries)
    foreach(deliverable ${deliverables})
        get_property(entry GLOBAL PROPERTY TAVIK_PRODUCT_ENTRY_${deliverable})
        get_property(placements GLOBAL PROPERTY TAVIK_PLACEMENTS_${deliverable})
        string(JOIN ", " placements ${placements})
        list(APPEND entries "${entry}, \"placements\": [${placements}]}")
    endforeach()
    string(JOIN ",\n" entries ${entries})
    get_property(twins GLOBAL PROPERTY TAVIK_TWIN_ENTRIES)
    string(REPLACE "}\n    {" "},\n    {" twins "${twins}")
    file(GENERATE OUTPUT ${file}
        CONTENT "{\n  \"deliverables\": [\n${entries}\n  ],\n  \"twins\": [\n${twins}  ]\n}\n")
endfunction()
