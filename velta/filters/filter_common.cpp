/*
 * Turns the text of rule documents into values that can be compared, and reads documents and image
 * signers for the filters. A number that cannot be parsed throws, and when the parse runs inside a
 * guarded document read, that throw ends the read as a log line. Apart from the log channel, set
 * once at load, the functions share no state.
 */
#include "velta/filters/filter_common.h"

#include <cstdio>
#include <stdexcept>

#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/xml/dom.h"
#include "tool/system/error.h"
#include "tool/system/util.h"
#include "tool/system_audit/image_info.h"
#include "velta/filters/filter_log.h"

namespace VELTA {

const char* ToString(EventTransferMode mode) {
  switch (mode) {
    case EventTransferMode::Undefined:
      return "Undefined";
    case EventTransferMode::All:
      return "All";
    case EventTransferMode::Filtered:
      return "Filtered";
  }
  // Reached only by a value outside the three cases, such as an integer cast to the enum.
  return "Invalid Event Transfer Mode";
}

}  // namespace VELTA

namespace VELTA::BL::Filter {

// The service's "bl" channel, taken once while the program loads, before any
// sink is added to it at run time: a later get_logger applies the logging
// configuration again and drops such sinks (the console's, a test's capture).
const logging::logger kBlChannel = logging::log_manager::default_manager().get_logger("bl");

const logging::logger& FilterLogger() {
  return kBlChannel;
}

namespace {

// The search is case-sensitive, so callers upper-case the text first. An absent token leaves the
// text alone; replacing at npos would throw.
void ReplaceFirst(std::wstring& text, std::wstring_view token, std::wstring_view replacement) {
  const std::size_t at = text.find(token);
  if (at != std::wstring::npos) text.replace(at, token.size(), replacement);
}

std::string HexCode(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", code);
  return text;
}

}  // namespace

// The second upper-casing is needed because both the replacements and the expanded values bring
// back lower case. With SystemRoot set to C:\Windows, "%system32%\amsi.dll" becomes
// "%SystemRoot%\System32\AMSI.DLL" and then "C:\WINDOWS\SYSTEM32\AMSI.DLL".
std::wstring NormalizePath(const std::wstring& path) {
  std::wstring text = platform::ToUpper(path);
  ReplaceFirst(text, L"%WINDIR%", L"%SystemRoot%");
  ReplaceFirst(text, L"%OSDRIVE%", L"%SystemDrive%");
  ReplaceFirst(text, L"%SYSTEM32%", L"%SystemRoot%\\System32");
  ReplaceFirst(text, L"%PROGRAMFILES%", L"%ProgramFiles%");
  return platform::ToUpper(platform::ExpandEnvironmentStrings(text));
}

std::wstring Wow64TwinPath(const std::wstring& path) {
  std::wstring text = platform::ToUpper(path);
  if (text.find(L"%SYSTEM32%") != std::wstring::npos) {
    ReplaceFirst(text, L"%SYSTEM32%", L"%SystemRoot%\\SysWOW64");
  } else if (text.find(L"%PROGRAMFILES%") != std::wstring::npos) {
    ReplaceFirst(text, L"%PROGRAMFILES%", L"%ProgramW6432%");
  } else {
    return std::wstring();
  }
  // The expansion is only a test and its result is dropped: "%programfiles%\a.exe" comes back as
  // "%ProgramW6432%\A.EXE".
  if (platform::ExpandEnvironmentStrings(text).empty()) return std::wstring();
  return text;
}

std::uint32_t ParseRuleNumber(const std::wstring& text, const char* attribute) {
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9')
      throw std::invalid_argument(std::string("invalid rule number in ") + attribute);
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    // Checking after each digit keeps the 64-bit value from overflowing: at most 4294967295 is
    // carried into the next multiplication by ten. "4294967295" passes and "4294967296" throws.
    if (value > 0xFFFFFFFFull)
      throw std::invalid_argument(std::string("invalid rule number in ") + attribute);
  }
  return static_cast<std::uint32_t>(value);
}

void ReadRuleDocument(const std::wstring& path, const std::function<void()>& read) {
  // Handlers are tried in order, so the two specific types must stay ahead of std::exception; a
  // general handler placed first would catch any type derived from it and lose the error code.
  try {
    read();
  } catch (const platform::xml::DomError& e) {
    VELTA_FILTER_LOG(200) << "unable to load or parse filter: " << path << ", com_error=0x"
                          << HexCode(static_cast<std::uint32_t>(e.code()));
  } catch (const error::HresultException& e) {
    VELTA_FILTER_LOG(200) << "unable to load filter: " << path << ", hresult=0x"
                          << HexCode(static_cast<std::uint32_t>(e.hresult())) << ", "
                          << e.message();
  } catch (const std::exception& e) {
    VELTA_FILTER_LOG(200) << "unable to load filter: " << path << ", " << e.what();
  } catch (...) {
    VELTA_FILTER_LOG(200) << "unable to load filter: " << path << ", unknown error";
  }
}

void ReadImageSigner(const system_audit::image_info& image, std::wstring& subject,
                     std::wstring& issuer, const SignerLine& line, bool upper) {
  // Either bit is enough: flags 0x4 go on, flags 0x2 return here with the caller's earlier values
  // kept.
  if ((image.sigflags() & 0x5) == 0) return;
  auto [signer_subject, signer_issuer] =
      VELTA::util::ParseCertificateChains(image.certificate_chains());
  subject = upper ? platform::ToUpper(signer_subject) : std::move(signer_subject);
  issuer = upper ? platform::ToUpper(signer_issuer) : std::move(signer_issuer);
  VELTA_FILTER_LOG(500) << line.prefix << line.subject_head << subject << line.issuer_head
                        << issuer;
}

}  // namespace VELTA::BL::Filter
