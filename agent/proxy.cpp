// The proxy command: the proxy through which the main service reaches its
// servers (section 14). The proxy password only travels encrypted with the
// service's public settings key.
#include <algorithm>
#include <stdexcept>

#include "agent/agent_log.h"
#include "agent/certificate_inputs.h"
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/settings_section.h"
#include "platform/base/text.h"
#include "tool/system/hex_string.h"

namespace VELTA::Shell {

// The section read was refused with status 5.
class AccessDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The section read was refused otherwise, or the write was refused.
class GeneralError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace VELTA::Shell

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;

// The same encryption as the other secrets bound for a settings section.
bool EncryptProxyPassword(VELTA::SystemMonitorAgentController& controller, Bytes& data) {
  // The bytes are changed in place, so on success the caller's buffer holds the encrypted form.
  return EncryptWithProductKey(controller, data);
}

namespace {

// Gives auto and custom in the same words that the mode option accepts. Any other usage, Direct
// included, reads as disable.
const wchar_t* UsageWord(vs::ProxyUsageType usage) {
  switch (usage) {
    case vs::ProxyUsageType::AutoDetect:
      return L"auto";
    case vs::ProxyUsageType::Manual:
      return L"custom";
    default:
      return L"disable";
  }
}

const wchar_t* YesNo(bool value) {
  return value ? L"yes" : L"no";
}

// Prints only what matters for the usage: one line for a direct connection, server and port for a
// custom proxy only, and the authentication and bypass lines for both proxy modes.
void Show(const vs::ConnectionOptions& options) {
  std::wstring out = L"proxy.usage=" + std::wstring(UsageWord(options.ProxyUsage));
  if (options.ProxyUsage != vs::ProxyUsageType::Direct) {
    const auto& proxy = options.ProxySettings;
    if (options.ProxyUsage == vs::ProxyUsageType::Manual) {
      out += L"\nproxy.server=" + proxy.Server;
      out += L"\nproxy.port=" + std::to_wstring(proxy.Port);
    }
    out += L"\nproxy.auth=" + std::wstring(YesNo(proxy.Authentication.Type != 0));
    if (proxy.Authentication.Type != 0) {
      // Despite the label, no hash is computed here: the stored password bytes are printed as hex.
      // The enable action stores them in encrypted form.
      out += L"\nproxy.autentification.user=" + proxy.Authentication.User;
      out += L"\nproxy.autentification.password_hash=" +
             platform::Utf8ToWide(tool::to_hex_string(proxy.Authentication.Password, true));
    }
    out += L"\nproxy.bypass_local=" + std::wstring(YesNo(options.BypassLocalAddresses));
  }
  WriteW(out);
  ConsoleStream().flush();
}

// A yes/no option: false when present with another word.
bool YesNoOption(const po::variables_map& vm, const char* name, bool& yes) {
  // The result tells whether the option is valid, and the answer itself is in yes. A missing
  // option is valid and means no; "no" gives the same, "yes" sets the flag, and "maybe" returns
  // false.
  yes = false;
  if (vm.count(name) == 0) return true;
  const std::string word = TextOption(vm, name);
  yes = EqualsNoCase(word, "yes");
  return yes || EqualsNoCase(word, "no");
}

// Reads the section, then shows it or changes it and writes it back. Bad options end with a
// message and exit code here, while refused reads and writes are thrown for ProxyCommand to
// report.
int Run(po::variables_map& vm, const std::string& action) {
  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  vs::ConnectionSettings settings;
  if (const std::int16_t status = ReadSection(controller, settings); status != 0) {
    const std::string text = "Unable to get settings: status=0x" + Hex(status);
    // Status 5 has a type of its own, so that the user reads "Access denied" and not the general
    // message.
    if (status == 5) throw VELTA::Shell::AccessDenied(text);
    throw VELTA::Shell::GeneralError(text);
  }
  if (EqualsNoCase(action, "show")) {
    Show(settings.Options.Get());
    return rc::Success;
  }

  vs::ConnectionOptions& options = settings.Options.Local;
  if (EqualsNoCase(action, "disable")) {
    // Only the usage changes. Server, port and credentials stay stored in the section.
    options.ProxyUsage = vs::ProxyUsageType::Direct;
  } else {
    // Required: reading it without a value fails like any other bad cast.
    const std::string mode = vm["mode"].as<std::string>();
    vs::ProxyUsageType usage;
    if (EqualsNoCase(mode, "auto")) {
      usage = vs::ProxyUsageType::AutoDetect;
    } else if (EqualsNoCase(mode, "custom")) {
      usage = vs::ProxyUsageType::Manual;
    } else {
      PrintMessage("Invalid argument");
      return rc::InvalidArgument;
    }
    const std::wstring server = WideOption(vm, "server");
    // A missing port becomes 0, which custom mode refuses below just like an explicit 0. In auto
    // mode both server and port may be missing.
    const std::uint16_t port = vm.count("port") != 0 ? vm["port"].as<std::uint16_t>() : 0;
    if (usage == vs::ProxyUsageType::Manual && (server.empty() || port == 0)) {
      PrintMessage("Invalid argument. Need server and port for custom mode");
      return rc::InvalidArgument;
    }
    bool use_auth = false;
    if (!YesNoOption(vm, "use-auth", use_auth)) {
      PrintMessage("Invalid argument");
      return rc::InvalidArgument;
    }
    const std::wstring user = WideOption(vm, "proxy-user");
    Bytes password;
    if (vm.count("proxy-password") != 0) {
      // The password is encoded as UTF-16LE before encryption, and only the encrypted bytes go
      // into the settings. This happens whenever the option is given, even without use-auth.
      password = platform::Utf16LeEncode(WideOption(vm, "proxy-password"));
      if (!EncryptProxyPassword(controller, password)) {
        PrintMessage("Cannot encrypt password");
        return rc::UnexpectedError;
      }
    }
    std::int32_t auth_type = 0;
    if (use_auth) {
      // Without the password option the buffer is still empty, so authentication can't be turned
      // on with half of the credentials.
      if (user.empty() || password.empty()) {
        PrintMessage("Invalid argument. Need user and password for autorizathion");
        return rc::InvalidArgument;
      }
      // Any value other than 0 makes Show report authentication as on; 0 stays in place when
      // use-auth is no or missing.
      auth_type = 3;
    }
    bool bypass = false;
    if (!YesNoOption(vm, "bypass-local", bypass)) {
      PrintMessage("Invalid argument");
      return rc::InvalidArgument;
    }
    // Assigned only after all options have passed their checks, so the copy is never half changed.
    // Options left out overwrite the stored values as well: enabling auto mode without a server or
    // port stores an empty server and port 0.
    options.ProxyUsage = usage;
    options.ProxySettings.Server = server;
    options.ProxySettings.Port = port;
    options.ProxySettings.Authentication.Type = auth_type;
    options.ProxySettings.Authentication.User = user;
    options.ProxySettings.Authentication.Password = std::move(password);
    options.BypassLocalAddresses = bypass;
  }
  // Reached by enable and disable alike; the whole section is sent, with the settings this command
  // doesn't change as they were read.
  if (const std::int16_t status = WriteSection(controller, settings); status != 0)
    throw VELTA::Shell::GeneralError("failed: " + Hex(status));
  return rc::Success;
}

}  // namespace

po::options_description ProxyOptions() {
  po::options_description group = options::Group("Proxy management options");
  group.add_options()                                                               //
      ("proxy", options::Text(), "Product proxy management <enable|disable|show>")  //
      ("mode", options::Text(), "Proxy detection mode <auto|custom>")               //
      ("use-auth", options::Text(), "Proxy authorization <yes|no>")                 //
      ("server", options::WideText(), "Proxy server")                               //
      ("port", options::Unsigned16(), "Proxy port")                                 //
      ("proxy-user", options::WideText(), "Proxy user")                             //
      ("proxy-password", options::WideText(), "Proxy password")                     //
      ("bypass-local", options::Text(), "Bypass local addresses <yes|no>")          //
      ("pwd", options::WideText(), "Current password");
  return group;
}

// Checks the action before connecting, then turns whatever Run throws into a log entry, a short
// message and an exit code. The details of the failure go only to the log.
int ProxyCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "proxy");
  if (!EqualsNoCase(action, "enable") && !EqualsNoCase(action, "show") &&
      !EqualsNoCase(action, "disable")) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  // The handlers go from special to general: both own types derive from std::runtime_error, so the
  // last one placed first would catch them too and "Access denied" would never be printed.
  try {
    return Run(vm, action);
  } catch (const VELTA::Shell::AccessDenied& e) {
    AGENT_LOG(200) << "AccessDenied: " << e.what();
    PrintMessage("Access denied");
    return rc::AccessDenied;
  } catch (const VELTA::Shell::GeneralError& e) {
    AGENT_LOG(200) << "GeneralError: " << e.what();
    PrintMessage("General error");
    return rc::UnexpectedError;
  } catch (const std::exception& e) {
    // Also takes what the option library throws, such as the bad cast when enable is given without
    // a mode.
    AGENT_LOG(200) << "UnexpectedError: " << e.what();
    PrintMessage("General error");
    return rc::UnexpectedError;
  }
}

}  // namespace agent
