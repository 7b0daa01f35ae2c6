# Manual pages of f401emu, f401daq and each f401daq subcommand, made by help2man from the
# built programs' own --help when they are built, so they cannot drift from it. They land in
# build/host/man/man1 and are installed into share/man/man1 (scripts/install, the package).
find_program(HELP2MAN_EXECUTABLE help2man)
if(NOT HELP2MAN_EXECUTABLE)
    message(FATAL_ERROR "the manual pages need help2man: run scripts/deps (Debian package help2man)")
endif()

set(f401_man_dir ${CMAKE_BINARY_DIR}/man/man1)
# Every page's SEE ALSO names the others (not itself); its own sections (EXAMPLES, EXIT
# STATUS, FILES) come from docs/man/PAGE.h2m.
set(f401_man_all f401emu f401daq f401daq-ports f401daq-capture f401daq-plot f401daq-send f401daq-monitor
                 f401daq-view f401daq-check)
set(f401_man_pages)
# f401_manpage(TARGET SUBCOMMAND PAGE SUMMARY): SUBCOMMAND "" for the program's own page.
function(f401_manpage target subcommand page summary)
    set(out ${f401_man_dir}/${page}.1.gz)
    set(see_also ${CMAKE_BINARY_DIR}/man/${page}.see_also.h2m)
    set(refs "")
    foreach(other ${f401_man_all})
        if(NOT other STREQUAL page)
            string(APPEND refs ".BR ${other} (1),\n")
        endif()
    endforeach()
    # Written only when its text changes, so that configuring again does not remake the page.
    file(CONFIGURE OUTPUT ${see_also} CONTENT "[SEE ALSO]
${refs}.BR picocom (1)
.PP
The full documentation, with the firmware's command table and record grammar, is in
/usr/share/doc/f401daq (README.md and docs/).
" @ONLY)
    set(own ${CMAKE_SOURCE_DIR}/docs/man/${page}.h2m)
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${HELP2MAN_EXECUTABLE} -DPROGRAM=$<TARGET_FILE:${target}>
                "-DSUBCOMMAND=${subcommand}" -DPAGE=${page} "-DVERSION=${target} ${PROJECT_VERSION}"
                "-DSUMMARY=${summary}" "-DINCLUDE=${own};${see_also}" -DOUT=${out}
                -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
        DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake ${own} ${see_also}
        COMMENT "help2man: ${page}(1)" VERBATIM)
    set(f401_man_pages ${f401_man_pages} ${out} PARENT_SCOPE)
endfunction()

f401_manpage(f401emu "" f401emu "boot the firmware image on an emulated Nucleo-F401RE board")
f401_manpage(f401daq "" f401daq "configure an F401 board over its serial line, capture, plot and view its records")
f401_manpage(f401daq ports f401daq-ports "list the serial ports with their USB descriptions")
f401_manpage(f401daq capture f401daq-capture "configure the board, capture its records to CSV and plot them")
f401_manpage(f401daq plot f401daq-plot "plot a capture's CSV to PNG or SVG")
f401_manpage(f401daq send f401daq-send "send command lines to the board")
f401_manpage(f401daq monitor f401daq-monitor "print the board's records as they come, with live statistics")
f401_manpage(f401daq view f401daq-view "serve a live page of the board's records on loopback")
f401_manpage(f401daq check f401daq-check "acceptance run: check a real or emulated board through its serial line")

add_custom_target(f401_manpages ALL DEPENDS ${f401_man_pages})
install(FILES ${f401_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
