// Drives both JSON containers with operations decoded from the input bytes:
// names, kinds, indexes and child views in any order.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/json_container.h"

using namespace cctool::Serialization;

namespace {
void Run(IContainerWithBinary& root, const std::uint8_t* data, std::size_t size) {
  std::vector<std::shared_ptr<IContainer>> containers{
      std::shared_ptr<IContainer>(&root, [](IContainer*) {})};
  std::vector<std::shared_ptr<IArray>> arrays;
  for (std::size_t i = 0; i + 2 < size; i += 3) {
    const std::uint8_t op = data[i], arg = data[i + 1], value = data[i + 2];
    const std::wstring name(1, static_cast<wchar_t>(L'a' + arg % 4));
    const Tag tag{arg, name.c_str()};
    IContainer& c = *containers[value % containers.size()];
    try {
      switch (op % 10) {
        case 0:
          c.Put(tag, static_cast<std::int32_t>(value) - 128);
          break;
        case 1:
          c.Put(tag, ByteVector(value % 5, value));
          break;
        case 2:
          c.Put(tag, std::wstring(value % 3, L'\u00e9'));
          break;
        case 3:
          containers.push_back(c.CreateContainer(tag));
          break;
        case 4:
          arrays.push_back(c.CreateArray(tag, value % 4));
          break;
        case 5:
          containers.push_back(c.GetContainer(tag));
          break;
        case 6: {
          std::uint8_t out;
          c.Get(tag, out);
          break;
        }
        case 7: {
          std::int64_t out;
          c.Get(tag, out);
          break;
        }
        case 8:
          if (!arrays.empty()) arrays[value % arrays.size()]->Put(arg % 8, std::uint64_t{value});
          break;
        case 9:
          if (!arrays.empty())
            containers.push_back(arrays[value % arrays.size()]->CreateContainer(arg % 8));
          break;
      }
    } catch (const std::exception&) {
    }
  }
  ByteVector out;
  root.GetBinary(out, false);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Run(*Json::NewContainer(), data, size);
  Run(*Params::Json::NewContainer(), data, size);
  return 0;
}
