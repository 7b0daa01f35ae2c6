# Writes one manual page from a program's own --help (help2man), so that the page and --help
# cannot say different things. Run as a script:
#   cmake -DHELP2MAN=... -DPROGRAM=/path/f401daq -DSUBCOMMAND=capture|"" -DPAGE=f401daq-capture
#         -DVERSION="f401daq 0.1.0" -DSUMMARY="..." "-DINCLUDE=PAGE.h2m;see_also.h2m" -DOUT=.../f401daq-capture.1.gz
#         -P manpage.cmake
cmake_path(GET OUT PARENT_PATH out_dir)
file(MAKE_DIRECTORY ${out_dir})
set(command "${PROGRAM}")
if(SUBCOMMAND)
    string(APPEND command " ${SUBCOMMAND}")
endif()
set(roff "${OUT}.roff")
set(includes)
foreach(file ${INCLUDE})
    list(APPEND includes --include=${file})
endforeach()
execute_process(
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION} --name=${SUMMARY}
            --section=1 ${includes} --output=${roff} ${command}
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed on '${command} --help' (${rc})")
endif()
file(READ ${roff} text)
if(SUBCOMMAND)
    # help2man names the page after the program; a subcommand's page is PROGRAM-SUBCOMMAND.
    cmake_path(GET PROGRAM FILENAME program_name)
    string(TOUPPER "${program_name}" upper_program)
    string(TOUPPER "${PAGE}" upper_page)
    string(REPLACE ".TH ${upper_program} " ".TH ${upper_page} " text "${text}")
    string(REPLACE "\n${program_name} \\- " "\n${PAGE} \\- " text "${text}")
endif()
file(WRITE ${roff} "${text}")
# Compressed without a name or a time stamp inside, as Debian's policy has manual pages.
execute_process(COMMAND gzip -9nf ${roff} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${roff}")
endif()
file(RENAME ${roff}.gz ${OUT})
