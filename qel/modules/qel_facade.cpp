// Our stand-in of the cloud client's "qel_facade" module. The Qel client
// keeps the settings its construct caller hands it, lends them to the modules
// that connect as it does and carries synchronous service requests; the
// classes the system registers but never calls answer their interface ids.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/ozu_utils/services.h"
#include "component/sco/modules/module_object.h"
#include "qel/interfaces/cloud.h"
#include "qel/interfaces/environment.h"
#include "qel/interfaces/serializer.h"
#include "qel/interfaces/threads.h"
#include "qel/modules/client_config.h"
#include "qel/modules/id_object.h"
#include "qel/modules/module_services.h"

namespace {

using ozu::result_t;
namespace result = ozu::result;

// A service request's time-out when the client file sets none.
constexpr std::uint32_t kServiceTimeoutMs = 30000;

class QelClient
    : public qel_module::ClassObject<QelClient, qel::cloud::ids::kQelClientClass,
                                     qel::IQelConstruct, qel::IQelRoutes,
                                     qel::ISyncSerializableSender, ozu_utils::IShutdown> {
 public:
  explicit QelClient(ozu::IServiceLocator* locator) : services_(locator) {}
  ~QelClient() override { Shutdown(); }

  // Ends the pings; the locator's shutdown calls it.
  result_t Shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (pinger_.joinable() && pinger_.get_id() != std::this_thread::get_id()) pinger_.join();
    return result::kOk;
  }

