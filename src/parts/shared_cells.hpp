#pragma once
// The values that several subsystems share between their tasks, each behind a
// first-come-first-served asynchronous mutex and handed to every task as a reference-counted
// clone: the connection mode, written only by the online-state checker, and the flag that asks
// for log shipping to be restarted, which program control, deployment and the channel manager
// clear.

#include <cstdint>
#include <memory>

#include "platform/async_mutex.hpp"

namespace brannix::parts {

enum class ConnectionMode : std::uint8_t { Online = 0, Autonomous = 1 };

using SharedConnectionMode = std::shared_ptr<platform::AsyncMutex<ConnectionMode>>;
using SharedFlag = std::shared_ptr<platform::AsyncMutex<bool>>;

}  // namespace brannix::parts
