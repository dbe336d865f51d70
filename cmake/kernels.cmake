# tavik_add_kernels(TARGET PLAN): adds the kernel units of a plan (basic or
# extended) to a target, with the per-unit flags that the novector unit needs
# where the toolchain has no per-loop directive for it.
function(tavik_add_kernels target plan)
    set(kernels ${PROJECT_SOURCE_DIR}/kernels)
    target_sources(${target} PRIVATE ${kernels}/default.cpp)
    if(plan STREQUAL "extended")
        target_sources(${target} PRIVATE ${kernels}/unroll0.cpp ${kernels}/novector.cpp)
        set_source_files_properties(${kernels}/novector.cpp TARGET_DIRECTORY ${target}
            PROPERTIES COMPILE_OPTIONS "${TAVIK_NOVECTOR_FLAGS}")
    endif()
    target_include_directories(${target} PRIVATE ${kernels})
endfunction()
