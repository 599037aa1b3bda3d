#include "agent/dispatch.h"

#include <map>
#include <memory>
#include <sstream>

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/feeds/convert_ioc.h"
#include "agent/help_text.h"
#include "agent/playback/playback_command.h"
#include "agent/result_codes.h"
#include "agent/task_commands.h"
#include "platform/base/text.h"
#include "tool/system/velta_error.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;

namespace {

// Commands whose options the plain help does not list.
constexpr const char* kHiddenFromHelp[] = {"mdr", "qel", "playback", "scan-yara", "convert-ioc"};
// The command groups the plain help appends, in this order.
constexpr const char* kPlainHelpOrder[] = {
    "trace",      "dump",     "password",  "product",        "ppl",   "proxy",
    "prevention", "scan-ioc", "isolation", "message-broker", "event", "scan-yara",
    "quarantine", "sandbox",  "update",    "selfdefense"};

bool HiddenFromHelp(const std::string& name) {
  for (const char* hidden : kHiddenFromHelp)
    if (name == hidden) return true;
  return false;
}

po::options_description HiddenOptions() {
  po::options_description hidden = options::Group("Hidden options");
  hidden.add_options()("input-params", options::WideTextList(), "Input params");
  return hidden;
}

const Command* FindCommand(const std::vector<Command>& table, const std::string& name) {
  for (const Command& command : table)
    if (name == command.name) return &command;
  return nullptr;
}

// Command name -> a copy of its group.
std::map<std::string, po::options_description> HelpMap(const std::vector<Command>& table) {
  std::map<std::string, po::options_description> map;
  for (const Command& command : table) map.emplace(command.name, command.group());
  po::options_description remove_file = options::Group("Remove file options");
  remove_file.add_options()("path", options::Text(), "Path")("hashalg", options::Text(),
                                                             "Hash algorithm <md5|sha256>")(
      "hash", options::Text(), "Hash in HEX")("pwd", options::WideText(), "Current password");
  map.emplace("remove-file", remove_file);
  return map;
}

void PrintHelp(const po::options_description& help) {
  std::ostringstream listing;
  listing << help;
  ConsoleStream() << WrapHelp(listing.str()) << std::endl;
}

int PrintPlainHelp(const std::vector<Command>& table) {
  const po::options_description available = AvailableOptions();
  po::options_description help = options::Group("Available options");
  for (const auto& option : available.options()) {
    const std::string& name = option->long_name();
    if (HiddenFromHelp(name)) continue;
    if (name == "prevention") {
      help.add_options()("prevention", options::Text(), "Prevention management <disable|show>");
      continue;
    }
    help.add(option);
  }
  for (const char* name : kPlainHelpOrder)
    if (const Command* command = FindCommand(table, name)) help.add(command->group());
  PrintHelp(help);
  return rc::Success;
}

int PrintCommandHelp(const std::vector<Command>& table, const std::string& name) {
  const auto map = HelpMap(table);
  const auto it = map.find(name);
  if (it == map.end()) throw po::unknown_option(name);
  PrintHelp(it->second);
  return rc::Success;
}

int Dispatch(const std::vector<std::wstring>& arguments, const std::vector<Command>& table) {
  po::options_description available = AvailableOptions();
  po::variables_map vm;
  po::store(po::wcommand_line_parser(arguments).options(available).allow_unregistered().run(), vm);
  po::notify(vm);

  if (vm.count("help") != 0) {
    const std::string topic = vm["help"].as<std::string>();
    return topic.empty() ? PrintPlainHelp(table) : PrintCommandHelp(table, topic);
  }

  for (const Command& command : table) {
    if (vm.count(command.name) == 0) continue;
    // The command's group repeats its own option, which "Available options"
    // already holds: the second pass takes the rest of the group.
    po::options_description all = options::Group("");
    all.add(available);
    const po::options_description group = command.group();
    for (const auto& option : group.options())
      if (available.find_nothrow(option->long_name(), false) == nullptr) all.add(option);
    po::positional_options_description positional;
    auto parser = po::wcommand_line_parser(arguments);
    if (command.free_tokens == FreeTokens::InputParams) {
      all.add(HiddenOptions());
      positional.add("input-params", -1);
    }
    parser.options(all);
    if (command.free_tokens != FreeTokens::Ignored) parser.positional(positional);
    po::store(parser.run(), vm);
    return command.handler(vm);
  }

  PrintMessageW(L"Please use --help or --help command to see the options.");
  AGENT_LOG(500) << "Agent result code: " << static_cast<int>(rc::InvalidArgument);
  return rc::InvalidArgument;
}

// The offline commands write to the utility's console.
int OfflinePlayback(po::variables_map& vm) { return PlaybackCommand(vm, ConsoleStream()); }
int OfflineConvertIoc(po::variables_map& vm) { return ConvertIocCommand(vm, ConsoleStream()); }

}  // namespace

