/* SPDX-License-Identifier: Apache-2.0 */
@ A minimal Cortex-M3 program for the live test of the GDB client: it
@ stores a known word at the start of RAM and counts in the word after it.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .vectors, "a"
    .word 0x20001000        @ initial stack pointer
    .word reset + 1         @ reset handler (Thumb)

    .text
    .thumb_func
    .global reset
reset:
    ldr r0, =0x20000000
    ldr r1, =0x11223344
    movs r2, #0
loop:
    str r1, [r0]
    adds r2, r2, #1
    str r2, [r0, #4]
    b loop
