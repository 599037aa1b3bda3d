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
#include "qel/modules/module_services.h"
#include "qel/modules/transport.h"
#include "qel/qel_env/offline_base.h"

namespace {

using ozu::result_t;
namespace result = ozu::result;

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
  explicit HipsRequester(ozu::IServiceLocator* locator) : services_(locator) {}

  result_t Construct(const vrd::HipsRequesterSettings* settings, std::uint32_t size) override {
    if (const result_t code = qel_module::CheckRecord(settings, size); ozu::Failed(code))
      return code;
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

  result_t ReadBase(std::vector<std::uint8_t>* bytes) const {
    return services_.ReadFile(path_, vrd::detail::kMaxOfflineBaseSize, bytes);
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

  // The reputation of the digest from the first route that answers; an
  // answer from a peer whose key is not pinned, of another request or not
  // well formed is never taken.
  result_t AskCloud(const std::uint8_t (&digest)[16], std::uint32_t timeout_ms,
                    vrd::HipsReply* reply) {
    ozu::types::vector_t<std::uint8_t> key;
    for (std::uint8_t b : digest) key.push_back(b);
    auto cache = qel_module::GetService<qel::IDataCache>(services_.locator());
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
    if (const result_t code = services_.Ask(
            std::move(request), qel::frames::Kind::kReputationAnswer, timeout_ms, &answer);
        ozu::Failed(code)) {
      return code;
    }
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

  qel_module::ModuleServices services_;
  std::mutex mutex_;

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
