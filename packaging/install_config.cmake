# Run by cmake --install and by cpack, with the prefix of that installation.

set(VALDOR_BINDIR "${CMAKE_INSTALL_PREFIX}/${VALDOR_RELATIVE_BINDIR}")
set(VALDOR_DOCDIR "${CMAKE_INSTALL_PREFIX}/${VALDOR_RELATIVE_DOCDIR}")
foreach(unit pacer.service pinbridge.service)
    configure_file("${VALDOR_PACKAGING_SOURCE_DIR}/${unit}.in"
                   "${VALDOR_PACKAGING_BINARY_DIR}/installed/${unit}" @ONLY)
    file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
         FILES "${VALDOR_PACKAGING_BINARY_DIR}/installed/${unit}")
endforeach()

# The files under /etc go only into a staged tree (DESTDIR), as a package
# build makes one, where the package marks them as conffiles: an
# installation straight onto a machine never writes over its configuration.
# file(INSTALL) puts DESTDIR in front of the absolute destination.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
    file(INSTALL DESTINATION /etc/pacer TYPE FILE FILES "${VALDOR_PACKAGING_SOURCE_DIR}/pacertab")
    file(INSTALL DESTINATION /etc/valdor TYPE FILE FILES "${VALDOR_PACKAGING_SOURCE_DIR}/pinmap.conf")
    file(INSTALL DESTINATION /etc/default TYPE FILE FILES "${VALDOR_PACKAGING_SOURCE_DIR}/default-pinbridge"
         RENAME pinbridge)
endif()
