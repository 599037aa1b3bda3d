// Our stand-in of the cloud client's "vrd" module: the HIPS requester answers
// reputation requests from the offline reputation database at its settings
// path first, and its update delegate takes a new database into use. The
// module links nothing of the host: files and text macros come from the
// locator's file factory and environment.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "component/ozu/environment.h"
#include "component/ozu/io.h"
#include "component/ozu/service_locator.h"
#include "component/sco/modules/module_object.h"
#include "qel/interfaces/cloud.h"
#include "qel/modules/id_object.h"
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
                       std::uint32_t) override {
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
    // No cloud endpoint is configured for this requester.
    return qel::cloud::kNoEndpoint;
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

  // The database's bytes, through the environment's macros and file factory.
  result_t ReadBase(std::vector<std::uint8_t>* bytes) const {
    ozu::types::wstring_t path = path_;
    if (auto environment = GetService<ozu::IEnvironment>(locator_.get())) {
      ozu::types::wstring_t expanded;
      if (environment->ExpandString(path_, &expanded) == result::kOk) path = expanded;
    }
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

  ozu::objptr<ozu::IServiceLocator> locator_;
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
