/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Secure boot stage of the non-secure Cortex-M33 variants (QEMU mps2-an505).
 * The CPU resets in secure state; this stage hands the kernel's memory to
 * the non-secure world and starts the kernel there, so that its exception
 * returns are those of non-secure ARMv8-M (EXC_RETURN 0xFFFFFFBC, and
 * 0xFFFFFFAC with the extended frame).
 *
 * It lives in its own sections (.secure_boot.*) at the secure alias of
 * SSRAM1 and calls nothing outside them: secure code may not run
 * non-secure code but through BXNS.
 */
#include <stdint.h>

#define REG32(a) (*(volatile uint32_t*)(a))
#define SAU_CTRL REG32(0xE000EDD0u)
#define SCB_NSACR REG32(0xE000ED8Cu)
#define SCB_VTOR_NS REG32(0xE002ED08u)
#define SCB_AIRCR REG32(0xE000ED0Cu)
#define AIRCR_VECTKEY (0x05FAu << 16)
#define AIRCR_BFHFNMINS (1u << 13)

/* AN505 memory protection controllers of SSRAM1 (code) and SSRAM2 (data). */
#define MPC_SSRAM1 0x58007000u
#define MPC_SSRAM2 0x58008000u
#define MPC_CTRL 0x00u
#define MPC_CTRL_AUTOINC (1u << 8)
#define MPC_BLK_CFG 0x14u
#define MPC_BLK_IDX 0x18u
#define MPC_BLK_LUT 0x1Cu

#define SAU_CTRL_ALLNS 2u

#define SECURE_TEXT __attribute__((section(".secure_boot.text")))

/* The kernel's image: its vector table at the start of its code region,
 * which the linker places at these (non-secure) addresses. */
extern const uint32_t __flash_origin[];
extern const uint32_t __flash_size[];
extern const uint32_t __ram_origin[];
extern const uint32_t __ram_size[];
extern uint32_t __secure_stack_top[];

/* Marks the blocks of [from, to) of the memory behind mpc non-secure. */
static SECURE_TEXT void SECURE_MakeNonSecure(uint32_t mpc, uint32_t from, uint32_t to) {
    const uint32_t block = 1u << (REG32(mpc + MPC_BLK_CFG) + 5u);
    /* No index increment on each look-up table access: each word is read
     * and written back in place. */
    REG32(mpc + MPC_CTRL) &= ~MPC_CTRL_AUTOINC;
    for (uint32_t b = from / block; b < to / block; b++) {
        REG32(mpc + MPC_BLK_IDX) = b / 32u;
        REG32(mpc + MPC_BLK_LUT) |= 1u << (b % 32u);
    }
}

static SECURE_TEXT __attribute__((noreturn)) void SECURE_Reset(void) {
    /* The kernel's initial SP and reset handler, read while its memory is
     * still secure: the memory controllers then let non-secure accesses
     * through alone. */
    const uint32_t* vectors = __flash_origin;
    const uint32_t nsStack = vectors[0];
    const uint32_t nsReset = vectors[1] & ~1u;
    const uint32_t codeFrom = (uint32_t)__flash_origin & 0x0FFFFFFFu;
    const uint32_t dataFrom = ((uint32_t)__ram_origin & 0x0FFFFFFFu) - 0x08000000u;
    SECURE_MakeNonSecure(MPC_SSRAM1, codeFrom, codeFrom + (uint32_t)__flash_size);
    SECURE_MakeNonSecure(MPC_SSRAM2, dataFrom, dataFrom + (uint32_t)__ram_size);
    /* The SAU off with ALLNS: the board's IDAU decides, and it makes every
     * address with bit 28 clear non-secure. */
    SAU_CTRL = SAU_CTRL_ALLNS;
    SCB_NSACR |= 3u << 10; /* the FPU (CP10, CP11) for the non-secure world */
    SCB_VTOR_NS = (uint32_t)vectors;
    /* HardFault, BusFault and NMI go to the kernel's (non-secure) handlers. */
    SCB_AIRCR = AIRCR_VECTKEY | (SCB_AIRCR & 0xFFFFu & ~0x7u) | AIRCR_BFHFNMINS;
    __asm volatile(
        "msr msp_ns, %0\n"
        " dsb\n"
        " isb\n"
        " bxns %1\n" ::"r"(nsStack),
        "r"(nsReset)
        : "memory");
    for (;;) {
    }
}

static SECURE_TEXT void SECURE_Fault(void) {
    for (;;) {
    }
}

typedef void (*SECURE_VECTOR)(void);
__attribute__((section(".secure_boot.vectors"),
               used)) static const SECURE_VECTOR SECURE_Vectors[16] = {
    (SECURE_VECTOR)__secure_stack_top,
    SECURE_Reset,
    SECURE_Fault,
    SECURE_Fault,
    SECURE_Fault,
    SECURE_Fault,
    SECURE_Fault,
    SECURE_Fault,
    0,
    0,
    0,
    SECURE_Fault,
    SECURE_Fault,
    0,
    SECURE_Fault,
    SECURE_Fault,
};
