# SPDX-License-Identifier: Apache-2.0
# The plug-in: one set of objects, built into a static core library (for
# in-process tests and tools) and into the shared library the hosts load.
add_library(velto_objs OBJECT)
set_target_properties(velto_objs PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(velto_objs PUBLIC ${PROJECT_SOURCE_DIR})
# Plain C++ without exceptions (none crosses the C interface): no unwinding
# tables to run, and nothing of the C++ runtime to link.
target_compile_options(velto_objs PRIVATE -fno-exceptions)
if(NOT WIN32)
    find_package(Threads REQUIRED)
    target_link_libraries(velto_objs PUBLIC Threads::Threads)
endif()

foreach(dir plugin discovery tasks regs entry)
    add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
endforeach()

add_library(velto_core STATIC $<TARGET_OBJECTS:velto_objs>)
target_link_libraries(velto_core PUBLIC velto_objs)

add_library(VeltoPlugin SHARED $<TARGET_OBJECTS:velto_objs>)
target_link_libraries(VeltoPlugin PRIVATE velto_objs)
if(WIN32)
    # VeltoPlugin.dll, importing nothing but system DLLs.
    set_target_properties(VeltoPlugin PROPERTIES PREFIX "")
    target_link_options(VeltoPlugin PRIVATE -static -static-libgcc -static-libstdc++)
elseif(NOT VELTO_SANITIZE)
    # (A sanitized library leaves the sanitizer runtime to the executable
    # that loads it, so it has undefined symbols by design.)
    # Whatever it would take of the C++ runtime (today nothing) is linked
    # in, and none of it exported: the library needs only the C library, and
    # a host that loads it loads no C++ runtime for it.
    target_link_options(VeltoPlugin PRIVATE -Wl,--no-undefined -static-libstdc++ -static-libgcc
                        -Wl,--exclude-libs,ALL)
endif()