  // The request frame: u32 length and bytes of the service name, then the
  // request record; the response frame holds the response record.
  result_t Send(const ozu::types::string_t& service, std::uint32_t, const void* request,
                const ozu::SerObjDescriptor* request_type, void* response,
                const ozu::SerObjDescriptor* response_type, void*, std::uint32_t) override {
    if (request == nullptr || request_type == nullptr || response == nullptr ||
        response_type == nullptr || service.size() == 0 || service.size() > 256) {
      return result::kInvalidArgument;
    }
    auto serializer = qel_module::GetService<ozu::IBinarySerializer>(services_.locator());
    auto allocator = qel_module::GetService<ozu::IAllocator>(services_.locator());
    if (!serializer || !allocator) return result::kInterfaceNotSupported;

    qel::frames::Frame frame{qel::frames::Kind::kServiceRequest, 0, {}};
    const auto size = static_cast<std::uint32_t>(service.size());
    for (int i = 0; i < 4; ++i) frame.payload.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    frame.payload.insert(frame.payload.end(), service.data(), service.data() + service.size());
    void* encoded = nullptr;
    std::uint32_t encoded_size = 0;
    if (const result_t code =
            serializer->Serialize(request, request_type, allocator.get(), &encoded, &encoded_size);
        ozu::Failed(code)) {
      return code;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(encoded);
    frame.payload.insert(frame.payload.end(), bytes, bytes + encoded_size);
    allocator->Free(encoded);

    qel::frames::Frame answer;
    if (const result_t code =
            services_.Ask(std::move(frame), qel::frames::Kind::kServiceResponse, kServiceTimeoutMs,
                          &answer, constructed() ? &settings_ : nullptr);
        ozu::Failed(code)) {
      return code;
    }
    return serializer->Deserialize(answer.payload.data(),
                                   static_cast<std::uint32_t>(answer.payload.size()), response_type,
                                   response);
  }

  result_t Construct(const qel::QelSettings* settings, std::uint32_t size) override {
    if (const result_t code = qel_module::CheckRecord(settings, size); ozu::Failed(code))
      return code;
    std::lock_guard lock(mutex_);
    if (constructed_) return result::kAlreadyDone;
    settings_ = *settings;
    constructed_ = true;
    // Pings at the client file's interval, when it gives one.
    qel::transport::Routes routes;
    if (services_.ReadRoutes(&routes, false) && routes.config.ping_interval_ms > 0 && !stopping_) {
      ping_interval_ms_ = routes.config.ping_interval_ms;
      try {
        pinger_ = std::thread([this] { Pings(); });
      } catch (...) {
        return result::kOutOfMemory;
      }
    }
    return result::kOk;
  }

  // The settings never change once constructed, so the pointer stays valid.
  result_t GetSettings(const qel::QelSettings** out) override {
    if (out == nullptr) return result::kInvalidArgument;
    std::lock_guard lock(mutex_);
    if (!constructed_) return result::kNotInitialized;
    *out = &settings_;
    return result::kOk;
  }

 private:
  bool constructed() {
    std::lock_guard lock(mutex_);
    return constructed_;
  }

  // Each round: started, a ping to the routes, finished with whether a pong
  // came, told to the ping-events service.
  void Pings() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      auto events = qel_module::GetService<qel::IQelPingEvents>(services_.locator(),
                                                                qel::IQelPingEvents::kClass);
      if (events) events->OnPingStarted();
      qel::frames::Frame answer;
      const bool ok =
          ozu::Succeeded(services_.Ask({qel::frames::Kind::kPing, 0, {}}, qel::frames::Kind::kPong,
                                       kServiceTimeoutMs, &answer, &settings_));
      if (events) events->OnPingFinished(ok);
      events.reset();
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(ping_interval_ms_),
                     [this] { return stopping_; });
    }
  }

  qel_module::ModuleServices services_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool constructed_ = false;
  bool stopping_ = false;
  std::uint32_t ping_interval_ms_ = 0;
  std::thread pinger_;
  qel::QelSettings settings_;
};

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The statistics switch of the helper file (read once) and the names of the
// kinds sent.
class QelChecker : public qel_module::ClassObject<QelChecker, qel::cloud::ids::kQelCheckerClass,
                                                  qel::IQelChecker, IQelSendInfoUpdater,
                                                  qel::IQelCheckerConstruct> {
 public:
  explicit QelChecker(ozu::IServiceLocator* locator) : services_(locator) {}

  result_t Construct(const qel::QelCheckerSettings* settings, std::uint32_t size) override {
    return qel_module::CheckRecord(settings, size);
  }

  // A missing or malformed helper file enables nothing.
  result_t IsStatisticEnabled(const ozu::types::wstring_t& name) override {
    std::lock_guard lock(mutex_);
    if (!read_) {
      read_ = true;
      std::vector<std::uint8_t> bytes;
      if (ozu::Failed(services_.ReadFile(u"%Data%%QelHlpFileName%", 1u << 20, &bytes)) ||
          !qel::config::ParseHelperConfig(bytes, &enabled_)) {
        enabled_.clear();
      }
    }
    const std::string wanted = Narrow(name.view());
    for (const std::string& each : enabled_) {
      if (each == wanted) return result::kOk;
    }
    return result::kFalse;
  }

  result_t OnSent(const ozu::types::wstring_t& name) override {
    std::lock_guard lock(mutex_);
    const std::string text = Narrow(name.view());
    for (const std::string& each : sent_) {
      if (each == text) return result::kOk;
    }
    sent_.push_back(text);
    return result::kOk;
  }

 private:
  qel_module::ModuleServices services_;
  std::mutex mutex_;
  bool read_ = false;
  std::vector<std::string> enabled_;
  std::vector<std::string> sent_;
};

// Statistics frames: u32 id, u32 length and bytes of the name, the buffer;
// the cloud acknowledges each.
class StatSender : public qel_module::ClassObject<StatSender, qel::cloud::ids::kStatSenderClass,
                                                  IQelStatSenderBuff2> {
 public:
  explicit StatSender(ozu::IServiceLocator* locator) : services_(locator) {}

  result_t SendBuffer(std::uint32_t id, const void* data, std::uint32_t size,
                      const ozu::types::wstring_t& name) override {
    if ((data == nullptr && size > 0) || size > qel::frames::kMaxFrameLength / 2) {
      return result::kInvalidArgument;
    }
    qel::frames::Frame frame{qel::frames::Kind::kStatistics, 0, {}};
    auto put32 = [&frame](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) frame.payload.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::string text = Narrow(name.view());
    put32(id);
    put32(static_cast<std::uint32_t>(text.size()));
    frame.payload.insert(frame.payload.end(), text.begin(), text.end());
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    frame.payload.insert(frame.payload.end(), bytes, bytes + size);
    qel::frames::Frame answer;
    return services_.Ask(std::move(frame), qel::frames::Kind::kStatisticsAck, kServiceTimeoutMs,
                         &answer);
  }

 private:
  qel_module::ModuleServices services_;
};

