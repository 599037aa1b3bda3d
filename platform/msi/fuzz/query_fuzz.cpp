// Queries reach the installer from custom actions: any text compiles to one
// statement over a package table, or is refused, never handed on as written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/msi/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = platform::msi::detail;
  const std::wstring query =
      platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  const detail::ColumnsOf columns = [](const std::string& table)
      -> std::optional<std::vector<std::string>> {
    if (table == "File") return std::vector<std::string>{"File", "Component_", "FileName"};
    if (table == "Feature") return std::vector<std::string>{"Feature", "Title"};
    return std::nullopt;
  };
  const auto compiled = detail::CompileQuery(query, columns);
  if (compiled && compiled->sql.find(';') != std::string::npos) __builtin_trap();
  return 0;
}
