// SPDX-License-Identifier: Apache-2.0
/*
 * What the task switch of each port keeps on a task's stack, by CPU and
 * kernel version. Included by C and assembly sources alike.
 *
 * Cortex-M (SysTick + PendSV, SVC for blocking calls), lowest address first:
 *   CTRS, R4-R11, [EXC_RETURN], [S16-S31], exception frame, [8 bytes]
 * ARM926 (SP804 timer + VIC), lowest address first:
 *   preempted: CTRS, R4-R11, resume point, R0-R3, R12, R14, PC+4, CPSR
 *   blocked:   CTRS, R4-R11, return address
 */
#ifndef OS_PORT_H
#define OS_PORT_H

/* OS_PORT_CM is the generic Cortex-M port (ARMv6-M to ARMv8.1-M): it keeps
 * the frames of the Cortex-M4F port, with the FPU registers when the build
 * uses the FPU and without them otherwise. */
#if defined(OS_PORT_CM4F) || defined(OS_PORT_CM)
#define OS_PORT_CM_FAMILY 1
#else
#define OS_PORT_CM_FAMILY 0
#endif
#if defined(OS_PORT_CM3) + defined(OS_PORT_CM4F) + defined(OS_PORT_CM) > 1 || \
    (defined(OS_PORT_CM3) || OS_PORT_CM_FAMILY) == defined(OS_PORT_ARM926)
#error "define exactly one of OS_PORT_CM3, OS_PORT_CM4F, OS_PORT_CM, OS_PORT_ARM926"
#endif
#if defined(OS_PORT_CM) && !defined(OS_PROBE_CORTEX_M)
#define OS_PROBE_CORTEX_M 1
#endif

#define OS_SWITCH_PREEMPTED 1
#define OS_SWITCH_BLOCKED 2

#if defined(OS_PORT_CM3) || OS_PORT_CM_FAMILY
#define OS_PORT_CORTEX_M 1

#if defined(OS_PORT_CM4F) && !defined(__ARM_FP)
#error "the Cortex-M4F port needs a build with the FPU (-mfloat-abi=hard)"
#endif
#if OS_PORT_CM_FAMILY && defined(__ARM_FP)
#define OS_FPU 1
#else
#define OS_FPU 0
#endif

/* ARMv6-M (Cortex-M0/M0+/M1): no BASEPRI, so the kernel locks with PRIMASK;
 * no STMDB/LDMIA of R8-R11 and no IT blocks. */
#if defined(__ARM_ARCH_6M__)
#define OS_ARMV6M 1
#else
#define OS_ARMV6M 0
#endif

/* EXC_RETURN is kept with the context, except by early Cortex-M3 kernels
 * (which know it is always 0xFFFFFFFD). */
#if defined(OS_PORT_CM3) && OS_VERSION < 38802
#define OS_FRAME_EXC_RETURN 0
#else
#define OS_FRAME_EXC_RETURN 1
#endif

/* Kernels that keep two words of their own above the exception frame move
 * the frame down by 8 bytes on switch-out, and back up on switch-in. */
#if (defined(OS_PORT_CM3) && OS_VERSION >= 38802) || \
    (OS_PORT_CM_FAMILY && OS_VERSION >= 38802 && OS_VERSION < 42200)
#define OS_FRAME_SHIFT8 1
#else
#define OS_FRAME_SHIFT8 0
#endif

/* Current FPU kernels keep S16-S31; earlier ones leave them to the tasks. */
#if OS_FPU && OS_VERSION >= 42200
#define OS_FRAME_S16_S31 1
#else
#define OS_FRAME_S16_S31 0
#endif

/* Blocking calls switch through OS_Switch..OS_Switch_End on current
 * kernels, at OS_SwitchAfterISR_<port> on earlier ones. */
#if OS_VERSION >= 42200
#define OS_SWITCH_RANGE 1
#else
#define OS_SWITCH_RANGE 0
#endif

/* Current Cortex-M and Cortex-M4F kernels push 8 bytes inside OS_Switch
 * before they give up the CPU. */
#if OS_PORT_CM_FAMILY && OS_VERSION >= 42200
#define OS_SWITCH_PUSH8 1
#else
#define OS_SWITCH_PUSH8 0
#endif

#if OS_ARMV6M && (OS_FPU || OS_FRAME_SHIFT8 || !OS_FRAME_EXC_RETURN)
#error "the ARMv6-M switch keeps the frame of the current Cortex-M port only"
#endif

/* Exception numbers (IPSR) the trace names. */
#define OS_EXC_SVC 11
#define OS_EXC_PENDSV 14
#define OS_EXC_SYSTICK 15

#define OS_PRIO_SVC 0x00
#define OS_PRIO_SYSTICK 0x80
#define OS_PRIO_PENDSV 0xF0
#define OS_BASEPRI_KERNEL 0x80

#else /* ARM926 */
#define OS_PORT_CORTEX_M 0
#define OS_FPU 0
/* Offset of the full-frame resume code from OS_SwitchAfterISR_ARM. */
#if OS_VERSION >= 38802
#define OS_ARM_RESUME_OFS 12
#else
#define OS_ARM_RESUME_OFS 0
#endif
#endif

#ifndef __ASSEMBLER__
#include <stdint.h>
/* Port services for the kernel core. */
void OS_PORT_InitStack(OS_TASK* pTask, void (*entry)(void));
void OS_PORT_TrueState(const uint32_t* frame, uint32_t kind, uint32_t* sp, uint32_t* pc);
void OS_PORT_StartTimer(void);
void OS_PORT_Start(void) __attribute__((noreturn));
void OS_PORT_RequestSwitch(void);
uint32_t OS_PORT_Lock(void);
void OS_PORT_Unlock(uint32_t state);
void OS_PORT_Idle(void);
/* The lowest address the next task's stack may reach (ARMv8-M: PSPLIM). */
void OS_PORT_StackLimit(void* bottom);
/* The trace recorder's time base: the rate of its timestamps, and the
 * port's timestamp function (0: the recorder's own, Cortex-M). Starts the
 * timer it needs. */
uint32_t OS_PORT_TraceClockHz(void);
uint32_t (*OS_PORT_TraceTimestamp(void))(void);
#endif

#endif
