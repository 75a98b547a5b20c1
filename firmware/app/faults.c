/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Faults on request: with a fault selected, the task Crash waits until the
 * demo's other tasks have settled and then raises it; the crash capture
 * writes the core through semihosting and ends the run. A fault that the
 * CPU does not raise ends the run with exit status 1 and no core. Without
 * a selection nothing here runs.
 *
 * The line of each fault carries the comment "fault here" (the tests
 * look for it).
 */
#include "faults.h"

#include "field.h"

#include "os.h"
#include "velto_capture.h"
#include "velto_capture_internal.h"
#include "velto_capture_semihost.h"
#include "velto_capture_store.h"
#include "velto_capture_stream.h"

#define REG32(a) (*(volatile uint32_t*)(a))

#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define DEMO_CORTEX_M 1
#define SCB_CCR REG32(0xE000ED14u)
#define SCB_SHCSR REG32(0xE000ED24u)
#define CCR_UNALIGN_TRP (1u << 3)
#define CCR_DIV_0_TRP (1u << 4)
#define SHCSR_MEMFAULTENA (1u << 16)
#define SHCSR_USGFAULTENA (1u << 18)
#else
#define DEMO_CORTEX_M 0
#endif

/* An address the board does not map (in the non-secure state of ARMv8-M
 * one the IDAU makes non-secure: bit 28 clear). */
#ifndef DEMO_UNMAPPED_ADDRESS
#if defined(OS_NONSECURE) || defined(__ARM_ARCH_6M__)
#define DEMO_UNMAPPED_ADDRESS 0x60000000u
#else
#define DEMO_UNMAPPED_ADDRESS 0xF0000000u
#endif
#endif

#define DEMO_CRASH_STACK 384
#define DEMO_OVERFLOW_BYTES 128
/* Room left above the stack's bottom when the last block is taken: more
 * than an extended exception frame (104 bytes). */
#define DEMO_LIMIT_ROOM 192

/* Placed by the linker script at the last word of RAM. */
extern volatile uint32_t DemoFaultSelect;
#ifndef DEMO_FAULT
#define DEMO_FAULT DEMO_FAULT_NONE
#endif

/* Crash's stack lies right above Neighbour's, so that an overflow of the
 * one runs into the other. */
OS_TASK TCB_Crash;
OS_TASK TCB_Neighbour;
static uint8_t DemoFaultStacks[2][DEMO_CRASH_STACK] __attribute__((aligned(32)));
#define Stack_Neighbour DemoFaultStacks[0]
#define Stack_Crash DemoFaultStacks[1]
static uint32_t DemoFaultKind;
static uint32_t DemoFaultMode;
static volatile uint32_t DemoStop;

/* The core file's name on the host: the fault's name. */
static const char* const DemoFaultFile[DEMO_FAULT_COUNT] = {
    "none.core",           "unmapped-load.core",  "undefined-instruction.core",
    "divide-by-zero.core", "unaligned.core",      "stack-overflow.core",
    "assertion.core",      "prefetch-abort.core",
};
static VeltoCapture_SemihostFile DemoCoreFile;

/* ---- what a board in the field gives the capture ---- */

/* The identity: a device id, the firmware's version, the time (a made-up
 * wall clock: 2026-01-01 plus the ticks, in milliseconds). */
static uint32_t Demo_DeviceId(void* context, uint8_t* id, uint32_t max) {
    static const char name[] = "qemu-board-0001";
    (void)context;
    uint32_t n = 0;
    while (name[n] && n < max) {
        id[n] = (uint8_t)name[n];
        n++;
    }
    return n;
}
#ifndef DEMO_FIRMWARE_VERSION
#define DEMO_FIRMWARE_VERSION 0x00010203u
#endif
static uint32_t Demo_FirmwareVersion(void* context) {
    (void)context;
    return DEMO_FIRMWARE_VERSION;
}
static uint32_t Demo_Time(void* context, uint64_t* value) {
    (void)context;
    *value = 1767225600u + (uint64_t)vc_divide(OS_TIME_NOW, 1000u, 0);
    return VELTO_CAPTURE_TIME_UNIX_S;
}
static const VeltoCapture_Identity DemoIdentity = {
    .deviceId = Demo_DeviceId,
    .firmwareVersion = Demo_FirmwareVersion,
    .time = Demo_Time,
};
/* The board's reset cause register, made up: a power-on reset. */
#define DEMO_RESET_REASON 0x5Au
static uint32_t Demo_ResetReason(void* context) {
    (void)context;
    return DEMO_RESET_REASON;
}

static const VeltoCapture_Config DemoCapture = {
    .write = VeltoCapture_SemihostWrite,
    .done = VeltoCapture_SemihostDone,
    .context = &DemoCoreFile,
    .identity = &DemoIdentity,
};

__attribute__((noipa)) static uint32_t Demo_LoadUnmapped(void) {
    volatile uint32_t* p = (volatile uint32_t*)DEMO_UNMAPPED_ADDRESS;
    uint32_t v = *p; /* fault here */
    return v + 1;
}

