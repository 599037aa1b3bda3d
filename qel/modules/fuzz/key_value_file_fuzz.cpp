// The cloud client's key-value store is read back from its file when the
// store opens, where a crash or a full disk can leave any bytes: a file must
// be read whole or refused, never read past its end, and what it reads must
// write as a file that reads back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "qel/modules/key_value_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kvs = qel::kvs_file;
  // A block of the file's own size, so a read past it is caught.
  const kvs::Bytes file(data, data + size);
  std::map<kvs::Bytes, kvs::Bytes> entries;
  if (!kvs::Parse(file, &entries)) return 0;
  const kvs::Bytes written = kvs::Write(entries);
  if (!file.empty() && written.size() > file.size()) std::abort();
  std::map<kvs::Bytes, kvs::Bytes> again;
  if (!kvs::Parse(written, &again) || again != entries) std::abort();
  return 0;
}
