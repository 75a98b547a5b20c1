// SPDX-License-Identifier: Apache-2.0
/*
 * Binary interface between a debugger host and the Velto awareness plug-in.
 *
 * The host hands the plug-in a DEBUGGER_API (its callbacks); the plug-in hands
 * the host a PLUGIN_API (its entries). Both are tables of a count followed by
 * function pointers. The library exports exactly four functions, declared at
 * the end of this header. Every record here is laid out for a 64-bit host and
 * its size and field offsets are fixed; the static_asserts below guard them.
 *
 * This header is plain C so that any host, in C or C++, can include it.
 */
#ifndef VELTO_ABI_H
#define VELTO_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VELTO_EXPORT __declspec(dllexport)
#else
#define VELTO_EXPORT __attribute__((visibility("default")))
#endif

/* ---------------------------------------------------------------- host side */

/* Task window handle; 0 means the host has no task window. */
typedef uint32_t VELTO_WINDOW;

/* Slot 0. Looks up a global symbol (member == NULL: address and size) or a
 * member of a type (offset and size). Absent: the host writes 0 to both or
 * leaves both untouched; the plug-in reads 0 as absent. */
typedef void (*DEBUGGER_GET_SYMBOL_INFO)(const char* name, const char* member,
                                         uint32_t* addressOrOffset, uint32_t* size);
/* Slot 1. Reads count bytes of target memory; returns the bytes read, 0 or less
 * on failure. */
typedef int (*DEBUGGER_READ_MEMORY)(uint32_t address, uint32_t count, void* buffer);
/* Slot 2. Returns the task window handle (argument always 0). */
typedef VELTO_WINDOW (*DEBUGGER_GET_TASK_WINDOW)(int reserved);
/* Slot 3. Evaluates an expression into buffer (count bytes); returns above 0
 * when a value was written. */
typedef int (*DEBUGGER_EVALUATE)(const char* expression, void* buffer, uint32_t count);
/* Slot 4. Appends a column. */
typedef void (*DEBUGGER_ADD_COLUMN)(VELTO_WINDOW window, const char* title);
/* Slot 5. Appends a row with the given label. */
typedef void (*DEBUGGER_ADD_ROW)(VELTO_WINDOW window, const char* label);
/* Slot 6. Clears the rows (argument always 0). */
typedef void (*DEBUGGER_CLEAR_ROWS)(VELTO_WINDOW window, int reserved);
/* Slot 8. Removes a row. */
typedef void (*DEBUGGER_REMOVE_ROW)(VELTO_WINDOW window, int row);
/* Slot 12. Returns the number of rows. */
typedef int (*DEBUGGER_GET_ROW_COUNT)(VELTO_WINDOW window);
/* Slot 13. Sets the text of one cell; row from 0, column 0 to 7. */
typedef void (*DEBUGGER_SET_CELL_TEXT)(VELTO_WINDOW window, int row, int column,
                                       const char* text);
/* Slots 7, 9, 10, 11, 14, 15, 16: never called, but must be set. */
typedef void (*DEBUGGER_UNUSED)(void);

#define DEBUGGER_API_COUNT 17u

typedef struct DEBUGGER_API {
    uint32_t count; /* DEBUGGER_API_COUNT */
    uint32_t padding;
    DEBUGGER_GET_SYMBOL_INFO GetSymbolInfo; /* slot 0 */
    DEBUGGER_READ_MEMORY ReadMemory;        /* slot 1 */
    DEBUGGER_GET_TASK_WINDOW GetTaskWindow; /* slot 2 */
    DEBUGGER_EVALUATE Evaluate;             /* slot 3 */
    DEBUGGER_ADD_COLUMN AddColumn;          /* slot 4 */
    DEBUGGER_ADD_ROW AddRow;                /* slot 5 */
    DEBUGGER_CLEAR_ROWS ClearRows;          /* slot 6 */
    DEBUGGER_UNUSED unused7;                /* slot 7 */
    DEBUGGER_REMOVE_ROW RemoveRow;          /* slot 8 */
    DEBUGGER_UNUSED unused9;                /* slot 9 */
    DEBUGGER_UNUSED unused10;               /* slot 10 */
    DEBUGGER_UNUSED unused11;               /* slot 11 */
    DEBUGGER_GET_ROW_COUNT GetRowCount;     /* slot 12 */
    DEBUGGER_SET_CELL_TEXT SetCellText;     /* slot 13 */
    DEBUGGER_UNUSED unused14;               /* slot 14 */
    DEBUGGER_UNUSED unused15;               /* slot 15 */
    DEBUGGER_UNUSED unused16;               /* slot 16 */
} DEBUGGER_API;

/* ---------------------------------------------------------- records in host memory */

/* Filled by RTOS_GetThreadInfo. */
typedef struct THREAD_INFO {
    uint32_t id;        /* task id: target address of the task structure */
    uint32_t isCurrent; /* 1 for the running task */
    char name[256];     /* zero-filled after the name */
} THREAD_INFO;

#define SWITCH_INFO_SLOTS 16u

/* Filled by RTOS_GetSwitchInfo: the kernel's task-switch functions. */
typedef struct SWITCH_INFO {
    uint32_t count;
    uint32_t address[SWITCH_INFO_SLOTS];
} SWITCH_INFO;

/* One target symbol or structure member; size 0 means absent. */
typedef struct MEMBER_INFO {
    uint32_t address;
    uint32_t offset;
    uint32_t size;
} MEMBER_INFO;

/* CPU ports of the kernel. */
enum {
    PORT_CORTEX_M = 0,
    PORT_CORTEX_M3 = 1,
    PORT_CORTEX_M4F = 2,
    PORT_ARM = 3,
    PORT_UNKNOWN = 4
};

