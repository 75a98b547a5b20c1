/* SPDX-License-Identifier: Apache-2.0 */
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
        __velto_image_start = .;
        KEEP(*(.text.start))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __velto_image_end = .;
    } > RAM
    /* The GNU build ID (-Wl,--build-id), which the crash capture saves. */
    .note.gnu.build-id : {
        __velto_build_id = .;
        KEEP(*(.note.gnu.build-id))
    } > RAM
    /* The program's identity for the crash capture: a GNU build ID, or
     * the image hashed in its place; a program with neither does not link. */
    __velto_build_id_or_image_symbols = SIZEOF(.note.gnu.build-id) > 0 ||
        (DEFINED(__velto_image_start) && DEFINED(__velto_image_end));
    ASSERT(__velto_build_id_or_image_symbols, "crash capture: link with -Wl,--build-id, or define __velto_image_start and __velto_image_end around the code")
    .data : { __velto_ram_start = .; *(.data .data.*) . = ALIGN(4); } > RAM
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
        __velto_ram_end = .;
    } > RAM
    /* Kept across reset: neither loaded nor zeroed (COPY: in no program
     * segment, which QEMU's loader would zero at each reset) (the crash capture's
     * reset record). */
    .noinit (COPY) : {
        . = ALIGN(8);
        *(.noinit .noinit.*)
    } > RAM
    /* The last word of RAM, outside the program's image: QEMU's loader
     * device writes it before the program starts (the demo's fault
     * selection). */
    DemoFaultSelect = ORIGIN(RAM) + LENGTH(RAM) - 4;
    /* The word below it: the demo's trace mode and workload. */
    DemoTraceSelect = ORIGIN(RAM) + LENGTH(RAM) - 8;
}
