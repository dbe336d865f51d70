# tavik_placement_twins(NAME ENTRY_OF executable): the placement twins of a
# deliverable, one per offset of TAVIK_PLACEMENT_OFFSETS, each named
# measure/placement-OFFSET-NAME. A twin is the executable ENTRY_OF (the
# deliverable, or the measurement twin that runs in its place) linked once
# more from the same objects, with OFFSET bytes of padding laid in front of
# the measured object library NAME-measured, so that the measured code moves
# by exactly OFFSET and not one of its instructions changes. They are built
# only by the target `placements`, for the report's placement sweep, and
# listed with the deliverable in the product table.

set(TAVIK_PLACEMENT_OFFSETS 0 16 32 48)
set(TAVIK_PLACEMENT_DIRECTORY ${PROJECT_BINARY_DIR}/measure)

add_custom_target(placements)
# The measured objects are aligned to 16 bytes: the offsets keep that.
foreach(offset ${TAVIK_PLACEMENT_OFFSETS})
    add_library(tavik-padding-${offset} OBJECT EXCLUDE_FROM_ALL
        ${PROJECT_SOURCE_DIR}/variants/placement_padding.cpp)
    target_compile_definitions(tavik-padding-${offset} PRIVATE TAVIK_PADDING_BYTES=${offset})
endforeach()

function(tavik_placement_twins)
    cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;ENTRY_OF" "")
    set(measured_objects "$<TARGET_OBJECTS:${ARG_NAME}-measured>")
    get_target_property(sources ${ARG_ENTRY_OF} SOURCES)
    list(FIND sources "${measured_objects}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "tavik_placement_twins: ${ARG_ENTRY_OF} is not linked from ${ARG_NAME}-measured")
    endif()
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES LINK_OPTIONS
            LINK_LIBRARIES)
        get_target_property(${property} ${ARG_ENTRY_OF} ${property})
    endforeach()
    foreach(offset ${TAVIK_PLACEMENT_OFFSETS})
        set(twin placement-${offset}-${ARG_NAME})
        set(twin_sources ${sources})
        list(INSERT twin_sources ${at} "$<TARGET_OBJECTS:tavik-padding-${offset}>")
        add_executable(${twin} EXCLUDE_FROM_ALL ${twin_sources})
        foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES LINK_OPTIONS
                LINK_LIBRARIES)
            if(${property})
                set_property(TARGET ${twin} PROPERTY ${property} "${${property}}")
            endif()
        endforeach()
        set_property(TARGET ${twin} PROPERTY RUNTIME_OUTPUT_DIRECTORY ${TAVIK_PLACEMENT_DIRECTORY})
        add_dependencies(placements ${twin})
        set_property(GLOBAL APPEND PROPERTY TAVIK_PLACEMENTS_${ARG_NAME}
            "{\"offset\": ${offset}, \"file\": \"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${twin}>,${PROJECT_BINARY_DIR}>\"}")
    endforeach()
endfunction()
