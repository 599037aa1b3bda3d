// The checkpoint file "edb.chk" is read at every instance start, where a
// crash or a full disk can leave it damaged: its damaged lines must be
// skipped, every entry read must carry a 16-byte signature, and the entries
// rewritten under the file's lock must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/base/testing/process_host_root.h"
#include "platform/esent/chk_file.h"

namespace esent = platform::esent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto root = platform::testing::UseProcessHostRoot("esent-chk-fuzz-");
  const auto file = root / "edb.chk";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::vector<esent::ChkEntry> entries;
  if (esent::ReadChkFile(file, &entries) != JET_errSuccess) return 0;
  for (const auto& e : entries) {
    if (e.signature.size() != 16) std::abort();
  }
  if (esent::EditChkFile(file, [](std::vector<esent::ChkEntry>&) { return true; }) !=
      JET_errSuccess)
    return 0;
  std::vector<esent::ChkEntry> again;
  if (esent::ReadChkFile(file, &again) != JET_errSuccess || again.size() != entries.size())
    std::abort();
  for (std::size_t i = 0; i < again.size(); ++i) {
    if (again[i].path != entries[i].path || again[i].signature != entries[i].signature)
      std::abort();
  }
  return 0;
}
