# SPDX-License-Identifier: Apache-2.0
# What other CMake code of the host build needs to find the test kernel:
#   VELTO_FIRMWARE_VARIANTS   the variant names
#   VELTO_FIRMWARE_DIR        folder of <variant>.elf and <variant>.json
#   VELTO_FIRMWARE_AVAILABLE  TRUE when the Arm toolchain was found
#   VELTO_FIRMWARE_DEMO_VARIANTS  "port=variant;..." for velto demo
#   VELTO_FIRMWARE_SOURCE_PREFIX  where the debug information says the
#                             firmware sources lie (cache variable)
#   VELTO_FIRMWARE_CORE_VARIANTS  the variants whose faults are captured
#   VELTO_FIRMWARE_CORES      cores.json, the list of captured cores
#   VELTO_FIRMWARE_PROBE_CORE VARIANT:FAULT also dumped as by a probe
#   target velto_firmware_cores  runs the faults under QEMU into
#                             ${VELTO_FIRMWARE_DIR}/cores (not part of ALL)
#   target velto_firmware     builds them all (part of ALL)
# Safe to include from anywhere and more than once, before or after
# firmware/CMakeLists.txt has been processed. No include guard: the values
# are directory-scoped, so every including directory must set them itself.
include(${CMAKE_CURRENT_LIST_DIR}/variants.cmake)
set(VELTO_FIRMWARE_DIR "${CMAKE_BINARY_DIR}/firmware")
set(VELTO_FIRMWARE_CORES "${VELTO_FIRMWARE_DIR}/cores/cores.json")
find_program(VELTO_ARM_GCC arm-none-eabi-gcc)
find_package(Python3 QUIET COMPONENTS Interpreter)
if(VELTO_ARM_GCC AND Python3_FOUND)
    set(VELTO_FIRMWARE_AVAILABLE TRUE)
else()
    set(VELTO_FIRMWARE_AVAILABLE FALSE)
endif()
