# Turns one scdoc source into its roff page and, where gzip is there, the
# compressed copy that gets installed (Debian ships pages as gzip -9n, with
# no name or time in the header, so that builds are reproducible).
#
#   cmake -DSCDOC=... -DSOURCE=... -DPAGE=... [-DGZIP=...] -P build_page.cmake
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${SOURCE}" OUTPUT_FILE "${PAGE}.tmp"
    RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
    file(REMOVE "${PAGE}.tmp")
    message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${error}")
endif()
# Renamed only once whole, so that a failed run leaves no page that make
# would take for up to date.
file(RENAME "${PAGE}.tmp" "${PAGE}")
if(GZIP)
    execute_process(COMMAND "${GZIP}" -9n -c "${PAGE}" OUTPUT_FILE "${PAGE}.gz" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip failed on ${PAGE}")
    endif()
endif()
