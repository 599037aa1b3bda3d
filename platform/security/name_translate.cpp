#include "platform/security/name_translate.h"

#include <map>
#include <mutex>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/security/account.h"

namespace platform::security {

namespace {

struct Faults {
  std::mutex mutex;
  std::map<testing::NameTranslateStep, HRESULT> results;
};
Faults& InjectedFaults() {
  static Faults faults;
  return faults;
}

HRESULT Injected(testing::NameTranslateStep step) {
  std::lock_guard lock(InjectedFaults().mutex);
  auto it = InjectedFaults().results.find(step);
  return it == InjectedFaults().results.end() ? S_OK : it->second;
}

}  // namespace

HRESULT NameTranslate::Init(LONG init_type, std::wstring_view /*path*/) {
  if (HRESULT hr = Injected(testing::NameTranslateStep::kInit); hr != S_OK) return hr;
  if (init_type != ADS_NAME_INITTYPE_GC && init_type != ADS_NAME_INITTYPE_DOMAIN &&
      init_type != ADS_NAME_INITTYPE_SERVER)
    return E_INVALIDARG;
  if (!DirectoryReachable()) return kNoSuchDomain;
  initialized_ = true;
  return S_OK;
}

HRESULT NameTranslate::Set(LONG format, std::wstring_view name) {
  if (HRESULT hr = Injected(testing::NameTranslateStep::kSet); hr != S_OK) return hr;
  if (!initialized_) return E_FAIL;
  if (format != ADS_NAME_TYPE_NT4) return E_INVALIDARG;
  auto entry = FindDirectoryEntry(name);
  if (!entry) return kNameNotFound;
  nt4_ = entry->nt4Name;
  dn_ = entry->dn;
  guid_ = FormatGuid(entry->guid);
  return S_OK;
}

HRESULT NameTranslate::Get(LONG format, std::wstring* name) const {
  if (name == nullptr) return E_POINTER;
  if (HRESULT hr = Injected(testing::NameTranslateStep::kGet); hr != S_OK) return hr;
  if (nt4_.empty()) return E_FAIL;
  switch (format) {
    case ADS_NAME_TYPE_1779:
      *name = dn_;
      return S_OK;
    case ADS_NAME_TYPE_GUID:
      *name = guid_;
      return S_OK;
    case ADS_NAME_TYPE_NT4:
      *name = nt4_;
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

HRESULT CreateNameTranslate(std::wstring_view prog_id, std::shared_ptr<NameTranslate>* object) {
  if (object == nullptr) return E_POINTER;
  object->reset();
  if (!EqualsNoCase(prog_id, L"NameTranslate")) return CO_E_CLASSSTRING;
  if (HRESULT hr = Injected(testing::NameTranslateStep::kCreate); hr != S_OK) return hr;
  *object = std::make_shared<NameTranslate>();
  return S_OK;
}

namespace testing {

void FailNameTranslate(NameTranslateStep step, HRESULT result) {
  std::lock_guard lock(InjectedFaults().mutex);
  if (result == S_OK) {
    InjectedFaults().results.erase(step);
  } else {
    InjectedFaults().results[step] = result;
  }
}

void ResetNameTranslate() {
  std::lock_guard lock(InjectedFaults().mutex);
  InjectedFaults().results.clear();
}

}  // namespace testing

}  // namespace platform::security
