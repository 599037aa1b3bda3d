#include "platform/wfp/capture/capture_queue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/wfp/fwpm.h"

namespace platform::wfp::capture {

namespace {

constexpr wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\qvncap";
constexpr wchar_t kImagePath[] = L"System32\\drivers\\qvncap.sys";

// A plain file name of one folder: no separator, not "." or "..".
bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || c == '\\' || c == '\0'; });
}

template <typename T>
bool ParseNumber(std::string_view text, T* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The next word of the line (up to a space); the rest stays in *line.
std::string_view NextWord(std::string_view* line) {
  const auto space = line->find(' ');
  const std::string_view word = line->substr(0, space);
  *line = space == std::string_view::npos ? std::string_view() : line->substr(space + 1);
  return word;
}

bool ParseSide(std::string_view line, SideEntry* side) {
  const std::string_view protocol = NextWord(&line);
  if (protocol == "tcp") {
    side->endpoint.protocol = kProtocolTcp;
  } else if (protocol == "udp") {
    side->endpoint.protocol = kProtocolUdp;
  } else {
    return false;
  }
  const std::string address(NextWord(&line));
  if (inet_pton(AF_INET, address.c_str(), side->endpoint.address.data()) == 1) {
    side->ip_version = 4;
  } else if (inet_pton(AF_INET6, address.c_str(), side->endpoint.address.data()) == 1) {
    side->ip_version = 6;
  } else {
    return false;
  }
  if (!ParseNumber(NextWord(&line), &side->endpoint.port) ||
      !ParseNumber(NextWord(&line), &side->owner.pid) ||
      !ParseNumber(NextWord(&line), &side->owner.unique_pid)) {
    return false;
  }
  const std::optional<std::wstring> image = TryUtf8ToWide(line);
  if (!image) return false;
  side->owner.image = *image;
  return true;
}

std::string AddressText(int ip_version, const std::array<std::uint8_t, 16>& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip_version == 6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
  return text;
}

// Reads a whole file of the queue folder that is no link, at most `limit` bytes.
std::optional<std::string> ReadQueueFile(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= limit) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0 || text.size() > limit) return std::nullopt;
  return text;
}

// Written whole under a temporary name, then renamed into place, owner-only.
bool WriteQueueFile(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path written = path.string() + ".new";
  const int fd =
      ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok && ::rename(written.c_str(), path.c_str()) == 0;
}

}  // namespace

DWORD RegisterCaptureService() {
  scm::ScManager manager;
  DWORD rc = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager);
  if (rc != ERROR_SUCCESS) return rc;
  scm::QueryServiceConfigW config;
  config.dwServiceType = scm::SERVICE_KERNEL_DRIVER;
  config.dwStartType = scm::SERVICE_DEMAND_START;
  config.lpBinaryPathName = kImagePath;
  config.lpDisplayName = kCaptureServiceName;
  rc = scm::CreateService(manager, kCaptureServiceName, config);
  if (rc == ERROR_SERVICE_EXISTS) {
    scm::ScService service;
    rc = scm::OpenService(manager, kCaptureServiceName, scm::SERVICE_CHANGE_CONFIG, &service);
    if (rc == ERROR_SUCCESS)
      rc = scm::ChangeServiceConfig(service, scm::SERVICE_KERNEL_DRIVER, scm::SERVICE_DEMAND_START,
                                    scm::SERVICE_NO_CHANGE, kImagePath, nullptr, nullptr, nullptr,
                                    nullptr);
  }
  if (rc != ERROR_SUCCESS) return rc;
  HKEY key = nullptr;
  LONG status =
      registry::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kServiceKey, 0, registry::KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  status = registry::SetStringValue(key, L"HostProgram", kCaptureHostProgram);
  registry::RegCloseKey(key);
  return static_cast<DWORD>(status);
}

std::filesystem::path CaptureRunDir() {
  return HostRunDir() / "capture";
}

std::filesystem::path CaptureQueueDir() {
  return CaptureRunDir() / "queue";
}

bool CreateCaptureRunDir() {
  return CreateStateFolder(CaptureRunDir(), kOwnerOnlyFolderMode) &&
         CreateStateFolder(CaptureQueueDir(), kOwnerOnlyFolderMode);
}

std::string FormatQueueEntry(const QueueEntry& entry) {
  std::ostringstream out;
  out << "capture " << entry.capture << "\n";
  for (const SideEntry& side : entry.side) {
    out << (side.listen ? "listen " : "flow ")
        << (side.endpoint.protocol == kProtocolUdp ? "udp " : "tcp ")
        << AddressText(side.ip_version, side.endpoint.address) << " " << side.endpoint.port << " "
        << side.owner.pid << " " << side.owner.unique_pid << " " << WideToUtf8(side.owner.image)
        << "\n";
  }
  return out.str();
}