const std::vector<Command>& CommandTable() {
  static const std::vector<Command> table = {
      {"trace", &TraceOptions, &TraceCommand},
      {"dump", &DumpOptions, &DumpCommand},
      {"scan-ioc", &ScanIocOptions, &ScanIocCommand, FreeTokens::InputParams},
      {"scan-yara", &ScanYaraOptions, &ScanYaraCommand, FreeTokens::InputParams},
      {"message-broker", &MessageBrokerOptions, &MessageBrokerCommand},
      {"event", &EventOptions, &EventCommand},
      {"scan-autostart", &ScanAutostartOptions, &ScanAutostartCommand},
      {"quarantine", &QuarantineOptions, &QuarantineCommand},
      {"isolation", &IsolationOptions, &IsolationCommand},
      {"update", &UpdateOptions, &UpdateCommand},
      {"sandbox", &SandboxOptions, &SandboxCommand},
      {"prevention", &PreventionOptions, &PreventionCommand},
      {"password", &PasswordOptions, &PasswordCommand},
      {"product", &ProductOptions, &ProductCommand},
      {"ppl", &PplOptions, &PplCommand},
      {"selfdefense", &SelfDefenseOptions, &SelfDefenseCommand},
      {"qel", &QelOptions, &QelCommand},
      {"mdr", &MdrOptions, &MdrCommand},
      {"playback", &PlaybackOptions, &OfflinePlayback},
      {"convert-ioc", &ConvertIocOptions, &OfflineConvertIoc, FreeTokens::InputParams},
      {"proxy", &ProxyOptions, &ProxyCommand, FreeTokens::Refused},
  };
  return table;
}

po::options_description AvailableOptions() {
  po::options_description available = options::Group("Available options");
  available.add_options()                                                                        //
      ("help", options::Text()->implicit_value(""), "Show help for available options")           //
      ("trace", options::Text(), "Enable/disable tracing in the product <enable|disable|show>")  //
      ("dump", options::Text(),
       "Enable/disable dumps writing in the product <enable|disable|show>")                      //
      ("password", options::Text(), "Password protection management <set|reset|state>")          //
      ("product", options::Text(), "Product service management <start|stop|state>")              //
      ("ppl", options::Text(), "PPL tag management for product <disable|show>")                  //
      ("prevention", options::Text(), "Prevention management <enable|disable|show|add|remove>")  //
      ("scan-autostart", "Scan autostart entries task management")                               //
      ("scan-ioc", "Scan IOC task management")                                                   //
      ("isolation", options::Text(), "Network isolation management <enable|disable|show>")       //
      ("message-broker", options::Text(),
       "Connection to message broker management <enable|disable|show|stats|global>")  //
      ("event", options::Text(),
       "Turn on/off telemetry events "
       "<createprocess|loadimage|registry|network|eventlog|filechange|wmiactivity|accountloggon|"
       "codeinject|autostartentry>")  //
      ("quarantine", options::Text(),
       "Quarantine operations <add|delete|restore|show|limits|clear>")  //
      ("scan-yara", "Scan YARA rules management")                       //
      ("sandbox", options::Text(),
       "Sandbox cluster integration management <enable|disable|show>")                      //
      ("update", options::Text(), "Update management <bases|modules>")                      //
      ("selfdefense", options::Text(), "Product self-defense management <enable|disable>")  //
      ("proxy", options::Text(), "Product proxy management <enable|disable|show>")          //
      ("qel", options::Text(), "Product Qel management <enable|disable|show>")              //
      ("mdr", options::Text(), "Product MDR management <enable|disable|show>")              //
      ("playback", "Filter and Playback relogged events")                                   //
      ("convert-ioc", options::Text(),
       "Convert indicator of compromise to well known IOCs formats");
  return available;
}

int RunCommandLine(const std::vector<std::wstring>& arguments) {
  return RunCommandLine(arguments, CommandTable());
}

int RunCommandLine(const std::vector<std::wstring>& arguments, const std::vector<Command>& table) {
  try {
    return Dispatch(arguments, table);
  } catch (const po::invalid_syntax& e) {
    PrintMessage(e.what());
    AGENT_LOG(500) << "Agent processing exception: invalid_syntax";
    return rc::InvalidSyntax;
  } catch (const po::validation_error& e) {
    PrintMessage(e.what());
    AGENT_LOG(500) << "Agent processing exception: validation_error";
    return rc::InvalidArgument;
  } catch (const po::unknown_option& e) {
    PrintMessage(e.what());
    AGENT_LOG(500) << "Agent processing exception: unknown_option";
    return rc::InvalidArgument;
  } catch (const VELTA::ProductError& e) {
    PrintMessageW(L"Unexpected result from product error handler.");
    AGENT_LOG(500) << "Agent processing ProductError:" << e.code();
    return rc::UnexpectedError;
  } catch (const VELTA::RpcError& e) {
    std::wstring line = L"RPC error occured. status=0x" + platform::Utf8ToWide(Hex(e.status()));
    PrintMessageW(line);
    AGENT_LOG(500) << "Agent processing RPC exception:" << e.what();
    return rc::RpcFailure;
  } catch (const std::exception& e) {
    // The failing call and its code follow, so that a user sees what failed.
    PrintMessageW(L"Unexpected result.");
    PrintMessage(e.what());
    AGENT_LOG(500) << "Agent processing general exception:" << e.what();
    return rc::UnexpectedError;
  }
}

}  // namespace agent
