/* SPDX-License-Identifier: Apache-2.0 */
/* Code for dumps that must group and split: tri_outer calls itself any
   number of times before it calls tri_top, which calls tri_mid, which calls
   tri_leaf_a or tri_leaf_b; each leaf faults on a load from unmapped memory
   (tri_fault_a, tri_fault_b), and tri_leaf_a may fault inside memset
   instead (tri_fault_lib), a library frame. Every function pushes r4 and lr
   first, so a dump's stack is a run of {r4, return address} pairs, which
   the test writes into tri_stack. TRIAGE_BUILD makes a second build of the
   same code with another build ID. */
    .syntax unified
    .thumb
    .cfi_sections .debug_frame
    .text

.macro entry name
    .global \name
    .type \name, %function
\name:
    .cfi_startproc
    push {r4, lr}
    .cfi_def_cfa_offset 8
    .cfi_offset 4, -8
    .cfi_offset 14, -4
.endm
.macro leave name
    pop {r4, pc}
    .ltorg
    .cfi_endproc
    .size \name, . - \name
.endm

    entry tri_outer
    cmp r0, #0
    beq 1f
    bl tri_outer
    .global tri_outer_self_ret
tri_outer_self_ret:
    b 2f
1:  bl tri_top
    .global tri_outer_top_ret
tri_outer_top_ret:
2:  leave tri_outer

    entry tri_top
    bl tri_mid
    .global tri_top_ret
tri_top_ret:
    leave tri_top

    entry tri_mid
    cmp r0, #0
    beq 1f
    bl tri_leaf_b
    .global tri_mid_ret_b
tri_mid_ret_b:
    b 2f
1:  bl tri_leaf_a
    .global tri_mid_ret_a
tri_mid_ret_a:
2:  leave tri_mid

    entry tri_leaf_a
    cmp r0, #0
    beq 1f
    bl memset
    .global tri_leaf_a_ret
tri_leaf_a_ret:
1:  ldr r4, =0x60000000
    .global tri_fault_a
tri_fault_a:
    ldr r0, [r4]
    leave tri_leaf_a

    entry tri_leaf_b
    ldr r4, =0x60000000
    .global tri_fault_b
tri_fault_b:
    ldr r0, [r4]
#if TRIAGE_BUILD == 2
    nop
#endif
    leave tri_leaf_b

    entry memset
    ldr r4, =0x60000000
    .global tri_fault_lib
tri_fault_lib:
    ldr r0, [r4]
    leave memset

    .data
    .balign 8
    .global tri_stack
tri_stack:
    .space 256
