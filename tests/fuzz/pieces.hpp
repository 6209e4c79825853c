#pragma once
// Cuts a stream into the pieces its reads might bring. The input's first byte counts the cut
// bytes that follow it (at most 15); each cut byte gives a piece's length (its low six bits plus
// one) and, with its top bit set, an empty read before that piece. The cuts are used in turn,
// round and round, until the stream is spent; the rest of the input is the stream.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz.hpp"

namespace brannix::fuzz {

struct CutStream {
  std::string_view cuts;
  std::string_view stream;

  // The pieces in order; empty pieces included, their bytes together the stream.
  [[nodiscard]] std::vector<std::string_view> pieces() const {
    std::vector<std::string_view> out;
    std::string_view rest = stream;
    for (std::size_t i = 0; !rest.empty(); ++i) {
      const auto cut = cuts.empty() ? 0xFFU : static_cast<unsigned char>(cuts[i % cuts.size()]);
      if ((cut & 0x80U) != 0) out.emplace_back();
      const std::size_t length = cuts.empty() ? rest.size() : (cut & 0x3FU) + 1U;
      out.push_back(rest.substr(0, length));
      rest.remove_prefix(out.back().size());
    }
    return out;
  }
};

inline CutStream cut_stream(std::string_view input) {
  if (input.empty()) return {};
  const std::size_t count = static_cast<unsigned char>(input[0]) & 0x0FU;
  input.remove_prefix(1);
  const auto cuts = input.substr(0, count);
  input.remove_prefix(cuts.size());
  return {cuts, input};
}

}  // namespace brannix::fuzz
