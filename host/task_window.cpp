// SPDX-License-Identifier: Apache-2.0
#include "host/task_window.h"

#include <utility>

namespace velto {

void TaskWindow::AddColumn(std::string title) {
    columns_.push_back(std::move(title));
    // Rows already present gain an empty cell, so that SetCell accepts the new column for them
    // too.
    for (Row& row : rows_) {
        row.cells.resize(columns_.size());
    }
}

void TaskWindow::AddRow(std::string label) {
    rows_.push_back(Row{std::move(label), std::vector<std::string>(columns_.size())});
}

// Empties the text only: rows, labels and the number of cells stay.
void TaskWindow::ClearRows() {
    for (Row& row : rows_) {
        for (std::string& cell : row.cells) {
            cell.clear();
        }
    }
}

void TaskWindow::RemoveRow(int row) {
    // Rows count from 1 here but from 0 in SetCell: RemoveRow(1) erases rows_[0]. Other numbers
    // are ignored.
    if (row >= 1 && row <= RowCount()) {
        rows_.erase(rows_.begin() + (row - 1));
    }
}

bool TaskWindow::SetCell(int row, int column, std::string text) {
    // The row is checked first, because the column check already indexes rows_ with it.
    if (row < 0 || row >= RowCount() || column < 0 ||
        column >= static_cast<int>(rows_[row].cells.size())) {
        return false;
    }
    rows_[row].cells[column] = std::move(text);
    return true;
}

}  // namespace velto
