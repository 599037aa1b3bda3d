/*
 * Drives the real programs through shell commands and judges each step by the text they print, the
 * service's log and the files they leave. CentralReceiver makes a certificate and starts the
 * server; KillChainRoad points the agent at it, starts a process tree, feeds in a detection and
 * reads the resulting archive. The order matters: StartTree stores the child's ids, and
 * DetectChild and MissingFromChain build on them. Waits poll and end early once the service is
 * gone, after which the condition is tested again, so a result that came just before the end still
 * counts.
 */
#include "velta/tests/kill_chain_road.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "velta/tests/kill_chain_reading.h"

namespace VELTA::BL::testing {

namespace {

namespace fs = std::filesystem;

// A file that does not exist yet reads as empty text, so callers can poll it before its writer has
// made it.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes one shell word of any text, which the Windows paths need for their spaces and backslashes.
// A single quote closes the word, is added escaped and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Polls for a condition every 50 ms until it holds or the time-out passes.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds timeout) {
  // The condition is tested before the clock, so it runs at least once, even with a zero time-out.
  // The steady clock keeps the limit right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

CentralReceiver::CentralReceiver(const fs::path& source_root, const fs::path& folder)
    : certificate_(folder / "receiver.pem"), events_(folder / "events.jsonl") {
  fs::create_directories(folder);
  const fs::path key = folder / "receiver.key";
  // The address in the certificate has to be the one EnableProducer passes to --servers,
  // 127.0.0.1. The folder is made first because openssl writes both files into it.
  const std::string made =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -addext extendedKeyUsage=serverAuth -keyout " +
      Quoted(key.string()) + " -out " + Quoted(certificate_.string()) + " 2>/dev/null";
  // Leaves server_ null and port_ at 0, which EnableProducer reports as a server that did not
  // start.
  if (std::system(made.c_str()) != 0) return;
  server_ = std::make_unique<platform::testing::ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", (source_root / "peers" / "central_server" / "central_server.py").string(),
      "--cert", certificate_.string(), "--key", key.string(), "--events-file", events_.string(),
      "--end-with-input"});
  // The server's first line names its ports: "https=8443 control=8444" sets port_ to 8443. A line
  // cut off after the first number would already have written port_, so anything but two matches
  // sets it back to 0.
  const auto ports = server_->ReadLine(std::chrono::seconds(30));
  int control = 0;
  if (!ports || std::sscanf(ports->c_str(), "https=%d control=%d", &port_, &control) != 2)
    port_ = 0;
}

KillChainRoad::KillChainRoad(fs::path bin, fs::path drive_c, fs::path work, fs::path received,
                             std::function<std::string()> log, std::function<bool()> ended)
    : bin_(std::move(bin)),
      drive_c_(std::move(drive_c)),
      work_(std::move(work)),
      received_(std::move(received)),
      log_(std::move(log)),
      ended_(std::move(ended)) {
  // Uses the member, because the parameter has been moved from by now.
  fs::create_directories(work_);
}

