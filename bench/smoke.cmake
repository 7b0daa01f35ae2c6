# Runs f401bench briefly and checks that it measured and printed every figure. A missed
# target is reported by the benchmark, not failed here.
if(NOT EXISTS "${IMAGE}")
    message("image not built: ${IMAGE}")
    return()
endif()
file(MAKE_DIRECTORY "${OUT}")
execute_process(
    COMMAND "${BENCH}" --records 10 --speed-seconds 0.5 --no-progress --json "${OUT}/smoke.json" "${IMAGE}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message("${out}")
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "f401bench exited with ${rc}: ${err}")
endif()

set(expected
    "flash " "RAM "
    "ADC mode at 10 records per second" "ADC mode at 500 records per second"
    "table mode at 10 records per second" "table mode at 500 records per second"
    "reaction " "byte gap " "record on the line " "above n x 86.875 us" "slack before next sample"
    "CPU busy" "in USART2 handler"
    "Profile, ADC mode, 500/s" "Profile, table mode, 500/s"
    "Emulator speed" "idle " "500 records/s " "500 records/s, debugger on" "500 records/s, no patches"
    "stack high-water"
    "targets met")
foreach(text IN LISTS expected)
    string(FIND "${out}" "${text}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the output lacks \"${text}\"")
    endif()
endforeach()
# Every figure with a target carries its verdict after it (the closing list puts the target in
# brackets behind the verdict instead).
string(REGEX MATCHALL "(<=|>=) [^\n)]*\n" targets "${out}")
if(NOT targets)
    message(FATAL_ERROR "no figure printed a target")
endif()
foreach(line IN LISTS targets)
    if(NOT line MATCHES "met\n$")
        message(FATAL_ERROR "a target without its verdict: ${line}")
    endif()
endforeach()
