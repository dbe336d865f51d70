# Helpers of the tests' build definitions.

# Debian's interpreter, which sees Debian's packages (pefile, matplotlib).
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The tests' Python interpreter")
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# tavik_find_tool(VARIABLE PROGRAM): finds a tool that only some tests need.
function(tavik_find_tool variable program)
    find_program(${variable} ${program})
    if(${variable})
        message(STATUS "${program}: ${${variable}}")
    endif()
endfunction()

# tavik_find_python_module(VARIABLE MODULE): whether the tests' Python has
# MODULE, asked anew at every configuring.
function(tavik_find_python_module variable module)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import ${module}"
        RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
    if(status EQUAL 0)
        set(${variable} ON PARENT_SCOPE)
    else()
        set(${variable} OFF PARENT_SCOPE)
    endif()
endfunction()

# tavik_tests_need(VARIABLE TOOL TEST...): where VARIABLE is false, the tests
# stay in the list but are disabled, so that ctest reports them as not run,
# and configuring says why.
function(tavik_tests_need variable tool)
    if(NOT ${variable})
        string(REPLACE ";" " " tests "${ARGN}")
        message(STATUS "without ${tool} these tests do not run: ${tests}")
        set_tests_properties(${ARGN} PROPERTIES DISABLED TRUE)
    endif()
endfunction()

# tavik_gtest(NAME LABEL label SOURCES source... [INCLUDES directory...]): a
# GoogleTest executable for the baseline instruction set, and its test.
function(tavik_gtest name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "LABEL" "SOURCES;INCLUDES")
    if(ARG_UNPARSED_ARGUMENTS OR NOT ARG_LABEL OR NOT ARG_SOURCES)
        message(FATAL_ERROR "tavik_gtest ${name}: needs LABEL and SOURCES, not ${ARG_UNPARSED_ARGUMENTS}")
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
    target_compile_options(${name} PRIVATE ${TAVIK_COMPILE_FLAGS})
    target_link_libraries(${name} PRIVATE tavik-target-baseline tavik-sanitize
        GTest::gtest_main GTest::gmock)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL})
endfunction()

# tavik_python_imports([DIRECTORY...]): the Python tests of the calling
# directory import the report's package (scripts/reporting), the tests'
# support modules (tests/support) and those of the DIRECTORY folders by the
# PYTHONPATH set here, not by paths of their own.
function(tavik_python_imports)
    set(changes)
    foreach(directory ${PROJECT_SOURCE_DIR}/scripts ${PROJECT_SOURCE_DIR}/tests/support ${ARGN})
        list(APPEND changes "PYTHONPATH=path_list_append:${directory}")
    endforeach()
    get_directory_property(tests TESTS)
    set_tests_properties(${tests} PROPERTIES ENVIRONMENT_MODIFICATION "${changes}")
endfunction()
