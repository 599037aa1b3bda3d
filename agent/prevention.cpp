// The prevention command: the prevention service's switch, mode and rules
// (section 22).
#include "agent/agent_log.h"
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"
#include "platform/base/text.h"
#include "settings/settings_ser/prevention_settings.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;

namespace {

// Prints the values that Get() returns, whereas the changes made by this command go to the Local
// values.
void Show(const vs::PreventionSettings& settings) {
  std::wstring out = L"prevention.enable=" + std::wstring(BoolTextW(settings.Enable.Get())) + L"\n";
  out +=
      L"prevention.mode=" + std::wstring(vs::PreventionModeToString(settings.Mode.Get())) + L"\n";
  out += L"prevention.rules\n";
  std::size_t id = 0;
  for (const auto& rule : settings.Rules.Get()) {
    if (!rule) continue;
    out += L"\tid: " + std::to_wstring(id++) + L"\n";
    out += L"\ttarget: " + std::wstring(vs::PreventionTargetToString(rule->Target)) + L"\n";
    // The label is printed even when the rule doesn't use this criterion, with nothing after it.
    // Each rule thus takes the same seven lines, counting the blank one at its end.
    out += L"\tmd5: " + (rule->UseMd5 ? rule->Md5 : std::wstring()) + L"\n";
    out += L"\tsha256: " + (rule->UseSha256 ? rule->Sha256 : std::wstring()) + L"\n";
    out += L"\tpattern: " + (rule->UsePathPattern ? rule->PathPattern : std::wstring()) + L"\n";
    out += L"\tcase-sensitive: " + std::wstring(BoolTextW(rule->CaseSensitive)) + L"\n";
    out += L"\n";
  }
  // The text is written in one go after it has been put together, then flushed.
  WriteW(out);
  ConsoleStream().flush();
}

// Add: 0 and the rule appended, or the exit code after its message.
int AddRule(const po::variables_map& vm, vs::PreventionSettings& settings) {
  // Every check comes before the rule is appended, so an error leaves the list as it was. The new
  // rule exists only in memory until the caller writes the section.
  if (vm.count("target") == 0) {
    PrintMessage("failed: target of rule is required");
    return rc::InvalidSyntax;
  }
  const std::wstring target = WideOption(vm, "target");
  auto rule = std::make_shared<vs::PreventionRule>();
  if (platform::EqualsNoCase(target, L"file")) {
    rule->Target = vs::PreventionTarget::File;
  } else if (platform::EqualsNoCase(target, L"process")) {
    rule->Target = vs::PreventionTarget::Process;
  } else if (platform::EqualsNoCase(target, L"script")) {
    rule->Target = vs::PreventionTarget::Script;
  } else if (platform::EqualsNoCase(target, L"document")) {
    rule->Target = vs::PreventionTarget::Document;
  } else {
    PrintMessage("failed: Invalid mode type. should be 'script', 'process', 'document', 'file'");
    return rc::InvalidArgument;
  }
  // One criterion is enough, and several may be combined in one rule. A rule with none is refused.
  if (vm.count("md5") == 0 && vm.count("sha256") == 0 && vm.count("pattern") == 0) {
    PrintMessage("failed: 'md5', 'sha256', 'pattern' are required");
    return rc::InvalidSyntax;
  }
  if (vm.count("md5") != 0) {
    rule->UseMd5 = true;
    rule->Md5 = WideOption(vm, "md5");
  }
  if (vm.count("sha256") != 0) {
    rule->UseSha256 = true;
    rule->Sha256 = WideOption(vm, "sha256");
  }
  // The case option is read only together with a pattern and is ignored for a rule made of hashes
  // alone. Left out, or with a word other than yes, it gives a pattern that ignores case.
  if (vm.count("pattern") != 0) {
    rule->UsePathPattern = true;
    rule->PathPattern = WideOption(vm, "pattern");
    rule->CaseSensitive =
        vm.count("case-sensitive") != 0 && EqualsNoCase(TextOption(vm, "case-sensitive"), "yes");
  }
  settings.Rules.Local.push_back(std::move(rule));
  return rc::Success;
}

// Takes the rule at a zero-based position out of the Local list; as in AddRule, nothing is saved
// here.
int RemoveRule(const po::variables_map& vm, vs::PreventionSettings& settings) {
  if (vm.count("rule-id") == 0) {
    PrintMessage("failed: rule-id is required");
    return rc::InvalidSyntax;
  }
  const std::uint32_t id = vm["rule-id"].as<std::uint32_t>();
  auto& rules = settings.Rules.Local;
  // An id equal to the size is already out of range: with three rules, 0 to 2 are accepted and 3
  // is not found.
  if (rules.empty() || id >= rules.size()) {
    PrintMessage("failed: rule not found");
    return rc::InvalidArgument;
  }
  // The remaining rules keep their order and move up. Removing id 1 of three leaves the former 0
  // and 2 as 0 and 1, so ids noted earlier may no longer fit after a removal.
  vs::PreventionRuleList kept;
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (i != id) kept.push_back(rules[i]);
  rules = std::move(kept);
  return rc::Success;
}

}  // namespace

