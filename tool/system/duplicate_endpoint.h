// Frees the main service's RPC endpoint when a stale instance of the service
// still holds it.
#pragma once

#include <string>

namespace VELTA::util {

// Finds the process listening on the endpoint and ends it only when it is
// verifiably another instance of this very program running under the same
// account; any other holder is left alone. True when the holder was ended or
// nobody holds the endpoint; false when a holder remains or an error stopped
// the search. Never throws.
bool RemoveDuplicateEndpoint(const std::wstring& endpoint_name);

}  // namespace VELTA::util
