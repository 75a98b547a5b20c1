# SPDX-License-Identifier: Apache-2.0
# Install layout and packages.
#
# Linux (prefix/...):
#   bin/velto                      the command line
#   share/man/man1/velto.1.gz      its manual page, made from its --help texts
#   lib/libVeltoPlugin.so          the plug-in; velto looks for it in ../lib
#                                  relative to itself, so this is plain lib/
#                                  and not a multiarch folder
#   share/velto/firmware/          the demo firmware (<variant>.elf + .json)
#   share/velto/firmware/src/      the sources it is built from (app/, capture/, kernel/,
#                                  include/, port/, trace/), where its debug
#                                  information places them
#   share/velto/samples/           a sample target (ELF file and RAM image)
#   lib/python3/dist-packages/velto_dask/
#                                  velto triage on a Dask cluster, for
#                                  Debian's python3 (where python3-distributed
#                                  installs)
#   share/doc/velto/               README.md, docs/*.md and the pictures they
#                                  show, firmware/README.md,
#                                  firmware/capture/README.md,
#                                  firmware/trace/README.md and
#                                  samples/README.md as in the source tree, so
#                                  that their links hold; copyright and
#                                  changelog.gz (Debian's copyright format
#                                  and changelog, from packaging/debian/)
#   share/lintian/overrides/velto  why lintian's tags on the Arm firmware and
#                                  the plug-in's missing ABI version are right
# Windows (the plug-in-only cross build): VeltoPlugin.dll and README.txt at
# the top of a zip.
#
# Packages (cpack in the build tree): a Debian package of the Linux tools,
# a zip of the Windows DLL. scripts/package.sh builds both, scripts/ci/60-package.sh
# checks them.
# Every rule tests for its target, so any subset of the project configures.
set(VELTO_PACKAGE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

if(WIN32)
    if(TARGET VeltoPlugin)
        install(TARGETS VeltoPlugin RUNTIME DESTINATION . COMPONENT plugin)
        install(FILES ${VELTO_PACKAGE_ROOT}/packaging/windows/README.txt DESTINATION .
                COMPONENT plugin)
    endif()
else()
    if(TARGET VeltoPlugin)
        install(TARGETS VeltoPlugin LIBRARY DESTINATION lib COMPONENT tools)
    endif()
    if(TARGET velto)
        install(TARGETS velto RUNTIME DESTINATION bin COMPONENT tools)
        # The manual page, from velto's own --help texts (gzip -9n: the same
        # bytes on every build).
        set(_velto_man ${PROJECT_BINARY_DIR}/packaging/velto.1)
        add_custom_command(OUTPUT ${_velto_man}.gz
            COMMAND ${CMAKE_COMMAND} -DVELTO=$<TARGET_FILE:velto>
                    -DOUT=${_velto_man} -P ${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake
            COMMAND gzip -9nf ${_velto_man}
            DEPENDS velto ${CMAKE_CURRENT_LIST_DIR}/ManPage.cmake
            VERBATIM)
        add_custom_target(velto_manpage ALL DEPENDS ${_velto_man}.gz)
        install(FILES ${_velto_man}.gz DESTINATION share/man/man1 COMPONENT tools)
    endif()
    if(TARGET velto_firmware)
        # The variants velto demo boots, one per port, with their ground truth.
        get_property(_velto_fw_dir GLOBAL PROPERTY VELTO_FIRMWARE_DIR)
        get_property(_velto_fw_demo GLOBAL PROPERTY VELTO_FIRMWARE_DEMO_VARIANTS)
        set(_velto_fw_files "")
        foreach(_pair IN LISTS _velto_fw_demo)
            string(REGEX REPLACE "^[^=]*=" "" _variant "${_pair}")
            list(APPEND _velto_fw_files ${_velto_fw_dir}/${_variant}.elf
                 ${_velto_fw_dir}/${_variant}.json)
        endforeach()
        install(FILES ${_velto_fw_files} DESTINATION share/velto/firmware COMPONENT tools)
        # Every folder of firmware/ that holds the firmware's sources: the
        # debug information maps firmware/ to share/velto/firmware/src, so a
        # debugger finds them there.
        foreach(_dir app capture include kernel port trace)
            install(DIRECTORY ${VELTO_PACKAGE_ROOT}/firmware/${_dir}
                    DESTINATION share/velto/firmware/src COMPONENT tools
                    FILES_MATCHING PATTERN "*.[chS]" PATTERN "*.def" PATTERN "*.ld")
        endforeach()
    endif()
    if(TARGET velto)
        install(DIRECTORY ${VELTO_PACKAGE_ROOT}/python/velto_dask
                DESTINATION lib/python3/dist-packages COMPONENT tools
                FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
    endif()
    if(TARGET velto AND EXISTS ${VELTO_PACKAGE_ROOT}/samples)
        install(DIRECTORY ${VELTO_PACKAGE_ROOT}/samples/ DESTINATION share/velto/samples
                COMPONENT tools FILES_MATCHING PATTERN "*.elf" PATTERN "*.bin")
    endif()
    if(TARGET VeltoPlugin)
        set(_velto_doc share/doc/velto)
        install(FILES ${VELTO_PACKAGE_ROOT}/README.md DESTINATION ${_velto_doc} COMPONENT tools)
        install(DIRECTORY ${VELTO_PACKAGE_ROOT}/docs DESTINATION ${_velto_doc} COMPONENT tools
                FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
        foreach(_dir firmware firmware/capture firmware/trace samples)
            if(EXISTS ${VELTO_PACKAGE_ROOT}/${_dir}/README.md)
                install(FILES ${VELTO_PACKAGE_ROOT}/${_dir}/README.md
                        DESTINATION ${_velto_doc}/${_dir} COMPONENT tools)
            endif()
        endforeach()
        # Debian's changelog is compressed with gzip -9n (no name, no time:
        # the same bytes on every build).
        set(_velto_debian ${VELTO_PACKAGE_ROOT}/packaging/debian)
        set(_velto_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
        add_custom_command(OUTPUT ${_velto_changelog_gz}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
            COMMAND gzip -9nc ${_velto_debian}/changelog > ${_velto_changelog_gz}
            DEPENDS ${_velto_debian}/changelog
            VERBATIM)
        add_custom_target(velto_changelog ALL DEPENDS ${_velto_changelog_gz})
        install(FILES ${_velto_debian}/copyright ${_velto_changelog_gz}
                DESTINATION ${_velto_doc} COMPONENT tools)
        install(FILES ${_velto_debian}/lintian-overrides DESTINATION share/lintian/overrides
                RENAME velto COMPONENT tools)
    endif()
endif()

# Packages.
set(CPACK_PACKAGE_NAME velto)
set(CPACK_PACKAGE_VENDOR "VeltoPlugin")
set(CPACK_PACKAGE_CONTACT "VeltoPlugin maintainers <velto@example.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Task awareness for Arm targets that run the Velto kernel")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    set(CPACK_PACKAGE_FILE_NAME VeltoPlugin-${PROJECT_VERSION}-win64)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION devel)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the long
    # description below it (cpack indents each of its lines by
    # one space).
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "A plug-in library that a debugger host loads to show the kernel's tasks as
threads, fill its task window and rebuild the registers of suspended tasks,
and the velto command line: the task table and task registers from an ELF
file with a RAM image or core file, a live demo of a test kernel under QEMU,
and a thread-aware GDB server in front of QEMU, OpenOCD or pyOCD.")
    # Depends from what the binaries link (libncursesw6, zlib1g, liblzma5,
    # libbz2-1.0; elfutils, fmt and the C++ runtime are linked in); the demo
    # boots QEMU and may start gdb-multiarch.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-system-arm, gdb-multiarch")
    # velto triage on a Dask cluster (python3 -m velto_dask): a Python package
    # in Debian's dist-packages depends on python3 (lintian), and Dask is for
    # those who want it.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
    set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-distributed")
    # The plug-in lies in /usr/lib: dpkg's ldconfig trigger refreshes the
    # loader's cache once per run, in place of an ldconfig in the scripts.
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VELTO_PACKAGE_ROOT}/packaging/debian/triggers)
    # Control files as Debian's policy has them (0644), whatever the mode of
    # the source tree's file (a checkout made with umask 002 gives 0664,
    # which lintian rejects).
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
endif()

include(CPack)
