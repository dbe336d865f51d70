# tavik_add_kernels(TARGET PLAN): adds the kernel units of a plan (basic or
# extended) to a target, with the per-unit flags that the novector unit needs
# where the toolchain has no per-loop directive for it, and the basic plan's
# scalar setting. Source properties hold for every target of a directory, so
# the default unit picks its flags by the plan of the target compiling it.
function(tavik_add_kernels target plan)
    set(kernels ${PROJECT_SOURCE_DIR}/kernels)
    target_sources(${target} PRIVATE ${kernels}/default.cpp)
    set_property(TARGET ${target} PROPERTY TAVIK_KERNEL_PLAN ${plan})
    string(JOIN "$<SEMICOLON>" scalar ${TAVIK_SCALAR_KERNEL_FLAGS})
    set_source_files_properties(${kernels}/default.cpp TARGET_DIRECTORY ${target} PROPERTIES
        COMPILE_OPTIONS "$<$<STREQUAL:$<TARGET_PROPERTY:TAVIK_KERNEL_PLAN>,basic>:${scalar}>")
    if(plan STREQUAL "extended")
        target_sources(${target} PRIVATE ${kernels}/unroll0.cpp ${kernels}/novector.cpp)
        set_source_files_properties(${kernels}/novector.cpp TARGET_DIRECTORY ${target}
            PROPERTIES COMPILE_OPTIONS "${TAVIK_NOVECTOR_FLAGS}")
    endif()
    target_include_directories(${target} PRIVATE ${kernels})
endfunction()
