// SPDX-License-Identifier: Apache-2.0
/* The crash capture as a board in the field uses it (app/field.c). */
#ifndef DEMO_FIELD_H
#define DEMO_FIELD_H

#include <stdint.h>

#include "velto_capture.h"

/* Writer modes, bits 8-15 of DemoFaultSelect (see faults.h). */
#define DEMO_MODE_SEMIHOST 0      /* the core into a file through semihosting */
#define DEMO_MODE_FIELD 1         /* a stored core and its chunks on UART0, some lost; a reset */
#define DEMO_MODE_WRITER_FAULT 2  /* the writer faults after its first bytes */
#define DEMO_MODE_NMI 3           /* an NMI comes during the capture */
#define DEMO_MODE_UNPRIVILEGED 4  /* the assertion fails in unprivileged code */
#define DEMO_MODE_DCACHE 5        /* the data cache is on (Cortex-M7) */
#define DEMO_MODE_MAIN 6          /* the fault in main, on MSP, before the scheduler starts */
#define DEMO_MODE_HANDLER_FAULT 7 /* a fault in a handler (IRQ 0), then the writer faults */

/* Sets the capture up for mode (not DEMO_MODE_SEMIHOST); on the boot after
 * a field capture reads the stored core out and ends the run instead. */
void Demo_FieldSetUp(uint32_t mode, const VeltoCapture_Identity* identity);
/* Called by the task Crash right before it raises the fault. */
void Demo_FieldBeforeFault(uint32_t mode);

#endif
