# tavik_message_library(TARGET MESSAGES file.mc OUTPUT file.dll
#                       [UTF16] [ENTRY symbol] [OBJECTS object-or-library...])
#
# Builds a resource-only Windows library whose message table holds the
# messages of a message file, with Debian's mingw-w64 binutils. Every line of
# the file gets a CR LF ending, as on Windows, so that every message ends in
# one. The entries are ANSI (code page 1252; the file is UTF-8) or, with
# UTF16, UTF-16. A library with code gets its objects and entry point through
# OBJECTS and ENTRY; without them it has no entry point.
#
# tavik_fixture_message_libraries(PREFIX DIRECTORY LAYOUT): the tests'
# libraries german, german-utf16 and irregular in DIRECTORY, each at the
# path LAYOUT with <name> replaced ("<name>.dll", "<name>/tavik_msg.dll"),
# damaged copies of the German one in DIRECTORY/damaged, and hostile ones
# made from both German ones in DIRECTORY/hostile; targets PREFIX-<name>,
# PREFIX-damaged and PREFIX-hostile.
#
# TAVIK_MESSAGE_TOOLS is true where the binutils are there; where they are
# not, no library is made. The damaged and hostile ones are found their
# places by Python's pefile: TAVIK_PEFILE is true where it is there, and
# where it is not, they are not made.
tavik_find_tool(TAVIK_WINDMC x86_64-w64-mingw32-windmc)
tavik_find_tool(TAVIK_WINDRES x86_64-w64-mingw32-windres)
tavik_find_tool(TAVIK_MINGW_LD x86_64-w64-mingw32-ld)
if(TAVIK_WINDMC AND TAVIK_WINDRES AND TAVIK_MINGW_LD)
    set(TAVIK_MESSAGE_TOOLS ON)
else()
    set(TAVIK_MESSAGE_TOOLS OFF)
endif()
tavik_find_python_module(TAVIK_PEFILE pefile)

function(tavik_message_library target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "UTF16" "MESSAGES;OUTPUT;ENTRY" "OBJECTS")
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir)
    configure_file(${ARG_MESSAGES} ${work}/messages.mc @ONLY NEWLINE_STYLE CRLF)
    set(ansi -A)
    if(ARG_UTF16)
        set(ansi)
    endif()
    set(entry 0)
    if(ARG_ENTRY)
        set(entry ${ARG_ENTRY})
    endif()
    get_filename_component(output_directory ${ARG_OUTPUT} DIRECTORY)
    add_custom_command(OUTPUT ${ARG_OUTPUT}
        COMMAND ${TAVIK_WINDMC} ${ansi} -C 65001 -h . -r . messages.mc
        COMMAND ${TAVIK_WINDRES} -i messages.rc -O coff -o messages.res.o
        COMMAND ${CMAKE_COMMAND} -E make_directory ${output_directory}
        COMMAND ${TAVIK_MINGW_LD} --dll -e ${entry} --no-insert-timestamp -s
                -o ${ARG_OUTPUT} messages.res.o ${ARG_OBJECTS}
        DEPENDS ${work}/messages.mc ${ARG_OBJECTS}
        WORKING_DIRECTORY ${work}
        VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${ARG_OUTPUT})
endfunction()

function(tavik_fixture_message_libraries prefix directory layout)
    set(messages ${PROJECT_SOURCE_DIR}/tests/gate)
    foreach(fixture "german german" "german-utf16 german UTF16" "irregular irregular")
        string(REPLACE " " ";" fixture ${fixture})
        list(POP_FRONT fixture name file)
        string(REPLACE "<name>" ${name} path ${layout})
        tavik_message_library(${prefix}-${name} ${fixture}
            MESSAGES ${messages}/${file}.mc OUTPUT ${directory}/${path})
    endforeach()
    if(NOT TAVIK_PEFILE)
        message(STATUS "without Python's pefile no damaged or hostile libraries are made in ${directory}")
        return()
    endif()
    string(REPLACE "<name>" german german ${layout})
    set(damaged ${directory}/damaged)
    add_custom_command(OUTPUT ${damaged}.stamp
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${damaged}
        COMMAND ${Python3_EXECUTABLE} ${messages}/damage_library.py ${directory}/${german} ${damaged}
        COMMAND ${CMAKE_COMMAND} -E touch ${damaged}.stamp
        DEPENDS ${messages}/damage_library.py ${directory}/${german}
        VERBATIM)
    add_custom_target(${prefix}-damaged ALL DEPENDS ${damaged}.stamp)
    string(REPLACE "<name>" german-utf16 german_utf16 ${layout})
    set(hostile ${directory}/hostile)
    add_custom_command(OUTPUT ${hostile}.stamp
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${hostile}
        COMMAND ${Python3_EXECUTABLE} ${messages}/hostile_libraries.py ${directory}/${german}
                ${directory}/${german_utf16} ${hostile}
        COMMAND ${CMAKE_COMMAND} -E touch ${hostile}.stamp
        DEPENDS ${messages}/hostile_libraries.py ${directory}/${german} ${directory}/${german_utf16}
        VERBATIM)
    add_custom_target(${prefix}-hostile ALL DEPENDS ${hostile}.stamp)
endfunction()
