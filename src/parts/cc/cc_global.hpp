#pragma once
// The values that command and control shares between its tasks: the connection mode, written
// only by the online-state checker, and the flag that asks for log shipping to be restarted.

#include <cstdint>
#include <memory>

#include "platform/async_mutex.hpp"

namespace brannix::parts::cc::cc_global {

enum class ConnectionMode : std::uint8_t { Online = 0, Autonomous = 1 };

using SharedConnectionMode = std::shared_ptr<platform::AsyncMutex<ConnectionMode>>;
using SharedFlag = std::shared_ptr<platform::AsyncMutex<bool>>;

}  // namespace brannix::parts::cc::cc_global
