// The driver's ports on a fresh machine, and clients that reach them as
// threads of a simulated service process: connections through the user-mode
// port library, commands as the table lays them out, receivers that answer
// verdict requests on their message-port connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/fltmgr/fltkernel.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/fltmgr/port_state.h"
#include "platform/kernel/process.h"
#include "platform/kernel/test_control.h"
#include "platform/security/sid.h"
#include "tavsen/ports/dispatcher.h"
#include "tavsen/ports/endpoints.h"
#include "tavsen/ports/verdicts.h"
#include "tavsen/process/process_commands.h"
#include "tavsen/process/process_table.h"
#include "tavsen/runtime/cookie_table.h"
#include "tavsen/testing/driver_test.h"
#include "velta/qvcomm/rpc_request.h"

namespace tavsen::testing {

namespace fu = platform::fltuser;

inline constexpr std::uint32_t kServiceUid = 1234;

inline ULONG U32(const std::vector<uint8_t>& bytes, size_t offset = 0) {
  ULONG v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}
inline ULONG64 U64(const std::vector<uint8_t>& bytes, size_t offset) {
  ULONG64 v;
  std::memcpy(&v, bytes.data() + offset, 8);
  return v;
}

inline HRESULT HresultOf(NTSTATUS status) {
  return platform::kernel::KsimHresultFromNtStatus(status);
}

// A command: the 12-byte header, then the payload (4-byte aligned storage).
class CommandBuffer {
 public:
  CommandBuffer(ULONG code, const std::vector<uint8_t>& payload) {
    words_.resize((12 + payload.size() + 3) / 4 + 1);
    const ULONG header[3] = {code, 0, static_cast<ULONG>(payload.size())};
    std::memcpy(words_.data(), header, 12);
    if (!payload.empty()) std::memcpy(bytes() + 12, payload.data(), payload.size());
    size_ = static_cast<ULONG>(12 + payload.size());
  }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }
  ULONG size() const { return size_; }
  void set_size(ULONG size) { size_ = size; }

 private:
  std::vector<ULONG> words_;
  ULONG size_;
};

template <class... T>
std::vector<uint8_t> Pack(T... values) {
  std::vector<uint8_t> bytes;
  (
      [&] {
        const auto* p = reinterpret_cast<const uint8_t*>(&values);
        bytes.insert(bytes.end(), p, p + sizeof values);
      }(),
      ...);
  return bytes;
}

inline std::vector<uint8_t> Registration(const std::u16string& name, ULONG cacheable, ULONG kinds,
                                         ULONG timeoutMs, const GUID* guid = nullptr) {
  std::vector<uint8_t> p(36 + name.size() * 2, 0);
  const ULONG fixed[4] = {guid ? 1u : 0u, cacheable, kinds, timeoutMs};
  std::memcpy(p.data(), fixed, 16);
  if (guid) std::memcpy(p.data() + 16, guid, 16);
  const ULONG length = static_cast<ULONG>(name.size() * 2);
  std::memcpy(p.data() + 32, &length, 4);
  std::memcpy(p.data() + 36, name.data(), length);
  if (p.size() < 40) p.resize(40, 0);
  return p;
}

struct CommandResult {
  HRESULT hr = E_FAIL;
  std::vector<uint8_t> output;
  DWORD returned = 0;
};

// One thread of the service: a command connection, optionally a message
// connection with a receiver answering verdict requests.
class ServiceThread {
 public:
  explicit ServiceThread(ULONG threadId) : tid_(threadId) {}
  ~ServiceThread() { Close(); }

  ULONG tid() const { return tid_; }
  HANDLE command() const { return command_; }

  // Runs f on a host thread that stands for the simulated thread.
  template <class F>
  void Run(F f) {
    std::thread worker([&] {
      platform::kernel::PETHREAD thread = nullptr;
      ASSERT_EQ(platform::kernel::PsLookupThreadByThreadId(platform::kernel::KsimIdToHandle(tid_),
                                                           &thread),
                STATUS_SUCCESS);
      {
        platform::kernel::KsimScopedContext scope(thread, platform::kernel::UserMode);
        f();
      }
      platform::kernel::ObDereferenceObject(thread);
    });
    worker.join();
  }

