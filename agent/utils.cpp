#include "agent/utils.h"

#include <new>

#include "agent/agent_log.h"
#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"

namespace agent::utils {

namespace fs = platform::fs;

bool IsEnableValue(const std::wstring& value) {
  return platform::EqualsNoCase(value, L"yes") || platform::EqualsNoCase(value, L"enable");
}

void ApplyNoSwitch(bool& flag, const po::variables_map& vm, const char* name) {
  if (vm.count(name) == 0) return;
  const std::wstring value = vm[name].as<std::wstring>();
  if (IsEnableValue(value)) {
    po::invalid_option_value error(platform::WideToAnsi(value));
    error.set_option_name(name);
    throw error;
  }
  flag = false;
}

std::vector<std::uint8_t> ReadFileToBuffer(const std::wstring& path) {
  const std::string name = platform::WideToUtf8(path);
  HANDLE file = fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, nullptr,
                                fs::OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    AGENT_LOG(200) << "Unable to open file '" << name << "': error=0x"
                   << Hex(platform::GetLastError());
    return {};
  }
  std::vector<std::uint8_t> buffer;
  std::int64_t full_size = 0;
  const bool sized = fs::GetFileSizeEx(file, &full_size) && full_size >= 0 &&
                     full_size <= std::int64_t{0xFFFFFFFE};
  const auto size = static_cast<DWORD>(full_size);
  if (!sized) {
    AGENT_LOG(200) << "Unable to get file size '" << name << "': error=0x"
                   << Hex(platform::GetLastError());
  } else {
    try {
      buffer.resize(size);
      DWORD read = 0;
      if (size != 0 && (!fs::ReadFile(file, buffer.data(), size, &read, nullptr) || read != size)) {
        AGENT_LOG(200) << "Unable to read buffer from file '" << name << "': error=0x"
                       << Hex(platform::GetLastError());
        buffer.clear();
      }
    } catch (const std::bad_alloc& e) {
      AGENT_LOG(200) << "Unable to allocate buffer size=" << size << ": " << e.what();
      buffer.clear();
    }
  }
  platform::CloseHandle(file);
  return buffer;
}

}  // namespace agent::utils
