// The check of an indicator document before it is packed into a scan task:
// it must load and validate against the indicator schemas, be one of the
// three known formats and hold an indicator. The result names the host-item
// vocabulary its indicator items use, so the scan knows what to collect.
#pragma once

#include <string>
#include <vector>

#include "tool/system_audit/ioc/msxml.h"

namespace system_audit::ioc_validator {

struct Result {
  // The distinct non-empty "search" values of every indicator item's
  // context (such as FileItem/Md5sum), in ascending order.
  std::vector<std::wstring> searches;
  // The distinct non-empty "document" values of the same contexts (such as
  // FileItem), in ascending order.
  std::vector<std::wstring> documents;
};

// Loads the document validated against the cache (the loader's exceptions
// pass on unchanged) and reads its contexts. A root other than "ioc",
// "OpenIOC" or "Hunt" throws std::logic_error "unknown IoC version: " + name;
// a failed query, a missing indicator among them, throws
// error::HresultException "failed to parse IoC file" with the COM result.
// Both are logged at level 200 on "saudit".
Result Validate(const msxml::schema_cache& cache, const std::wstring& path);

}  // namespace system_audit::ioc_validator
