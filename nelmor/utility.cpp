#include <ios>
#include <memory>
#include <sstream>

#include "nelmor/logger.h"

namespace MsiSupport::Utility {

namespace msi = platform::msi;

void LogError(DWORD code, const std::wstring& text, logger::ILog& log) {
  std::wstring line;
  try {
    std::wostringstream stream;
    stream << text << L" code=0x" << std::hex << std::nouppercase << code;
    line = stream.str();
  } catch (...) {
    line = L"LogError: conversion failed";
  }
  log.Log(line);
}

void SetProperty(MSIHANDLE install, const std::wstring& name, const std::wstring& value) {
  const UINT result = msi::MsiSetPropertyW(install, name.c_str(), value.c_str());
  if (result == ERROR_SUCCESS) return;
  try {
    logger::ScopedLogger log(L"MsiSupport::Utility::SetProperty",
                             std::make_shared<CALogger>(install));
    LogError(result, L"Failed to set msi property '" + name + L"'", log);
  } catch (...) {
    // Setting a property never fails the action.
  }
}

}  // namespace MsiSupport::Utility
