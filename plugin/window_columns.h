// SPDX-License-Identifier: Apache-2.0
// The task window's columns, by index, and their titles: one table for the
// plug-in, which creates the columns and writes the cells, and for hosts,
// which find a column of the window by its title.
#ifndef VELTO_PLUGIN_WINDOW_COLUMNS_H
#define VELTO_PLUGIN_WINDOW_COLUMNS_H

enum WINDOW_COLUMN {
    WINDOW_COLUMN_NAME = 0,
    WINDOW_COLUMN_RUN_COUNT = 1,
    WINDOW_COLUMN_PRIORITY = 2,
    WINDOW_COLUMN_STATUS = 3,
    WINDOW_COLUMN_TIMEOUT = 4,
    WINDOW_COLUMN_STACK = 5,
    WINDOW_COLUMN_ID = 6,
    WINDOW_COLUMN_EVENTS = 7,
};

constexpr int WINDOW_COLUMN_COUNT = 8;

inline constexpr const char* WINDOW_COLUMN_TITLES[WINDOW_COLUMN_COUNT] = {
    "Name", "Run Count", "Priority", "Status", "Timeout", "Stack Info (Used / Size)",
    "ID",   "Events",
};

#endif
