// The connection every store operation makes: the database file created when
// missing, synchronous full (a row the caller relies on to delete the original
// survives a crash), page size 4096 and, with the schema step, both tables.
#pragma once

#include <string>

#include "extlib/cctool/include/cctool/opl/schema.h"

namespace VELTA::QB {

cctool::opl::database OpenStoreConnection(const std::wstring& database_path);
cctool::opl::database OpenStoreDatabase(const std::wstring& database_path);

}  // namespace VELTA::QB