std::optional<QueueEntry> ParseQueueEntry(std::string_view text) {
  if (text.size() > kMaxEntryBytes) return std::nullopt;
  QueueEntry entry;
  bool named = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::string_view kind = NextWord(&line);
    if (kind == "capture" && !named) {
      entry.capture = std::string(line);
      named = true;
      continue;
    }
    if ((kind != "flow" && kind != "listen") || entry.side.size() >= kMaxSideEntries)
      return std::nullopt;
    SideEntry side;
    side.listen = kind == "listen";
    if (!ParseSide(line, &side)) return std::nullopt;
    entry.side.push_back(std::move(side));
  }
  if (!named) return std::nullopt;
  return entry;
}

std::string FormatReplayResult(const ReplayResult& result) {
  std::ostringstream out;
  out << "rc=" << result.rc << " packets=" << result.counters.packets
      << " ignored=" << result.counters.ignored << " malformed=" << result.counters.malformed
      << " events=" << result.events << "\n";
  return out.str();
}

std::optional<ReplayResult> ParseReplayResult(std::string_view text) {
  ReplayResult result;
  const std::pair<const char*, std::uint64_t*> fields[] = {
      {"packets=", &result.counters.packets},
      {"ignored=", &result.counters.ignored},
      {"malformed=", &result.counters.malformed},
      {"events=", &result.events},
  };
  if (!text.ends_with('\n')) return std::nullopt;
  std::string_view line = text.substr(0, text.size() - 1);
  const std::string_view rc = NextWord(&line);
  if (!rc.starts_with("rc=") || !ParseNumber(rc.substr(3), &result.rc)) return std::nullopt;
  for (const auto& [name, value] : fields) {
    const std::string_view word = NextWord(&line);
    if (!word.starts_with(name) || !ParseNumber(word.substr(std::string_view(name).size()), value))
      return std::nullopt;
  }
  return result;
}

DWORD OpenQueuedCapture(const std::string& name, int* fd) {
  if (!PlainName(name)) return ERROR_ACCESS_DENIED;
  const int folder = ::open(CaptureRunDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return ERROR_FILE_NOT_FOUND;
  // Opened in the folder itself, never through a link.
  const int opened = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int error = errno;
  ::close(folder);
  if (opened < 0) return error == ELOOP ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  struct stat st {};
  if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(opened);
    return ERROR_ACCESS_DENIED;
  }
  *fd = opened;
  return ERROR_SUCCESS;
}

ReplayResult ReplayQueued(const QueueEntry& entry, std::uint64_t keywords,
                          const EventWriter& write) {
  ReplayResult result;
  int fd = -1;
  result.rc = OpenQueuedCapture(entry.capture, &fd);
  if (result.rc != ERROR_SUCCESS) return result;
  CaptureReplay replay(CaptureRules::From(ReadCommittedObjects()), keywords,
                       [&](std::uint16_t id, const Payload& payload) {
                         if (write(id, payload)) ++result.events;
                       });
  // A listening socket owns the flows to it.
  for (const SideEntry& side : entry.side) replay.SetOwner(side.endpoint, side.owner);
  for (const SideEntry& side : entry.side) {
    if (side.listen) replay.Listen(side.ip_version, side.endpoint, side.owner);
  }
  result.rc = ReadCaptureDescriptor(
      fd, [&](const Packet& packet, std::uint64_t time_us) { replay.OnPacket(packet, time_us); },
      &result.counters);
  replay.Finish();
  return result;
}

std::size_t ServeQueue(const std::function<std::uint64_t()>& keywords, const EventWriter& write) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(CaptureQueueDir(), ec)) {
    const std::string name = file.path().filename().string();
    if (name.ends_with(".entry")) ids.push_back(name.substr(0, name.size() - 6));
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    const std::filesystem::path entry_path = CaptureQueueDir() / (id + ".entry");
    const std::optional<std::string> text = ReadQueueFile(entry_path, kMaxEntryBytes);
    const std::optional<QueueEntry> entry = text ? ParseQueueEntry(*text) : std::nullopt;
    ReplayResult result;
    if (entry) {
      result = ReplayQueued(*entry, keywords(), write);
    } else {
      result.rc = ERROR_INVALID_DATA;
    }
    WriteQueueFile(CaptureQueueDir() / (id + ".done"), FormatReplayResult(result));
    std::filesystem::remove(entry_path, ec);
    // The recording goes with its entry: only a regular file of the folder
    // itself, which the replay could open.
    const bool opened = result.rc != ERROR_INVALID_DATA && result.rc != ERROR_ACCESS_DENIED &&
                        result.rc != ERROR_FILE_NOT_FOUND;
    if (opened) std::filesystem::remove(CaptureRunDir() / entry->capture, ec);
  }
  return ids.size();
}

}  // namespace platform::wfp::capture
