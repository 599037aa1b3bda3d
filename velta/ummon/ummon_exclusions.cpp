#include "velta/ummon/ummon_exclusions.h"

#include <cstdio>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/base/environment.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "velta/predefined_services.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA::BL {

namespace {

using Settings::ExecImageInfo;
using Settings::UserModeApiMonitorServiceSettings;

constexpr std::wstring_view kServicePrefix = L"service://";

// Beside the predefined services, the monitor leaves these images alone too
// (CcmExec is named twice, as the built-in list has it).
constexpr const wchar_t* kMonitorOnlyExcludedServices[] = {L"CcmExec", L"ACMPClient", L"Spooler"};

constexpr const wchar_t* kExcludedPaths[] = {
    L"%SystemRoot%\\System32\\WerFault.exe",
    L"%SystemRoot%\\System32\\ServerManager.exe",
    L"%SystemRoot%\\System32\\lsass.exe",
    L"%SystemRoot%\\System32\\csrss.exe",
    L"%SystemRoot%\\System32\\smss.exe",
    L"%SystemRoot%\\System32\\vmconnect.exe",
    L"%SystemRoot%\\System32\\vmcompute.exe",
    L"%SystemRoot%\\System32\\vmwp.exe",
    L"%SystemRoot%\\System32\\wuauclt.exe",
    L"%SystemRoot%\\Microsoft.NET\\Framework\\v*\\ngen.exe",
    L"%SystemRoot%\\Microsoft.NET\\Framework\\v*\\ngentask.exe",
    L"%SystemRoot%\\System32\\provtool.exe",
    L"%SystemRoot%\\System32\\RuntimeBroker.exe",
    L"%SystemRoot%\\*\\Microsoft.Windows.Cortana_*\\SearchUI.exe",
    L"%SystemRoot%\\System32\\cleanmgr.exe",
    L"%SystemRoot%\\SysWOW64\\cleanmgr.exe",
    L"%SystemRoot%\\splwow64.exe",
};

struct FixedExclusion {
  const wchar_t* id;  // nullptr: a new one
  const wchar_t* path;
  const wchar_t* cmd_line;
  const wchar_t* parent_path;
  const wchar_t* parent_cmd_line;
  std::uint64_t telemetry_filters;
  bool only_64bit;
};

// Three Ids have nine leading digits; they are texts, kept as written.
constexpr FixedExclusion kFixedExclusions[] = {
    {nullptr, L"*\\libexec\\git-core\\git-remote-https.exe", L"", L"", L"", 0, false},
    {nullptr, L"%ProgramFiles%\\Internet Explorer\\iexplore.exe", L"", L"", L"", 0x1F040100, false},
    {nullptr, L"%ProgramW6432%\\Internet Explorer\\iexplore.exe", L"", L"", L"", 0x1F040100, true},
    {nullptr, L"%SystemRoot%\\system32\\DllHost.exe",
     L"*/Processid:{\?\?\?\?\?\?\?\?-\?\?\?\?-\?\?\?\?-\?\?\?\?-\?\?\?\?\?\?\?\?\?\?\?\?}*", L"",
     L"", 0, false},
    {L"{10000000-0000-0000-0000-000000000000}", L"", L"", L"*perl\\bin\\perl.exe",
     L"*C:\\CYGWIN\\tmp\\3_find.pl*", 0, false},
    {L"{20000000-0000-0000-0000-000000000000}",
     L"C:\\ti\\ccsv8\\tools\\compiler\\ti-cgt-c2000_18.1.2.LTS\\bin\\??2000.exe", L"", L"", L"", 0,
     false},
    {L"{30000000-0000-0000-0000-000000000000}",
     L"C:\\ti\\ccsv8\\tools\\compiler\\ti-cgt-c2000_18.1.2.LTS\\bin\\???2000.exe", L"", L"", L"", 0,
     false},
    {L"{40000000-0000-0000-0000-000000000000}", L"*\\wordpad.exe", L"",
     L"*\\SyntheticTools\\x86*\\WordPadStart.exe", L"", 0, false},
    {L"{50000000-0000-0000-0000-000000000000}", L"*\\wordpad.exe", L"",
     L"*\\SyntheticTools\\*\\x86*\\UniqueStartWordPad*.exe", L"", 0, false},
    {L"{60000000-0000-0000-0000-000000000000}", L"*\\FileSystemOperations?.exe",
     L"*copymovedelete*", L"*\\Perf.TestStarter.exe", L"", 0, false},
    {L"{70000000-0000-0000-0000-000000000000}", L"*\\bin\\bash.exe", L"", L"", L"", 0, false},
    {L"{80000000-0000-0000-0000-000000000000}", L"*\\bin\\sed.exe", L"", L"", L"", 0, false},
    {L"{90000000-0000-0000-0000-000000000000}", L"*\\bin\\find.exe", L"", L"", L"", 0, false},
    {L"{A0000000-0000-0000-0000-000000000000}", L"*\\bin\\tee.exe", L"", L"", L"", 0, false},
    {L"{B0000000-0000-0000-0000-000000000000}", L"*\\iexplore.exe", L"",
     L"*\\SyntheticTools\\X86*\\UniqueStartIE*.exe", L"", 0x1F040100, false},
    {nullptr, L"C:\\Program Files\\docker\\dockerd.exe", L"", L"", L"", 0, false},
    {nullptr, L"*\\Microsoft Office\\*\\INFOPATH.EXE", L"", L"", L"", 0, false},
    {L"{C0000000-0000-0000-0000-000000000001}", L"%SystemRoot%\\System32\\conhost.exe", L"", L"",
     L"", 0xFFFD0100, false},
    {L"{C0000000-0000-0000-0000-000000000000}", L"%SystemRoot%\\SysWOW64\\conhost.exe", L"", L"",
     L"", 0xFFFD0100, true},
    {L"{D0000000-0000-0000-0000-000000000000}", L"*\\bcp.exe", L"*gmmq*", L"", L"", 0xFFFD0100,
     false},
    {L"{E0000000-0000-0000-0000-000000000000}", L"%SystemRoot%\\System32\\cmd.exe", L"*gmmq*", L"",
     L"", 0xFFFD0100, false},
    {L"{F0000000-0000-0000-0000-000000000000}", L"*\\powershell.exe", L"*gmmq*", L"", L"",
     0xFFFD0100, false},
    {L"{11000000-0000-0000-0000-000000000000}", L"*\\7z.exe", L"", L"", L"*gmmq*", 0xFFFD0100,
     false},
    {L"{12000000-0000-0000-0000-000000000000}", L"*\\Gmcs.Gmmq?.Server.Service.exe", L"*gmmq*", L"",
     L"", 0xFFFD0100, false},
    {L"{13000000-0000-0000-0000-000000000000}", L"service://MSSQL$EASCHU", L"", L"", L"",
     0xFFFD0300, false},
    {L"{14000000-0000-0000-0000-000000000000}", L"service://MSSQL$EASHAB", L"", L"", L"",
     0xFFFD0300, false},
    {L"{15000000-0000-0000-0000-000000000000}", L"service://MSSQL$EMCHAB", L"", L"", L"",
     0xFFFD0300, false},
    {L"{160000000-0000-0000-0000-000000000000}",
     L"C:\\Users\\*LoginVSI*\\AppData\\Local\\Temp\\VSI\\RunTime\\Lib\\*.exe", L"", L"", L"",
     0xFFFD0100, false},
    {L"{170000000-0000-0000-0000-000000000000}",
     L"C:\\Users\\*LoginVSI*\\AppData\\Local\\Temp\\VSI\\RunTime\\*.exe", L"", L"", L"", 0xFFFD0100,
     false},
    {L"{180000000-0000-0000-0000-000000000000}", L"*\\xcopy.exe", L"*VSI_Share\\_VSI_Binaries*",
     L"", L"", 0xFFFD0100, false},
    {L"{19000000-0000-0000-0000-000000000000}",
     L"D:\\test\\NonFuncFramework_1\\Framework\\SyntheticTools\\x86\\Reg*Delete*.exe", L"", L"",
     L"", 0x1F000000, false},
};

std::wstring NewId() {
  return platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kBracesLower);
}

