// The queued handlers' test environment: the process-event fixture's sensor
// manifest and payload writer, a fake sensor driver that keeps process flags,
// a fake file side and a context around a real process cache, a recording
// broker proxy and a manual clock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/handlers/tests/process_event_fixture.h"
#include "velta/sensor_api.h"
#include "velta/tests/reputation_only_service.h"
#include "velta/tests/sensor_process_fakes.h"

namespace VELTA::BL::testing {

using FakeSensor = FlagSensor;

// Files that exist only as records: each path's content hash is derived from
// the path unless the test sets one.
class FakeFiles : public ChangedFileProvider {
 public:
  system_audit::image_info CollectFile(const std::wstring& path, std::uint32_t,
                                       std::shared_ptr<platform::security::Token> token) override {
    collected.push_back(path);
    collected_with_token.push_back(token != nullptr);
    auto sha = FileSha256(path);
    system_audit::image_info record(path, UniqueFileId(sha, path), 100);
    record.set_image_hash_sha256(sha);
    record.set_image_hash_md5(Filled(0x55, 16));
    auto type = pe_types.find(path);
    if (type != pe_types.end()) record.set_pe_type(type->second);
    return record;
  }
  system_audit::image_info DescribeFile(const std::wstring& path) override {
    if (missing.count(path)) throw std::runtime_error("no such file");
    return CollectFile(path, 0, nullptr);
  }
  std::vector<std::uint8_t> FileSha256(const std::wstring& path) override {
    if (missing.count(path)) throw std::runtime_error("no such file");
    auto it = contents.find(path);
    if (it != contents.end()) return it->second;
    std::vector<std::uint8_t> out(32, 0);
    for (std::size_t i = 0; i < path.size(); ++i) out[i % 32] ^= static_cast<std::uint8_t>(path[i]);
    return out;
  }
  std::uint32_t FileAttributes(const std::wstring& path) override {
    if (directories.count(path)) return 0x10;
    if (missing.count(path)) return platform::fs::INVALID_FILE_ATTRIBUTES;
    return 0x20;
  }
  std::int32_t ZoneId(const std::wstring&) override { return 3; }
  bool RegularFileSize(const std::wstring& path, std::uint64_t* size) override {
    size_reads.push_back(path);
    auto it = sizes.find(path);
    if (it == sizes.end()) return false;
    *size = it->second;
    return true;
  }
  std::shared_ptr<platform::security::Token> OpenProcessToken(std::uint32_t pid,
                                                              std::uint32_t* error,
                                                              bool* opened) override {
    token_requests.push_back(pid);
    *opened = true;
    *error = 0;
    return std::make_shared<platform::security::Token>();
  }

  std::map<std::wstring, std::vector<std::uint8_t>> contents;
  std::map<std::wstring, std::uint32_t> pe_types;
  std::map<std::wstring, std::uint64_t> sizes;
  std::vector<std::wstring> size_reads;
  std::set<std::wstring> missing, directories;
  std::vector<std::wstring> collected;
  std::vector<bool> collected_with_token;
  std::vector<std::uint32_t> token_requests;
};

// Signature data of the caller's choice.
class SigningProvider : public FakeProvider {
 public:
  void CollectSignatureInfo(const std::wstring& path, system_audit::image_info& record) override {
    signature_paths.push_back(path);
    record.set_sigflags(sigflags);
  }
  std::uint32_t sigflags = 0;
};

class FixedReputation : public ::VELTA::BL::testing::ReputationOnlyService<> {
 public:
  std::int32_t GetFileReputation(const std::wstring& path,
                                 const std::vector<std::uint8_t>&) override {
    asked.push_back(path);
    return code;
  }
  std::int32_t code = 0;
  std::vector<std::wstring> asked;
};

class FakeQueuedContext : public QueuedEventContext {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  ImageTrackChangesStore* ImageTrackChangesDatabase() override { return &store; }
  ImageInformationProvider& ImageProvider() override { return provider; }
  std::wstring ToDosPath(const std::wstring& native) override {
    static const std::wstring kVolume = L"\\Device\\HarddiskVolume1";
    if (native.rfind(kVolume, 0) == 0) return L"C:" + native.substr(kVolume.size());
    return native;
  }
  Kernel::ISensorProcess* Sensor() override { return &sensor; }
  bool IsShuttingDown() override { return shutting_down; }
  bool ServerProfile() override { return server_profile; }
  bool ServiceExists(const std::wstring& name) override {
    if (service_query_fails) throw std::runtime_error("service manager unavailable");
    return services.count(name) != 0;
  }
  std::uint32_t OwnProcessId() override { return own_pid; }
  unsigned ResolveTimerMs() override { return timer_ms; }
  IQelService* QelService() override { return qel; }
  ChangedFileProvider& Files() override { return files; }

  telemetry::broker::RecordingEventProcessor broker;
  system_audit::runtime_process_cache cache;
  FakeStore store;
  SigningProvider provider;
  FakeSensor sensor;
  FakeFiles files;
  IQelService* qel = nullptr;
  bool shutting_down = false;
  bool server_profile = false;
  bool service_query_fails = false;
  std::set<std::wstring> services;
  std::uint32_t own_pid = 4242;
  unsigned timer_ms = 0;
};

// A manual clock installed for the test's life.
class ManualClockScope {
 public:
  explicit ManualClockScope(std::uint64_t file_time = T + 0x1000)
      : clock_(std::make_shared<platform::ManualClock>(file_time, 1000000)) {
    platform::SetClock(clock_);
  }
  ~ManualClockScope() { platform::SetClock(nullptr); }
  void Advance(std::chrono::milliseconds delta) { clock_->Advance(delta); }

 private:
  std::shared_ptr<platform::ManualClock> clock_;
};

inline std::shared_ptr<system_audit::runtime_process_info> MakeProcess(
    std::uint32_t pid, std::uint64_t upid, const std::wstring& path,
    std::uint32_t parent_pid = 0, const std::wstring& current_directory = L"") {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, upid, path, L"S-1-5-18", Filled(0x11, 16), Filled(0x22, 32), L"", T, 0,
      std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, parent_pid, 0, L"", L"",
      std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, current_directory);
}

// Waits until the handler's queue has handed every accepted event over.
template <class H>
bool WaitDrained(const H& handler, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto& s = handler.Statistics();
    if (s.Handled() + s.Dropped() >= s.Received()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

}  // namespace VELTA::BL::testing
