// Task type codes and their names. The name of a type is also the root
// element of its settings and result files.
#pragma once

#include <cstdint>

namespace VELTA::BL {

struct TaskType {
  static constexpr std::uint32_t Unknown = 0;
  static constexpr std::uint32_t RemoveFile = 0x1001;
  static constexpr std::uint32_t QuarantineAdd = 0x1002;
  static constexpr std::uint32_t QuarantineRestore = 0x1003;
  static constexpr std::uint32_t ExecuteCommand = 0x1004;
  static constexpr std::uint32_t TerminateProcess = 0x1005;
  static constexpr std::uint32_t ScanIoC = 0x1006;
  static constexpr std::uint32_t ScanYara = 0x1007;
  static constexpr std::uint32_t CreateMemoryDump = 0x1008;
  static constexpr std::uint32_t UpdateBases = 0x1009;
  static constexpr std::uint32_t UpdateModules = 0x100A;
  static constexpr std::uint32_t QuarantineDelete = 0x100B;
  static constexpr std::uint32_t GetFile = 0x100C;
  static constexpr std::uint32_t QuarantineGet = 0x100D;
  static constexpr std::uint32_t GetForensic = 0x100E;
  static constexpr std::uint32_t AutoStartScan = 0x100F;
  static constexpr std::uint32_t ServiceControl = 0x1010;
};

// "RemoveFile", "ScanIoC", ...; "Unknown" for 0 and "Invalid Task Type" for
// any code outside the list.
const wchar_t* TaskTypeToString(std::uint32_t type);

}  // namespace VELTA::BL
