// Files an update brings or leaves behind, and the endpoint-protection
// product's report: the bases status file ("ferrow.stt"), the updater's
// storage document ("pstor"), the product's JSON report and the names of the
// patches an update offers. Any bytes must be read or refused.
//
// Input: a selector byte (0 the status file, 1 the storage document, 2 the
// report, else a patch name), then the contents (texts as UTF-8).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "platform/base/testing/process_host_root.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/xml/dom.h"
#include "velta/updates/bases_info.h"
#include "velta/updates/epp_information_provider.h"
#include "velta/updates/update_bases_task.h"
#include "velta/updates/updater_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool root = (platform::testing::UseProcessHostRoot("update-files-fuzz-"), true);
  (void)root;
  if (size == 0) return 0;
  const std::uint8_t* rest = data + 1;
  const std::size_t length = size - 1;
  try {
    switch (data[0] % 4) {
      case 0: {
        if (platform::fs::WriteFileBytes(L"C:\\ferrow.stt", rest, length) != ERROR_SUCCESS) break;
        VELTA::BL::BasesInfo info;
        (void)VELTA::BL::ReadBasesInfo(L"C:\\ferrow.stt", info);
        break;
      }
      case 1: {
        if (platform::fs::WriteFileBytes(L"C:\\pstor.xml", rest, length) != ERROR_SUCCESS) break;
        std::shared_ptr<platform::xml::Document> document;
        (void)updater_storage::ReadDocument(L"C:\\pstor.xml", L"pstor", &document);
        break;
      }
      case 2: {
        const auto text = platform::TryUtf8ToWide(std::string(rest, rest + length));
        if (!text) break;
        VELTA::BL::EppProductRecord record;
        VELTA::BL::ParseJorvReport(*text, record);
        break;
      }
      default: {
        const auto text = platform::TryUtf8ToWide(std::string(rest, rest + length));
        if (!text) break;
        std::int32_t type = 0;
        std::wstring uid;
        (void)VELTA::BL::ParseFixName(*text, &type, &uid);
        break;
      }
    }
  } catch (const std::exception&) {
    // Refused as the readers document.
  }
  return 0;
}
