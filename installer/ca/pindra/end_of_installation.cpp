// The actions that record how an installation went: installation time and
// identifier, the pending reboot, and the end-of-installation reports.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "installer/ca/common/setup.h"
#include "installer/ca/pindra/export.h"
#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/local_time.h"
#include "platform/eventlog/eventlog.h"
#include "platform/eventlog/record.h"
#include "platform/msi/install.h"
#include "platform/rpc/uuid.h"
#include "tool/system/codepage.h"

PINDRA_EXPORT UINT ReportErrorToCorvak(pindra::MSIHANDLE install);
PINDRA_EXPORT UINT ReportWarningToCorvak(pindra::MSIHANDLE install);
PINDRA_EXPORT UINT MakePatchLogOnFailure(pindra::MSIHANDLE install);

// glibc declares on_exit(): the reports live in on_exit_reports, their log
// scope keeps the name on_exit.
namespace on_exit_reports {

namespace {

// Seconds since 1970 of the installer's "#123" integer form; throws on
// anything but one whole number.
std::int64_t ParseInstallTime(std::wstring text) {
  if (!text.empty() && text[0] == L'#') text.erase(0, 1);
  std::size_t used = 0;
  std::int64_t value = 0;
  try {
    value = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size()) throw std::runtime_error("ston(): conversion failed");
  return value;
}

// UuidFromStringW then UuidToStringW: 36 characters without braces in, lower case out.
std::wstring CanonicalGuid(const std::wstring& text) {
  const std::optional<GUID> guid =
      text.size() == 36 ? platform::ParseGuid(text) : std::optional<GUID>();
  if (!guid) throw std::runtime_error("string guid is invalid");
  return platform::FormatGuid(*guid, platform::GuidFormat::kPlainLower);
}

}  // namespace

bool ReportCVEIgnore(pindra::MSIHANDLE install, logging::ILog& parent) {
  namespace ev = platform::eventlog;
  logging::ScopedLogger log(L"on_exit::ReportCVEIgnore", parent);
  try {
    const std::wstring warning = setup::GetProperty(install, L"CVE_2020_0601Warning");
    if (warning.empty()) return true;
    HANDLE source = ev::RegisterEventSourceW(nullptr, L"MsiInstaller");
    if (source == nullptr) {
      setup::LogError(platform::GetLastError(),
                      L"Error: RegisterEventSource for 'MsiInstaller' failed", log);
      return false;
    }
    const wchar_t* strings[] = {warning.c_str()};
    const bool reported = ev::ReportEventW(source, ev::EVENTLOG_WARNING_TYPE, 0, 1000, nullptr, 1,
                                           0, strings, nullptr) != 0;
    if (!reported) setup::LogError(platform::GetLastError(), L"Error: ReportEvent failed", log);
    ev::DeregisterEventSource(source);
    return reported;
  } catch (const std::exception& error) {
    log.Log(L"Error: " + conv_to_wchar(error.what()));
    return false;
  }
}

}  // namespace on_exit_reports

PINDRA_EXPORT UINT SetInstallationArtefacts(pindra::MSIHANDLE install) {
  setup::Session session(install, L"SetInstallationArtefacts");
  try {
    std::int64_t time = 0;
    {
      logging::ScopedLogger log(L"InstallDate", session.log);
      const std::wstring text = session.GetProperty(L"CURRENT_INSTALL_TIME");
      if (text.empty()) {
        log.Log(L"Current install time not found.");
      } else {
        try {
          time = on_exit_reports::ParseInstallTime(text);
        } catch (const std::exception& error) {
          log.Log(L"Failed to get product install time: " + conv_to_wchar(error.what()));
          time = 0;
        }
      }
    }
    if (time == 0) time = static_cast<std::int64_t>(platform::GetTimeBuffer().time);
    session.SetProperty(L"InstallTime", std::to_wstring(time));

    std::wstring id;
    const std::wstring current = session.GetProperty(L"CURRENT_INSTALL_ID");
    if (current.empty()) {
      session.log.Log(L"Current install Id not found.");
    } else {
      try {
        id = on_exit_reports::CanonicalGuid(current);
      } catch (const std::exception& error) {
        session.log.Log(L"Failed to get product install id: " + conv_to_wchar(error.what()));
      }
    }
    if (id.empty()) {
      UUID uuid{};
      platform::rpc::UuidCreate(&uuid);
      id = platform::FormatGuid(uuid, platform::GuidFormat::kPlainLower);
    }
    session.SetProperty(L"InstallID", id);
    return pindra::kSuccess;
  } catch (const std::exception& error) {
    session.log.Log(L"Failed to get product install time and id: " + conv_to_wchar(error.what()));
    return pindra::kFailure;
  }
}

PINDRA_EXPORT UINT CheckRebootState(pindra::MSIHANDLE install) {
  namespace msi = platform::msi;
  setup::Session session(install, L"CheckRebootState");
  if (msi::MsiGetMode(install, msi::MSIRUNMODE_REBOOTNOW) ||
      msi::MsiGetMode(install, msi::MSIRUNMODE_REBOOTATEND)) {
    session.log.Log(L"Reboot is SET.");
    session.SetProperty(L"NeedRebootAtEnd", L"1");
  }
  return pindra::kSuccess;
}

PINDRA_EXPORT UINT MakePatchLogOnFailure(pindra::MSIHANDLE install) {
  setup::Session session(install, L"MakePatchLogOnFailure");
  return pindra::kSuccess;
}

PINDRA_EXPORT UINT MakePatchLogOnSuccess(pindra::MSIHANDLE install) {
  setup::Session session(install, L"MakePatchLogOnSuccess");
  return pindra::kSuccess;
}

PINDRA_EXPORT UINT ReportErrorExit(pindra::MSIHANDLE install) {
  setup::Session session(install, L"ReportErrorExit");
  try {
    if (!session.GetProperty(L"PATCHING").empty()) {
      session.log.Log(L"call MakePatchLogOnFailure");
      MakePatchLogOnFailure(install);
    }
  } catch (const std::exception& error) {
    session.log.Log(L"Warning: " + conv_to_wchar(error.what()));
  }
  session.log.Log(L"call ReportErrorToCorvak");
  ReportErrorToCorvak(install);
  return pindra::kSuccess;
}

PINDRA_EXPORT UINT ReportWarningsOnSuccess(pindra::MSIHANDLE install) {
  setup::Session session(install, L"ReportWarningsOnSuccess");
  try {
    const std::vector<std::function<bool()>> reports = {
        [&] { return on_exit_reports::ReportCVEIgnore(install, session.log); },
        [&] { return ReportWarningToCorvak(install) == 0; },
    };
    for (const auto& report : reports) {
      try {
        if (!report()) session.log.Log(L"Warning: action failed!");
      } catch (const std::exception& error) {
        session.log.Log(L"Warning: action failed with exception. " + conv_to_wchar(error.what()));
      }
    }
  } catch (const std::exception& error) {
    session.log.Log(L"Warning: " + conv_to_wchar(error.what()));
  }
  return pindra::kSuccess;
}
