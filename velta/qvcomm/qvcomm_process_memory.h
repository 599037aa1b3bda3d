// Another process's memory for the IOC process term, read through the sensor
// driver's commands: suspend and resume (2, 3), the region query (4, classes
// 0 and 2) and the memory read (5). Process ids are the driver's: only
// processes the driver knows are reached, never a host process that happens
// to carry the same number.
#pragma once

#include "tool/system_audit/ioc/process_memory.h"

struct QvcommClient;

namespace VELTA::BL::Kernel {

class SensorProcessMemory : public system_audit::ioc::process_memory {
 public:
  // The client stays its owner's and must outlive this object.
  explicit SensorProcessMemory(QvcommClient* client) : client_(client) {}

  DWORD open(std::uint32_t pid) override;
  bool suspend(std::uint32_t pid) override;
  bool resume(std::uint32_t pid) override;
  bool query_region(std::uint32_t pid, std::uint64_t address,
                    system_audit::ioc::memory_region_info* region, DWORD* error) override;
  DWORD mapped_file_name(std::uint32_t pid, std::uint64_t address, wchar_t* buffer,
                         DWORD capacity, DWORD* error) override;
  std::size_t read(std::uint32_t pid, std::uint64_t address, void* buffer,
                   std::size_t size) override;

 private:
  QvcommClient* client_;
};

}  // namespace VELTA::BL::Kernel
