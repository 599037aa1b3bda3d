// Test support of the user-mode API monitor: a sensor driver that keeps
// process flags and answers with the process records a test gives it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/runtime_process_info.h"
#include "velta/tests/sensor_process_fakes.h"

namespace VELTA::BL::ummon_testing {

using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

// The driver side the monitor uses: per-process flags, process records and
// the running processes.
using testing::FlagSensor;

inline ProcessPtr Record(std::uint32_t pid, std::uint64_t upid, const std::wstring& path,
                         const std::wstring& command_line, std::uint64_t parent_upid = 0) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, upid, path, L"S-1-5-18", std::vector<std::uint8_t>(16, 1),
      std::vector<std::uint8_t>(32, 2), command_line, 1, 0, std::vector<std::uint8_t>{}, 0, 1, 0,
      2, 0, 4, parent_upid, L"", L"", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"");
}

}  // namespace VELTA::BL::ummon_testing
