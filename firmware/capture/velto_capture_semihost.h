/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Semihosting writer and done function for the crash capture: the core goes
 * into a file on the debugger's or simulator's host (QEMU:
 * -semihosting-config enable=on,target=native). Only with a debugger or
 * simulator attached: without one the semihosting call (BKPT, SVC) faults,
 * which the capture ends as a fault inside the capture.
 */
#ifndef VELTO_CAPTURE_SEMIHOST_H
#define VELTO_CAPTURE_SEMIHOST_H

#include <stdint.h>

typedef struct {
    const char* name; /* file name on the host */
    uint32_t handle;
    uint32_t open;
} VeltoCapture_SemihostFile;

/* A VeltoCapture_WriteFn; context: a VeltoCapture_SemihostFile. */
int VeltoCapture_SemihostWrite(void* context, const void* data, uint32_t size);
/* Closes the file when it is open (a later write opens it anew). */
void VeltoCapture_SemihostClose(VeltoCapture_SemihostFile* file);
/* A VeltoCapture_DoneFn: closes the file and ends the run (exit status 0
 * when the core was written, 1 otherwise under QEMU). */
void VeltoCapture_SemihostDone(void* context, int status);
/* Ends the run: SYS_EXIT, application exit (status 0) or run-time error. */
void VeltoCapture_SemihostExit(int status) __attribute__((noreturn));

#endif
