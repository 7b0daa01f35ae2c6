# Firmware images with one deliberate fault each, for the tests of f401daq check: each is the
# real image with one textual change in one of its sources, built with the image's own
# compile and link options and its linker script, and each must fail the check that watches
# for its fault and no other. The real sources stay as they are: the changed file is a copy in
# the build tree.
#
# Included by firmware/CMakeLists.txt once the `firmware` target exists. The images land in
# broken/NAME.elf beside firmware.elf (build/firmware/broken/).

get_target_property(broken_image_dir firmware RUNTIME_OUTPUT_DIRECTORY)
if(NOT broken_image_dir)
    set(broken_image_dir ${CMAKE_CURRENT_BINARY_DIR})
endif()
set(broken_image_dir ${broken_image_dir}/broken)

get_target_property(broken_sources firmware SOURCES)
get_target_property(broken_includes firmware INCLUDE_DIRECTORIES)
get_target_property(broken_compile_options firmware COMPILE_OPTIONS)
get_target_property(broken_link_options firmware LINK_OPTIONS)
get_target_property(broken_link_depends firmware LINK_DEPENDS)
get_target_property(broken_link_libraries firmware LINK_LIBRARIES)
get_target_property(broken_definitions firmware COMPILE_DEFINITIONS)

function(broken_copy_build_settings target)
    target_include_directories(${target} PRIVATE ${broken_includes})
    target_compile_options(${target} PRIVATE ${broken_compile_options})
    if(broken_definitions)
        target_compile_definitions(${target} PRIVATE ${broken_definitions})
    endif()
endfunction()

# The sources that no fault touches are compiled once, one object library per file, and
# shared by every broken image.
foreach(src IN LISTS broken_sources)
    string(MAKE_C_IDENTIFIER "${src}" id)
    add_library(broken_obj_${id} OBJECT ${src})
    broken_copy_build_settings(broken_obj_${id})
endforeach()

# broken_image(NAME SOURCE OLD NEW): the image NAME.elf with OLD replaced by NEW in SOURCE.
# OLD must stand exactly once in SOURCE, so that a change to the real source that moves the
# fault's place stops the build here instead of quietly building a sound image.
function(broken_image name source old new)
    set(original ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    file(READ ${original} text)
    string(FIND "${text}" "${old}" first)
    string(FIND "${text}" "${old}" last REVERSE)
    if(first EQUAL -1)
        message(FATAL_ERROR "broken image ${name}: '${old}' is no longer in ${source}; "
                            "mend tools/f401daq/tests/broken_images/broken_images.cmake")
    endif()
    if(NOT first EQUAL last)
        message(FATAL_ERROR "broken image ${name}: '${old}' stands more than once in ${source}")
    endif()
    string(REPLACE "${old}" "${new}" text "${text}")
    get_filename_component(file_name ${source} NAME)
    set(copy ${broken_image_dir}/${name}/${file_name})
    # Written only when it changes, so that a rebuild does not recompile it.
    file(WRITE ${copy}.new "${text}")
    configure_file(${copy}.new ${copy} COPYONLY)
    file(REMOVE ${copy}.new)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${original})
    get_source_file_property(source_options ${original} COMPILE_OPTIONS)
    if(source_options)
        set_source_files_properties(${copy} PROPERTIES COMPILE_OPTIONS "${source_options}")
    endif()

    set(objects)
    foreach(src IN LISTS broken_sources)
        if(NOT src STREQUAL source)
            string(MAKE_C_IDENTIFIER "${src}" id)
            list(APPEND objects $<TARGET_OBJECTS:broken_obj_${id}>)
        endif()
    endforeach()
    set(target firmware_broken_${name})
    add_executable(${target} ${copy} ${objects})
    broken_copy_build_settings(${target})
    # The image's own map file belongs to the real image.
    string(REGEX REPLACE "-Map=[^,;]*" "-Map=${broken_image_dir}/${name}.map" options "${broken_link_options}")
    target_link_options(${target} PRIVATE ${options})
    if(broken_link_libraries)
        target_link_libraries(${target} PRIVATE ${broken_link_libraries})
    endif()
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${broken_image_dir}
                                               LINK_DEPENDS "${broken_link_depends}")
endfunction()

# "fvz=N" one millisecond too slow: ARR = 1000 / N instead of 1000 / N - 1.
broken_image(rate_period Core/Src/main.cpp
    "kSampleTicksPerSecond / static_cast<std::uint32_t>(period) - 1U;"
    "kSampleTicksPerSecond / static_cast<std::uint32_t>(period);")
# The seconds of a record in three columns instead of four.
broken_image(record_format Core/Src/record_format.cpp
    "constexpr std::size_t kSecondsWidth = 4;"
    "constexpr std::size_t kSecondsWidth = 3;")
# "stop" ends the stream but leaves the timestamp clock counting.
broken_image(stop_keeps_counting Core/Src/main.cpp
    "TIM5->CR1 = TIM5->CR1 & ~TIM_CR1_CEN;"
    "TIM5->CR1 = TIM5->CR1;")
# "tim_rst" does nothing.
broken_image(tim_rst_ignored Core/Src/main.cpp
    "TIM5->CNT = 0U;"
    "TIM5->CNT = TIM5->CNT;")
# "fper=N" gives twice the frequency.
broken_image(table_frequency Core/Src/main.cpp
    "TIM2->PSC = kTableIndexClock / static_cast<std::uint32_t>(period);"
    "TIM2->PSC = kTableIndexClock / static_cast<std::uint32_t>(period) / 2U;")
# "fper=11", out of range, is taken.
broken_image(fper_range Core/Src/main.cpp
    "if (period >= 1 && period <= 10) {"
    "if (period >= 1 && period <= 11) {")
