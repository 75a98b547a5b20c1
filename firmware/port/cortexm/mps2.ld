/* SPDX-License-Identifier: Apache-2.0 */
/* Cortex-M boards under QEMU. By default the MPS2 map (AN385, AN386, AN500):
 * code at 0x0, data at 0x20000000. Other boards give their own map with
 * --defsym __flash_origin, __flash_size, __ram_origin and __ram_size. */
MEMORY
{
    FLASH (rx)  : ORIGIN = DEFINED(__flash_origin) ? __flash_origin : 0x00000000,
                  LENGTH = DEFINED(__flash_size) ? __flash_size : 4M
    RAM   (rwx) : ORIGIN = DEFINED(__ram_origin) ? __ram_origin : 0x20000000,
                  LENGTH = DEFINED(__ram_size) ? __ram_size : 1M
}
ENTRY(Reset_Handler)
SECTIONS
{
    .text : {
        __velto_image_start = .;
        KEEP(*(.vectors))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __velto_image_end = .;
    } > FLASH
    /* The GNU build ID (-Wl,--build-id), which the crash capture saves. */
    .note.gnu.build-id : {
        __velto_build_id = .;
        KEEP(*(.note.gnu.build-id))
    } > FLASH
    /* The program's identity for the crash capture: a GNU build ID, or
     * the image hashed in its place; a program with neither does not link. */
    __velto_build_id_or_image_symbols = SIZEOF(.note.gnu.build-id) > 0 ||
        (DEFINED(__velto_image_start) && DEFINED(__velto_image_end));
    ASSERT(__velto_build_id_or_image_symbols, "crash capture: link with -Wl,--build-id, or define __velto_image_start and __velto_image_end around the code")
    .ARM.exidx : { *(.ARM.exidx*) } > FLASH
    __data_load = LOADADDR(.data);
    .data : {
        __velto_ram_start = .;
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } > RAM
    .stack (NOLOAD) : {
        . = ALIGN(8);
        . += DEFINED(__stack_size) ? __stack_size : 4096;
        __stack_top = .;
        __velto_ram_end = .;
    } > RAM
    /* Kept across reset: neither loaded nor zeroed (COPY: in no program
     * segment, which QEMU's loader would zero at each reset) (the crash capture's
     * reset record, the demo's stand-in for a flash region). */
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
