// The serialization containers' back end over the network agent's parameter
// containers, so that the settings writers and readers write into and read
// from them directly. Keys go by their wide names; the numeric ids are not
// used.
#pragma once

#include <memory>

#include "extlib/cctool/include/cctool/serialization/container.h"
#include "platform/mgmtsdk/qvpar.h"

namespace cctool::Serialization::Params {

// Read-only use of the parameters; the container holds its own reference.
std::shared_ptr<const IContainer> CreateContainer(const QVPAR::Params* params);
// Writes into the parameters; the container holds its own reference.
std::shared_ptr<IContainer> CreateContainer(QVPAR::Params* params);

}  // namespace cctool::Serialization::Params
