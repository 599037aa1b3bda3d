// The process event handler's test environment: the sensor manifest installed
// in a per-test host root, sensor payloads built in the manifest's order, and
// a context whose collaborators are fakes around a real process cache and a
// recording broker proxy.
#pragma once

#include <fcntl.h>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/guid.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/etw/tdh.h"
#include "platform/fs/file_handle.h"
#include "platform/security/sid.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"
#include "tool/system_audit/cleanup_timer.h"
#include "velta/handlers/create_process_handler.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/recording_event_processor.h"

namespace VELTA::BL::testing {

inline const GUID kSensorProvider =
    *platform::ParseGuid(std::string_view("c19a3967-0ac9-43da-8d44-40583258013f"));
inline constexpr std::uint64_t kEpoch = 116444736000000000ull;
inline constexpr std::uint64_t T = 0x01D0000000000000ull;

// Little-endian payload writer.
class Payload {
 public:
  Payload& u8(std::uint8_t v) { return raw(&v, 1); }
  Payload& u16(std::uint16_t v) { return raw(&v, 2); }
  Payload& u32(std::uint32_t v) { return raw(&v, 4); }
  Payload& u64(std::uint64_t v) { return raw(&v, 8); }
  Payload& raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  Payload& bytes(const std::vector<std::uint8_t>& v) { return raw(v.data(), v.size()); }
  // A UInt16 count of UTF-16 characters and the characters.
  Payload& counted(const std::wstring& text) {
    const std::u16string units = platform::ToUtf16(text);
    u16(static_cast<std::uint16_t>(units.size()));
    for (char16_t c : units) u16(static_cast<std::uint16_t>(c));
    return *this;
  }
  Payload& binary(const std::vector<std::uint8_t>& v) {
    u32(static_cast<std::uint32_t>(v.size()));
    return bytes(v);
  }
  std::vector<std::uint8_t>& data() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

inline std::vector<std::uint8_t> Filled(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The inputs of one event 1000.
struct CreateInput {
  std::wstring name = L"\\Device\\HarddiskVolume1\\Tools\\app.exe";
  std::wstring command = L"app.exe /x";
  std::wstring directory = L"C:\\Work";
  std::vector<std::uint8_t> sid =
      platform::security::SidToBinary(platform::security::Sid{1, 5, {21, 1, 2, 3, 1001}});
  std::vector<std::uint8_t> privileges = Filled(1, 16);
  std::wstring company = L"Lumetrica", description = L"App", file_version = L"1.2.3.4",
               original = L"app.exe", product = L"App", product_version = L"1.2";
  std::wstring parent = L"\\Device\\HarddiskVolume1\\Tools\\parent.exe";
  std::wstring parent_command = L"parent";
  std::wstring grandparent, grandparent_command;
  Kernel::CreateProcessPackedData packed{};

  CreateInput() {
    packed.ProcessId = 1000;
    packed.ParentProcessId = 500;
    packed.GrandparentProcessId = 4;
    packed.CreatingProcessId = 500;
    packed.SessionId = 1;
    packed.LogonSessionIdLow = 0x3E7;
    packed.LogonType = 2;
    auto md5 = Filled(0x10, 16), sha = Filled(0x20, 32), psha = Filled(0x40, 32);
    std::memcpy(packed.MD5Hash, md5.data(), 16);
    std::memcpy(packed.SHA256Hash, sha.data(), 32);
    std::memcpy(packed.ParentSHA256Hash, psha.data(), 32);
    packed.CreationTime = T + 1;
    packed.LastWriteTime = T + 2;
    packed.ChangeTime = T + 3;
    packed.FileAttributes = 0x20;
    packed.FileSize = 4096;
    packed.Usn = 0x1234;
    packed.ProcessCreateTime = T + 0x10;
    packed.ProcessUniqueId = 0x1111;
    packed.FileVersion = 0x0001000200030004;
    packed.ProductVersion = 0x0001000200000000;
    packed.Characteristics = 0x22;
    packed.Subsystem = 3;
    packed.ImageType = 1;
    packed.AccountFlags = 0x10;
    packed.ParentProcessUniqueId = 0x2222;
    packed.GrandparentProcessUniqueId = 0x3333;
  }

  std::vector<std::uint8_t> Build() const {
    Payload p;
    p.counted(name).counted(command).counted(directory).bytes(sid).binary(privileges);
    p.counted(company).counted(description).counted(file_version).counted(original);
    p.counted(product).counted(product_version).counted(parent).counted(parent_command);
    p.counted(grandparent).counted(grandparent_command);
    p.raw(&packed, sizeof(packed));
    return p.data();
  }
};

// A recorded sensor event that owns its payload.
struct SensorEvent {
  SensorEvent(std::uint16_t id, std::vector<std::uint8_t> payload, std::uint64_t time = T + 0x100)
      : data(std::move(payload)) {
    record.EventHeader.ProviderId = kSensorProvider;
    record.EventHeader.EventDescriptor.Id = id;
    record.EventHeader.EventDescriptor.Version = id == 1000 ? 2 : 0;
    record.EventHeader.Flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
    record.EventHeader.TimeStamp = static_cast<LONGLONG>(time);
    record.UserData = data.data();
    record.UserDataLength = static_cast<USHORT>(data.size());
  }
  SensorEvent(const SensorEvent&) = delete;
  std::vector<std::uint8_t> data;
  EVENT_RECORD record{};
};

inline std::vector<std::uint8_t> ExitPayload(std::uint32_t pid, std::uint64_t upid,
                                             std::uint32_t status, std::uint64_t exit_time) {
  Payload p;
  p.u32(pid).u64(T).u64(exit_time).u32(status).u64(upid);
  return p.data();
}

inline std::vector<std::uint8_t> HandlePayload(std::uint32_t caller, std::uint64_t caller_upid,
                                               std::uint32_t victim, std::uint64_t victim_upid,
                                               std::uint32_t access, bool duplicate) {
  Payload p;
  p.u32(caller).u64(caller_upid).u32(victim).u64(victim_upid).u32(access).u32(0x1);
  if (duplicate) p.u32(caller).u64(caller_upid).u32(victim).u64(victim_upid);
  return p.data();
}

inline std::vector<std::uint8_t> ThreadPayload(std::uint32_t caller, std::uint64_t caller_upid,
                                               std::uint32_t target, std::uint64_t target_upid) {
  Payload p;
  p.u32(caller).u64(caller_upid).u32(target).u64(target_upid).u32(1204);
  return p.data();
}

inline std::vector<std::uint8_t> TokenPayload(std::uint32_t pid, std::uint64_t upid) {
  Payload p;
  p.u32(pid).u64(upid).u64(0x3E7).u64(0x3E5).u32(0x2000).u32(0x3000);
  p.binary({1, 2, 3}).binary({4, 5}).u32(0x7);
  return p.data();
}

class FakeStore : public ImageTrackChangesStore {
 public:
  bool GetImageInfo(const std::vector<std::uint8_t>& key,
                    system_audit::image_info& record) override {
    auto it = images.find(key);
    if (it == images.end()) return false;
    record = it->second;
    return true;
  }
  void Update(const system_audit::image_info& record) override {
    images[record.image_hash()] = record;
    ++updates;
  }
  std::map<std::vector<std::uint8_t>, system_audit::image_info> images;
  int updates = 0;
};

class FakeProvider : public ImageInformationProvider {
 public:
  ImageChange IsImageModified(const std::wstring&, std::int64_t) override { return change; }
  std::int64_t ReadFileUsn(const std::wstring&) override {
    if (!usn) throw std::runtime_error("no usn");
    return *usn;
  }
  std::int32_t ReadZoneId(const std::wstring& path) override {
    zone_reads.push_back(path);
    return 3;
  }
  void CollectSignatureInfo(const std::wstring& path, system_audit::image_info& record) override {
    signature_paths.push_back(path);
    record.set_sigflags(0x5);
  }
  // Script files are described by the real provider; the paths are recorded,
  // with whether the handle held its oplock (a read lease) meanwhile.
  system_audit::image_info DescribeOpenFile(HANDLE file, const std::wstring& path) override {
    script_opens.push_back(path);
    auto open = platform::fs::FileFromHandle(file);
    script_leases.push_back(open && ::fcntl(open->descriptor(), F_GETLEASE) == F_RDLCK);
    if (describe_error) throw std::runtime_error(describe_error);
    return ImageInformationProvider::DescribeOpenFile(file, path);
  }
  ImageChange change;
  std::optional<std::int64_t> usn;
  std::vector<std::wstring> zone_reads, signature_paths, script_opens;
  std::vector<bool> script_leases;
  const char* describe_error = nullptr;
};

// A process cache's cleanup timer that never runs: records stay until the
// test removes them, however long a loaded machine takes between two events
// (the real timer erases a terminated record 1.5 s after its end, so a parent
// seen once would be announced again).
class NoCleanupTimer : public system_audit::periodic_timer {
 public:
  void start(std::function<void()>, std::uint32_t, std::uint32_t) override {}
};

class FakeContext : public ProcessEventContext {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  ImageTrackChangesStore* ImageTrackChangesDatabase() override {
    return has_store ? &store : nullptr;
  }
  ImageInformationProvider& ImageProvider() override {
    return default_provider ? ProcessEventContext::ImageProvider() : provider;
  }
  std::optional<int> CheckSystemCriticalProcess(std::uint32_t pid, std::uint32_t parent_pid,
                                                const std::wstring& path) override {
    sco_requests.push_back({pid, parent_pid, path});
    return sco_result;
  }
  bool IsMdrActive() override { return mdr_active; }
  bool TakeCreationTrace(std::uint32_t parent_pid, std::uint64_t parent_start,
                         std::uint64_t child_start, CreationTrace* out) override {
    if (!trace || trace->creator_pid != parent_pid || trace->creator_start_time != parent_start ||
        trace->child_start_time != child_start)
      return false;
    *out = *trace;
    trace.reset();
    return true;
  }

  struct ScoRequest {
    std::uint32_t pid, parent_pid;
    std::wstring path;
  };
  telemetry::broker::RecordingEventProcessor broker;
  system_audit::runtime_process_cache cache;
  FakeStore store;
  bool has_store = true;
  FakeProvider provider;
  // The context's own provider in place of the fake.
  bool default_provider = false;
  std::optional<int> sco_result;
  std::vector<ScoRequest> sco_requests;
  bool mdr_active = false;
  std::optional<CreationTrace> trace;
};

// A categorizer and a recognizer with fixed answers.
class FixedCategorizer : public interpreter::services::categorization::Categorizer {
 public:
  explicit FixedCategorizer(interpreter::services::categorization::CategorizeResult result)
      : result_(result) {}
  interpreter::services::categorization::CategorizeResult Categorize(
      const interpreter::services::categorization::CategorizeRequest& request) override {
    last = request;
    return result_;
  }
  interpreter::services::categorization::CategorizeRequest last;

 private:
  interpreter::services::categorization::CategorizeResult result_;
};

class FixedRecognizer : public interpreter::services::recognition::Recognizer {
 public:
  explicit FixedRecognizer(std::vector<std::wstring> files) : files_(std::move(files)) {}
  interpreter::services::recognition::RecognizeResult Recognize(
      const interpreter::services::recognition::RecognizeRequest&) const override {
    return {files_};
  }

 private:
  std::vector<std::wstring> files_;
};

class SensorManifestTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // OpenSSL's one-time set-up keeps error state on the thread that runs it.
    // Run it on the test's thread: a handler's pool thread is still alive at
    // exit, and LeakSanitizer reports what only that thread's keys hold.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
    ASSERT_EQ(platform::etw::InstallManifest(SENSOR_MANIFEST), 0u);
  }
  void TearDown() override {
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
    HostRootTest::TearDown();
  }
};

}  // namespace VELTA::BL::testing
