// The isolation command: network isolation of the host (section 20).
#include "agent/agent_log.h"
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"
#include "platform/base/text.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;

namespace {

// The cast to int lets a value outside the four known ones reach the default text instead of
// leaving the switch without a result.
const wchar_t* DirectionName(vs::NetworkDirection direction) {
  switch (static_cast<int>(direction)) {
    case 0:
      return L"Unknown";
    case 1:
      return L"Inbound";
    case 2:
      return L"Outbound";
    case 3:
      return L"Both";
    default:
      return L"Invalid Network Direction Type";
  }
}

// Both ends are printed even for a single port: 80 to 80 gives [80..80].
std::wstring PortText(const vs::PortRange& range) {
  return L"[" + std::to_wstring(range.MinPort) + L".." + std::to_wstring(range.MaxPort) + L"]";
}

// One line of the listing, also kept in the debug log.
void Line(const std::wstring& text) {
  AGENT_LOG(500) << platform::WideToUtf8(text);
  PrintMessageW(text);
}

// A text the console cannot write leaves the stream bad; the rest of the
// listing is still written.
void RecoverStream() {
  if (ConsoleStream().bad()) ConsoleStream().clear();
}

// Prints one profile as key=value lines. RecoverStream follows the name, the description and the
// protocol name, so that one unwritable text there does not silence the lines after it.
void ShowProfile(const vs::NetworkProfile& profile) {
  Line(L"isolation.profile.name=" + profile.Name);
  RecoverStream();
  Line(L"isolation.profile.description=" + profile.Description);
  RecoverStream();
  AGENT_LOG(500) << "rules size: " << profile.Rules.size();
  for (const auto& rule : profile.Rules) {
    // Rules are held by pointer and may be null; a null one is skipped, though the size logged
    // above counts it.
    if (!rule) continue;
    Line(L"isolation.profile.rule.name=" + rule->AppProtocolName);
    RecoverStream();
    Line(L"isolation.profile.rule.enable=" + std::wstring(BoolTextW(rule->Enable)));
    Line(L"isolation.profile.rule.direction=" + std::wstring(DirectionName(rule->Direction)));
    // Each Use flag decides whether its field is listed; with the flag off the stored value is
    // left out.
    if (rule->UseProtocol)
      Line(L"isolation.profile.rule.protocol=" + std::to_wstring(rule->Protocol));
    if (rule->UseLocalPort) Line(L"isolation.profile.rule.local_port=" + PortText(rule->LocalPort));
    if (rule->UseRemotePort)
      Line(L"isolation.profile.rule.remote_port=" + PortText(rule->RemotePort));
    if (rule->UseLocalAddress) Line(L"isolation.profile.rule.local_address=" + rule->LocalAddress);
    if (rule->UseRemoteAddress)
      Line(L"isolation.profile.rule.remote_address=" + rule->RemoteAddress);
    if (rule->UseApplications) {
      Line(L"isolation.profile.rule.applications=");
      for (const std::wstring& application : rule->Applications) Line(application);
    }
  }
}

void Show(const vs::NetworkIsolationSettings& settings) {
  PrintMessageW(L"isolation.enable=" + std::wstring(BoolTextW(settings.Enable.Get())));
  const auto& profiles = settings.Exclusions.Get();
  AGENT_LOG(500) << "settings size: " << profiles.size();
  for (const auto& profile : profiles) {
    if (!profile) continue;
    // An exception ends only the profile it came from: it is logged, and the next profile is still
    // printed.
    try {
      ShowProfile(*profile);
    } catch (const std::exception& e) {
      AGENT_LOG(400) << "NetworkIsolation: " << e.what();
    }
  }
}

}  // namespace

po::options_description IsolationOptions() {
  po::options_description group = options::Group("Network Isolation options");
  group.add_options()                                                                       //
      ("isolation", options::Text(), "Network isolation management <enable|disable|show>")  //
      ("pwd", options::WideText(), "Current password");
  return group;
}

// The action is checked first, so a wrong word costs no connection. Once the section is read, show
// prints it and ends, while enable and disable change one flag and send the whole section back.
int IsolationCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "isolation");
  const bool enable = EqualsNoCase(action, "enable");
  const bool disable = EqualsNoCase(action, "disable");
  if (!enable && !disable && !EqualsNoCase(action, "show")) {
    PrintMessage("failed: Invalid action type. should be 'enable', 'disable', 'show'");
    return rc::InvalidArgument;
  }
  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  vs::NetworkIsolationSettings settings;
  if (const std::int16_t status = ReadSection(controller, settings); status != 0) {
    // Status 5 has its own message and exit code; any other non-zero status is printed as a
    // number.
    if (status == 5) {
      PrintMessage("failed: Access denied.");
      return rc::AccessDenied;
    }
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  // Neither flag set means show here, since other words were refused above.
  if (!enable && !disable) {
    Show(settings);
    return rc::Success;
  }
  // Compares the Local value, the one set below, so asking for the state it already has writes
  // nothing and returns AlreadyApplied.
  if (settings.Enable.Local == enable) {
    PrintMessage("failed: Network isolation in the same state.");
    return rc::AlreadyApplied;
  }
  // For disable, enable is false here, so the one assignment serves both actions.
  settings.Enable.Local = enable;
  if (const std::int16_t status = WriteSection(controller, settings); status != 0) {
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  return rc::Success;
}

}  // namespace agent
