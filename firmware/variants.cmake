# The firmware variants: name, port, kernel version, options.
#   port: cm3 (QEMU mps2-an385), cm4f (mps2-an386), arm926 (versatilepb)
#   options: SEPARATE_GLOBALS (OS_p... globals in place of OS_Global),
#            TYPE_OS_TASK (task type named OS_TASK, no OS_TASK_STRUCT),
#            PROBE_CORTEX_M (the generic Cortex-M port symbol)
set(VELTO_FIRMWARE_VARIANT_TABLE
    "cm3-v38800|cm3|38800|"
    "cm3-v38802|cm3|38802|"
    "cm3-v42200|cm3|42200|"
    "cm3-v42200-globals|cm3|42200|SEPARATE_GLOBALS,TYPE_OS_TASK"
    "cm4f-v38800|cm4f|38800|"
    "cm4f-v38802|cm4f|38802|"
    "cm4f-v42200|cm4f|42200|"
    "cm-v42200|cm4f|42200|PROBE_CORTEX_M"
    "arm926-v38800|arm926|38800|"
    "arm926-v38802|arm926|38802|"
)
set(VELTO_FIRMWARE_VARIANTS "")
foreach(row IN LISTS VELTO_FIRMWARE_VARIANT_TABLE)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 name)
    list(APPEND VELTO_FIRMWARE_VARIANTS ${name})
endforeach()

# The variant `velto demo --port P` boots, by port name.
set(VELTO_FIRMWARE_DEMO_VARIANTS "cortex-m3=cm3-v42200;cortex-m4f=cm4f-v42200;arm926=arm926-v38802")
