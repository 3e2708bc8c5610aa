# The Debian package, built with   cpack -G DEB   in a build directory.
# One package holds both programs, the library with its headers, the
# pkg-config and CMake files, the units and the configuration files.

set(CPACK_PACKAGE_NAME valdor)
set(CPACK_PACKAGE_VENDOR "valdor")
set(CPACK_PACKAGE_CONTACT "valdor developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Automation controller: periodic scheduler with watchdog and Modbus GPIO bridge")
set(CPACK_PACKAGE_DESCRIPTION "pacer runs the commands of its table periodically and restarts \
supervised programs whose increment file stops counting. pinbridge serves the board's GPIO pins \
over Modbus TCP. The general library generalfce is included for the supervised programs.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps (libmodbus5, and
# libgpiod2 for the GPIO character device); the maintainer scripts need
# useradd and deb-systemd-helper.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, init-system-helpers")
# wiringPi is loaded at run time where the board has it; without it the
# bridge drives the pins through the character device.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wiringpi")
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/preinst
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_GENERATOR DEB)
include(CPack)
