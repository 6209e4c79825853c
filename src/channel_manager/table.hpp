#pragma once
// The boxed text table the keep-alive task writes to the debug log: every cell padded to its
// column's widest cell, a border line above the first row and after every row.

#include <string>
#include <vector>

namespace brannix::channel_manager::table {

// One string, lines separated by "\n" and no line break at the end:
//   +---------+-----------------+
//   | Channel | Pings in flight |
//   +---------+-----------------+
// Widths count code points, so a name with non-ASCII letters keeps the borders aligned in a
// terminal; a row shorter than the widest row is filled with empty cells.
std::string draw(const std::vector<std::vector<std::string>>& rows);

}  // namespace brannix::channel_manager::table