// The braces make the redirection cover the whole command list, including an "echo exit=$?" at its
// end. That echo is how callers learn the exit status; if popen fails the text is empty, which
// they take as a failure.
std::string KillChainRoad::Run(const std::string& command) const {
  std::string out;
  if (FILE* pipe = ::popen(("{ " + command + "; } 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

bool KillChainRoad::Logged(const std::string& text) const {
  const auto found = [&] { return log_().find(text) != std::string::npos; };
  // The result of the wait is dropped on purpose: the second look decides, so a line logged just
  // before the service ended still counts.
  WaitFor([&] { return ended_() || found(); }, std::chrono::seconds(180));
  return found();
}

std::string KillChainRoad::EnableProducer(const CentralReceiver& receiver) const {
  if (receiver.port() == 0) return "the central server did not start";
  // The same file under two names: the copy goes to the host path, while the agent is given the C:
  // path. It has to be in place before the command that pins it.
  const fs::path pinned = drive_c_ / "ProgramData" / "Velta Receiver" / "receiver.pem";
  fs::create_directories(pinned.parent_path());
  std::error_code ec;
  fs::copy_file(receiver.certificate(), pinned, fs::copy_options::overwrite_existing, ec);
  if (ec) return "the certificate was not pinned: " + ec.message();
  const std::string out =
      Run(Quoted((bin_ / "agent").string()) +
          " --message-broker enable --type orsa --servers 127.0.0.1:" +
          std::to_string(receiver.port()) +
          " --tls yes --sync-period 60 --send-period 2 --pinned-certificate " +
          Quoted("C:\\ProgramData\\Velta Receiver\\receiver.pem") + "; echo exit=$?");
  if (out.find("exit=0") == std::string::npos) return "agent --message-broker: " + out;
  return {};
}

bool NotificationsSettled(const std::string& log, std::span<const NotificationName> notifications) {
  // Counts occurrences by searching on from one character after the last match.
  const auto count = [&](const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  for (const NotificationName& name : notifications) {
    // The comma closes the section's name, so a longer name with the same beginning is not
    // counted. With two changes and one start the answer is false, with two of each true. No
    // change at all is false as well, since the change at start-up has yet to come.
    const std::size_t changes = count(
        std::string("fire signal: ApplicationSettingsChangedSignal[section=") + name.section + ",");
    if (changes == 0 || count(std::string(name.logged) + " started") < changes) return false;
  }
  return true;
}

std::string KillChainRoad::WaitForProducer() const {
  if (!Logged("OrsaServerMessageProducer: ProcessCreationFilter was loaded") ||
      !Logged("Threats Notification: started"))
    return "the service did not start its producer";
  return {};
}

std::string KillChainRoad::EnableNotifications() const {
  for (const char* word : {"network", "filechange"}) {
    const std::string out = Run(Quoted((bin_ / "agent").string()) + " --event " + word +
                                " --action enable; echo exit=$?");
    if (out.find("exit=0") == std::string::npos)
      return std::string("agent --event ") + word + ": " + out;
  }
  // The service handles settings changes one after another; the enables
  // above queue behind the changes of the producer's start.
  constexpr NotificationName kNotifications[] = {
      {"CreateProcessNotification", "CreateProcessNotification"},
      {"NetworkConnectionNotification", "NetworkConnectionNotification"},
      {"FileChangeNotification", "FileChangeNotification"}};
  const auto settled = [&] { return NotificationsSettled(log_(), kNotifications); };
  // Process creation is waited for too, although it is not among the words enabled above: the
  // producer's start changes its section as well.
  WaitFor([&] { return ended_() || settled(); }, std::chrono::seconds(180));
  if (!settled()) return "the notifications did not start after their sections' changes";
  return {};
}

std::string KillChainRoad::StartTree() {
  const std::string hostctl = Quoted((bin_ / "hostctl").string());
  const std::string image = Quoted("C:\\Program Files\\Velta Demo\\demo64.exe");
  // The match refers into the searched string, so parent, child and connected are named variables
  // that outlive its use, and a group is copied out before the next search overwrites it.
  std::smatch m;
  const std::string parent = Run(hostctl + " start-process 4 " + image + " 'demo64.exe /parent'");
  // The space before pid= keeps the pattern from matching the tail of a longer name such as upid=.
  if (!std::regex_search(parent, m, std::regex(" pid=(\\d+) "))) return "parent: " + parent;
  const std::string child =
      Run(hostctl + " start-process " + m[1].str() + " " + image + " 'demo64.exe /child'");
  if (!std::regex_search(child, m, std::regex(" pid=(\\d+) "))) return "child: " + child;
  child_pid_ = m[1];
  const std::string written =
      Run(hostctl + " write-file " + child_pid_ + " 'C:\\Users\\Public\\payload.dll' 'MZ payload'");
  // Both values are needed: a write that was blocked must stop the road here, or the chain would
  // later lack its file for no visible reason.
  if (written.find("ok status=0x00000000 blocked=0") == std::string::npos)
    return "write-file: " + written;
  const std::string connected =
      Run(hostctl + " connect " + child_pid_ + " 203.0.113.9:443 local=10.0.0.5:49200");
  // Requires captured=1, so the connection was seen and not just made. The id is kept as printed,
  // without 0x.
  if (!std::regex_search(connected, m, std::regex("upid=0x([0-9A-F]+) .* captured=1")))
    return "connect: " + connected;
  child_upid_ = m[1];
  const auto has_both = [&] {
    const std::string text = ReadAll(received_);
    return text.find("payload.dll") != std::string::npos &&
           text.find("203.0.113.9") != std::string::npos;
  };
  WaitFor([&] { return ended_() || has_both(); }, std::chrono::seconds(60));
  if (!has_both())
    return "the central server did not get the write and the connection: " + ReadAll(received_);
  return {};
}

std::string KillChainRoad::DetectChild() const {
  // Event 3, version 2, laid out as the companion product's manifest gives it.
  std::ostringstream feed;
  // Needs StartTree to have succeeded: std::stoull throws on an empty child_upid_. JSON has no hex
  // numbers, so the id is written in decimal, 7200 as 29184, and 3489660948 and 3489660934 are
  // 0xD0000014 and 0xD0000006. The last field holds the threat id's raw bytes, whose GUID text is
  // kThreatId.
  feed << R"({"provider": "{6C1A2E3B-9D47-4F58-8B1C-3A7E5D9F0B24}", "pid": 1200, "tid": 1204,)"
       << R"( "id": 3, "version": 2, "level": 4, "fields": [)"
       << R"({"wstring": "HEUR:Trojan.Win32.Generic"}, {"u32": 3}, {"u32": 0}, {"u64": 7},)"
       << R"( {"u64": 0}, {"u32": 3489660948}, {"u32": 3489660934},)"
       << R"( {"wstring": "C:\\Program Files\\Velta Demo\\demo64.exe"}, {"string": ""},)"
       << R"( {"string": ""}, {"wstring": "demo64.exe /child"}, {"u64": )"
       << std::stoull(child_upid_, nullptr, 16) << R"(}, {"u32": )" << child_pid_
       << R"(}, {"u32": 0}, {"hex": ""}, {"u32": 16},)"
       << R"( {"hex": "112233445566778899aabbccddeeff01"}]})"
       << "\n";
  const fs::path file = work_ / "detection.jsonl";
  {
    // The inner block closes the stream, so the whole line is on disk before velta-feeder opens
    // the file.
    std::ofstream out(file);
    out << feed.str();
  }
  const std::string fed = Run(Quoted((bin_ / "velta-feeder").string()) + " " +
                              Quoted(file.string()) + "; echo exit=$?");
  if (fed.find("exit=0") == std::string::npos) return "velta-feeder: " + fed;
  return {};
}

fs::path KillChainRoad::archive() const {
  return drive_c_ / "ProgramData" / "Lumetrica Lab" / "Ostrel Agent" / "4.0" / "Data" /
         "killchain" / "detects" / (std::string(kThreatId) + ".zip");
}

std::string KillChainRoad::WaitForArchive() const {
  WaitFor([&] { return ended_() || fs::exists(archive()); }, std::chrono::seconds(60));
  if (!fs::exists(archive())) return "no archive in the detects folder";
  return {};
}

std::string KillChainRoad::ReadArchive() const {
  const fs::path reader = work_ / "read.py";
  {
    // Closed by its block before Python starts. An error from Python becomes part of the reading,
    // and MissingFromChain then lists the lines it lacks.
    std::ofstream out(reader);
    out << kArchiveReader;
  }
  return Run("python3 " + Quoted(reader.string()) + " " + Quoted(archive().string()));
}

std::vector<std::string> KillChainRoad::MissingFromChain(const std::string& reading) const {
  // hostctl prints the id in upper case and the archive uses lower case. No padding is added, so
  // the digits must already have the archive's width.
  std::string child = "process:" + child_upid_;
  for (char& c : child) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string connection = "connection:10.0.0.5:49200>203.0.113.9:443";
  std::vector<std::string> missing;
  std::smatch m;
  const std::regex parent_edge("edge (process:[0-9a-f]+) parent " + child);
  const std::regex file_edge("edge " + child + " (created|wrote) (file:[0-9a-f]+)");
  // The parent's id is not known beforehand and is taken from its edge. A failed search leaves the
  // match empty, so the node line is not asked for and one lost edge gives one entry, not two. The
  // file, whose id comes from its hash, is handled the same way.
  if (!std::regex_search(reading, m, parent_edge)) missing.push_back("the parent's edge");
  const std::string parent = m.empty() ? std::string() : m[1].str();
  if (!std::regex_search(reading, m, file_edge)) missing.push_back("the file's edge");
  const std::string file = m.empty() ? std::string() : m[2].str();
  std::vector<std::string> lines = {
      "entries 1",
      "node " + child + " process",
      "node " + connection + " connection",
      "edge threat:" + std::string(kThreatId) + " detected " + child,
      "edge " + child + " connected " + connection,
      "threat " + std::string(kThreatId),
  };
  if (!parent.empty()) lines.push_back("node " + parent + " process");
  if (!file.empty()) lines.push_back("node " + file + " file");
  // The line end is part of the search, so an id or a count that merely begins alike does not
  // pass.
  for (const std::string& line : lines)
    if (reading.find(line + "\n") == std::string::npos) missing.push_back(line);
  return missing;
}

}  // namespace VELTA::BL::testing
