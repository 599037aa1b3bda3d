// Messages for the writer and look-up tests: process records, file records
// and the events built from them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/kill_chain/event_text.h"
#include "velta/kill_chain/tests/fixture.h"

namespace VELTA::kill_chain::testing {

using bytes = std::vector<std::uint8_t>;
using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

// An event time that lands on kNow + offset in the rows.
inline std::uint64_t EventTime(std::uint64_t offset) {
  return kNow - kFileTimeOf1970 + offset;
}

// A process with the image identity the rows take from it; every other field
// at its default.
inline ProcessPtr MakeProcess(std::uint32_t pid, std::uint64_t upid, const std::wstring& image_path,
                              bytes image_hash, bytes md5 = {}, bytes sha256 = {},
                              const std::wstring& user = L"",
                              const std::wstring& command_line = L"") {
  auto p = std::make_shared<system_audit::runtime_process_info>(
      pid, upid, image_path, user, md5, sha256, command_line, 0, 0, bytes{}, 0, 0, 0, 0, 0, 0, 0,
      L"", L"", bytes{}, 0, 0, L"", L"", bytes{}, L"");
  system_audit::image_info image;
  image.set_file_path(image_path);
  image.set_image_hash(std::move(image_hash));
  image.set_image_hash_md5(std::move(md5));
  image.set_image_hash_sha256(std::move(sha256));
  p->set_image(image);
  return p;
}

inline system_audit::image_info FileInfo(const std::wstring& path, bytes hash) {
  system_audit::image_info file;
  file.set_file_path(path);
  file.set_image_hash(std::move(hash));
  return file;
}

}  // namespace VELTA::kill_chain::testing
