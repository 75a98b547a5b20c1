/* QEMU versatilepb: RAM from 0; the image is loaded at 0x10000. */
MEMORY
{
    RAM (rwx) : ORIGIN = 0x00010000, LENGTH = 16M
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
