#include "tool/system_audit/ioc/ioc_file.h"

#include "tool/system/error.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc {

bool load_ioc_file(const msxml::schema_cache& cache, const std::wstring& path) {
  try {
    // Without the indicator schemas nothing can be validated: an empty cache
    // is the DOM's null-pointer error, as a failed cache creation would be.
    if (!cache) msxml::throw_null_pointer();
    msxml::attach_schema_collection(path, cache);
    return true;
  } catch (const platform::xml::DomError& e) {
    if (log_enabled(200))
      logger().stream(200) << "invalid ioc file: '" << path << "', hr=0x" << msxml::hex_code(e.code())
                           << ", msg="
                           << (e.description().empty() ? std::wstring(L"NULL") : e.description());
  } catch (const error::win32exception& e) {
    if (log_enabled(200))
      logger().stream(200) << "invalid ioc from file: '" << path << "', e: " << e.what();
  }
  return false;
}

}  // namespace system_audit::ioc
