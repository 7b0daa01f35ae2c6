# What a user installs: the two programs and the firmware image they run and talk to.
#   cmake --install build/host --prefix ~/.local     (scripts/install [PREFIX])
#   cpack --preset host                               (scripts/package: a .deb in build/package)
# bin/f401emu, bin/f401daq; share/man/man1/f401emu.1.gz, f401daq*.1.gz;
# share/f401daq/firmware.{elf,bin,hex}; share/doc/f401daq/.
include(GNUInstallDirs)

install(TARGETS f401emu f401daq RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
include(cmake/manpages.cmake)

# The image comes from the firmware build (F401_FIRMWARE_ELF); the .bin and .hex beside it.
cmake_path(REPLACE_EXTENSION F401_FIRMWARE_ELF .bin OUTPUT_VARIABLE f401_firmware_bin)
cmake_path(REPLACE_EXTENSION F401_FIRMWARE_ELF .hex OUTPUT_VARIABLE f401_firmware_hex)
install(CODE "
    foreach(f \"${F401_FIRMWARE_ELF}\" \"${f401_firmware_bin}\" \"${f401_firmware_hex}\")
        if(NOT EXISTS \"\${f}\")
            message(FATAL_ERROR \"\${f} is missing: build the firmware image first (scripts/build)\")
        endif()
    endforeach()")
install(FILES ${F401_FIRMWARE_ELF} ${f401_firmware_bin} ${f401_firmware_hex}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/f401daq)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.png" PATTERN "*.md")
install(FILES emulator/periph/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/emulator/periph)

# What a Debian package carries beside the programs: the copyright file, the changelog
# (compressed, without a name or time stamp inside) and the reasons for the tags lintian
# would raise on the ARM image.
# Dated by the last commit, so that the same tree makes the same package.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%cD
    OUTPUT_VARIABLE F401_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE f401_git_rc)
if(NOT f401_git_rc EQUAL 0 OR NOT F401_CHANGELOG_DATE)
    string(TIMESTAMP F401_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(cmake/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
    COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/debian/changelog
    DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(f401_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES cmake/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The overrides go only into a staged install under /usr (the package's, or one with DESTDIR
# for a distribution's own packaging), not into a user's prefix, where nothing reads them.
install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"/usr\$\" AND (DEFINED ENV{DESTDIR} OR CMAKE_INSTALL_PREFIX MATCHES \"_CPack_Packages\"))
        file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\" TYPE FILE
             RENAME f401daq FILES \"${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides\")
    endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME f401daq)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "STM32F401RE data-acquisition firmware, emulated board and host tool")
# Lines of at most 80 characters, as the package's description is shown.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "f401emu boots the firmware image on an emulated Nucleo-F401RE board and puts\n"
    "its serial line on the terminal, a pseudo-terminal or a TCP port on 127.0.0.1.\n"
    "f401daq configures a real or emulated board over its serial line, captures\n"
    "the record stream to CSV, plots it and serves a live view on loopback. The\n"
    "image is installed in /usr/share/f401daq.")
set(CPACK_PACKAGE_CONTACT "F401 DAQ maintainers <maintainers@users.noreply.c-seed-c97ed073.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
# The shared libraries (libunicorn2, libserialport0, the C++ runtime) from dpkg-shlibdeps;
# gnuplot draws f401daq's plots, found at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnuplot-nox)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "picocom, gdb-multiarch, stlink-tools")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/build/package)
include(CPack)

# The install step into a scratch prefix, as a test.
add_test(NAME install.prefix
    COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_BINARY_DIR}/install-test
            -DVERSION=${PROJECT_VERSION}
            -P ${CMAKE_SOURCE_DIR}/tests/install/check_install.cmake)
set_tests_properties(install.prefix PROPERTIES LABELS install TIMEOUT 60)
