// The spine of every custom action: the per-call session over the install
// handle, the framework's exception, property access, deferred scheduling
// and the error-line helpers.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "installer/ca/common/ca_log.h"
#include "platform/base/win_types.h"
#include "platform/msi/install.h"

namespace setup {

using MSIHANDLE = platform::msi::MSIHANDLE;

class Database;

// The HRESULT form of a Win32 result: r itself for r <= 0, else 0x8007xxxx.
HRESULT CodeFromResult(DWORD result);

// what() is the message in the ANSI code page, " code=" and the code in
// lower-case hexadecimal with 0x.
class Exception : public std::runtime_error {
 public:
  Exception(HRESULT code, const std::wstring& message);
  HRESULT code() const noexcept { return code_; }

  static std::string MakeErrorMessage(HRESULT code, const std::wstring& message);

 private:
  HRESULT code_;
};

// The user cancelled (ERROR_INSTALL_USEREXIT).
class InstallCanceledException : public Exception {
 public:
  InstallCanceledException();
};

inline constexpr HRESULT kInstallCanceledCode = static_cast<HRESULT>(0x80070642u);
inline constexpr HRESULT kInvalidArgCode = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT kInvalidDataCode = static_cast<HRESULT>(0x8007000Du);

// Installer properties on a bare handle.
std::wstring GetProperty(MSIHANDLE install, const std::wstring& name);
std::wstring GetCustomActionData(MSIHANDLE install);
// Never throws; a failure is logged.
void SetProperty(MSIHANDLE install, const std::wstring& name, const std::wstring& value);
// The text with property references resolved through MsiFormatRecordW; each
// NUL of the result (the multi-string marker) comes back as "[~]".
std::wstring Format(MSIHANDLE install, const std::wstring& text);

// The per-call context of an exported action.
class Session {
 public:
  Session(MSIHANDLE install, std::wstring_view action);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  MSIHANDLE handle() const { return install_; }
  bool scheduled() const { return scheduled_; }
  bool rollback() const { return rollback_; }
  bool commit() const { return commit_; }
  bool maintenance() const { return maintenance_; }
  bool deferred() const { return scheduled_ || rollback_ || commit_; }

  std::wstring GetProperty(const std::wstring& name) const;
  std::wstring GetCustomActionData() const;
  // A failure is logged, not thrown.
  void SetProperty(const std::wstring& name, const std::wstring& value);
  // The MSICONDITION value of MsiEvaluateConditionW, unchanged.
  int EvaluateCondition(const std::wstring& condition) const;
  std::wstring Format(const std::wstring& text) const;
  std::shared_ptr<Database> GetDatabase() const;

 private:
  MSIHANDLE install_;
  bool scheduled_;
  bool rollback_;
  bool commit_;
  bool maintenance_;

 public:
  logging::ScopedLogger log;
};

// Sets the deferred action's CustomActionData (when data is not empty) and
// runs MsiDoActionW on it. Throws InstallCanceledException for a cancel.
void ScheduleDeferredAction(Session& session, const std::wstring& action, const std::wstring& data);

// text + " code=" + hexadecimal code + " (" + system text + ")".
void LogError(DWORD code, const std::wstring& text, logging::ILog& log);
std::wstring GetSystemErrorText(DWORD code);

}  // namespace setup
