// The structured payloads of events 14, 19 and 31: the sandbox verdict and the
// IOC scan result, each as compact JSON text (for readers such as Event
// Viewer and the server-agent service) and as the binary image of a tree
// container holding the record (for readers that load the record back).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VELTA::Settings {
struct IocScannerResult;
}

namespace VELTA::BL {

// One detection of a sandbox verdict.
struct SandboxDetection {
  std::wstring Object;
  std::wstring Name;
  std::uint64_t RecordID = 0;
  std::wstring RecordVersion;
  std::wstring Md5;
  std::wstring Sha256;
  std::uint32_t RecordType = 0;
  std::uint32_t Type = 0;
  std::uint32_t Danger = 0;
  std::uint32_t Confidence = 0;
  std::uint32_t Curability = 0;
  std::uint32_t Behavior = 0;
  std::uint32_t Severity = 0;
  std::uint32_t QelOnly = 0;

  bool operator==(const SandboxDetection&) const = default;
};

// A sandbox verdict: the scanner's statistics and its detections in order.
struct SandboxDetects {
  std::wstring ScannerVersion;
  std::wstring SandboxBaseVersion;
  std::uint64_t SandboxRecordCount = 0;
  std::wstring VDBBaseVersion;
  std::uint32_t VDBRecordCount = 0;
  std::vector<SandboxDetection> Decision;

  bool operator==(const SandboxDetects&) const = default;
};

// "UnknownItem" ... "UrlHistoryItem" for codes 0-13 (11 is "VoluemItem");
// "Invalid Indicator Item" for any other code.
const char* IndicatorItemTypeName(std::int32_t code);

std::wstring IocScanResultToJson(const Settings::IocScannerResult& result);
std::wstring SandboxDetectsToJson(const SandboxDetects& verdict);

// The binary forms: a fresh tree container filled by the record's serializer,
// as its image. A serializer's failure propagates.
std::vector<std::uint8_t> IocScanResultToBinary(const Settings::IocScannerResult& result);
std::vector<std::uint8_t> SandboxDetectsToBinary(const SandboxDetects& verdict);
// The verdict read back from its binary form.
SandboxDetects SandboxDetectsFromBinary(const std::vector<std::uint8_t>& image);

}  // namespace VELTA::BL
