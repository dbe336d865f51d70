# tavik_read_measurements(FILE): the measurements of the plans from the list
# that the kernels and the plan are made of (kernels/measurements.def), as
# the JSON of the product table: TAVIK_MEASUREMENTS_basic and
# TAVIK_MEASUREMENTS_extended, set in the caller's scope. The list's lines are
# comments, blank, or one entry each of exactly the form
#     MEASUREMENT(kernel, function, group, "label")
# (EXTENDED_MEASUREMENT for the extended plan's alone, after every
# MEASUREMENT), the label of 25 characters and a colon; anything else stops
# the configure, naming the line.
function(tavik_read_measurements file)
    file(STRINGS ${file} lines)
    set(entry_form
        "^(MEASUREMENT|EXTENDED_MEASUREMENT)\\((sum_[a-z0-9_]+), ([_a-z0-9]+), ([a-z0-9]+), \"([^\";\\\\]+)\"\\)$")
    set(basic)
    set(extended_only)
    set(number 0)
    foreach(line IN LISTS lines)
        math(EXPR number "${number} + 1")
        if(line MATCHES "^(//.*)?$")
            continue()
        endif()
        if(NOT line MATCHES "${entry_form}")
            message(FATAL_ERROR "${file}:${number}: not a measurement: ${line}")
        endif()
        set(plan ${CMAKE_MATCH_1})
        string(CONCAT measurement "{\"label\": \"${CMAKE_MATCH_5}\", \"function\": \"${CMAKE_MATCH_3}\", "
            "\"kernel\": \"${CMAKE_MATCH_2}\", \"group\": \"${CMAKE_MATCH_4}\"}")
        set(label "${CMAKE_MATCH_5}")
        string(LENGTH "${label}" length)
        if(NOT length EQUAL 26 OR NOT label MATCHES ":$")
            message(FATAL_ERROR
                "${file}:${number}: the label \"${label}\" is not 25 characters and a colon")
        endif()
        if(plan STREQUAL "MEASUREMENT")
            if(extended_only)
                message(FATAL_ERROR "${file}:${number}: a MEASUREMENT after an EXTENDED_MEASUREMENT")
            endif()
            list(APPEND basic "${measurement}")
        else()
            list(APPEND extended_only "${measurement}")
        endif()
    endforeach()
    if(NOT basic)
        message(FATAL_ERROR "${file}: no MEASUREMENT")
    endif()
    string(JOIN ", " basic_json ${basic})
    string(JOIN ", " extended_json ${basic} ${extended_only})
    set(TAVIK_MEASUREMENTS_basic "[${basic_json}]" PARENT_SCOPE)
    set(TAVIK_MEASUREMENTS_extended "[${extended_json}]" PARENT_SCOPE)
endfunction()
