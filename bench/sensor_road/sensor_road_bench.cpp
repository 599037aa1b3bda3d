// The sensor event's whole road in one process, as the service arranges it:
// the sensor driver's event writers (what its process, image, file and
// registry callbacks end in) on the simulated kernel, the sensor provider's
// ETW hand-off to the service's kernel logger session, the program's own
// notifications and handlers (interpreter recognition, process and image
// records), the broker proxy, the kill-chain engine and the other consumers
// of the proxy, the message broker with the central-server producer, whose
// filters load a rule set from the data folder, its serializer, and the HTTPS
// POST of every batch to a minimal TLS receiver on loopback that inflates each
// body and counts the events in it. The agent is the program's (its feature
// table less the features no sensor event passes through).
//
// The mix, per simulated process: its start (1000), six image loads (1002),
// three new files (1009), four registry value sets (1010) and, about a second
// later, its exit (1001), written by two writer threads paced at the offered
// rate; the images and files exist in the simulated file system. The
// receiver expects the start, the files, the value sets and the exit (the
// image loads are handled and filtered out). For each rate the bench prints
// what the receiver counted per second over the span from the first write to
// the last arrival, what was lost (expected minus received), what the
// session dropped for the service's consumer, how long the backlog took to
// leave after the last write (drain_s), and where the processor time
// went: a profiling timer samples the threads' stacks and each sample counts
// for the stage its frames name first in the stage list. The hand-off and
// the handlers have a bare peer: a consumer of the same session that only
// counts ("ratio ... taken"); the whole road is held against what was
// expected ("ratio ... received"). The stages' own peers are the other
// benches: tavsen_events, etw_tracer, process_events, filters, broker,
// orsa_serializer.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/etw_bench_support.h"
#include "bench/peer_ratio.h"
#include "bench/sensor_provider.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/base/testing/wait.h"
#include "platform/etw/etw.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "platform/fs/file.h"
#include "platform/kernel/runtime.h"
#include "platform/security/sid.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "tavsen/events/sensor_events.h"
#include "velta/agent.h"
#include "velta/agent_program.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/storage_api.h"
#include "velta/etw/etw_kernel_logger.h"

