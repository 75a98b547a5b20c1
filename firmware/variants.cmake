# SPDX-License-Identifier: Apache-2.0
# The CPUs the firmware is built for and run on under QEMU, one row each:
#   name | compiler flags | QEMU machine arguments | memory | non-secure memory
# The name is also the port name of `velto demo --port`. Lists inside a row
# are separated by commas. memory: flash origin, flash size, RAM origin, RAM
# size for the Cortex-M linker script (empty: the MPS2 map, 4 MiB at 0x0 and
# 1 MiB at 0x20000000); the ARM port's takes the RAM only (empty: versatilepb's,
# from 0x10000). The Cortex-A9's board has no RAM at address 0, so its
# flags name the board (OS_BOARD_VEXPRESS: VBAR and the GIC) and keep the
# accesses aligned (with the MMU off, memory is strongly ordered). non-secure memory: the same for a kernel that runs
# in the non-secure state of an ARMv8-M CPU behind a secure boot stage
# (option NONSECURE), where the CPU has one.
set(VELTO_FIRMWARE_CPU_TABLE
    "cortex-m3|-mcpu=cortex-m3,-mthumb,-mfloat-abi=soft|-M,mps2-an385|"
    "cortex-m4f|-mcpu=cortex-m4,-mthumb,-mfpu=fpv4-sp-d16,-mfloat-abi=hard|-M,mps2-an386|"
    "cortex-m0|-mcpu=cortex-m0,-mthumb,-mfloat-abi=soft|-M,microbit|0x0,256K,0x20000000,16K"
    "cortex-m7|-mcpu=cortex-m7,-mthumb,-mfpu=fpv5-d16,-mfloat-abi=hard|-M,mps2-an500|"
    "cortex-m33|-mcpu=cortex-m33,-mthumb,-mfpu=fpv5-sp-d16,-mfloat-abi=hard|-M,mps2-an505|0x10000000,4M,0x38000000,2M|0x00200000,2M,0x28000000,2M"
    "cortex-m55|-mcpu=cortex-m55,-mthumb,-mfloat-abi=hard|-M,mps3-an547|0x0,512K,0x20000000,512K"
    "arm926|-mcpu=arm926ej-s,-marm,-mfloat-abi=soft|-M,versatilepb|"
    "cortex-r5|-mcpu=cortex-r5,-marm,-mfloat-abi=soft|-M,versatilepb,-cpu,cortex-r5f|"
    "cortex-a9|-mcpu=cortex-a9,-marm,-mfloat-abi=soft,-mno-unaligned-access,-DOS_BOARD_VEXPRESS|-M,vexpress-a9|,,0x60010000,16M"
)

# The firmware variants: name | kernel port | CPU | kernel version | options.
#   port: cm3 (Cortex-M3 port), cm4f (Cortex-M4F port), cm (generic Cortex-M
#         port: FPU frames when the CPU's flags use the FPU), arm (ARM port)
#   options: SEPARATE_GLOBALS (OS_p... globals in place of OS_Global),
#            TYPE_OS_TASK (task type named OS_TASK, no OS_TASK_STRUCT),
#            NO_FPU (soft-float build on a CPU with an FPU: the FPU unused),
#            NONSECURE (ARMv8-M: the kernel runs in non-secure state),
#            NO_BUILD_ID (linked without a GNU build ID),
#            OTHER_BUILD (another build of the same sources: the demo's
#            firmware version differs, and with it the code)
set(VELTO_FIRMWARE_VARIANT_TABLE
    "cm3-v38800|cm3|cortex-m3|38800|"
    "cm3-v38802|cm3|cortex-m3|38802|"
    "cm3-v42200|cm3|cortex-m3|42200|"
    "cm3-v42200-globals|cm3|cortex-m3|42200|SEPARATE_GLOBALS,TYPE_OS_TASK"
    "cm4f-v38800|cm4f|cortex-m4f|38800|"
    "cm4f-v38802|cm4f|cortex-m4f|38802|"
    "cm4f-v42200|cm4f|cortex-m4f|42200|"
    "cm-v42200|cm|cortex-m4f|42200|"
    "cm0-v42200|cm|cortex-m0|42200|"
    "cm7-v42200|cm4f|cortex-m7|42200|"
    "cm33-v42200|cm4f|cortex-m33|42200|NONSECURE"
    "cm33-nofpu-v42200|cm|cortex-m33|42200|NO_FPU"
    "cm55-v42200|cm4f|cortex-m55|42200|"
    "arm926-v38800|arm|arm926|38800|"
    "arm926-v38802|arm|arm926|38802|"
    "r5-v38802|arm|cortex-r5|38802|"
    "a9-v38802|arm|cortex-a9|38802|"
)
# Variants only the crash capture's tests use, built into extra/ beside the
# others (same columns): a program without a build ID, and another build of
# it (told apart by the hash of their images).
set(VELTO_FIRMWARE_EXTRA_VARIANT_TABLE
    "cm3-nobuildid-v42200|cm3|cortex-m3|42200|NO_BUILD_ID"
    "cm3-nobuildid-other-v42200|cm3|cortex-m3|42200|NO_BUILD_ID,OTHER_BUILD"
)
set(VELTO_FIRMWARE_VARIANTS "")
foreach(row IN LISTS VELTO_FIRMWARE_VARIANT_TABLE)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(APPEND VELTO_FIRMWARE_VARIANTS ${name})
endforeach()

# The variant `velto demo --port P` boots, by port name (a CPU above).
set(VELTO_FIRMWARE_DEMO_VARIANTS
    "cortex-m3=cm3-v42200;cortex-m4f=cm4f-v42200;arm926=arm926-v38802;cortex-m0=cm0-v42200;cortex-m7=cm7-v42200;cortex-m33=cm33-v42200;cortex-m55=cm55-v42200;cortex-r5=r5-v38802;cortex-a9=a9-v38802")

# The variants whose faults the crash capture's tests run (one per CPU, the
# demo's, and the Cortex-M33 in secure state), and where their cores go.
set(VELTO_FIRMWARE_CORE_VARIANTS
    cm3-v42200 cm4f-v42200 cm0-v42200 cm7-v42200 cm33-v42200 cm33-nofpu-v42200 cm55-v42200
    arm926-v38802 r5-v38802 a9-v38802 extra/cm3-nobuildid-v42200)
# The fault also taken as a probe would take it (RAM and register images).
set(VELTO_FIRMWARE_PROBE_CORE "cm4f-v42200:unmapped-load")

# Where the firmware's debug information says its sources lie: the build
# machine's source folder is mapped to this prefix, the folder under which
# the packages install the firmware sources, so that a debugger finds them
# there.
set(VELTO_FIRMWARE_SOURCE_PREFIX "/usr/share/velto/firmware/src" CACHE STRING
    "Source path recorded in the firmware's debug information")