std::shared_ptr<ExecImageInfo> PathRule(std::wstring id, std::wstring path) {
  auto rule = std::make_shared<ExecImageInfo>();
  rule->Id = std::move(id);
  rule->Path = std::move(path);
  return rule;
}

// %...% is expanded where the rule is built, so the rules hold this
// machine's folders.
std::wstring Expand(const wchar_t* text) {
  return std::wstring(text).find(L'%') == std::wstring::npos
             ? std::wstring(text)
             : platform::ExpandEnvironmentStrings(text);
}

}  // namespace

std::vector<Settings::ExecImageMatchRule> CollectEffectiveRules(
    const UserModeApiMonitorServiceSettings& value, const ServiceImageLookup& lookup) {
  std::vector<Settings::ExecImageMatchRule> rules;
  if (!value.Enable.Get() || !value.UseExcludeFilter.Get()) return rules;
  for (const auto& info : value.ExcludeFilterRules.Get()) {
    if (!info) continue;
    Settings::ExecImageMatchRule rule;
    const auto at = info->Path.find(kServicePrefix);
    if (at == std::wstring::npos) {
      rule.Process = *info;
    } else {
      const std::wstring service = info->Path.substr(kServicePrefix.size());
      const std::wstring image = lookup ? lookup(service) : std::wstring();
      if (image.empty()) continue;
      rule.Process.Path = image;
      rule.Process.TelemetryFilters = info->TelemetryFilters;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

UserModeApiMonitorServiceSettings BuildPredefinedExclusions(const ServiceImageLookup& lookup,
                                                            bool windows_64bit) {
  UserModeApiMonitorServiceSettings value;
  value.Enable.Local = value.Enable.Enforced = true;
  value.UseExcludeFilter.Local = value.UseExcludeFilter.Enforced = true;
  auto& rules = value.ExcludeFilterRules.Local;

  std::vector<const wchar_t*> services(std::begin(kPredefinedServices),
                                       std::end(kPredefinedServices));
  services.insert(services.end(), std::begin(kMonitorOnlyExcludedServices),
                  std::end(kMonitorOnlyExcludedServices));
  for (const wchar_t* service : services) {
    const std::string name = platform::WideToUtf8(service);
    std::wstring image;
    try {
      image = lookup ? lookup(service) : std::wstring();
    } catch (const std::exception& e) {
      UMMON_LOG(300) << "UserModeApiMonitorService: not found service '" << name
                     << "': " << e.what();
      continue;
    }
    if (image.empty()) {
      UMMON_LOG(500) << "UserModeApiMonitorService: " << name << " not found";
      continue;
    }
    UMMON_LOG(500) << "UserModeApiMonitorService: " << name
                   << " excluded by path: " << platform::WideToUtf8(image);
    rules.push_back(PathRule(NewId(), image));
    if (std::wstring_view(service) == L"zanfs") {
      const auto slash = image.find_last_of(L"\\/");
      const std::wstring folder = slash == std::wstring::npos ? L"" : image.substr(0, slash + 1);
      rules.push_back(PathRule(NewId(), folder + L"zanfswp.exe"));
      rules.push_back(PathRule(NewId(), folder + L"zanfswh.exe"));
    }
  }
  for (const wchar_t* path : kExcludedPaths) rules.push_back(PathRule(NewId(), Expand(path)));
  for (const auto& fixed : kFixedExclusions) {
    if (fixed.only_64bit && !windows_64bit) continue;
    auto rule = PathRule(fixed.id ? fixed.id : NewId(), Expand(fixed.path));
    rule->CmdLine = fixed.cmd_line;
    rule->ParentPath = fixed.parent_path;
    rule->ParentCmdLine = fixed.parent_cmd_line;
    rule->TelemetryFilters = fixed.telemetry_filters;
    rules.push_back(std::move(rule));
  }
  value.ExcludeFilterRules.Enforced = rules;
  return value;
}

std::wstring DescribeSettings(const UserModeApiMonitorServiceSettings& value) {
  auto flag = [](bool b) { return std::wstring(b ? L"true" : L"false"); };
  std::wstring text = L"codeinjection.enable=" + flag(value.Enable.Get()) + L"\r\n" +
                      L"codeinjection.use_exclude=" + flag(value.UseExcludeFilter.Get()) + L"\r\n" +
                      L"codeinjection.excludes:\r\n";
  std::size_t number = 0;
  for (const auto& rule : value.ExcludeFilterRules.Get()) {
    if (!rule) continue;
    wchar_t hex[24];
    std::swprintf(hex, 24, L"%llx", static_cast<unsigned long long>(rule->TelemetryFilters));
    text += L"codeinjection.rule.id=" + std::to_wstring(number++) + L"\r\n" +
            L"codeinjection.rule.uuid=" + rule->Id + L"\r\n" + L"codeinjection.rule.path=" +
            rule->Path + L"\r\n" + L"codeinjection.rule.cmd_line=" + rule->CmdLine + L"\r\n" +
            L"codeinjection.rule.telemetry_filters=0x" + hex + L"\r\n" + L"\r\n";
  }
  return text;
}

}  // namespace VELTA::BL