// Uploads of a stream in chunks: u32 length and bytes of the upload name, u64
// offset, u8 flags (1: the last chunk, 2: a digest follows), the 16-byte
// digest of an asynchronous upload, the bytes; the cloud acknowledges each.
// The asynchronous form runs on the locator's thread pool, whose threads the
// locator's shutdown joins.
class P2pSender : public sco_module::ModuleObject<P2pSender, qel::IP2PSender, qel::IP2PSenderAsync,
                                                  qel::IP2pConstruct> {
 public:
  explicit P2pSender(ozu::IServiceLocator* locator) : services_(locator) {}

  result_t Construct(const qel::P2pSettings* settings, std::uint32_t size) override {
    return qel_module::CheckRecord(settings, size);
  }

  result_t Send(ozu::IIO* stream, const char* upload_name, std::uint32_t) override {
    if (stream == nullptr || upload_name == nullptr) return result::kInvalidArgument;
    return Upload(stream, upload_name, nullptr);
  }

  result_t Send(std::uint32_t, std::uint32_t, const std::uint8_t (*digest)[16], ozu::IIO* stream,
                const char* upload_name, std::uint32_t, std::uint32_t) override {
    if (stream == nullptr || upload_name == nullptr) return result::kInvalidArgument;
    auto pool = qel_module::GetService<ozu::IThreadPool>(services_.locator());
    if (!pool) return result::kInterfaceNotSupported;
    auto* work = new Work{ozu::objptr<P2pSender>(this),
                          ozu::objptr<ozu::IIO>(stream),
                          upload_name,
                          {},
                          digest != nullptr};
    if (digest != nullptr) std::memcpy(work->digest, *digest, sizeof work->digest);
    const result_t code = pool->QueueWork(&P2pSender::Run, work);
    if (ozu::Failed(code)) delete work;
    return code;
  }

 private:
  static constexpr std::uint32_t kChunk = 256 * 1024;

  struct Work {
    ozu::objptr<P2pSender> sender;
    ozu::objptr<ozu::IIO> stream;
    std::string name;
    std::uint8_t digest[16];
    bool has_digest;
  };

  static void Run(void* context) {
    std::unique_ptr<Work> work(static_cast<Work*>(context));
    work->sender->Upload(work->stream.get(), work->name, work->has_digest ? work->digest : nullptr);
  }

  result_t Upload(ozu::IIO* stream, const std::string& name, const std::uint8_t* digest) {
    if (name.empty() || name.size() > 1024) return result::kInvalidArgument;
    std::uint64_t position = 0;
    if (const result_t code = stream->Seek(0, 0, &position); ozu::Failed(code)) return code;
    std::uint64_t size = 0;
    if (const result_t code = stream->GetSize(&size); ozu::Failed(code)) return code;
    std::vector<std::uint8_t> chunk(kChunk);
    std::uint64_t offset = 0;
    do {
      const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, size - offset));
      std::uint32_t got = 0;
      if (want > 0) {
        if (const result_t code = stream->Read(chunk.data(), want, &got); ozu::Failed(code)) {
          return code;
        }
        if (got != want) return result::kUnexpected;
      }
      qel::frames::Frame frame{qel::frames::Kind::kP2pChunk, 0, {}};
      auto put = [&frame](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
          frame.payload.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      };
      put(name.size(), 4);
      frame.payload.insert(frame.payload.end(), name.begin(), name.end());
      put(offset, 8);
      put((offset + got == size ? 1 : 0) | (digest != nullptr ? 2 : 0), 1);
      if (digest != nullptr) frame.payload.insert(frame.payload.end(), digest, digest + 16);
      frame.payload.insert(frame.payload.end(), chunk.begin(), chunk.begin() + got);
      qel::frames::Frame answer;
      if (const result_t code = services_.Ask(std::move(frame), qel::frames::Kind::kP2pAck,
                                              kServiceTimeoutMs, &answer);
          ozu::Failed(code)) {
        return code;
      }
      offset += got;
    } while (offset < size);
    return result::kOk;
  }

  qel_module::ModuleServices services_;
};