/* UDF: permanently undefined, in Thumb and in ARM state. */
#if defined(__thumb__)
#define DEMO_UDF ".inst.n 0xde00"
#else
#define DEMO_UDF ".inst 0xe7f000f0"
#endif

__attribute__((noipa)) static void Demo_UndefinedInstruction(void) {
    __asm volatile(DEMO_UDF ::: "memory"); /* fault here */
}

/* ARMv7-M and ARMv8-M: SDIV by zero traps once CCR.DIV_0_TRP is set. SDIV
 * is written out: the compiler puts a C division's SDIV on the line of the
 * closing brace. */
#if DEMO_CORTEX_M && !defined(__ARM_ARCH_6M__)
#define DEMO_DIVIDE_TRAP 1
__attribute__((noipa)) static int Demo_DivideByZero(volatile int* divisor) {
    const int n = 1000;
    const int d = *divisor;
    int q;
    SCB_CCR |= CCR_DIV_0_TRP;
    __asm volatile("sdiv %0, %1, %2" : "=r"(q) : "r"(n), "r"(d)); /* fault here */
    return q;
}
#else
#define DEMO_DIVIDE_TRAP 0
#endif

__attribute__((noipa)) static uint32_t Demo_Unaligned(volatile uint32_t* words) {
#if DEMO_CORTEX_M
    SCB_CCR |= CCR_UNALIGN_TRP;
#else
    /* SCTLR.A: alignment checks on. */
    uint32_t sctlr;
    __asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
    sctlr |= 2u;
    __asm volatile("mcr p15, 0, %0, c1, c0, 0" ::"r"(sctlr) : "memory");
#if __ARM_ARCH >= 7
    __asm volatile("isb" ::: "memory");
#endif
#endif
    const uint32_t address = (uint32_t)words + 1u;
    uint32_t v;
    __asm volatile("ldr %0, [%1]" : "=r"(v) : "r"(address) : "memory"); /* fault here */
    return v;
}

/* Each call takes a frame of its own down to DEMO_LIMIT_ROOM bytes above
 * the bottom of the task's stack; the last one then takes a block that reaches 128
 * bytes into the neighbour's stack and fills it. With a stack limit
 * (ARMv8-M: PSPLIM) the block's SUB SP faults, with room for the exception
 * frame above the limit; elsewhere the kernel's stack check at the next tick
 * finds the overflow. */
__attribute__((noipa)) static uint32_t Demo_Recurse(uint32_t depth) {
    volatile uint32_t frame[8];
    for (uint32_t i = 0; i < 8; i++) {
        frame[i] = depth;
    }
    const uint32_t room = (uint32_t)frame - (uint32_t)Stack_Crash;
    if (room > DEMO_LIMIT_ROOM) {
        return Demo_Recurse(depth + 1) + frame[0];
    }
    const uint32_t words = (room + DEMO_OVERFLOW_BYTES) / 4;
    volatile uint32_t* below = __builtin_alloca(4 * words); /* fault here */
    for (uint32_t i = 0; i < words; i++) {
        below[i] = depth;
    }
    while (!DemoStop) {
        below[0] = frame[0];
    }
    return below[0];
}

__attribute__((noipa)) static void Demo_Assertion(uint32_t count) {
    const uint32_t limit = 2;
    VELTO_ASSERT(count < limit); /* fault here */
}

/* BKPT: a prefetch abort (a debug event) when no debugger takes it. QEMU's
 * boards of the demo answer an instruction fetch from unmapped memory
 * with zeros, not with an abort. */
#if !DEMO_CORTEX_M
__attribute__((noipa)) static void Demo_PrefetchAbort(void) {
    __asm volatile("bkpt #0" ::: "memory"); /* fault here */
}
#endif

static void Demo_RaiseFault(uint32_t kind) {
#if DEMO_DIVIDE_TRAP
    static volatile int zero;
#endif
    static volatile uint32_t words[2];
    switch (kind) {
        case DEMO_FAULT_UNMAPPED_LOAD:
            (void)Demo_LoadUnmapped();
            break;
        case DEMO_FAULT_UNDEFINED_INSTRUCTION:
            Demo_UndefinedInstruction();
            break;
#if DEMO_DIVIDE_TRAP
        case DEMO_FAULT_DIVIDE_BY_ZERO:
            (void)Demo_DivideByZero(&zero);
            break;
#endif
        case DEMO_FAULT_UNALIGNED:
            (void)Demo_Unaligned(words);
            break;
        case DEMO_FAULT_STACK_OVERFLOW:
            (void)Demo_Recurse(0);
            break;
        case DEMO_FAULT_ASSERTION:
            Demo_Assertion(7);
            break;
#if !DEMO_CORTEX_M
        case DEMO_FAULT_PREFETCH_ABORT:
            Demo_PrefetchAbort();
            break;
#endif
        default:
            break;
    }
}

/* With an FPU the task that faults holds known values in S0-S31 and FPSCR
 * (DEMO_FAULT_SREG, DEMO_FAULT_FPSCR), so that the CPU stacks an extended
 * frame, lazily, and the core can be checked against them. */