/* -------------------------------------------------------------- plug-in side */

/* Register request: values holds count slots of 4 (RTOS_GetThreadRegs) or 8
 * (RTOS_GetThreadRegsWide) bytes; status holds count bytes, 0 = available,
 * 0xFF = not available; names is a comma-separated list. */
typedef int (*RTOS_GET_THREAD_REGS)(uint32_t taskId, void* reserved, void* values,
                                    uint8_t* status, const char* names, int count);

#define PLUGIN_API_COUNT 11u

typedef struct PLUGIN_API {
    uint32_t count; /* PLUGIN_API_COUNT */
    uint32_t padding;
    int (*RTOS_AcceptState)(int state);                        /* entry 0 */
    int (*RTOS_GetNumThreads)(void);                           /* entry 1 */
    int (*RTOS_GetThreadInfo)(int index, THREAD_INFO* info);   /* entry 2 */
    uint32_t (*RTOS_GetCurrentThreadId)(void);                 /* entry 3 */
    RTOS_GET_THREAD_REGS RTOS_GetThreadRegs;                   /* entry 4 */
    int (*RTOS_Init)(void);                                    /* entry 5 */
    int (*RTOS_Attach)(void);                                  /* entry 6 */
    int (*RTOS_NoOp)(void);                                    /* entry 7 */
    int (*RTOS_OnStateChange)(int state);                      /* entry 8 */
    int (*RTOS_GetSwitchInfo)(SWITCH_INFO* out);               /* entry 9 */
    RTOS_GET_THREAD_REGS RTOS_GetThreadRegsWide;               /* entry 10 */
} PLUGIN_API;

/* ------------------------------------------------------------------ exports */

/* Copies the host's table (144 bytes); NULL is ignored. */
VELTO_EXPORT void PLUGIN_SetAPI(const DEBUGGER_API* api);
/* Copies PLUGIN_API into buffer. -1: buffer NULL or count 0; 0: count 11;
 * 1: any other count (first count bytes zeroed, then the 96 bytes copied). */
VELTO_EXPORT int PLUGIN_GetAPI(void* buffer, uint32_t count);
/* Writes the interface version (1) when version is not NULL; returns 0. */
VELTO_EXPORT int PLUGIN_GetVersion(uint32_t* version);
/* Writes "Velto", cut to size - 1 characters; -1 for NULL or size 0. */
VELTO_EXPORT int PLUGIN_GetName(char* buffer, uint32_t size);

typedef void (*PLUGIN_SET_API_FN)(const DEBUGGER_API*);
typedef int (*PLUGIN_GET_API_FN)(void*, uint32_t);
typedef int (*PLUGIN_GET_VERSION_FN)(uint32_t*);
typedef int (*PLUGIN_GET_NAME_FN)(char*, uint32_t);

#ifdef __cplusplus
}
#endif

/* ------------------------------------------------------------- layout guards */

#ifdef __cplusplus
#define VELTO_STATIC_ASSERT static_assert
#else
#define VELTO_STATIC_ASSERT _Static_assert
#endif

VELTO_STATIC_ASSERT(sizeof(void (*)(void)) == 8, "the interface is defined for 64-bit hosts");
VELTO_STATIC_ASSERT(sizeof(DEBUGGER_API) == 144, "DEBUGGER_API is 144 bytes");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, GetSymbolInfo) == 8, "slot 0 at 8");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, ReadMemory) == 16, "slot 1 at 16");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, GetTaskWindow) == 24, "slot 2 at 24");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, Evaluate) == 32, "slot 3 at 32");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, AddColumn) == 40, "slot 4 at 40");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, AddRow) == 48, "slot 5 at 48");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, ClearRows) == 56, "slot 6 at 56");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, RemoveRow) == 72, "slot 8 at 72");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, GetRowCount) == 104, "slot 12 at 104");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, SetCellText) == 112, "slot 13 at 112");
VELTO_STATIC_ASSERT(offsetof(DEBUGGER_API, unused16) == 136, "slot 16 at 136");
VELTO_STATIC_ASSERT(sizeof(PLUGIN_API) == 96, "PLUGIN_API is 96 bytes");
VELTO_STATIC_ASSERT(offsetof(PLUGIN_API, RTOS_AcceptState) == 8, "entry 0 at 8");
VELTO_STATIC_ASSERT(offsetof(PLUGIN_API, RTOS_GetThreadRegs) == 40, "entry 4 at 40");
VELTO_STATIC_ASSERT(offsetof(PLUGIN_API, RTOS_OnStateChange) == 72, "entry 8 at 72");
VELTO_STATIC_ASSERT(offsetof(PLUGIN_API, RTOS_GetThreadRegsWide) == 88, "entry 10 at 88");
VELTO_STATIC_ASSERT(sizeof(THREAD_INFO) == 264, "THREAD_INFO is 264 bytes");
VELTO_STATIC_ASSERT(offsetof(THREAD_INFO, isCurrent) == 4, "isCurrent at 4");
VELTO_STATIC_ASSERT(offsetof(THREAD_INFO, name) == 8, "name at 8");
VELTO_STATIC_ASSERT(sizeof(SWITCH_INFO) == 68, "SWITCH_INFO is 68 bytes");
VELTO_STATIC_ASSERT(offsetof(SWITCH_INFO, address) == 4, "slots at 4");
VELTO_STATIC_ASSERT(sizeof(MEMBER_INFO) == 12, "MEMBER_INFO is 12 bytes");
VELTO_STATIC_ASSERT(offsetof(MEMBER_INFO, offset) == 4, "offset at 4");
VELTO_STATIC_ASSERT(offsetof(MEMBER_INFO, size) == 8, "size at 8");

#endif /* VELTO_ABI_H */