po::options_description PreventionOptions() {
  po::options_description group = options::Group("Prevention options");
  group.add_options()                                                                            //
      ("prevention", options::Text(), "Prevention management <enable|disable|show|add|remove>")  //
      ("mode", options::WideText(), "Prevention mode: <audit|block>")                            //
      ("target", options::WideText(), "Target to control: <file|script|process|dll>")            //
      ("rule-id", options::Unsigned32(), "ID of rule")                                           //
      ("md5", options::Md5Text(), "MD5 of rule")                                                 //
      ("sha256", options::Sha256Text(), "SHA256 of rule")                                        //
      ("pattern", options::PathPattern(), "Path pattern")                                        //
      ("case-sensitive", options::Text(), "Use case-sensitive <yes|no>")                         //
      ("pwd", options::WideText(), "Current password");
  return group;
}

// Reads the whole section, changes the copy in memory and writes it back whole. Any return before
// the write leaves the service's settings alone, even if the copy has been altered by then.
int PreventionCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "prevention");
  const bool enable = EqualsNoCase(action, "enable");
  const bool disable = EqualsNoCase(action, "disable");
  const bool show = EqualsNoCase(action, "show");
  const bool add = EqualsNoCase(action, "add");
  const bool remove = EqualsNoCase(action, "remove");
  // Checked before connecting. The branches below rely on it: once the other four actions are
  // ruled out, what is left is remove.
  if (!enable && !disable && !show && !add && !remove) {
    PrintMessage(
        "failed: Invalid action type. should be 'enable', 'disable', 'show', 'add', 'remove'");
    return rc::InvalidArgument;
  }
  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  // Needed for changes as well as for show, because the write sends every setting of the section,
  // including those the command doesn't touch.
  vs::PreventionSettings settings;
  if (const std::int16_t status = ReadSection(controller, settings); status != 0) {
    AGENT_LOG(200) << "Unable to get settings: status=0x" << Hex(status);
    // Status 5 is a refusal and gets its own message and exit code; any other failure is reported
    // as a general error, with the number only in the log.
    if (status == 5) {
      PrintMessage("Access denied");
      return rc::AccessDenied;
    }
    PrintMessage("General error");
    return rc::UnexpectedError;
  }

  // Leaves before the write, so showing the settings never saves anything.
  if (show) {
    Show(settings);
    return rc::Success;
  }
  if (disable) {
    if (!settings.Enable.Local) {
      PrintMessage("failed: Prevention already disabled.");
      return rc::AlreadyApplied;
    }
    // Mode and rules stay as they are, so enabling again without a mode returns to the same setup.
    settings.Enable.Local = false;
  } else if (enable) {
    // Both old values are kept before the change, to find out afterwards whether it changed
    // anything.
    const bool was_enabled = settings.Enable.Local;
    const vs::PreventionMode old_mode = settings.Mode.Local;
    settings.Enable.Local = true;
    // Without this option the stored mode is kept.
    if (vm.count("mode") != 0) {
      const std::wstring mode = WideOption(vm, "mode");
      if (platform::EqualsNoCase(mode, L"audit")) {
        settings.Mode.Local = vs::PreventionMode::Audit;
      } else if (platform::EqualsNoCase(mode, L"prevent")) {
        settings.Mode.Local = vs::PreventionMode::Prevent;
      } else {
        // Enable is already true in the copy here, but returning now means it is never written.
        PrintMessage("failed: Invalid mode type. should be 'audit', 'prevent'");
        return rc::InvalidArgument;
      }
    }
    // Enabling an enabled service is only an error if the mode stays the same too. Enabled in
    // audit mode, a request for prevent goes through, while one for audit or without a mode ends
    // here.
    if (was_enabled && settings.Mode.Local == old_mode) {
      PrintMessage("failed: Prevention already enabled.");
      return rc::AlreadyApplied;
    }
  } else if (add) {
    // AddRule and RemoveRule print their own messages, so their codes are passed on as they are.
    if (const int code = AddRule(vm, settings); code != 0) return code;
  } else if (const int code = RemoveRule(vm, settings); code != 0) {
    return code;
  }

  // Every change is sent with revision 0, neither enforced nor locked, whatever revision was read.
  settings.Base.Revision = vs::LockableValue<std::uint64_t>(0);
  settings.Base.Revision.Enforced = 0;
  settings.Base.Revision.Locked = false;
  // The user sees the status in decimal here, whereas the failed read above logs it in hex.
  if (const std::int16_t status = WriteSection(controller, settings); status != 0) {
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  return rc::Success;
}

}  // namespace agent
