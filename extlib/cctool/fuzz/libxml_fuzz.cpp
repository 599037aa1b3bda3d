// Parses arbitrary bytes with the libxml2 container and reads every entry of
// the root as each kind; a document that loads must save and load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "extlib/cctool/fuzz/read_all.h"
#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/libxml_container.h"

using namespace cctool::Serialization;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<IContainer> root;
  try {
    root = Libxml::LoadContainer(data, data + size);
  } catch (const InvalidDataError&) {
    return 0;
  }
  fuzz::ReadAll(*root);
  ByteVector text;
  if (GetBinary(*root, text, false)) {
    try {
      Libxml::LoadContainer(text.data(), text.data() + text.size());
    } catch (const InvalidDataError&) {
      std::abort();  // what we write must read back
    }
  }
  return 0;
}
