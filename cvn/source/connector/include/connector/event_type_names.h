// The management server's event type names of the product's events.
#pragma once

#include <string>

namespace VELTA::CVN {

// "Invalid Product Event" for an id without a name.
std::wstring GetEventTypeName(int event_id);

}  // namespace VELTA::CVN
