// Container back end over the management server's parameter containers: the
// serializers write straight into a QVPAR::Params object of the network
// agent and read straight out of one, with no intermediate tree. Entries are
// named by the tag's name alone (the id is ignored); child containers are
// params values, arrays are SDK arrays, the version is a two-integer array.
//
// Reads of a missing bool or integer raise std::out_of_range, of a value of
// another SDK type std::bad_cast; a missing string or byte vector reads
// empty; a missing child container, array or version lets the SDK's
// QVERR::Error* through.
#pragma once

#include <memory>

#include "extlib/cctool/include/cctool/serialization/container.h"
#include "platform/mgmtsdk/qvpar.h"

namespace cctool::Serialization::Params {

// A writable container over the params object; it holds a reference of its own.
std::shared_ptr<IContainer> WrapParams(QVPAR::Params* params);
// The same, read-only.
std::shared_ptr<const IContainer> WrapConstParams(QVPAR::Params* params);

}  // namespace cctool::Serialization::Params
