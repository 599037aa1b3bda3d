// The sandbox verdict and service-list payloads: records written into
// serialization containers under fixed keys, and their binary images, which
// travel as out-parameters of the control interface and as product-event
// payloads. The client library reads them back with the same keys.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/container.h"

namespace VELTA::BL {

// One detail of a verdict. Five texts, as the reading client expects.
struct SandboxVerdictDetail {
  std::wstring text1;
  std::wstring text2;
  std::int64_t number = 0;
  std::wstring text4;
  std::array<std::uint32_t, 8> values{};  // keys 5 to 12
  std::wstring text13;
  std::wstring text14;
};

// The verdict as the control interface hands it out (not the per-item
// SandboxVerdict of the settings).
struct SandboxVerdictRecord {
  std::wstring text1;
  std::wstring text2;
  std::uint32_t number1 = 0;
  std::wstring text3;
  std::uint32_t number2 = 0;
  std::vector<SandboxVerdictDetail> details;
};

struct ServiceEntry {
  std::wstring name;
  std::wstring descriptive_name;
  std::wstring service_dll;
  std::wstring path;
  std::uint32_t pid = 0;
  std::wstring type;
  std::wstring status;
  std::wstring mode;
};

void SerializeSandboxVerdict(const SandboxVerdictRecord& verdict,
                             cctool::Serialization::IContainer& container);
// The version pair (1, 0) every record starts with, and one detail record on
// its own, for records that carry details in this layout under other keys.
void PutRecordVersion(cctool::Serialization::IContainer& container);
void SerializeSandboxVerdictDetail(const SandboxVerdictDetail& detail,
                                   cctool::Serialization::IContainer& container);
void SerializeServiceEntry(const ServiceEntry& entry, cctool::Serialization::IContainer& container);
// A list of services under `tag`: an array of one child container per entry, in order.
void SerializeServiceList(const std::vector<ServiceEntry>& entries,
                          cctool::Serialization::IContainer& container,
                          const cctool::Serialization::Tag& tag);

// Read back key by key, for the client side and the tests. A verdict record
// of another major version than 1 (or none) throws
// cctool::Serialization::IncompatibleVersionError.
SandboxVerdictRecord DeserializeSandboxVerdict(const cctool::Serialization::IContainer& container);
SandboxVerdictDetail DeserializeSandboxVerdictDetail(
    const cctool::Serialization::IContainer& container);
std::vector<ServiceEntry> DeserializeServiceList(const cctool::Serialization::IContainer& container,
                                                 const cctool::Serialization::Tag& tag);

std::vector<std::uint8_t> SandboxVerdictToBinary(const SandboxVerdictRecord& verdict);
// Any record that writes itself into a container.
std::vector<std::uint8_t> RecordToBinary(
    const std::function<void(cctool::Serialization::IContainer&)>& write);

}  // namespace VELTA::BL
