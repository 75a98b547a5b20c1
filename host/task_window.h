// SPDX-License-Identifier: Apache-2.0
// The host's task window: columns, and rows with a label and one text per
// column.
#ifndef VELTO_HOST_TASK_WINDOW_H
#define VELTO_HOST_TASK_WINDOW_H

#include <string>
#include <vector>

namespace velto {

class TaskWindow {
  public:
    struct Row {
        std::string label;
        std::vector<std::string> cells;  // one per column, "" until written
    };

    void AddColumn(std::string title);
    void AddRow(std::string label);
    // Clears the text of every cell; the rows stay.
    void ClearRows();
    // Removes the row-th row, counting from 1; other numbers change nothing.
    void RemoveRow(int row);
    int RowCount() const { return static_cast<int>(rows_.size()); }
    // Row from 0. False (and nothing changes) outside the window.
    bool SetCell(int row, int column, std::string text);

    const std::vector<std::string>& Columns() const { return columns_; }
    const std::vector<Row>& Rows() const { return rows_; }

  private:
    std::vector<std::string> columns_;
    std::vector<Row> rows_;
};

}  // namespace velto

#endif
