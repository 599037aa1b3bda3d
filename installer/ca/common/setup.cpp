#include "installer/ca/common/setup.h"

#include <ios>
#include <sstream>
#include <vector>

#include "installer/ca/common/database.h"
#include "platform/module/module.h"
#include "tool/system/codepage.h"

namespace setup {

namespace msi = platform::msi;

HRESULT CodeFromResult(DWORD result) {
  return HRESULT_FROM_WIN32(result);
}

std::string Exception::MakeErrorMessage(HRESULT code, const std::wstring& message) {
  try {
    std::ostringstream text;
    text << conv_to_char(message) << " code=" << std::hex << std::showbase
         << static_cast<std::uint32_t>(code);
    return text.str();
  } catch (...) {
    return "setup::Exception::MakeErrorMessage: conversion failed";
  }
}

Exception::Exception(HRESULT code, const std::wstring& message)
    : std::runtime_error(MakeErrorMessage(code, message)), code_(code) {}

InstallCanceledException::InstallCanceledException()
    : Exception(kInstallCanceledCode, L"User canceled installation.") {}

std::wstring GetProperty(MSIHANDLE install, const std::wstring& name) {
  wchar_t empty[1] = {L'\0'};
  DWORD size = 0;
  UINT result = msi::MsiGetPropertyW(install, name.c_str(), empty, &size);
  if (result != ERROR_MORE_DATA)
    throw Exception(CodeFromResult(result), L"Unable to get property '" + name + L"' size!");
  std::vector<wchar_t> buffer(size + 1, L'\0');
  DWORD length = size + 1;
  result = msi::MsiGetPropertyW(install, name.c_str(), buffer.data(), &length);
  if (result != ERROR_SUCCESS)
    throw Exception(CodeFromResult(result), L"Failed to get property '" + name + L"'!");
  return std::wstring(buffer.data(), length);
}

std::wstring GetCustomActionData(MSIHANDLE install) {
  return GetProperty(install, L"CustomActionData");
}

void SetProperty(MSIHANDLE install, const std::wstring& name, const std::wstring& value) {
  const UINT result = msi::MsiSetPropertyW(install, name.c_str(), value.c_str());
  if (result == ERROR_SUCCESS) return;
  try {
    logging::ScopedLogger log(L"setup::SetProperty", std::make_shared<logging::CALogger>(install));
    LogError(result, L"Failed to set msi property '" + name + L"'", log);
  } catch (...) {
    // Never throws.
  }
}

Session::Session(MSIHANDLE install, std::wstring_view action)
    : install_(install),
      scheduled_(msi::MsiGetMode(install, msi::MSIRUNMODE_SCHEDULED) != 0),
      rollback_(msi::MsiGetMode(install, msi::MSIRUNMODE_ROLLBACK) != 0),
      commit_(msi::MsiGetMode(install, msi::MSIRUNMODE_COMMIT) != 0),
      maintenance_(msi::MsiGetMode(install, msi::MSIRUNMODE_MAINTENANCE) != 0),
      log(action, std::make_shared<logging::CALogger>(install)) {}

std::wstring Session::GetProperty(const std::wstring& name) const {
  return setup::GetProperty(install_, name);
}

std::wstring Session::GetCustomActionData() const {
  return GetProperty(L"CustomActionData");
}

void Session::SetProperty(const std::wstring& name, const std::wstring& value) {
  const UINT result = msi::MsiSetPropertyW(install_, name.c_str(), value.c_str());
  if (result != ERROR_SUCCESS) LogError(result, L"Failed to set msi property '" + name + L"'", log);
}

int Session::EvaluateCondition(const std::wstring& condition) const {
  return msi::MsiEvaluateConditionW(install_, condition.c_str());
}

std::wstring Format(MSIHANDLE install, const std::wstring& text) {
  if (text.empty()) return {};
  Record record = Record::Create(1);
  record.SetTemplate(text);
  wchar_t empty[1] = {L'\0'};
  DWORD size = 0;
  msi::MsiFormatRecordW(install, record.handle(), empty, &size);
  if (size == 0) return {};
  std::vector<wchar_t> buffer(size + 1, L'\0');
  DWORD length = size + 1;
  const UINT result = msi::MsiFormatRecordW(install, record.handle(), buffer.data(), &length);
  if (result != ERROR_SUCCESS)
    throw Exception(CodeFromResult(result),
                    L"Failed formats record field data and properties using a format string.");
  std::wstring out;
  for (DWORD i = 0; i < length; ++i) {
    if (buffer[i] == L'\0') {
      out += L"[~]";
    } else {
      out += buffer[i];
    }
  }
  return out;
}

std::wstring Session::Format(const std::wstring& text) const {
  return setup::Format(install_, text);
}

std::shared_ptr<Database> Session::GetDatabase() const {
  return std::make_shared<Database>(msi::MsiGetActiveDatabase(install_), false);
}

void ScheduleDeferredAction(Session& session, const std::wstring& action,
                            const std::wstring& data) {
  if (!data.empty()) {
    const UINT result = msi::MsiSetPropertyW(session.handle(), action.c_str(), data.c_str());
    if (result != ERROR_SUCCESS)
      throw Exception(CodeFromResult(result),
                      L"Failed to set CustomActionData for deferred action '" + action + L"'.");
  }
  const UINT result = msi::MsiDoActionW(session.handle(), action.c_str());
  if (result == ERROR_SUCCESS) return;
  if (result == msi::ERROR_INSTALL_USEREXIT) throw InstallCanceledException();
  throw Exception(CodeFromResult(result),
                  L"Failed MsiDoAction on deferred action '" + action + L"'.");
}

std::wstring GetSystemErrorText(DWORD code) {
  wchar_t buffer[2048];
  const DWORD length = platform::FormatMessageW(
      platform::FORMAT_MESSAGE_FROM_SYSTEM | platform::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, buffer, 2048, nullptr);
  if (length == 0) return {};
  std::wstring text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return text;
}

void LogError(DWORD code, const std::wstring& text, logging::ILog& log) {
  const std::wstring system = GetSystemErrorText(code);
  std::wstring line;
  try {
    std::wostringstream stream;
    stream << text << L" code=" << std::hex << std::showbase << code << L" (" << system << L")";
    line = stream.str();
  } catch (...) {
    line = text + L" (LogError: code conversion failed) (" + system + L")";
  }
  log.Log(line);
}

}  // namespace setup
