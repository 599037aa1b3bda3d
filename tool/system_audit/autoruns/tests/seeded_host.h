// A host root with autoruns in several areas: run keys of the machine and of
// the current user, a Winlogon value, a service, a startup folder and a
// profile's startup folder with a program, a text file and a shortcut, a
// scheduled task with a program and a COM handler, and a group-policy
// startup script. For the scan's tests and the publisher's.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/taskschd/testing.h"

namespace autoruns_testing {

// `regtool` runs regtool with its arguments; `link_fixture` gives the bytes
// of a shortcut fixture of the shell-link tests.
inline void SeedAutorunHost(const std::function<void(const std::string&)>& regtool,
                            const std::function<std::string(const char*)>& link_fixture) {
  const auto make = [](const std::wstring& path, const std::string& bytes = "MZ") {
    const auto host = platform::fs::ToHostPath(path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
  };
  platform::SetEnvironmentVariable(L"SystemRoot", L"C:\\Windows");
  platform::SetEnvironmentVariable(L"Path", L"C:\\Windows\\System32");
  platform::SetEnvironmentVariable(L"AppData", L"C:\\Users\\svc\\AppData\\Roaming");

  for (const wchar_t* file :
       {L"C:\\Apps\\run.exe", L"C:\\Apps\\cu.exe", L"C:\\Apps\\svc.exe", L"C:\\Com\\handler.dll",
        L"C:\\Windows\\System32\\userinit.exe", L"C:\\Windows\\System32\\upd.exe",
        L"C:\\Windows\\System32\\notepad.exe", L"C:\\Program Files\\Velta\\velta.exe",
        L"C:\\Windows\\System32\\GroupPolicy\\Machine\\scripts\\startup\\boot.cmd"})
    make(file);
  const std::wstring startup =
      L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
  make(L"C:\\Users\\svc" + startup + L"\\notes.lnk", link_fixture("environment.lnk"));
  make(L"C:\\Users\\alice" + startup + L"\\app.exe");
  make(L"C:\\Users\\alice" + startup + L"\\readme.txt", "text");
  make(L"C:\\Users\\alice" + startup + L"\\tool.lnk", link_fixture("local.lnk"));

  regtool(
      "set 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run' App REG_SZ "
      "'\"C:\\Apps\\run.exe\" /min'");
  regtool(
      "set 'HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run' Cu REG_SZ 'C:\\Apps\\cu.exe'");
  regtool(
      "set 'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon' Userinit REG_SZ "
      "'C:\\Windows\\System32\\userinit.exe,'");
  regtool(
      "set 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\Svc' ImagePath REG_EXPAND_SZ "
      "'C:\\Apps\\svc.exe -k'");
  regtool(
      "set 'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-1001' "
      "ProfileImagePath REG_SZ 'C:\\Users\\alice'");
  regtool(
      "set 'HKLM\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{A6BA00FE-40E8-477C-B713-C64A14F19BF6}\\"
      "InProcServer32' '' REG_SZ 'C:\\Com\\handler.dll'");
  const std::string scripts =
      "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\Scripts\\Startup\\0";
  regtool("set '" + scripts + "' FileSysPath REG_SZ 'C:\\Windows\\System32\\GroupPolicy\\Machine'");
  regtool("set '" + scripts + "\\0' Script REG_SZ 'boot.cmd'");

  platform::taskschd::testing::WriteTaskFile(
      L"\\Updater",
      "<?xml version=\"1.0\"?><Task version=\"1.2\" "
      "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\"><Actions>"
      "<Exec><Command>%SystemRoot%\\System32\\upd.exe</Command></Exec>"
      "<ComHandler><ClassId>{A6BA00FE-40E8-477C-B713-C64A14F19BF6}</ClassId></ComHandler>"
      "</Actions></Task>");
}

}  // namespace autoruns_testing
