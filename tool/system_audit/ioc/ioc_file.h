// Whether a file holds an indicator document that parses and validates
// against the indicator schemas; nothing is kept.
#pragma once

#include <string>

#include "tool/system_audit/ioc/msxml.h"

namespace system_audit::ioc {

// True for a valid document; false (with a level-200 line) otherwise.
bool load_ioc_file(const msxml::schema_cache& cache, const std::wstring& path);

}  // namespace system_audit::ioc