namespace {

namespace fs = std::filesystem;
using VELTA::BL::FeatureSlot;
using namespace tavsen;

// ---------------------------------------------------------------------------
// The receiver: HTTPS on loopback, one thread per connection, every request
// answered 200 with the server's identity; the bodies of "/event" requests
// are inflated and their events counted.

constexpr int kImageReport = 1;
constexpr char kServerAnswer[] =
    "{\"server\":{\"installationId\":\"server-a\",\"version\":\"1.0\"}}";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Receiver {
 public:
  explicit Receiver(const fs::path& folder) {
    const std::string key = (folder / "server.key").string();
    pem_path_ = (folder / "server.pem").string();
    // A certificate that could not be made fails the loading below.
    platform::testing::CommandOutput(
        ("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
         key + "' -out '" + pem_path_ +
         "' -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 2>/dev/null")
            .c_str());
    context_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(context_, pem_path_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("the receiver's certificate could not be made");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("the receiver cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Receiver() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }
  std::string pem() const { return ReadAll(pem_path_); }
  long events() const { return events_.load(); }
  long posts() const { return posts_.load(); }
  std::chrono::steady_clock::time_point last_arrival() const {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::map<int, long> by_type() const {
    std::lock_guard lock(mutex_);
    return by_type_;
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    events_ = 0;
    posts_ = 0;
    by_type_.clear();
  }

 private:
  void Accept() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buffer[65536];
      for (;;) {
        std::size_t head_end;
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
          const int got = SSL_read(ssl, buffer, sizeof buffer);
          if (got <= 0) goto done;
          in.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string head = Lower(in.substr(0, head_end));
        const std::size_t length = HeaderNumber(head, "content-length:");
        while (in.size() < head_end + 4 + length) {
          const int got = SSL_read(ssl, buffer, sizeof buffer);
          if (got <= 0) goto done;
          in.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string target =
            head.substr(head.find(' ') + 1, head.find(" http/") - head.find(' ') - 1);
        if (target.size() >= 6 && target.compare(target.size() - 6, 6, "/event") == 0) {
          // A gzip member by its magic, whatever the header's spacing.
          const std::string body = in.substr(head_end + 4, length);
          const bool gzip = body.size() > 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
                            static_cast<unsigned char>(body[1]) == 0x8b;
          Count(gzip ? Inflate(body) : body);
        }
        in.erase(0, head_end + 4 + length);
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(sizeof kServerAnswer - 1) + "\r\n\r\n" + kServerAnswer;
        if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
      }
    }
  done:
    SSL_free(ssl);
    ::close(fd);
  }

  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  static std::size_t HeaderNumber(const std::string& head, const char* name) {
    const std::size_t at = head.find(name);
    return at == std::string::npos
               ? 0
               : std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
  }
  static std::string Inflate(const std::string& body) {
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    std::string out;
    char buffer[1 << 16];
    int result;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      result = inflate(&z, Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (result == Z_OK);
    inflateEnd(&z);
    return out;
  }
  void Count(const std::string& document) {
    constexpr char kType[] = "\"messageType\":";
    std::map<int, long> types;
    long events = 0;
    for (std::size_t at = document.find(kType); at != std::string::npos;
         at = document.find(kType, at + 1)) {
      const int type = std::atoi(document.c_str() + at + sizeof kType - 1);
      ++types[type];
      // Type 1 describes an image the server has not seen yet: no event.
      events += type != kImageReport;
    }
    std::lock_guard lock(mutex_);
    for (const auto& [type, n] : types) by_type_[type] += n;
    events_ += events;
    posts_ += 1;
    last_ = std::chrono::steady_clock::now();
  }

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string pem_path_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::atomic<long> events_{0};
  std::atomic<long> posts_{0};
  std::map<int, long> by_type_;
  std::chrono::steady_clock::time_point last_{};
};

// ---------------------------------------------------------------------------
// Where the time goes: SIGPROF samples of the running threads' stacks, each
// given to the stage of its innermost frame that names one.

constexpr int kDepth = 128;
constexpr std::size_t kSamples = 1 << 15;
struct Sample {
  int depth;
  void* frames[kDepth];
};
std::array<Sample, kSamples>* g_samples = nullptr;
std::atomic<std::size_t> g_sample_count{0};

void OnProfile(int) {
  const int saved = errno;
  const std::size_t slot = g_sample_count.fetch_add(1, std::memory_order_relaxed);
  if (slot < kSamples) {
    Sample& s = (*g_samples)[slot];
    s.depth = backtrace(s.frames, kDepth);
  }
  errno = saved;
}

class Profiler {
 public:
  Profiler() {
    if (g_samples == nullptr) g_samples = new std::array<Sample, kSamples>();
    void* warm[4];
    backtrace(warm, 4);  // loads the unwinder outside the signal handler
  }
  void Start() {
    g_sample_count = 0;
    struct sigaction action {};
    action.sa_handler = &OnProfile;
    action.sa_flags = SA_RESTART;
    sigaction(SIGPROF, &action, nullptr);
    itimerval timer{{0, 1000}, {0, 1000}};  // a sample per millisecond of processor time
    setitimer(ITIMER_PROF, &timer, nullptr);
  }
  void Stop() {
    itimerval off{};
    setitimer(ITIMER_PROF, &off, nullptr);
  }

  // Stage name -> share of the samples.
  std::vector<std::pair<std::string, double>> Shares() {
    const std::size_t n = std::min(g_sample_count.load(), kSamples);
    std::map<std::string, long> counts;
    for (std::size_t i = 0; i < n; ++i) {
      const Sample& s = (*g_samples)[i];
      int best = -1;
      for (int f = 0; f < s.depth; ++f) {
        const int stage = StageOf(s.frames[f]);
        if (stage >= 0 && (best < 0 || stage < best)) best = stage;
      }
      ++counts[best < 0 ? "other" : labels_[static_cast<std::size_t>(best)]];
    }
    std::vector<std::pair<std::string, double>> out;
    for (const auto& [stage, c] : counts) out.push_back({stage, n ? double(c) / double(n) : 0});
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
    return out;
  }
  std::size_t samples() const { return std::min(g_sample_count.load(), kSamples); }

 private:
  // The stage a function belongs to, by its (demangled) name: the index of
  // its pattern, -1 when it names none.
  int StageOf(void* address) {
    auto known = stages_.find(address);
    if (known != stages_.end()) return known->second;
    Dl_info info{};
    const ElfW(Sym)* symbol = nullptr;
    std::string name;
    // A function the dynamic table does not name would take the name of the
    // one before it: only an address inside the named symbol counts.
    if (dladdr1(address, &info, reinterpret_cast<void**>(const_cast<ElfW(Sym)**>(&symbol)),
                RTLD_DL_SYMENT) != 0 &&
        info.dli_sname != nullptr && symbol != nullptr &&
        static_cast<char*>(address) < static_cast<char*>(info.dli_saddr) + symbol->st_size) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      name = demangled != nullptr ? demangled : info.dli_sname;
      std::free(demangled);
    }
    // By priority: a sample counts for the frame whose pattern comes first
    // here, wherever on the stack it is (the cost of a store belongs to the
    // store, not to the handler that called it).
    static const std::vector<std::pair<std::string, std::string>> kPatterns = {
        {"Receiver::", "receiver (not ours)"},
        {"platform::etw::Writer", "etw hand-off"},
        {"EventWrite(", "etw hand-off"},
        {"EventWriteTransfer(", "etw hand-off"},
        {"Tavsen", "driver writers"},
        {"ReadFileUsn", "usn journal"},
        {"usn_journal", "usn journal"},
        {"image_info_cache", "images store"},
        {"caches::detail", "images store"},
        {"kill_chain", "kill chain"},
        {"Killchain", "kill chain"},
        {"KillChain", "kill chain"},
        {"OrsaServer::Serializer", "serializer"},
        {"Messages::OrsaServer", "serializer"},
        {"OrsaHttpClient", "https post"},
        {"http::", "https post"},
        {"SSL_", "https post"},
        {"platform::net", "https post"},
        {"Filters::", "filters"},
        {"rete::", "filters"},
        {"FilterMessages", "filters"},
        {"etw::extractor", "event properties"},
        {"etw::event::", "event properties"},
        {"Tdh", "event properties"},
        {"nterpreter", "interpreter"},
        {"system_audit::", "process records"},
        {"MessageBrokerProxy", "broker proxy"},
        {"MessageBroker", "broker"},
        {"BatchQueue", "broker"},
        {"persistent_queue", "broker"},
        {"Handler", "handlers"},
        {"Notification", "handlers"},
        {"JetBlue", "other esent"},
        {"platform::etw", "etw hand-off"},
        {"etw::tracer", "etw hand-off"},
        {"ProcessTrace", "etw hand-off"},
    };
    int stage = -1;
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      if (name.find(kPatterns[i].first) != std::string::npos) {
        stage = static_cast<int>(i);
        break;
      }
    }
    stages_.emplace(address, stage);
    if (labels_.empty())
      for (const auto& pattern : kPatterns) labels_.push_back(pattern.second);
    return stage;
  }
  std::map<void*, int> stages_;
  std::vector<std::string> labels_;
};

// ---------------------------------------------------------------------------
// The driver side: the simulated kernel, the sensor provider and the inputs
// of the four kinds of callback.

struct Text {
  explicit Text(std::u16string value) : text(std::move(value)) {
    string.Buffer = text.data();
    string.Length = string.MaximumLength = static_cast<USHORT>(text.size() * 2);
  }
  Text(const Text&) = delete;
  std::u16string text;
  UNICODE_STRING string{};
};

constexpr int kImages = 6;
constexpr int kFiles = 3;
constexpr int kValues = 4;
constexpr int kPerProcess = 1 + kImages + kFiles + kValues + 1;
// What the central server receives of one process. Its six image loads are
// handled and filtered (the section's include rules name two of them), and
// none goes out in this arrangement: at 2,000 events/s, where nothing else
// is lost, none arrives.
constexpr int kSentImages = 0;
constexpr int kSentPerProcess = 1 + kSentImages + kFiles + kValues + 1;
constexpr std::size_t kImageSize = 64 * 1024;
constexpr std::size_t kDataSize = 4096;
constexpr const wchar_t* kDlls[kImages] = {L"ntdll.dll",  L"kernel32.dll", L"kernelbase.dll",
                                           L"user32.dll", L"advapi32.dll", L"ws2_32.dll"};

void WriteWindowsFile(const std::wstring& path, const std::string& text) {
  platform::fs::CreateDirectories(path.substr(0, path.rfind(L'\\')));
  platform::fs::WriteFileBytes(path, text.data(), text.size());
}

// What one writer thread writes: a process's whole life, its pid and unique
// id its own.
class Writer {
 public:
  explicit Writer(int index) : index_(index) {
    for (int i = 0; i < 16; ++i) {
      apps_.push_back(std::make_unique<Text>(u"\\Device\\HarddiskVolume1\\Program Files\\Vendor" +
                                             Num(i) + u"\\app" + Num(i) + u".exe"));
      lines_.push_back(std::make_unique<Text>(u"\"C:\\Program Files\\Vendor" + Num(i) + u"\\app" +
                                              Num(i) + u".exe\" --job " + Num(i * 7)));
    }
    for (const wchar_t* dll : kDlls)
      dlls_.push_back(
          std::make_unique<Text>(u"\\Device\\HarddiskVolume1\\Windows\\System32\\" + Wide16(dll)));
    for (int i = 0; i < kFiles; ++i)
      files_.push_back(std::make_unique<Text>(u"\\Device\\HarddiskVolume1" +
                                              Wide16(FileOf(index, i).substr(2))));
    for (const char16_t* value : {u"Updater", u"LastRun", u"Window", u"Options"})
      values_.push_back(std::make_unique<Text>(value));
    user_ = platform::security::SidToBinary(platform::security::Sid{1, 5, {21, 1, 2, 3, 1001}});
  }

  // Writes process n's start, image loads, new files and value sets; the
  // count of events the session refused.
  int WriteLife(long n) {
    int refused = 0;
    const Ids ids = IdsOf(n);
    const int app = static_cast<int>(n % 16);

    TavsenCreateProcessView create{};
    create.processName = &apps_[app]->string;
    create.commandLine = &lines_[app]->string;
    create.currentDirectory = &directory_.string;
    create.userSid = user_.data();
    create.version = {&company_.string,  &description_.string, &version_.string,
                      &original_.string, &product_.string,     &version_.string};
    create.parentProcessName = &explorer_.string;
    create.parentCommandLine = &explorer_.string;
    create.packed.ProcessId = ids.pid;
    create.packed.ParentProcessId = 1200;
    create.packed.CreatingProcessId = 1200;
    create.packed.SessionId = 1;
    create.packed.ProcessCreateTime = ids.created;
    create.packed.ProcessUniqueId = ids.unique;
    create.packed.FileSize = kImageSize;
    create.packed.Characteristics = 0x22;
    create.packed.Subsystem = 2;
    std::memset(create.packed.SHA256Hash, 0x30 + app, sizeof create.packed.SHA256Hash);
    std::memset(create.packed.MD5Hash, 0x40 + app, sizeof create.packed.MD5Hash);
    TavsenCreateEventState state{};
    refused += TavsenWriteCreateProcessEvent(create, &state) != STATUS_SUCCESS;

    for (int i = 0; i < kImages; ++i) {
      TavsenLoadImageView image{};
      image.imageName = &dlls_[i]->string;
      image.callerUserSid = user_.data();
      image.packed.CallerProcessId = ids.pid;
      image.packed.TargetProcessId = ids.pid;
      image.packed.CallerProcessUniqueId = ids.unique;
      image.packed.TargetProcessUniqueId = ids.unique;
      image.packed.ImageBase = 0x7FF800000000ull + 0x100000ull * static_cast<ULONG64>(i);
      image.packed.ImageSize = 0x80000;
      image.packed.FileSize = kImageSize;
      std::memset(image.packed.SHA256Hash, 0x60 + i, sizeof image.packed.SHA256Hash);
      std::memset(image.packed.MD5Hash, 0x70 + i, sizeof image.packed.MD5Hash);
      refused += TavsenWriteLoadImageEvent(&image) != STATUS_SUCCESS;
    }
    for (int i = 0; i < kFiles; ++i) {
      TavsenNewFileView file{};
      file.fileName = &files_[i]->string;
      file.packed.RequestorProcessId = ids.pid;
      file.packed.RequestorProcessUniqueId = ids.unique;
      file.packed.FileSize = kDataSize;
      file.packed.FileModificationFlags = 1;  // created
      refused += TavsenWriteCreateNewFileEvent(&file) != STATUS_SUCCESS;
    }
    for (int i = 0; i < kValues; ++i) {
      TavsenRegistryOperationView op{};
      op.keyName = &key_.string;
      op.valueName = &values_[i]->string;
      op.callerProcessId = ids.pid;
      op.callerProcessUniqueId = ids.unique;
      TavsenSetValueView set{};
      set.dataType = 1;
      set.data = data_.data();
      set.dataSize = static_cast<ULONG>(data_.size());
      refused += TavsenWriteRegistrySetValueKeyEvent(&op, &set) != STATUS_SUCCESS;
    }
    return refused;
  }

  // Writes process n's exit.
  int WriteExit(long n) {
    const Ids ids = IdsOf(n);
    TavsenExitProcessView exit{ids.pid, ids.created, ids.unique};
    return TavsenWriteExitProcessEvent(exit, ids.created + 50000000, 0) != STATUS_SUCCESS;
  }

  // The files the events name, made once in the simulated file system.
  static void MakeFiles() {
    const std::string image(kImageSize, 'M');
    for (int i = 0; i < 16; ++i)
      WriteWindowsFile(L"C:\\Program Files\\Vendor" + std::to_wstring(i) + L"\\app" +
                           std::to_wstring(i) + L".exe",
                       image);
    for (const wchar_t* dll : kDlls)
      WriteWindowsFile(L"C:\\Windows\\System32\\" + std::wstring(dll), image);
    const std::string data(kDataSize, 'D');
    for (int w = 0; w < 8; ++w)
      for (int i = 0; i < kFiles; ++i) WriteWindowsFile(FileOf(w, i), data);
  }

 private:
  struct Ids {
    ULONG pid;
    ULONG64 unique;
    ULONG64 created;
  };
  Ids IdsOf(long n) const {
    return {4000 + static_cast<ULONG>((n * 2 + index_) % 60000) * 4,
            (static_cast<ULONG64>(index_ + 1) << 40) + static_cast<ULONG64>(n),
            0x01DA000000000000ull + static_cast<ULONG64>(n) * 10000};
  }
  static std::wstring FileOf(int writer, int i) {
    return L"C:\\Users\\user\\AppData\\Local\\Temp\\w" + std::to_wstring(writer) + L"-out" +
           std::to_wstring(i) + L".dat";
  }
  static std::u16string Num(int i) { return Wide16(std::to_wstring(i)); }
  static std::u16string Wide16(const std::wstring& text) {
    return std::u16string(text.begin(), text.end());
  }
  int index_;
  std::vector<std::unique_ptr<Text>> apps_, lines_, dlls_, files_, values_;
  Text directory_{u"C:\\Users\\user"};
  Text explorer_{u"\\Device\\HarddiskVolume1\\Windows\\explorer.exe"};
  Text company_{u"Vendor Ltd"}, description_{u"Application"}, version_{u"1.2.3.4"},
      original_{u"app.exe"}, product_{u"Vendor Application"};
  Text key_{u"\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\Software\\Vendor\\Settings"};
  std::vector<std::uint8_t> user_;
  std::vector<std::uint8_t> data_ = std::vector<std::uint8_t>(64, 0x41);
};

// ---------------------------------------------------------------------------
// The service side: the program's agent with the road's features, the
// central-server producer enabled towards the receiver, a rule set in the
// data folder.

// Exclusions that a real deployment carries (system processes, updaters,
// noisy keys and folders) and that none of the road's events matches, so
// each event is tried against all of them and every one is sent.
void WriteRuleSet() {
  const std::wstring data = VELTA::BL::GetDataFolder();
  WriteWindowsFile(data + L"filters.xsd", ReadAll(FILTERS_SCHEMA));
  std::string process, dll, registry, file;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    process += "  <Image Id=\"p" + n + "\" Path=\"%PROGRAMFILES%\\Tools" + n + "\\*.exe\"" +
               (i % 3 == 0 ? " CmdLine=\"*-service" + n + "*\"" : "") + "/>\n";
    dll += "  <Image Id=\"d" + n + "\" Path=\"%PROGRAMFILES%\\Plugins" + n + "\\*.dll\"/>\n";
    registry += "  <Registry Id=\"r" + n + "\" Path=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Noisy" + n +
                "\\*\" Name=\"*\" Value=\"*\"/>\n";
    file += "  <File Id=\"f" + n + "\" FilePath=\"%windir%\\Logs" + n + "\\*\"/>\n";
  }
  process +=
      "  <Image Id=\"svchost\" Path=\"%SYSTEM32%\\svchost.exe\" CmdLine=\"*-k netsvcs*\"/>\n";
  const auto document = [](const std::string& rules) {
    return "<?xml version='1.0'?>\n<Filters>\n" + rules + "</Filters>\n";
  };
  for (const char* kind : {"process", "dll", "registry", "file", "network", "logonsession",
                           "consoleinput", "detects"}) {
    const std::string k = kind;
    const std::string& rules = k == "process"    ? process
                               : k == "dll"      ? dll
                               : k == "registry" ? registry
                               : k == "file"     ? file
                                                 : std::string();
    WriteWindowsFile(data + std::wstring(k.begin(), k.end()) + L".include.filters.xml",
                     document(""));
    WriteWindowsFile(data + std::wstring(k.begin(), k.end()) + L".exclude.filters.xml",
                     document(rules));
  }
}

VELTA::BL::FeatureFactoryTable RoadFeatures() {
  auto table = VELTA::BL::ProgramFeatureFactories();
  for (FeatureSlot slot : {FeatureSlot::kQelService,
                           FeatureSlot::kAccountLogonNotification,
                           FeatureSlot::kWmiActivityNotification,
                           FeatureSlot::kUserModeApiMonitor,
                           FeatureSlot::kPrevention,
                           FeatureSlot::kThreatsNotification,
                           FeatureSlot::kWindowsEventLogNotification,
                           FeatureSlot::kAutoStartEntriesPublisher,
                           FeatureSlot::kOfficeAntivirusPublisher,
                           FeatureSlot::kNetworkIsolation,
                           FeatureSlot::kMdrService,
                           FeatureSlot::kMdrAgent,
                           FeatureSlot::kBasesManager,
                           FeatureSlot::kNetworkConnectionNotification,
                           FeatureSlot::kTaskManager,
                           FeatureSlot::kSandbox,
                           FeatureSlot::kRemediationActionCenter,
                           FeatureSlot::kQuarantineStorage,
                           FeatureSlot::kEdrStatusService,
                           FeatureSlot::kScoVerifier})
    table[static_cast<std::size_t>(slot)] = nullptr;
  return table;
}

class Road {
 public:
  Road() {
    root_ = platform::testing::UseProcessHostRoot("velta-sensor-road-");
    platform::etw::InstallManifest(SENSOR_MANIFEST);
    receiver_ = std::make_unique<Receiver>(root_);
    sensor_ = std::make_unique<velta_bench::SensorProvider>();
    Writer::MakeFiles();
    WriteRuleSet();
    VELTA::BL::InstallOrsaServerProducer();
    agent_ = std::make_unique<VELTA::BL::SystemMonitorAgent>(RoadFeatures());
    agent_->StartCriticalPart();
    agent_->StartRegularPart();
    agent_->CompleteInitialization();

    // The image-load section's include rules: the network and security
    // libraries, two of each process's six loads.
    VELTA::Settings::LoadImageNotificationSettings images;
    agent_->GetSettingsManager().GetSettings(images);
    VELTA::Settings::RecordList<VELTA::Settings::LoadImageMatchRule> includes;
    for (const wchar_t* dll : {L"ws2_32.dll", L"advapi32.dll"}) {
      auto rule = std::make_shared<VELTA::Settings::LoadImageMatchRule>();
      rule->Id = dll;
      rule->Inclusion.Module.Path = std::wstring(L"%SYSTEM32%\\") + dll;
      includes.push_back(rule);
    }
    images.IncludeFilterRules = VELTA::Settings::LockableValue<
        VELTA::Settings::RecordList<VELTA::Settings::LoadImageMatchRule>>(includes);
    agent_->GetSettingsManager().SetSettings(images);

    VELTA::Settings::MessageBrokerSettings broker;
    agent_->GetSettingsManager().GetSettings(broker);
    VELTA::Settings::OrsaServerSettings orsa = broker.OrsaServer.Get();
    auto address = std::make_shared<VELTA::Settings::ServerAddress>();
    address->Address = L"127.0.0.1";
    address->Port = receiver_->port();
    orsa.Servers.clear();
    orsa.Servers.push_back(address);
    orsa.UseTls = true;
    orsa.UseCompression = true;
    orsa.UsePinnedCertificate = true;
    const std::string pem = receiver_->pem();
    orsa.PinnedCertificate.assign(pem.begin(), pem.end());
    broker.EnableOrsa = VELTA::Settings::LockableValue<bool>(true);
    broker.OrsaServer = VELTA::Settings::LockableValue<VELTA::Settings::OrsaServerSettings>(orsa);
    // A batch goes when 1024 events wait or every second, so the last
    // events of a run do not wait the default 30 s; no throttling, which
    // would drop events on purpose.
    broker.SendPacketPeriod = VELTA::Settings::LockableValue<std::uint32_t>(1);
    VELTA::Settings::ThrottlingSettings throttling = broker.Throttling.Get();
    throttling.Enable = false;
    broker.Throttling =
        VELTA::Settings::LockableValue<VELTA::Settings::ThrottlingSettings>(throttling);
    agent_->GetSettingsManager().SetSettings(broker);

    // The peer of the hand-off and the handlers: a bare consumer of the
    // service's sensor session beside the service's own, counting the
    // sensor's events.
    bare_ = std::make_unique<bench::BareConsumer>(VELTA::BL::EtwKernelLogger::kSessionName, 2,
                                                  &kTavsenDataProviderId);
    // Ready once a probe process's events reach the receiver.
    Writer probe(7);
    const auto ready = platform::testing::WaitUntil(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (now - probed_ > std::chrono::milliseconds(500)) {
            probed_ = now;
            probe.WriteLife(probes_);
            probe.WriteExit(probes_++);
          }
          return receiver_->events() > 0;
        },
        std::chrono::seconds(60));
    if (!ready) {
      const auto etw = platform::etw::test::ListState();
      for (const auto& s : etw.sessions)
        std::fprintf(stderr, "session %ls id %u lost %llu buffers %llu\n", s.session.name.c_str(),
                     s.session.logger_id, static_cast<unsigned long long>(s.events_lost),
                     static_cast<unsigned long long>(s.buffers_written));
      for (const auto& e : etw.enables)
        std::fprintf(stderr, "enable id %u provider %08lx level %u any %llx\n", e.logger_id,
                     static_cast<unsigned long>(e.provider.Data1), e.level,
                     static_cast<unsigned long long>(e.any));
      std::fprintf(stderr, "consumers %zu, receiver posts %ld\n", etw.consumers.size(),
                   receiver_->posts());
      throw std::runtime_error("no event reached the receiver");
    }
    // What the probe left in flight lands before the first run.
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  ~Road() {
    bare_.reset();
    agent_->Shutdown();
    agent_.reset();
    sensor_.reset();
    receiver_.reset();
  }

  Receiver& receiver() { return *receiver_; }
  bench::BareConsumer& bare() { return *bare_; }
  std::uint64_t SessionLost() {
    return platform::etw::test::SessionCounters(VELTA::BL::EtwKernelLogger::kSessionName)
        .events_lost;
  }

 private:
  fs::path root_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<velta_bench::SensorProvider> sensor_;
  std::unique_ptr<VELTA::BL::SystemMonitorAgent> agent_;
  std::unique_ptr<bench::BareConsumer> bare_;
  long probes_ = 0;
  std::chrono::steady_clock::time_point probed_{};
};

// Made by the first run, taken down after the last.
std::unique_ptr<Road>& RoadSlot() {
  static std::unique_ptr<Road> road;
  return road;
}
Road& TheRoad() {
  if (!RoadSlot()) RoadSlot() = std::make_unique<Road>();
  return *RoadSlot();
}

constexpr int kWriters = 2;
constexpr double kSeconds = 5.0;

velta_bench::CountRatios& TakenRatios() {
  static velta_bench::CountRatios ratios;
  return ratios;
}
velta_bench::CountRatios& ReceivedRatios() {
  static velta_bench::CountRatios ratios;
  return ratios;
}

// Processes of one run: each run's ids come after the last run's, so that no
// run repeats a process (its start, its records) an earlier run stored.
constexpr long kProcessesPerRun = 1 << 24;

// A run's backlog (what the road still holds when the writers end) is waited
// for until the receiver has every event expected, nothing has arrived for
// kQuiet, or kDrainLimit has passed since the last write; the next run
// starts on an empty road.
constexpr auto kQuiet = std::chrono::seconds(10);
constexpr auto kDrainLimit = std::chrono::seconds(120);

// Offers `rate` events a second for kSeconds from the writer threads, then
// waits for the backlog to drain.
void BM_SensorRoad(benchmark::State& state) {
  Road& road = TheRoad();
  const double rate = static_cast<double>(state.range(0));
  Profiler profiler;
  static long run = 0;
  for (auto _ : state) {
    const long first = kProcessesPerRun * ++run;
    road.receiver().Reset();
    const std::uint64_t lost_before = road.SessionLost();
    road.bare().Reset();
    const long processes = static_cast<long>(rate * kSeconds / kPerProcess);
    std::atomic<long> refused{0};
    profiler.Start();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        Writer writer(w);
        const long mine = (processes - w + kWriters - 1) / kWriters;
        const auto step = std::chrono::duration<double>(kSeconds / static_cast<double>(mine));
        // A process lives about a second: its exit comes that many starts later.
        const long life = std::max(1L, static_cast<long>(mine / kSeconds));
        for (long n = 0; n < mine + life; ++n) {
          // Paced, not waited on: the writers are the machine's callbacks.
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<std::chrono::nanoseconds>(step * n));
          if (n < mine) refused += writer.WriteLife(first + w + n * kWriters);
          if (n >= life) refused += writer.WriteExit(first + w + (n - life) * kWriters);
        }
      });
    }
    for (auto& w : writers) w.join();
    const auto written_at = std::chrono::steady_clock::now();
    const long written = processes * kPerProcess - refused.load();
    const long expected = processes * kSentPerProcess;
    long seen = -1;
    auto quiet_since = written_at;
    bool drained = true;
    while (road.receiver().events() < expected) {
      const auto now = std::chrono::steady_clock::now();
      if (road.receiver().events() != seen) {
        seen = road.receiver().events();
        quiet_since = now;
      } else if (now - quiet_since > kQuiet) {
        break;
      }
      if (now - written_at > kDrainLimit) {
        drained = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    profiler.Stop();
    const auto end = std::max(road.receiver().last_arrival(), start);
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    const long received = road.receiver().events();
    state.counters["offered_per_s"] = rate;
    state.counters["written"] = static_cast<double>(written);
    state.counters["received"] = static_cast<double>(received);
    state.counters["events_per_s"] = seconds > 0 ? received / seconds : 0;
    state.counters["expected"] = static_cast<double>(expected);
    state.counters["lost"] = static_cast<double>(expected - received);
    state.counters["session_lost"] = static_cast<double>(road.SessionLost() - lost_before);
    state.counters["posts"] = static_cast<double>(road.receiver().posts());
    // From the last write to the last arrival: how long the road's backlog
    // took to leave (negative when the last arrival came before the last
    // write); drained 0 when the drain limit cut the wait short.
    state.counters["drain_s"] = std::chrono::duration<double>(end - written_at).count();
    state.counters["drained"] = drained ? 1 : 0;
    state.counters["bare_consumer_got"] = static_cast<double>(road.bare().count());
    // The hand-off and the handlers against the bare consumer of the same
    // session: what the service's consumer took (written less what the
    // session dropped for it) of what the bare one took; and what reached
    // the receiver of what was expected.
    const double taken =
        static_cast<double>(written) - static_cast<double>(road.SessionLost() - lost_before);
    const std::string name = "BM_SensorRoad/" + std::to_string(state.range(0));
    TakenRatios().Add(name + " taken", taken, static_cast<double>(road.bare().count()));
    ReceivedRatios().Add(name + " received", static_cast<double>(received),
                         static_cast<double>(expected));
    std::printf("rate %.0f/s: received by message type:", rate);
    for (const auto& [type, n] : road.receiver().by_type()) std::printf(" %d:%ld", type, n);
    std::printf("\n  processor time by stage (%zu samples):", profiler.samples());
    for (const auto& [stage, share] : profiler.Shares())
      std::printf(" %s %.1f%%;", stage.c_str(), 100 * share);
    std::printf("\n");
  }
}
BENCHMARK(BM_SensorRoad)
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(50000)
    ->Arg(80000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TakenRatios().Print("of", "a bare consumer's events");
  ReceivedRatios().Print("of", "the events expected");
  RoadSlot().reset();
  return 0;
}
