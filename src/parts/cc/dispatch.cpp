#include "parts/cc/dispatch.hpp"

#include <boost/json/value.hpp>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace brannix::parts::cc {

namespace {
constexpr std::string_view kTarget = "brannix::parts::cc";
}

boost::asio::awaitable<void> parse_and_switch_message(
    std::string text, cc_global::SharedFlag program_logs_up_to_date) {
  (void)program_logs_up_to_date;
  // The whole text is parsed first, so a member given twice counts with its last value.
  auto command = platform::json::parse_value(text);
  if (!command) {
    platform::log::error(kTarget, "A malformed message arrived.");
    co_return;
  }
  const auto* object = command->if_object();
  if (object == nullptr) co_return;
  const auto* type = object->if_contains("type");
  if (type == nullptr || !type->is_string()) co_return;

  platform::log::error(kTarget, "A message with an unsupported type arrived.");
}

}  // namespace brannix::parts::cc
