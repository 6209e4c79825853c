#pragma once
// The shared cells under the names command and control uses for them. They live in
// parts/shared_cells.hpp, so that deployment can take them without depending on command and
// control.

#include "parts/shared_cells.hpp"

namespace brannix::parts::cc::cc_global {

using parts::ConnectionMode;
using parts::SharedConnectionMode;
using parts::SharedFlag;

}  // namespace brannix::parts::cc::cc_global
