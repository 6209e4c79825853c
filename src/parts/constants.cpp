/*
 * Reads the LOG_FILTER_LEVEL environment variable once, into a function-local static, and passes
 * an unset variable to parse_level as an empty optional.
 */
#include "parts/constants.hpp"

#include <cstdlib>
#include <optional>

namespace brannix::parts::constants {

platform::log::Level LOG_FILTER_LEVEL() {
  static const platform::log::Level level = [] {
    const char* value = std::getenv("LOG_FILTER_LEVEL");
    return platform::log::parse_level(value ? std::optional<std::string_view>(value)
                                            : std::nullopt);
  }();
  return level;
}

}  // namespace brannix::parts::constants
