# Installs the build tree BUILD into a fresh PREFIX and checks what a user gets: both
# programs in bin (they run and report the project's one version), their manual pages and the
# firmware image in share.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
    OUTPUT_QUIET RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${err}")
endif()
foreach(f bin/f401emu bin/f401daq share/f401daq/firmware.elf share/f401daq/firmware.bin
          share/f401daq/firmware.hex share/doc/f401daq/README.md share/doc/f401daq/docs/firmware.md
          share/man/man1/f401emu.1.gz share/man/man1/f401daq.1.gz share/man/man1/f401daq-capture.1.gz
          share/man/man1/f401daq-check.1.gz share/man/man1/f401daq-view.1.gz)
    if(NOT EXISTS "${PREFIX}/${f}")
        message(FATAL_ERROR "${f} is not installed")
    endif()
endforeach()
foreach(program f401emu f401daq)
    execute_process(COMMAND "${PREFIX}/bin/${program}" --version
        OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    # The first line is the version; f401emu adds the CPU engine's mode on the next.
    string(REGEX MATCH "^[^\n]*\n" first "${out}")
    if(NOT rc EQUAL 0 OR NOT first STREQUAL "${program} ${VERSION}\n")
        message(FATAL_ERROR "the installed ${program} --version gave ${rc}: ${out}")
    endif()
endforeach()
# The installed emulator boots the installed image.
execute_process(COMMAND "${PREFIX}/bin/f401emu" --speed max --stop-after 0.1s "${PREFIX}/share/f401daq/firmware.elf"
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 0 OR NOT err MATCHES "stopped \\(stop-after\\)")
    message(FATAL_ERROR "the installed f401emu did not run the installed image (${rc}): ${err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
