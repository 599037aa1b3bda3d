// Loads arbitrary bytes into the DOM and reads them through the DOM container.
#include <cstddef>
#include <cstdint>

#include "extlib/cctool/fuzz/read_all.h"
#include "extlib/cctool/include/cctool/serialization/xml_container.h"

using namespace cctool::Serialization;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = platform::xml::Document::Create();
  if (!doc->LoadBytes(data, size)) return 0;
  auto root = Xml::CreateContainer(*doc->DocumentElement());
  fuzz::ReadAll(*root);
  root->Put({1, L"Fuzz"}, std::wstring(L"x"));
  doc->SaveBytes(true);
  return 0;
}
