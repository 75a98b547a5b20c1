/* QEMU versatilepb: RAM from 0; the image is loaded at 0x10000. Other
 * boards give theirs with --defsym __ram_origin and __ram_size (vexpress-a9:
 * RAM from 0x60000000). */
MEMORY
{
    RAM (rwx) : ORIGIN = DEFINED(__ram_origin) ? __ram_origin : 0x00010000,
                LENGTH = DEFINED(__ram_size) ? __ram_size : 16M
}
ENTRY(_start)
SECTIONS
{
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > RAM
    .data : { *(.data .data.*) . = ALIGN(4); } > RAM
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } > RAM
    .stacks (NOLOAD) : {
        . = ALIGN(8);
        . += 1024;
        __irq_stack_top = .;
        . += 1024;
        __svc_stack_top = .;
        . += 4096;
        __kernel_stack_top = .;
    } > RAM
}
