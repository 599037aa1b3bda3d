// The message-broker command: the telemetry producers of the main service
// (section 4) - the central analysis server, syslog and the industrial-security
// server - with their connections, the event throttling, and the broker's
// sending statistics. The Kafka producer is left as it is.
#include <iomanip>
#include <optional>
#include <sstream>

#include "agent/agent_log.h"
#include "agent/certificate_inputs.h"
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/server_list.h"
#include "agent/settings_section.h"
#include "agent/utils.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/text.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/status/product_status.h"
#include "tool/system_audit/convertor.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;

namespace message_broker {
namespace {

// These numbers link ParseBrokerType to the branches of Change; 0 stands for none of the three.
constexpr int kOrsa = 2;
constexpr int kSyslog = 3;
constexpr int kJorv = 4;
// A certificate given on the command line is refused.
constexpr int kCertificateRefused = 3;
constexpr std::uint32_t kMaxSendPeriodSeconds = 3600;

// What the command line asks, checked before the service is contacted.
struct Request {
  std::string action;
  // True for enable alone. Change writes it to the producer chosen by type, so a false value
  // switches that producer off.
  bool enable = false;
  int producer = 0;
  // In this and the other optional fields, no value means the option was not given and the stored
  // setting is kept.
  std::optional<bool> compression;
  std::optional<bool> tls;
  std::optional<std::uint32_t> timeout;
  std::optional<std::uint32_t> sync_period;
  std::optional<std::uint32_t> send_period;
  std::optional<bool> throttling;
  std::optional<std::uint32_t> event_limit;
  std::optional<std::uint32_t> exceed_limit;
  // Three states: no value keeps the stored certificate, an empty one turns its use off, and bytes
  // replace it and turn TLS on. The client field below works the same way.
  std::optional<Bytes> pinned;
  std::optional<Bytes> client;
  std::wstring client_password;
  std::optional<vs::RecordList<vs::ServerAddress>> servers;
};

// Keeps an absent option apart from a given 0. The option must be declared with a 32-bit unsigned
// value, since boost's as<> throws on another type.
std::optional<std::uint32_t> Unsigned(const po::variables_map& vm, const char* name) {
  if (vm.count(name) == 0) return std::nullopt;
  return vm[name].as<std::uint32_t>();
}

// Both ends are included, and an absent value passes: with 60 and 3600, the values 60 and 3600 are
// taken and 59 is refused.
bool InRange(const std::optional<std::uint32_t>& value, std::uint32_t low, std::uint32_t high) {
  return !value || (*value >= low && *value <= high);
}

// 0 when the request may go on, else the exit code after its message.
int ReadRequest(const po::variables_map& vm, Request& r) {
  r.action = TextOption(vm, "message-broker");
  bool known = false;
  // show2 is a show that also lists the syslog settings; the message below does not name it.
  for (const char* action : {"enable", "disable", "show", "stats", "global", "show2"})
    known = known || EqualsNoCase(r.action, action);
  if (!known) {
    PrintMessage("Invalid argument: must be one of <enable, disable, show, stats, global>");
    return rc::InvalidArgument;
  }
  r.enable = EqualsNoCase(r.action, "enable");
  // Only enable insists on a type; the other actions may go on without one, and then no producer
  // is switched.
  if (r.enable && vm.count("type") == 0) {
    PrintMessage("failed: type is required");
    return rc::InvalidSyntax;
  }
  r.producer = ParseBrokerType(TextOption(vm, "type"));
  // Any word but yes counts as no, here and for tls and throttling; use-proxy is stricter and is
  // checked in ChangeServer.
  if (vm.count("compression") != 0)
    r.compression = EqualsNoCase(TextOption(vm, "compression"), "yes");
  if (vm.count("tls") != 0) r.tls = EqualsNoCase(TextOption(vm, "tls"), "yes");
  r.timeout = Unsigned(vm, "timeout");
  r.sync_period = Unsigned(vm, "sync-period");
  if (!InRange(r.sync_period, 60, 3600)) {
    PrintMessage("Synchronization period should be between 60 and 3600 seconds");
    return rc::InvalidArgument;
  }
  // The broker's hand-over period of every producer's batch: a user
  // watching a receiver wants seconds, not the default half minute.
  r.send_period = Unsigned(vm, "send-period");
  if (!InRange(r.send_period, vs::kMinPeriodSeconds, kMaxSendPeriodSeconds)) {
    PrintMessage("Send period should be between 1 and 3600 seconds");
    return rc::InvalidArgument;
  }
  if (vm.count("throttling") != 0)
    r.throttling = platform::EqualsNoCase(WideOption(vm, "throttling"), L"yes");
  r.event_limit = Unsigned(vm, "event-limit");
  if (!InRange(r.event_limit, 100, 1000000)) {
    PrintMessage("Max Event Limit Per Hour should be between 100 and 1000000 events per hour");
    return rc::InvalidArgument;
  }
  r.exceed_limit = Unsigned(vm, "exceed-limit");
  if (!InRange(r.exceed_limit, 5, 100)) {
    PrintMessage("Exceed Limit should be between 5% and 100%");
    return rc::InvalidArgument;
  }
  if (vm.count("pinned-certificate") != 0) {
    // The message of the exception is what the user sees, and the exit code marks the certificate
    // as refused before any connection is made.
    try {
      r.pinned =
          AcceptPinnedCertificate(platform::AnsiToWide(TextOption(vm, "pinned-certificate")));
    } catch (const std::exception& e) {
      PrintMessage(e.what());
      return kCertificateRefused;
    }
  }
  if (vm.count("client-certificate") != 0) {
    r.client_password = WideOption(vm, "client-password");
    // The read stands outside the try, so an exception from it leaves this method and is not
    // turned into kCertificateRefused.
    const Bytes file =
        utils::ReadFileToBuffer(platform::AnsiToWide(TextOption(vm, "client-certificate")),
                                certificates::kCertificateFileLimit);
    // The certificate is opened with its password here, so a wrong pair is reported before the
    // settings are touched.
    try {
      ValidateClientCertificate(file, r.client_password);
    } catch (const std::exception& e) {
      PrintMessage(e.what());
      return kCertificateRefused;
    }
    // Validation takes the file's bytes, but the settings keep them as Base64 text; StoredBytes
    // can therefore print the stored value as characters.
    const std::string text = system_audit::convertor::to_base64_string(file);
    r.client = Bytes(text.begin(), text.end());
  }
  if (vm.count("servers") != 0) r.servers = ParseServerList(TextOption(vm, "servers"));
  return rc::Success;
}

// ---- stats

int PrintStatistics(VELTA::SystemMonitorAgentController& controller) {
  Bytes blob;
  // A failure is printed as a decimal status for the user and logged in hexadecimal; the blob is
  // decoded only after status 0.
  if (const std::int16_t status = controller.GetMessageBrokerStatistics(blob); status != 0) {
    PrintMessage("Unable to get statistics: status=" + std::to_string(status));
    AGENT_LOG(200) << "Unable to get statistics: status=0x" << Hex(status);
    return rc::UnexpectedError;
  }
  vs::MessageBrokerStatistics s;
  vs::Deserialize(s, *cctool::Serialization::StlDTree::CreateContainer(blob));

  std::ostringstream out;
  // Draws a line by padding: the two characters of the line end are part of the width 45, which
  // leaves 43 dashes, the width of a row (16 + 11 + 16).
  const auto rule = [&out] { out << std::right << std::setfill('-') << std::setw(45) << "\r\n"; };
  // The auto parameters let the caption row pass texts and the others numbers. Widths hold for one
  // output and are repeated, while the fill character stays set, so the blank must be restored
  // after a rule.
  const auto row = [&out](const char* label, auto per_hour, auto sent) {
    out << std::setfill(' ') << std::left << std::setw(16) << label << std::right << std::setw(11)
        << per_hour << std::setw(16) << sent << "\r\n";
  };
  out << "\r\n"
      << "Start time: " << system_audit::convertor::unix_time_to_string(s.StartTime) << "\r\n";
  out << "Duration  : " << s.Duration << " seconds\r\n";
  rule();
  row("Event Type", "Events/Hour", "Sent");
  rule();
  // Adds up the sent counts of the fourteen event rows below. Throttled events are left out and
  // get a row of their own, so an event type added to the table must be added here too.
  const std::uint64_t summary =
      s.NumAccountLogon + s.NumConsoleInput + s.NumFileChanged + s.NumHttpRequest +
      s.NumHttpResponse + s.NumListenPort + s.NumLoadImage + s.NumNetworkConnection +
      s.NumProcessCreation + s.NumProcessExit + s.NumProcessTokenChanged + s.NumAllThreatDetected +
      s.NumWindowsEventLog + s.NumWindowsRegistry;
  row("AccountLogon", s.AccountLogon, s.NumAccountLogon);
  row("ConsoleInput", s.ConsoleInput, s.NumConsoleInput);
  row("FileChange", s.FileChanged, s.NumFileChanged);
  row("HttpRequest", s.HttpRequest, s.NumHttpRequest);
  row("HttpResponse", s.HttpResponse, s.NumHttpResponse);
  row("ListenPort", s.ListenPort, s.NumListenPort);
  row("LoadImage", s.LoadImage, s.NumLoadImage);
  row("NetworkConn", s.NetworkConnection, s.NumNetworkConnection);
  row("ProcessCreate", s.ProcessCreation, s.NumProcessCreation);
  row("ProcessExit", s.ProcessExit, s.NumProcessExit);
  row("ProcessTkChng", s.ProcessTokenChanged, s.NumProcessTokenChanged);
  row("AllThreatDtct", s.AllThreatDetected, s.NumAllThreatDetected);
  row("WinEventLog", s.WindowsEventLog, s.NumWindowsEventLog);
  row("WinRegistry", s.WindowsRegistry, s.NumWindowsRegistry);
  // The average is taken from the statistics as received, while the sum beside it is made here.
  row("Average/Summary", s.Average, summary);
  row("Throttled", s.Throttled, s.NumThrottled);
  // The table is built in its own stream, so its fill and alignment settings do not stick to the
  // console stream.
  ConsoleStream() << out.str();
  ConsoleStream().flush();
  return rc::Success;
}

// ---- show

void Line(const std::wstring& text) {
  PrintMessageW(text);
}
std::wstring Flag(bool value) {
  return BoolTextW(value);
}
std::wstring Number(std::uint64_t value) {
  return std::to_wstring(value);
}

// Prints nothing at all, not even the label, for an empty value. No line end is added after the
// bytes, so line_before lets the caller start the label on a new line.
void StoredBytes(const char* label, const Bytes& bytes, bool line_before) {
  if (bytes.empty()) return;
  if (line_before) ConsoleStream() << std::endl;
  ConsoleStream() << label << "\n" << std::string(bytes.begin(), bytes.end());
}

// Joins the entries on one line, for example a:1;b:2; with a closing semicolon. Null entries are
// skipped, and a list that is not empty is followed by an additional blank line.
void Servers(const wchar_t* label, const vs::RecordList<vs::ServerAddress>& servers) {
  std::wstring text = label;
  for (const auto& server : servers) {
    if (!server) continue;
    text += server->Address + L":" + Number(server->Port) + L";";
  }
  WriteW(text);
  if (!servers.empty()) ConsoleStream() << std::endl;
  ConsoleStream() << std::endl;
}

const wchar_t* SyslogTypeName(vs::SyslogType type) {
  // The cast to int sends a value outside the known ones to the default text.
  switch (static_cast<int>(type)) {
    case 0:
      return L"Unknown";
    case 1:
      return L"CEF";
    case 2:
      return L"LEEF";
    default:
      return L"Invalid Syslog Type";
  }
}

// Lists the values that Get() yields, not the Local ones that Change edits. The keys are fixed
// text, so renaming one changes the output for whoever parses it.
void Show(const vs::MessageBrokerSettings& settings, bool with_syslog) {
  const vs::ThrottlingSettings throttling = settings.Throttling.Get();
  WriteW(L"general.transmission_period=" + Number(settings.SendPacketPeriod.Get()) + L"\n");
  WriteW(L"general.event_limit_per_package=" + Number(settings.MaxEventsPacket.Get()) + L"\n");
  WriteW(L"throttling.enable=" + Flag(throttling.Enable) + L"\r\n");
  WriteW(L"throttling.max_event_per_hour=" + Number(throttling.MaxEventsPerHour) + L"\r\n");
  WriteW(L"throttling.exceed_limit=" + Number(throttling.ExceedLimitPerHour) + L"\r\n");

  const vs::OrsaServerSettings orsa = settings.OrsaServer.Get();
  Line(L"orsa.enable=" + Flag(settings.EnableOrsa.Get()));
  Line(L"orsa.timeout=" + Number(orsa.Timeout));
  Line(L"orsa.tls=" + Flag(orsa.UseTls));
  Line(L"orsa.use_pinned_certificate=" + Flag(orsa.UsePinnedCertificate));
  Line(L"orsa.use_client_certificate=" + Flag(orsa.UseClientPinnedCertificate));
  Line(L"orsa.compression=" + Flag(orsa.UseCompression));
  Line(L"orsa.sync_period=" + Number(orsa.SynchonizaitionPeriod));
  Line(L"orsa.use_event_cache=" + Flag(orsa.UseFileInfoCache));
  Line(L"orsa.event_cache_ttl=" + Number(orsa.FileInfoCacheTtl));
  Line(L"orsa.use-proxy=" + Flag(orsa.UseProxy));
  StoredBytes("orsa.pinned_certificate=", orsa.PinnedCertificate, false);
  StoredBytes("orsa.client_certificate=", orsa.ClientPinnedCertificate, false);
  Servers(L"orsa.servers=", orsa.Servers);

  // The syslog block appears for show2 only; plain show goes straight on to jorv.
  if (with_syslog) {
    const vs::SyslogServerSettings syslog = settings.SyslogServer.Get();
    Line(L"syslog.enable=" + Flag(settings.EnableSyslog.Get()));
    Line(L"syslog.type=" + std::wstring(SyslogTypeName(syslog.Type)));
    Line(L"syslog.server=" + syslog.Server.Address + L": " + Number(syslog.Server.Port));
  }

  const vs::JorvServerSettings jorv = settings.JorvServer.Get();
  Line(L"jorv.enable=" + Flag(settings.EnableJorv.Get()));
  Line(L"jorv.timeout=" + Number(jorv.Timeout));
  Line(L"jorv.tls=" + Flag(jorv.UseTls));
  Line(L"jorv.use_pinned_certificate=" + Flag(jorv.UsePinnedCertificate));
  Line(L"jorv.use_client_certificate=" + Flag(jorv.UseClientPinnedCertificate));
  Line(L"jorv.compression=" + Flag(jorv.UseCompression));
  Line(L"jorv.use-proxy=" + Flag(jorv.UseProxy));
  // The jorv certificates ask for a line end before the label, unlike the orsa ones above.
  StoredBytes("jorv.pinned_certificate=", jorv.PinnedCertificate, true);
  StoredBytes("jorv.client_certificate=", jorv.ClientPinnedCertificate, true);
  Servers(L"jorv.servers=", jorv.Servers);
}

// ---- change

// 0, or the exit code that ends the command without writing.
int ChangeServer(VELTA::SystemMonitorAgentController& controller, const po::variables_map& vm,
                 const Request& r, vs::TelemetryServerSettings& server, bool with_sync_period) {
  // Each given option overwrites its field and the rest stays as read. The order matters for tls:
  // a certificate further down sets UseTls again, so tls no together with a new certificate ends
  // with TLS on.
  if (r.timeout) server.Timeout = *r.timeout;
  if (r.tls) server.UseTls = *r.tls;
  if (r.compression) server.UseCompression = *r.compression;
  if (r.pinned && !r.pinned->empty()) {
    server.UsePinnedCertificate = true;
    server.UseTls = true;
    server.PinnedCertificate = *r.pinned;
  } else if (r.pinned) {
    // Only a certificate option turns pinning off: a change of another
    // field keeps the telemetry link pinned as it was.
    server.UsePinnedCertificate = false;
  }
  if (r.client && !r.client->empty()) {
    // The password is encoded and encrypted in its own buffer before a client certificate field is
    // touched, so a failure leaves those fields as they were.
    Bytes password = platform::Utf16LeEncode(r.client_password);
    if (!EncryptWithProductKey(controller, password)) {
      // After a failed encryption the buffer may still hold the plain password, so it is zeroed
      // before it is released.
      std::fill(password.begin(), password.end(), std::uint8_t{0});
      return rc::UnexpectedError;
    }
    server.UseClientPinnedCertificate = true;
    server.UseTls = true;
    server.ClientPinnedCertificate = *r.client;
    // From here the buffer holds the encrypted form, which is moved into the section together with
    // the certificate it belongs to.
    server.ClientPKCS12Password = std::move(password);
  } else if (r.client) {
    // Only the flag is cleared; the stored certificate and its password stay in the section.
    server.UseClientPinnedCertificate = false;
  }
  // The given list replaces the stored one as a whole; an empty list leaves the stored servers in
  // place.
  if (r.servers && !r.servers->empty()) server.Servers = *r.servers;
  // Change passes true for orsa and false for jorv, so a sync period given for jorv has no effect.
  if (with_sync_period && r.sync_period) server.SynchonizaitionPeriod = *r.sync_period;
  // This word is checked late, after the connection and after other fields were changed. The
  // changes exist only in the local section, and the error code makes Change return before the
  // write.
  if (vm.count("use-proxy") != 0) {
    const std::string word = TextOption(vm, "use-proxy");
    if (EqualsNoCase(word, "yes")) {
      server.UseProxy = true;
    } else if (EqualsNoCase(word, "no")) {
      server.UseProxy = false;
    } else {
      PrintMessage("Invalid argument: use-proxy must be one of <yes, no>");
      return rc::InvalidArgument;
    }
  }
  return rc::Success;
}

// Applies the request to the section in memory and writes it once at the end, so an error from
// ChangeServer leaves the service's settings unchanged.
int Change(VELTA::SystemMonitorAgentController& controller, const po::variables_map& vm,
           const Request& r, vs::MessageBrokerSettings& settings) {
  // With producer 0 none of the branches runs and only the general settings below can change,
  // which is how global works without a type.
  if (r.producer == kOrsa) {
    settings.EnableOrsa.Local = r.enable;
    if (const int code = ChangeServer(controller, vm, r, settings.OrsaServer.Local, true))
      return code;
  } else if (r.producer == kSyslog) {
    // Syslog takes the timeout, TLS and one server; the certificate, compression, proxy and
    // sync-period options are not applied to it.
    settings.EnableSyslog.Local = r.enable;
    vs::SyslogServerSettings& syslog = settings.SyslogServer.Local;
    if (r.timeout) syslog.Timeout = *r.timeout;
    if (r.tls) syslog.UseTls = *r.tls;
    // Syslog has a single server, so only the first entry counts: a:1;b:2 stores a:1. The entry is
    // a pointer and is tested before it is copied.
    if (r.servers && !r.servers->empty() && (*r.servers)[0]) syslog.Server = *(*r.servers)[0];
  } else if (r.producer == kJorv) {
    settings.EnableJorv.Local = r.enable;
    if (const int code = ChangeServer(controller, vm, r, settings.JorvServer.Local, false))
      return code;
  }
  // The send period and the throttling belong to the broker as a whole and are set whichever
  // producer was named.
  if (r.send_period) settings.SendPacketPeriod.Local = *r.send_period;
  vs::ThrottlingSettings& throttling = settings.Throttling.Local;
  if (r.exceed_limit) throttling.ExceedLimitPerHour = *r.exceed_limit;
  if (r.event_limit) throttling.MaxEventsPerHour = *r.event_limit;
  if (r.throttling) throttling.Enable = *r.throttling;
  // The write happens even when no option changed a value; there is no check for an unchanged
  // section here.
  if (const std::int16_t status = WriteSection(controller, settings); status != 0) {
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  return rc::Success;
}

}  // namespace
}  // namespace message_broker

// Ignores letter case and returns 0 for any other text, without a message.
int ParseBrokerType(const std::string& type) {
  if (EqualsNoCase(type, "orsa")) return message_broker::kOrsa;
  if (EqualsNoCase(type, "syslog")) return message_broker::kSyslog;
  if (EqualsNoCase(type, "jorv")) return message_broker::kJorv;
  return 0;
}

po::options_description MessageBrokerOptions() {
  po::options_description group = options::Group("Message Broker options");
  // The declared kind must match how the option is read: throttling is wide text and goes through
  // WideOption, compression and tls are plain text, and the numbers are read by Unsigned.
  group.add_options()                                                       //
      ("type", options::Text(), "Type of broker <orsa>")                    //
      ("compression", options::Text(), "Use compression <yes|no>")          //
      ("tls", options::Text(), "Usage of TLS")                              //
      ("servers", options::Text(), "Servers <server:port;server:port...>")  //
      ("timeout", options::Unsigned32(), "Timeout")                         //
      ("pinned-certificate", options::Text(),
       "Path to public part of server pinned certificate")                                   //
      ("client-certificate", options::Text(), "Path to private part of client certificate")  //
      ("client-password", options::WideText(), "Client certificate password")                //
      ("sync-period", options::Unsigned32(), "Synchronization period in seconds")            //
      ("pwd", options::WideText(), "Current password")                                       //
      ("throttling", options::WideText(), "Use throttling <yes|no>")                         //
      ("event-limit", options::Unsigned32(), "Event limit per hour")                         //
      ("exceed-limit", options::Unsigned32(), "Exceed limit per cent [5%, 100%]")            //
      ("use-proxy", options::Text(), "Proxy usage")                                          //
      ("send-period", options::Unsigned32(), "Send period of the event batches in seconds");
  return group;
}

int MessageBrokerCommand(po::variables_map& vm) {
  message_broker::Request request;
  // The request is checked in full, certificates included, before the controller exists; the
  // use-proxy word is the exception.
  if (const int code = message_broker::ReadRequest(vm, request); code != 0) return code;
  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  vs::MessageBrokerSettings settings;
  // The section is read for stats as well, so a failed read ends that action before the statistics
  // are asked for.
  if (const std::int16_t status = ReadSection(controller, settings); status != 0) {
    PrintMessage("failed: " + std::to_string(status));
    return rc::UnexpectedError;
  }
  if (EqualsNoCase(request.action, "stats")) return message_broker::PrintStatistics(controller);
  if (EqualsNoCase(request.action, "show") || EqualsNoCase(request.action, "show2")) {
    message_broker::Show(settings, EqualsNoCase(request.action, "show2"));
    return rc::Success;
  }
  // What is left is enable, disable and global, since ReadRequest refused other words.
  return message_broker::Change(controller, vm, request, settings);
}

}  // namespace agent
