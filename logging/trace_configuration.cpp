/*
 * Forwards the text to the default configurator; its result and exceptions pass through.
 */
#include "logging/trace_configuration.h"

#include "logging/configurator.h"

namespace logging {

bool apply_trace_configuration(const std::wstring& configuration) {
  return configurator::default_configurator().configure(configuration);
}

}  // namespace logging
