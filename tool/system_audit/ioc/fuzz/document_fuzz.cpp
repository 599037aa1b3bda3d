// An indicator document comes with a server task (or an administrator's
// scan): OpenIOC 1.0, OpenIOC 1.1 or a hunt document, loaded as the scan task
// loads it (validated against the schemas, its terms read with their int,
// date and duration contents, its rule network built) and checked as the
// server agent checks one before packing it. Any document must load, or be
// refused with an exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "tool/system_audit/ioc/hunt.h"
#include "tool/system_audit/ioc/ioc_validator.h"
#include "tool/system_audit/ioc/msxml.h"
#include "tool/system_audit/ioc/openioc_loader.h"

namespace {

namespace msxml = system_audit::msxml;

const std::vector<msxml::schema_location>& Schemas() {
  static const std::vector<msxml::schema_location> schemas = [] {
    const auto root = platform::testing::UseProcessHostRoot("ioc-document-fuzz-");
    std::filesystem::copy(IOC_SCHEMA_DIR, root / "c" / "schemas",
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    return std::vector<msxml::schema_location>{
        {L"C:\\schemas\\openioc\\1.0\\ioc-TR.xsd", L"http://schemas.mandiant.com/2010/ioc/TR/"},
        {L"C:\\schemas\\openioc\\1.0\\ioc.xsd", L"http://schemas.mandiant.com/2010/ioc"},
        {L"C:\\schemas\\openioc\\1.1\\ioc.xsd", L"http://openioc.org/schemas/OpenIOC_1.1"},
        {L"C:\\schemas\\hunt.xsd", L"urn:velta:schemas:hunt:1.0"}};
  }();
  return schemas;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& schemas = Schemas();
  static const msxml::schema_cache cache = msxml::create_schema_cache(schemas);
  if (platform::fs::WriteFileBytes(L"C:\\document.ioc", data, size) != ERROR_SUCCESS) return 0;
  try {
    auto loader = system_audit::ioc::create_loader(1, schemas);
    if (const auto search = loader->load_file(L"C:\\document.ioc")) {
      (void)search->uuid();
      (void)search->document_kinds();
    }
  } catch (const std::exception&) {
    // Refused documents are refused as a whole.
  }
  try {
    (void)system_audit::ioc_validator::Validate(cache, L"C:\\document.ioc");
  } catch (const std::exception&) {
  }
  return 0;
}
