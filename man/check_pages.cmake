# Renders each page the way man would and fails on any warning groff gives
# (-ww: all of them), since groff itself exits 0 on most of them.
#
#   cmake -DGROFF=... -DPAGES="a.8;b.5" -P check_pages.cmake
set(failed "")
foreach(page IN LISTS PAGES)
    execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${page}"
        RESULT_VARIABLE status ERROR_VARIABLE warnings)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
        message("${page}: groff status ${status}\n${warnings}")
        list(APPEND failed "${page}")
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "pages with warnings: ${failed}")
endif()
list(LENGTH PAGES count)
message("${count} pages render without warnings")
