# tavik_toolchain_rows(TABLE VARIABLE): the rows of the toolchain table TABLE
# as a list, each row's columns separated by one blank, read by the one
# reader that the scripts and the report share (scripts/toolchain_table.sh);
# a damaged table ends configuring with the reader's line, which names the
# file and the line.
set(TAVIK_TOOLCHAIN_ROWS_READER ${CMAKE_CURRENT_LIST_DIR}/../scripts/toolchain_table.sh)

function(tavik_toolchain_rows table variable)
    execute_process(
        COMMAND /bin/sh -c ". \"$1\" && toolchain_rows \"$2\"" sh ${TAVIK_TOOLCHAIN_ROWS_READER} ${table}
        OUTPUT_VARIABLE rows RESULT_VARIABLE status TIMEOUT 30)
    if(NOT status EQUAL 0)
        string(STRIP "${rows}" fault)
        if(NOT fault)
            set(fault "${table}: unread (${status})")
        endif()
        message(FATAL_ERROR "${fault}")
    endif()
    string(STRIP "${rows}" rows)
    string(REPLACE "\n" ";" rows "${rows}")
    set(${variable} "${rows}" PARENT_SCOPE)
endfunction()