// Discovery over HTTPS with the key file's server keys pinned; the endpoints
// it names are kept for the modules' requests until the configuration files
// are handled again. Its update delegate compares the configuration group's
// files with those it read.
class Discovery
    : public sco_module::ModuleObject<Discovery, qel::IDiscovery, esm::IUpdateDelegate,
                                      qel::IDiscoveryConstruct, qel::IDiscoveredEndpoints> {
 public:
  explicit Discovery(ozu::IServiceLocator* locator) : services_(locator) {}

  result_t Construct(const qel::DiscoverySettings* settings, std::uint32_t size) override {
    if (const result_t code = qel_module::CheckRecord(settings, size); ozu::Failed(code))
      return code;
    std::lock_guard lock(mutex_);
    constructed_ = true;
    return result::kOk;
  }

  result_t Discover(ozu::types::vector_t<ozu::types::string_t>* endpoints) override {
    if (endpoints == nullptr) return result::kInvalidArgument;
    qel::transport::Routes routes;
    if (!services_.ReadRoutes(&routes, false)) return qel::cloud::kNoEndpoint;
    std::string host, path;
    std::uint16_t port = 443;
    if (!SplitAddress(routes.config.discovery, &host, &port, &path)) return qel::cloud::kNoEndpoint;
    auto client = services_.ClientServices();
    if (!client) return qel::cloud::kNoEndpoint;
    ozu::objptr<qel::host::IChannel> channel;
    const std::uint32_t timeout = routes.config.request_timeout_ms != 0
                                      ? routes.config.request_timeout_ms
                                      : kServiceTimeoutMs;
    const std::string address = host + ":" + std::to_string(port);
    if (ozu::Failed(client->OpenTls(host.c_str(), port, routes.pins.data(),
                                    static_cast<std::uint32_t>(routes.pins.size()), timeout,
                                    channel.Receive()))) {
      services_.Report(address, false);
      return qel::cloud::kNoEndpoint;
    }
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (ozu::Failed(channel->Send(request.data(), static_cast<std::uint32_t>(request.size())))) {
      services_.Report(address, false);
      return qel::cloud::kNoEndpoint;
    }
    std::string reply;
    for (;;) {
      char chunk[4096];
      std::uint32_t got = 0;
      if (ozu::Failed(channel->Receive(chunk, sizeof chunk, timeout, &got))) {
        services_.Report(address, false);
        return qel::cloud::kNoEndpoint;
      }
      if (got == 0) break;
      reply.append(chunk, got);
      if (reply.size() > 65536) return qel::cloud::kNoEndpoint;
    }
    const std::size_t body = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12 || reply.compare(9, 3, "200") != 0 ||
        body == std::string::npos) {
      services_.Report(address, false);
      return qel::cloud::kNoEndpoint;
    }
    services_.Report(address, true);
    endpoints->clear();
    std::size_t at = body + 4;
    while (at < reply.size()) {
      std::size_t end = reply.find('\n', at);
      if (end == std::string::npos) end = reply.size();
      const std::string line = reply.substr(at, end - at);
      if (!line.empty()) endpoints->push_back(ozu::types::string_t(line.c_str()));
      at = end + 1;
    }
    return result::kOk;
  }

  // One discovery at a time; a failed one is tried again at the next call.
  result_t GetEndpoints(ozu::types::vector_t<ozu::types::string_t>* out) override {
    if (out == nullptr) return result::kInvalidArgument;
    std::lock_guard lock(discovered_mutex_);
    if (!discovered_) {
      ozu::types::vector_t<ozu::types::string_t> endpoints;
      if (ozu::Failed(Discover(&endpoints))) {
        out->clear();
        return result::kOk;
      }
      endpoints_ = std::move(endpoints);
      discovered_ = true;
    }
    *out = endpoints_;
    return result::kOk;
  }

  result_t VerifyUpdate(const esm::FileGroupList& groups) override {
    std::lock_guard lock(mutex_);
    if (!constructed_) return result::kNotInitialized;
    for (const esm::FileGroup& group : groups) {
      for (const esm::FileEntry& entry : group.files) {
        std::vector<std::uint8_t> bytes;
        ReadGroupFile(entry.target, &bytes);
        const auto it = loaded_.find(std::u16string(entry.target.view()));
        if (it == loaded_.end() || it->second != bytes) return qel::cloud::kUpdateHandlingDue;
      }
    }
    return result::kOk;
  }

  result_t HandleUpdate(const esm::FileGroupList& groups) override {
    std::lock_guard lock(mutex_);
    if (!constructed_) return result::kNotInitialized;
    for (const esm::FileGroup& group : groups) {
      for (const esm::FileEntry& entry : group.files) {
        std::vector<std::uint8_t> bytes;
        ReadGroupFile(entry.target, &bytes);
        loaded_[std::u16string(entry.target.view())] = std::move(bytes);
      }
    }
    // The discovery address may have changed with the files.
    std::lock_guard discovered(discovered_mutex_);
    discovered_ = false;
    return result::kOk;
  }

 private:
  // "https://host:port/path"; the port defaults to 443.
  static bool SplitAddress(const std::string& url, std::string* host, std::uint16_t* port,
                           std::string* path) {
    constexpr std::string_view kScheme = "https://";
    if (url.rfind(kScheme, 0) != 0) return false;
    const std::size_t slash = url.find('/', kScheme.size());
    const std::string authority = url.substr(kScheme.size(), slash - kScheme.size());
    *path = slash == std::string::npos ? "/" : url.substr(slash);
    if (authority.find(':') == std::string::npos) {
      *host = authority;
      return !host->empty();
    }
    qel::config::Endpoint endpoint;
    if (!qel::config::ParseHostPort(authority, &endpoint)) return false;
    *host = endpoint.host;
    *port = endpoint.port;
    return true;
  }

  // A file of the group in the cloud data folder; a missing one reads empty.
  void ReadGroupFile(const ozu::types::wstring_t& name, std::vector<std::uint8_t>* bytes) const {
    ozu::types::wstring_t path = u"%Data%";
    path.append(name.view());
    if (ozu::Failed(services_.ReadFile(path, 1u << 24, bytes))) bytes->clear();
  }

  qel_module::ModuleServices services_;
  std::mutex mutex_;
  bool constructed_ = false;
  std::map<std::u16string, std::vector<std::uint8_t>> loaded_;
  std::mutex discovered_mutex_;  // taken after mutex_, never before
  bool discovered_ = false;
  ozu::types::vector_t<ozu::types::string_t> endpoints_;
};

