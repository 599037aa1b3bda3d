// The requests of the prevention interface as the driver channel sends them:
// the 32-bit form of the driver's payload, every text and byte array a
// (count, offset) pair with the offset counted from the payload's start.
// The decoders read the fields in the record's order and refuse a payload
// whose fixed part is short or whose pairs reach outside it, before reading
// any referenced byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VELTA::BL::Prevention {

struct RequestHeader {
  std::uint32_t ClientId = 0;
  std::uint32_t reserved = 0;
  std::uint64_t MessageId = 0;
  std::uint32_t ProcessId = 0;
  std::uint64_t UniqueProcessId = 0;
};

struct CheckCreateProcessRequest {
  RequestHeader header;
  std::wstring NativeImagePath;
  std::wstring Arguments;
  std::wstring CurrentDirectory;
  std::vector<std::uint8_t> UserSid;  // a binary SID; empty when absent
  std::vector<std::uint8_t> MD5;
  std::vector<std::uint8_t> SHA256;
  std::uint64_t Flags = 0;
  std::uint64_t carried_value = 0;
  std::uint32_t carried_word1 = 0;
  std::uint32_t carried_word2 = 0;
  std::vector<std::uint8_t> carried_bytes;
  std::uint32_t word_after_bytes = 0;
  std::uint64_t value_after_bytes = 0;
  std::uint32_t ParentProcessId = 0;
  std::uint64_t UniqueParentProcessId = 0;
  std::wstring ParentNativeImagePath;
  std::uint32_t parent_word = 0;
  std::vector<std::uint8_t> parent_bytes;
  std::uint16_t image_characteristics = 0;
  std::uint16_t image_dll_characteristics = 0;
  std::uint16_t image_subsystem = 0;
  std::uint32_t image_type = 0;
  std::wstring CompanyName;
  std::wstring FileDescription;
  std::wstring FileVersion;
  std::wstring InternalName;
  std::wstring LegalCopyright;
  std::wstring LegalTrademarks;
  std::wstring OriginalFilename;
  std::wstring ProductName;
  std::wstring ProductVersion;
  std::uint64_t FileVersionNumber = 0;
  std::uint64_t ProductVersionNumber = 0;
};

struct CheckCreateFileRequest {
  RequestHeader header;
  std::wstring NativeImagePath;
  std::wstring Arguments;
  std::vector<std::uint8_t> MD5;
  std::vector<std::uint8_t> SHA256;
  std::wstring FilePath;
  std::uint32_t prevention_carried_word = 0;
  std::vector<std::uint8_t> UserSid;  // a binary SID; empty when absent
  std::uint32_t carried_word = 0;
  std::uint64_t carried_value = 0;
};

struct CheckCreateSectionRequest {
  RequestHeader header;
  std::wstring texts[3];
  std::vector<std::uint8_t> byte_arrays[5];
  std::uint64_t values[2] = {};
  std::uint32_t words[2] = {};
  std::vector<std::uint8_t> last_bytes;
  std::uint32_t last_word = 0;
  std::uint64_t last_value = 0;
  std::wstring last_text;
};

// Each: the request, or none when the payload is not a whole request whose
// pairs all lie inside it (`*why` then names the first fault).
std::optional<CheckCreateProcessRequest> DecodeCheckCreateProcessRequest(
    const std::vector<std::uint8_t>& payload, std::string* why = nullptr);
std::optional<CheckCreateFileRequest> DecodeCheckCreateFileRequest(
    const std::vector<std::uint8_t>& payload, std::string* why = nullptr);
std::optional<CheckCreateSectionRequest> DecodeCheckCreateSectionRequest(
    const std::vector<std::uint8_t>& payload, std::string* why = nullptr);

}  // namespace VELTA::BL::Prevention
