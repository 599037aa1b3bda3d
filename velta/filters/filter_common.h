// What every event filter shares: the texts of the filter mode, the value of a
// fact whose field the event lacks, the normalisation of rule paths, and the
// guarded reading of a predefined rule document.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "settings/settings_ser/exec_image_info.h"

namespace system_audit {
class image_info;
}

namespace VELTA {

// "Undefined", "All", "Filtered"; "Invalid Event Transfer Mode" otherwise.
const char* ToString(EventTransferMode mode);

}  // namespace VELTA

namespace VELTA::BL::Filter {

// The value of a text fact whose field is empty.
inline constexpr const wchar_t* kUndefinedFactValue = L"%QV_UNDEF%";

// A rule path as the networks compare it: upper-cased, the first "%WINDIR%",
// "%OSDRIVE%", "%SYSTEM32%" and "%PROGRAMFILES%" replaced by the variables they
// stand for, environment variables expanded, upper-cased again.
std::wstring NormalizePath(const std::wstring& path);

// The WOW64 twin of a rule path, not expanded: the upper-cased path with its
// first "%SYSTEM32%" replaced by "%SystemRoot%\SysWOW64" or, without one, its
// first "%PROGRAMFILES%" by "%ProgramW6432%"; empty when it has neither or the
// replaced text expands to nothing.
std::wstring Wow64TwinPath(const std::wstring& path);

// A rule document's unsigned decimal number: empty gives 0; anything else, or
// a value beyond 32 bits, throws std::invalid_argument naming `attribute`.
std::uint32_t ParseRuleNumber(const std::wstring& text, const char* attribute);

// Runs `read`, which appends rules as it reads the document at `path`. Every
// failure is logged at level 200 ("unable to load or parse filter: ",
// "unable to load filter: ") and ends the reading; the rules appended before
// stay. Never throws.
void ReadRuleDocument(const std::wstring& path, const std::function<void()>& read);

// How a filter logs the signer it read, at level 500:
// "<prefix><subject_head><subject><issuer_head><issuer>".
struct SignerLine {
  const char* prefix;        // a part known at run time, such as the caller's name; may be ""
  const char* subject_head;  // "FileChangedFilter: Subject: ", "Process subject: "
  const char* issuer_head;   // ", Issuer: ", ", issuer: "
};

// The signer of a signed image (signature flags 0x5): the subject and issuer
// of its first certificate chain, upper-cased when `upper`, are set and logged
// as `line` says. An unsigned image leaves both alone and logs nothing.
void ReadImageSigner(const system_audit::image_info& image, std::wstring& subject,
                     std::wstring& issuer, const SignerLine& line, bool upper = false);

}  // namespace VELTA::BL::Filter
