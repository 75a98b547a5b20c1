# Install layout and packages.
#
# Linux (prefix/...):
#   bin/velto                      the command line
#   lib/libVeltoPlugin.so          the plug-in; velto looks for it in ../lib
#                                  relative to itself, so this is plain lib/
#                                  and not a multiarch folder
#   share/velto/firmware/          the demo firmware (<variant>.elf + .json)
#   share/velto/samples/           a sample target (ELF file and RAM image)
#   share/doc/velto/               README.md and docs/*.md
# Windows (the plug-in-only cross build): VeltoPlugin.dll and README.txt at
# the top of a zip.
#
# Packages (cpack in the build tree): a Debian package of the Linux tools,
# a zip of the Windows DLL. scripts/ci/60-package.sh builds and checks both.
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
    endif()
    if(TARGET velto AND EXISTS ${VELTO_PACKAGE_ROOT}/samples)
        install(DIRECTORY ${VELTO_PACKAGE_ROOT}/samples/ DESTINATION share/velto/samples
                COMPONENT tools FILES_MATCHING PATTERN "*.elf" PATTERN "*.bin")
    endif()
    if(TARGET VeltoPlugin)
        install(FILES ${VELTO_PACKAGE_ROOT}/README.md DESTINATION share/doc/velto COMPONENT tools)
        install(DIRECTORY ${VELTO_PACKAGE_ROOT}/docs/ DESTINATION share/doc/velto COMPONENT tools
                FILES_MATCHING PATTERN "*.md")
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
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "Task awareness for Arm targets that run the Velto kernel
 A plug-in library that a debugger host loads to show the kernel's tasks as
 threads, fill its task window and rebuild the registers of suspended tasks,
 and the velto command line: the task table and task registers from an ELF
 file with a RAM image or core file, a live demo of a test kernel under QEMU,
 and a thread-aware GDB server in front of QEMU, OpenOCD or pyOCD.")
    # Depends from what the binaries link (libdw1, libelf1, libfmt9, the C++
    # runtime); the demo boots QEMU and may start gdb-multiarch.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-system-arm, gdb-multiarch")
endif()

include(CPack)