  HRESULT ConnectCommand() {
    HRESULT hr = E_FAIL;
    Run([&] {
      hr = fu::FilterConnectCommunicationPort(L"\\TavsenCommandPort", 0, nullptr, 0, nullptr,
                                              &command_);
    });
    return hr;
  }
  HRESULT ConnectMessage(ULONG revision = 512, WORD contextSize = 16) {
    HRESULT hr = E_FAIL;
    Run([&] {
      const ULONG context[4] = {0, revision, 0, 0};
      HANDLE port = nullptr;
      hr = fu::FilterConnectCommunicationPort(L"\\TavsenMessagePort", 0, context, contextSize,
                                              nullptr, &port);
      if (SUCCEEDED(hr)) message_ = port;
    });
    return hr;
  }

  CommandResult Send(ULONG code, const std::vector<uint8_t>& payload, DWORD outputSize = 0) {
    CommandBuffer buffer(code, payload);
    return SendBuffer(buffer, outputSize);
  }
  CommandResult SendBuffer(CommandBuffer& buffer, DWORD outputSize) {
    CommandResult r;
    std::vector<ULONG> out((outputSize + 3) / 4 + 1, 0);
    Run([&] {
      r.hr = fu::FilterSendMessage(command_, buffer.bytes(), buffer.size(),
                                   outputSize ? out.data() : nullptr, outputSize, &r.returned);
    });
    const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
    r.output.assign(bytes, bytes + outputSize);
    return r;
  }

  // Connects the message port and registers from this thread, then enables.
  HRESULT Register(const std::u16string& name, ULONG cacheable, ULONG kinds, ULONG timeoutMs,
                   const GUID* guid = nullptr) {
    if (!command_ && FAILED(ConnectCommand())) return E_FAIL;
    if (!message_ && FAILED(ConnectMessage())) return E_FAIL;
    const CommandResult r = Send(7, Registration(name, cacheable, kinds, timeoutMs, guid));
    if (FAILED(r.hr)) return r.hr;
    return Send(34, Pack(ULONG{1}, ULONG{0}, ULONG64{1}), 8).hr;
  }

  // Answers every request with what `answer` says: 0 sends no reply,
  // kShortReply a reply of 2 bytes.
  static constexpr ULONG kShortReply = 0xFFFFFFFF;
  void StartReceiver(std::function<ULONG(const std::vector<uint8_t>&)> answer) {
    answer_ = std::move(answer);
    receiver_ = std::thread([this, port = message_] { Receive(port); });
  }

