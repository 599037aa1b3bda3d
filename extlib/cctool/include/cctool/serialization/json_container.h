// JSON back ends. The plain variant writes values in their natural JSON form;
// the parameter variant writes the management server's typed form, where byte
// vectors, 64-bit integers and child containers are {"type": ..., "value": ...}.
// A root hands out its tree as compact UTF-8 JSON through GetBinary. Failures
// are the JSON library's exceptions (web::json::json_exception, a
// std::exception) and std::runtime_error from text conversions.
#pragma once

#include <memory>

#include "extlib/cctool/include/cctool/serialization/container.h"

namespace cctool::Serialization::Json {
std::shared_ptr<IContainerWithBinary> NewContainer();
}  // namespace cctool::Serialization::Json

namespace cctool::Serialization::Params::Json {
std::shared_ptr<IContainerWithBinary> NewContainer();
}  // namespace cctool::Serialization::Params::Json