#if DEMO_CORTEX_M && defined(__ARM_FP)
#if DEMO_MVE
#define DEMO_FPU_DIRECTIVE ""
#else
#define DEMO_FPU_DIRECTIVE ".fpu fpv4-sp-d16\n"
#endif
#define DEMO_FAULT_SREG(k) (0x3FC00000u + 0x100u * (k) + 0x55u)
/* On MVE (Cortex-M55) LTPSIZE stays 4: no tail predication, as the
 * compiler's low-overhead loops need. */
#if DEMO_MVE
#define DEMO_FAULT_FPSCR 0x13040000u
#else
#define DEMO_FAULT_FPSCR 0x13000000u
#endif
#define DEMO_SET_S(k) \
    __asm volatile(DEMO_FPU_DIRECTIVE "vmov s" #k ", %0" ::"r"(DEMO_FAULT_SREG(k)))
static void Demo_MarkFpu(void) {
    DEMO_SET_S(0);
    DEMO_SET_S(1);
    DEMO_SET_S(2);
    DEMO_SET_S(3);
    DEMO_SET_S(4);
    DEMO_SET_S(5);
    DEMO_SET_S(6);
    DEMO_SET_S(7);
    DEMO_SET_S(8);
    DEMO_SET_S(9);
    DEMO_SET_S(10);
    DEMO_SET_S(11);
    DEMO_SET_S(12);
    DEMO_SET_S(13);
    DEMO_SET_S(14);
    DEMO_SET_S(15);
    DEMO_SET_S(16);
    DEMO_SET_S(17);
    DEMO_SET_S(18);
    DEMO_SET_S(19);
    DEMO_SET_S(20);
    DEMO_SET_S(21);
    DEMO_SET_S(22);
    DEMO_SET_S(23);
    DEMO_SET_S(24);
    DEMO_SET_S(25);
    DEMO_SET_S(26);
    DEMO_SET_S(27);
    DEMO_SET_S(28);
    DEMO_SET_S(29);
    DEMO_SET_S(30);
    DEMO_SET_S(31);
    __asm volatile(DEMO_FPU_DIRECTIVE "vmsr fpscr, %0" ::"r"(DEMO_FAULT_FPSCR));
}
#else
static void Demo_MarkFpu(void) {}
#endif

#if DEMO_CORTEX_M
/* The board's first interrupt (pended by DEMO_MODE_HANDLER_FAULT):
 * the selected fault in handler mode. */
void IRQ0_Handler(void);
void IRQ0_Handler(void) {
    Demo_RaiseFault(DemoFaultKind);
    VeltoCapture_SemihostExit(1);
}
#endif

static void Demo_Crash(void) {
    /* Lets every other task run and block; the workers share the CPU. */
    OS_Delay(3);
    Demo_MarkFpu();
    Demo_FieldBeforeFault(DemoFaultMode);
    Demo_RaiseFault(DemoFaultKind);
    /* Still here: the CPU did not raise the fault. */
    VeltoCapture_SemihostExit(1);
}

/* Blocked for good, its context at the top of its stack. */
static void Demo_Neighbour(void) {
    for (;;) {
        OS_Delay(1000000);
    }
}

/* The kernel's error hook (a failed stack check): a failed assertion. */
void OS_Error(const char* message) {
    VeltoCapture_Assert(message, __FILE__, __LINE__); /* fault here */
}

void Demo_SetUpFault(void) {
    uint32_t kind = DEMO_FAULT;
    uint32_t mode = DEMO_MODE_SEMIHOST;
    const uint32_t selected = DemoFaultSelect;
    if ((selected & 0xFFFF0000u) == DEMO_FAULT_SELECT_MAGIC) {
        kind = selected & 0xFFu;
        mode = (selected >> 8) & 0xFFu;
    }
    VeltoCapture_Boot(Demo_ResetReason, 0);
    if (kind == DEMO_FAULT_NONE || kind >= DEMO_FAULT_COUNT) {
        return;
    }
    DemoFaultKind = kind;
    DemoFaultMode = mode;
    DemoCoreFile.name = DemoFaultFile[kind];
    if (mode == DEMO_MODE_SEMIHOST) {
        VeltoCapture_Init(&DemoCapture);
    } else {
        Demo_FieldSetUp(mode, &DemoIdentity);
    }
    if (mode == DEMO_MODE_MAIN) {
        /* Code that runs on MSP: main itself, the tasks created but not
         * started. */
        Demo_RaiseFault(kind);
        VeltoCapture_SemihostExit(1);
    }
#if DEMO_CORTEX_M && !defined(__ARM_ARCH_6M__)
    /* MemManage and UsageFault have their own handlers; a bus fault
     * escalates to HardFault. */
    SCB_SHCSR |= SHCSR_MEMFAULTENA | SHCSR_USGFAULTENA;
#endif
    OS_CreateTask(&TCB_Crash, "Crash", 160, Demo_Crash, Stack_Crash, sizeof(Stack_Crash));
    OS_CreateTask(&TCB_Neighbour, "Neighbour", 155, Demo_Neighbour, Stack_Neighbour,
                  sizeof(Stack_Neighbour));
}