  std::vector<std::vector<uint8_t>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool WaitForReceived(size_t count, int timeoutMs = 10000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return received_.size() >= count; });
  }

  void CloseMessage() {
    if (message_) platform::CloseHandle(message_);
    message_ = nullptr;
  }
  void CloseCommand() {
    if (command_) platform::CloseHandle(command_);
    command_ = nullptr;
  }
  void Close() {
    CloseCommand();
    if (message_) platform::CloseHandle(message_);
    message_ = nullptr;
    if (receiver_.joinable()) receiver_.join();
  }

 private:
  void Receive(HANDLE port) {
    std::vector<ULONG> buffer(65536 / 4);
    for (;;) {
      auto* header = reinterpret_cast<fu::FILTER_MESSAGE_HEADER*>(buffer.data());
      if (FAILED(fu::FilterGetMessage(port, header, 65536, nullptr))) return;
      const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data()) + 16;
      ULONG size = 0;
      std::memcpy(&size, bytes + 4, 4);
      std::vector<uint8_t> request(bytes, bytes + std::min<ULONG>(size, 65536 - 16));
      // What a receiver may rely on: the whole fixed part of the kind, the
      // size in the header, and, converted as the service converts it, every
      // reference inside the request.
      const ULONG kind = request.size() >= 12 ? U32(request, 8) : 99;
      static constexpr ULONG kFixed[3] = {kProcessStartFixedSize, kSectionFixedSize,
                                          kFileOpenFixedSize};
      std::vector<uint8_t> body(request.begin() + std::min<size_t>(32, request.size()),
                                request.end());
      if (kind > 2 || size < kFixed[kind] || size != request.size() ||
          !qvcomm::ConvertRequestPayloadTo32(kind, body.data(), body.size()) ||
          !qvcomm::RequestReferencesInside(kind, body.data(), body.size())) {
        ADD_FAILURE() << "malformed request of kind " << kind << ", " << size << " bytes";
      }
      const ULONG verdict = answer_(request);
      {
        std::lock_guard lock(mutex_);
        received_.push_back(request);
        changed_.notify_all();
      }
      if (verdict == 0) continue;  // no answer: the driver's time-out runs
      struct {
        fu::FILTER_REPLY_HEADER header;
        ULONG verdict;
      } reply{{0, header->MessageId}, verdict};
      const DWORD replySize = verdict == kShortReply ? sizeof reply.header + 2 : sizeof reply;
      fu::FilterReplyMessage(port, &reply.header, replySize);
    }
  }

  ULONG tid_;
  HANDLE command_ = nullptr;
  HANDLE message_ = nullptr;
  std::thread receiver_;
  std::function<ULONG(const std::vector<uint8_t>&)> answer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> received_;
};

class PortsTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    service_sid_ = platform::security::SidToBinary(platform::security::SidFromUid(kServiceUid));
    TavsenSetProductServiceSid(service_sid_.data());
    RegisterFilter();
    ASSERT_NE(filter_, nullptr);
    ASSERT_EQ(TavsenCreateCookieTable(128), STATUS_SUCCESS);
    ASSERT_EQ(TavsenInitEndpointTable(), STATUS_SUCCESS);
    ASSERT_EQ(TavsenCreateCommunicationPorts(filter_), STATUS_SUCCESS);
  }
  void TearDown() override {
    threads_.clear();
    TavsenCloseCommunicationPorts(0);
    platform::kernel::FltUnregisterFilter(filter_);
    AfterUnregister();
    TavsenCloseCommunicationPorts(1);
    TavsenTeardownEndpointTable();
    TavsenDestroyCookieTable();
    TavsenSetProductServiceSid(nullptr);
    DriverTest::TearDown();
  }

  virtual void RegisterFilter() {
    platform::kernel::FLT_REGISTRATION r{};
    r.Size = sizeof r;
    r.Version = platform::kernel::FLT_REGISTRATION_VERSION;
    ASSERT_EQ(platform::kernel::FltRegisterFilter(&driver_, &r, &filter_), STATUS_SUCCESS);
  }
  virtual void AfterUnregister() {}

  // A process of the service (LocalSystem unless another uid is named).
  ULONG StartService(std::uint32_t uid = 0, bool is32bit = false) {
    platform::kernel::test::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\Program Files\\velta\\velta.exe";
    start.commandLine = u"velta.exe";
    start.identity.uid = uid;
    start.identity.gid = uid;
    start.is32bit = is32bit;
    const auto outcome = platform::kernel::test::StartProcess(start);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    first_thread_[outcome.processId] = outcome.threadId;
    return outcome.processId;
  }
  // A new thread of the process (its first thread the first time).
  ServiceThread& Thread(ULONG processId) {
    ULONG tid = first_thread_[processId];
    if (tid) {
      first_thread_[processId] = 0;
    } else {
      tid = platform::kernel::test::CreateThread(processId, processId);
    }
    threads_.push_back(std::make_unique<ServiceThread>(tid));
    return *threads_.back();
  }

  std::vector<uint8_t> service_sid_;
  int driver_ = 0;
  platform::kernel::PFLT_FILTER filter_ = nullptr;
  std::map<ULONG, ULONG> first_thread_;
  std::vector<std::unique_ptr<ServiceThread>> threads_;
};

}  // namespace tavsen::testing
