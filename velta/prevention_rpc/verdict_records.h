// The records a verdict check hands to the feature that answers it: a process
// start, a file open and an image section. The prevention interface's routines
// fill them from the driver's requests; the user-mode API monitor also builds
// process records of its own. Default construction is the state every routine
// starts from: numbers zero, texts and vectors empty, no token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/security/token.h"

namespace VELTA::BL {

struct ProcessData {
  std::uint32_t ClientId = 0;
  std::uint64_t MessageId = 0;
  // The image's version texts, in resource order.
  std::wstring CompanyName;
  std::wstring FileDescription;
  std::wstring FileVersion;
  std::wstring InternalName;
  std::wstring LegalCopyright;
  std::wstring LegalTrademarks;
  std::wstring OriginalFilename;
  std::wstring ProductName;
  std::wstring ProductVersion;
  // The image's two version numbers as four words, the high word first.
  std::uint32_t FileVersionMS = 0;
  std::uint32_t FileVersionLS = 0;
  std::uint32_t ProductVersionMS = 0;
  std::uint32_t ProductVersionLS = 0;
  std::uint32_t ProcessId = 0;
  std::uint64_t UniqueProcessId = 0;
  std::wstring NativeImagePath;   // the kernel path of the image
  std::wstring ProcessImagePath;  // its Win32 form
  std::wstring Arguments;
  std::wstring UserSid;  // "S-1-..." when the request carries one
  std::vector<std::uint8_t> MD5;
  std::vector<std::uint8_t> SHA256;
  std::uint32_t Flags = 0;  // 0x2: the request's paths are Win32 paths already
  std::uint64_t CreationTime = 0;  // FILETIME
  std::uint32_t SessionId = 0;
  // Carried as the driver sends them (with carried_bytes, into the process
  // record of the service's reports).
  std::uint32_t carried_word2 = 0;
  std::vector<std::uint8_t> carried_bytes;
  std::uint32_t ParentProcessId = 0;
  std::uint64_t UniqueParentProcessId = 0;
  std::wstring ParentNativeImagePath;  // the parent's kernel path
  std::wstring ParentImagePath;        // its Win32 form
  std::wstring CurrentDirectory;
  // The image header's values, filled for the code-injection check only.
  std::uint16_t image_characteristics = 0;
  std::uint16_t image_dll_characteristics = 0;
  std::uint16_t image_subsystem = 0;
  std::uint32_t image_type = 0;
  // The calling client's token (prevention only).
  platform::security::Token ClientToken;

  // major.minor.build.revision, 16 bits each.
  std::uint64_t FileVersionNumber() const {
    return (static_cast<std::uint64_t>(FileVersionMS) << 32) | FileVersionLS;
  }
};

struct FileData {
  std::uint32_t ClientId = 0;
  std::uint64_t MessageId = 0;
  std::uint32_t ProcessId = 0;
  std::uint64_t UniqueProcessId = 0;
  // The opening process.
  std::wstring NativeImagePath;
  std::wstring Arguments;
  std::wstring UserSid;
  std::vector<std::uint8_t> ProcessMD5;
  std::vector<std::uint8_t> ProcessSHA256;
  std::wstring FilePath;     // the kernel path of the file opened
  std::wstring FileDosPath;  // its Win32 form
  std::vector<std::uint8_t> FileMD5;
  std::vector<std::uint8_t> FileSHA256;
  // Carried as the driver sends them.
  std::uint32_t carried_word = 0;
  std::uint64_t carried_value = 0;
  // The categorization kind of the opening process (2: a document program),
  // set by the prevention service itself.
  std::uint32_t Kind = 0;
  std::uint32_t SessionId = 0;  // filled for prevention only
};

struct SectionData {
  std::wstring NativeImagePath;
  std::wstring Arguments;
  std::wstring FilePath;
  std::wstring UserSid;
  std::wstring FileDosPath;
  std::vector<std::uint8_t> ProcessMD5;
  std::vector<std::uint8_t> ProcessSHA256;
  std::vector<std::uint8_t> FileMD5;
  std::vector<std::uint8_t> FileSHA256;
  std::vector<std::uint8_t> carried_bytes;
  std::uint32_t ClientId = 0;
  std::uint64_t MessageId = 0;
  std::uint32_t ProcessId = 0;
  std::uint64_t UniqueProcessId = 0;
};

}  // namespace VELTA::BL
