// Our stand-in of the cloud client's "vrd" module: the HIPS requester answers
// reputation requests from the offline reputation database at its settings
// path first, then from the data cache, then from the cloud over TLS to the
// endpoints of the client file, whose server keys the key file pins; its
// update delegate takes a new database into use. The module links nothing of
// the host: files, text macros, connections and the key store come from the
// locator's file factory and environment.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "component/ozu/environment.h"
#include "component/ozu/io.h"
#include "component/ozu/service_locator.h"
#include "component/sco/modules/module_object.h"
#include "qel/interfaces/client_services.h"
#include "qel/interfaces/cloud.h"
#include "qel/interfaces/environment.h"
#include "qel/interfaces/ids.h"
#include "qel/modules/client_config.h"
#include "qel/modules/frames.h"
#include "qel/modules/id_object.h"
#include "qel/modules/transport.h"
#include "qel/qel_env/offline_base.h"

namespace {

using ozu::result_t;
namespace result = ozu::result;

template <class I>
ozu::objptr<I> GetService(ozu::IServiceLocator* locator) {
  ozu::objptr<I> out;
  if (locator != nullptr) locator->GetService(I::kIid, 0, reinterpret_cast<void**>(out.Receive()));
  return out;
}

std::wstring FromUtf16(std::u16string_view text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

// The file name after the last separator.
std::u16string_view FileName(std::u16string_view path) {
  const std::size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string_view::npos ? path : path.substr(cut + 1);
}

bool SameNameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

class HipsRequester
    : public sco_module::ModuleObject<HipsRequester, vrd::IHipsRequester,
                                      vrd::IHipsRequesterConstruct, esm::IUpdateDelegate> {
 public:
  // Keeps the creating locator referenced, as the host's objects do; the
  // locator's shutdown releases the object.
  explicit HipsRequester(ozu::IServiceLocator* locator) : locator_(locator) {}

  result_t Construct(const vrd::HipsRequesterSettings* settings, std::uint32_t size) override {
    if (settings == nullptr || size != sizeof(vrd::HipsRequesterSettings)) {
      return result::kInvalidArgument;
    }
    std::lock_guard lock(mutex_);
    path_ = settings->offline_base_path;
    constructed_ = true;
    return result::kOk;
  }

  result_t SyncRequest(const vrd::HipsRequest* request, vrd::HipsReply* reply,
                       std::uint32_t timeout_ms) override {
    if (request == nullptr || reply == nullptr || request->digest == nullptr) {
      return result::kInvalidArgument;
    }
    std::uint8_t digest[16];
    std::memcpy(digest, request->digest, sizeof digest);
    {
      std::lock_guard lock(mutex_);
      if (!constructed_) return result::kNotInitialized;
      if (!tried_) {
        tried_ = true;
        std::vector<std::uint8_t> bytes;
        if (ozu::Succeeded(ReadBase(&bytes))) Load(std::move(bytes));
      }
      std::uint8_t verdict = 0;
      if (base_ && base_->Lookup(digest, &verdict)) {
        *reply = vrd::HipsReply{};
        reply->status[1] = verdict;
        reply->answered = true;
        return result::kOk;
      }
    }
    return AskCloud(digest, timeout_ms, reply);
  }

  result_t VerifyUpdate(const esm::FileGroupList& groups) override {
    std::lock_guard lock(mutex_);
    if (!constructed_) return result::kNotInitialized;
    if (!Names(groups)) return result::kOk;
    std::vector<std::uint8_t> bytes;
    if (const result_t code = ReadBase(&bytes); ozu::Failed(code)) return code;
    return bytes == loaded_ ? result::kOk : qel::cloud::kUpdateHandlingDue;
  }

  result_t HandleUpdate(const esm::FileGroupList& groups) override {
    std::lock_guard lock(mutex_);
    if (!constructed_) return result::kNotInitialized;
    if (!Names(groups)) return result::kOk;
    std::vector<std::uint8_t> bytes;
    if (const result_t code = ReadBase(&bytes); ozu::Failed(code)) return code;
    tried_ = true;
    return Load(std::move(bytes));
  }

 private:
  // Whether a group of the update names the database's file.
  bool Names(const esm::FileGroupList& groups) const {
    const std::u16string_view name = FileName(path_.view());
    for (const esm::FileGroup& group : groups) {
      for (const esm::FileEntry& entry : group.files) {
        if (SameNameIgnoringCase(FileName(entry.target.view()), name)) return true;
      }
    }
    return false;
  }

  result_t ReadBase(std::vector<std::uint8_t>* bytes) const { return ReadFile(path_, bytes); }

  // The path with the environment's macros replaced; `replaced` says whether
  // any was.
  ozu::types::wstring_t Expand(const ozu::types::wstring_t& text, bool* replaced = nullptr) const {
    if (replaced) *replaced = false;
    if (auto environment = GetService<ozu::IEnvironment>(locator_.get())) {
      ozu::types::wstring_t expanded;
      if (environment->ExpandString(text, &expanded) == result::kOk) {
        if (replaced) *replaced = true;
        return expanded;
      }
    }
    return text;
  }

  // A file's bytes, through the environment's macros and file factory.
  result_t ReadFile(const ozu::types::wstring_t& name, std::vector<std::uint8_t>* bytes) const {
    const ozu::types::wstring_t path = Expand(name);
    auto files = GetService<ozu::IFileFactory>(locator_.get());
    if (!files) return result::kInterfaceNotSupported;
    ozu::objptr<ozu::IIO> io;
    if (const result_t code =
            files->CreateFile(FromUtf16(path.view()), ozu::io::kRead | ozu::io::kShareRead,
                              ozu::io::kOpenExisting, 0, io.Receive());
        ozu::Failed(code)) {
      return code;
    }
    std::uint64_t size = 0;
    if (const result_t code = io->GetSize(&size); ozu::Failed(code)) return code;
    if (size > vrd::detail::kMaxOfflineBaseSize) return result::kUnexpected;
    bytes->resize(static_cast<std::size_t>(size));
    std::uint32_t got = 0;
    if (size > 0) {
      if (const result_t code = io->Read(bytes->data(), static_cast<std::uint32_t>(size), &got);
          ozu::Failed(code)) {
        return code;
      }
    }
    return got == size ? result::kOk : result::kUnexpected;
  }

  // A malformed database leaves the one in use.
  result_t Load(std::vector<std::uint8_t> bytes) {
    try {
      base_.emplace(vrd::detail::offline_base::FromBytes(bytes));
      loaded_ = std::move(bytes);
      return result::kOk;
    } catch (const vrd::detail::vrd_exception& e) {
      return e.code();
    }
  }

  // The client file and the pinned server keys, read once.
  struct Cloud {
    bool read_ok = false;     // the client file was read
    bool configured = false;  // and server keys were pinned
    qel::config::ClientConfig config;
    std::vector<ozu::types::vector_t<std::uint8_t>> pins;
  };

  const Cloud& CloudSettings() {
    std::lock_guard lock(mutex_);
    if (cloud_read_) return cloud_;
    cloud_read_ = true;
    std::vector<std::uint8_t> bytes;
    if (ozu::Failed(ReadFile(u"%Data%\\Qel\\%QelClntConfigName%", &bytes)) ||
        !qel::config::ParseClientConfig(bytes, &cloud_.config)) {
      return cloud_;
    }
    cloud_.read_ok = true;
    bool named = false;
    ozu::types::wstring_t keys = Expand(u"%QelClntKeysFileName%", &named);
    if (!named) keys = u"qelcliwin32keys.dat";
    ozu::types::wstring_t key_path = u"%Data%\\Qel\\";
    key_path.append(keys.view());
    auto services = ClientServices();
    ozu::objptr<qel::secman::IKeyStore> store;
    if (!services || ozu::Failed(services->OpenKeyStore(Expand(key_path), store.Receive()))) {
      return cloud_;
    }
    struct Visitor : qel::secman::IKeyVisitor {
      std::vector<ozu::types::vector_t<std::uint8_t>>* pins;
      result_t Visit(const qel::secman::CryptoKeyInfo& key) override {
        for (const crypto::KeyData& data : key.pubKeys) pins->push_back(data.data);
        return result::kOk;
      }
    } visitor;
    visitor.pins = &cloud_.pins;
    store->EnumKeys(&visitor);
    cloud_.configured = !cloud_.pins.empty();
    return cloud_;
  }

  // The environment object itself (the locator's own environment only
  // forwards its macros) lends the host's services.
  ozu::objptr<qel::host::IClientServices> ClientServices() const {
    ozu::objptr<ozu::IEnvironment> environment;
    ozu::objptr<qel::host::IClientServices> services;
    if (ozu::Succeeded(locator_->GetService(ozu::IEnvironment::kIid, qel::ids::kEnvironmentClass,
                                            reinterpret_cast<void**>(environment.Receive()))) &&
        environment) {
      environment->QueryInterface(qel::host::IClientServices::kIid,
                                  reinterpret_cast<void**>(services.Receive()));
    }
    return services;
  }

  void Report(const std::string& text, bool connected) const {
    ozu::objptr<tp::ITransportNotifier> notifier;
    if (ozu::Failed(locator_->GetService(tp::ITransportNotifier::kIid,
                                         tp::ITransportNotifier::kClass,
                                         reinterpret_cast<void**>(notifier.Receive()))) ||
        !notifier) {
      return;
    }
    const ozu::types::string_t address(text.c_str());
    if (connected) {
      notifier->on_succeeded_connect(address);
    } else {
      notifier->on_failed_connect(address);
    }
  }

  // The reputation of the digest from the first route that answers; an
  // answer from a peer whose key is not pinned, of another request or not
  // well formed is never taken.
  result_t AskCloud(const std::uint8_t (&digest)[16], std::uint32_t timeout_ms,
                    vrd::HipsReply* reply) {
    ozu::types::vector_t<std::uint8_t> key;
    for (std::uint8_t b : digest) key.push_back(b);
    auto cache = GetService<qel::IDataCache>(locator_.get());
    if (cache) {
      ozu::types::vector_t<std::uint8_t> value;
      std::uint32_t remaining = 0;
      if (cache->Get(key, &value, &remaining) == result::kOk && value.size() == 1) {
        *reply = vrd::HipsReply{};
        reply->status[1] = value[0];
        reply->ttl_seconds = remaining;
        reply->answered = true;
        return result::kOk;
      }
    }
    const Cloud& cloud = CloudSettings();
    auto services = ClientServices();
    if (!services) return qel::cloud::kNoEndpoint;
    qel::transport::Routes routes;
    routes.config = cloud.config;
    routes.pins = cloud.pins;
    ozu::objptr<qel::IQelRoutes> qel_client;
    if (ozu::Succeeded(locator_->GetService(qel::IQelRoutes::kIid, qel::cloud::ids::kQelClientClass,
                                            reinterpret_cast<void**>(qel_client.Receive()))) &&
        qel_client) {
      qel_client->GetSettings(&routes.qel);
    }
    const bool proxies = routes.qel != nullptr && routes.qel->use_proxies == 1;
    if (!cloud.read_ok || (!proxies && !cloud.configured)) return qel::cloud::kNoEndpoint;
    if (cloud.config.request_timeout_ms != 0) {
      timeout_ms = std::min(timeout_ms, cloud.config.request_timeout_ms);
    }
    qel::frames::Frame request{qel::frames::Kind::kReputationRequest, 0, {}};
    auto put32 = [&request](std::uint32_t v) {
      for (int i = 0; i < 4; ++i)
        request.payload.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(qel::cloud::kReputationRequestType);
    put32(1);
    put32(16);
    request.payload.insert(request.payload.end(), digest, digest + 16);
    qel::frames::Frame answer;
    const result_t code = qel::transport::Ask(
        services.get(), routes, std::move(request),
        qel::transport::Clock::now() + std::chrono::milliseconds(timeout_ms), &answer,
        [this](const std::string& address, bool connected) { Report(address, connected); });
    if (ozu::Failed(code)) return code;
    std::uint8_t status = 0;
    std::uint32_t ttl = 0;
    if (!ReadAnswer(answer, &status, &ttl)) return qel::cloud::kNoEndpoint;
    if (cache && ttl > 0) cache->Set(key, ozu::types::vector_t<std::uint8_t>{status}, ttl);
    *reply = vrd::HipsReply{};
    reply->status[1] = status;
    reply->ttl_seconds = ttl;
    reply->answered = true;
    return result::kOk;
  }

  // The answer record: type id, two fields, the status and the time to live.
  static bool ReadAnswer(const qel::frames::Frame& answer, std::uint8_t* status,
                         std::uint32_t* ttl) {
    if (answer.kind != qel::frames::Kind::kReputationAnswer || answer.payload.size() != 16) {
      return false;
    }
    auto u32 = [&answer](std::size_t at) {
      const std::uint8_t* p = answer.payload.data() + at;
      return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
             std::uint32_t{p[3]} << 24;
    };
    if (u32(0) != qel::cloud::kReputationAnswerType || u32(4) != 2 || u32(8) > 0xFF) return false;
    *status = static_cast<std::uint8_t>(u32(8));
    *ttl = u32(12);
    return true;
  }

  ozu::objptr<ozu::IServiceLocator> locator_;
  std::mutex mutex_;
  bool cloud_read_ = false;
  Cloud cloud_;

  bool constructed_ = false;
  bool tried_ = false;
  ozu::types::wstring_t path_;
  std::optional<vrd::detail::offline_base> base_;
  std::vector<std::uint8_t> loaded_;
};

ozu::IObject* Make(std::uint32_t class_id, ozu::IServiceLocator* locator) {
  if (class_id == qel::cloud::ids::kHipsRequesterClass) {
    return static_cast<vrd::IHipsRequester*>(new HipsRequester(locator));
  }
  const auto* row = qel_module::FindClass("vrd", class_id);
  return row ? new qel_module::IdObject(*row) : nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ozu::result_t ozuGetObjectFactory(
    ozu::IServiceLocator*, std::uint32_t class_id, ozu::IObjectFactory** out) {
  if (qel_module::FindClass("vrd", class_id) == nullptr) return result::kNotFound;
  return qel_module::GetFactory(class_id, Make, out);
}
