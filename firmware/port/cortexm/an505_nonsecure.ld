/* SPDX-License-Identifier: Apache-2.0 */
/* The non-secure Cortex-M33 variants on QEMU mps2-an505: the secure boot
 * stage (secure_boot.c) at the secure alias of SSRAM1, where the CPU's
 * secure vector table is at reset, its stack at the secure alias of SSRAM3;
 * the kernel in the non-secure regions given with --defsym (mps2.ld). */
MEMORY
{
    SECURE_CODE (rx)  : ORIGIN = 0x10000000, LENGTH = 64K
    SECURE_RAM  (rwx) : ORIGIN = 0x38200000, LENGTH = 64K
}
SECTIONS
{
    .secure_boot : {
        KEEP(*(.secure_boot.vectors))
        *(.secure_boot.text)
    } > SECURE_CODE
    .secure_stack (NOLOAD) : {
        . = ALIGN(8);
        . += 1024;
        __secure_stack_top = .;
    } > SECURE_RAM
}
INCLUDE mps2.ld
