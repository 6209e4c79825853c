#include "channel_manager/table.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace brannix::channel_manager::table {

namespace {

// Continuation bytes are the only ones of the form 10xxxxxx; counting the others counts code
// points, and bytes that are not UTF-8 at all count one each.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

std::string draw(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (std::size_t column = 0; column < row.size(); ++column)
      widths[column] = std::max(widths[column], code_points(row[column]));
  }

  std::string border = "+";
  for (const std::size_t width : widths) {
    border.append(width + 2, '-');
    border += '+';
  }

  std::string out = border;
  for (const auto& row : rows) {
    out += "\n|";
    for (std::size_t column = 0; column < widths.size(); ++column) {
      const std::string_view cell = column < row.size() ? std::string_view(row[column]) : "";
      out += ' ';
      out += cell;
      out.append(widths[column] - code_points(cell) + 1, ' ');
      out += '|';
    }
    out += '\n';
    out += border;
  }
  return out;
}

}  // namespace brannix::channel_manager::table
