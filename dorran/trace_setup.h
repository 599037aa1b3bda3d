// Logging configuration of the service library from the Trace key.
#pragma once

namespace VELTA::Shared {

// Applies HKLM\...\Trace\Configuration (a missing value is the empty text);
// a missing key changes nothing, and every failure leaves the previous
// configuration in place.
void ConfigureTracing() noexcept;

}  // namespace VELTA::Shared