bool Makes(std::uint32_t class_id) {
  return class_id == qel::cloud::ids::kQelClientClass ||
         class_id == qel::cloud::ids::kQelCheckerClass ||
         class_id == qel::cloud::ids::kStatSenderClass ||
         class_id == qel::cloud::ids::kP2pSenderClass ||
         class_id == qel::cloud::ids::kDiscoveryClass ||
         qel_module::FindClass("qel_facade", class_id) != nullptr;
}

ozu::IObject* Make(std::uint32_t class_id, ozu::IServiceLocator* locator) {
  if (class_id == qel::cloud::ids::kQelClientClass) {
    return static_cast<qel::IQelConstruct*>(new QelClient(locator));
  }
  if (class_id == qel::cloud::ids::kQelCheckerClass) {
    return static_cast<qel::IQelChecker*>(new QelChecker(locator));
  }
  if (class_id == qel::cloud::ids::kDiscoveryClass) {
    return static_cast<qel::IDiscovery*>(new Discovery(locator));
  }
  if (class_id == qel::cloud::ids::kP2pSenderClass) {
    return static_cast<qel::IP2PSender*>(new P2pSender(locator));
  }
  if (class_id == qel::cloud::ids::kStatSenderClass) {
    return static_cast<IQelStatSenderBuff2*>(new StatSender(locator));
  }
  const auto* row = qel_module::FindClass("qel_facade", class_id);
  if (row == nullptr) return nullptr;
  if (class_id == qel::cloud::ids::kPQueueSenderClass) {
    return new qel_module::ConstructedObject<qel::IPQueueSenderConstruct,
                                             qel::PQueueSenderSettings>(*row);
  }
  if (class_id == qel::vrd4urls::kVrdForUrlClass) {
    return new qel_module::ConstructedObject<qel::vrd4urls::IVrdForUrlConstruct,
                                             qel::vrd4urls::VrdForUrlSettings>(*row);
  }
  return new qel_module::IdObject(*row);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ozu::result_t ozuGetObjectFactory(
    ozu::IServiceLocator*, std::uint32_t class_id, ozu::IObjectFactory** out) {
  if (!Makes(class_id)) return result::kNotFound;
  return qel_module::GetFactory(class_id, Make, out);
}
