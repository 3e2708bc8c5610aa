# What every target of the project is built with, set per target rather
# than for the whole directory tree, so that a consumer that adds this
# project (or its imported libraries) keeps its own flags.

option(VALDOR_WERROR "Treat compiler warnings as errors (the CI builds set it)" OFF)

# valdor_target_defaults(TARGET...)
#
# C++20 without extensions, the warnings the tree is kept clean of, and
# with VALDOR_WERROR those warnings as errors.
function(valdor_target_defaults)
    foreach(target IN LISTS ARGN)
        target_compile_features(${target} PRIVATE cxx_std_20)
        set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
        target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VALDOR_WERROR}>:-Werror>)
    endforeach()
endfunction()
