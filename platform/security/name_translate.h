// The directory's name translation object (ProgID "NameTranslate", interface
// IADsNameTranslate) over the domain table of account.h: a host outside a
// domain, or a domain without a directory entry, has no global catalog to
// reach, so Init answers 0x8007054B as Windows does on a workgroup computer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform::security {

inline constexpr LONG ADS_NAME_INITTYPE_DOMAIN = 1;
inline constexpr LONG ADS_NAME_INITTYPE_SERVER = 2;
inline constexpr LONG ADS_NAME_INITTYPE_GC = 3;
inline constexpr LONG ADS_NAME_TYPE_1779 = 1;
inline constexpr LONG ADS_NAME_TYPE_NT4 = 3;
inline constexpr LONG ADS_NAME_TYPE_GUID = 7;

// HRESULT_FROM_WIN32(ERROR_NO_SUCH_DOMAIN): the domain cannot be contacted.
inline constexpr HRESULT kNoSuchDomain = static_cast<HRESULT>(0x8007054Bu);
// HRESULT_FROM_WIN32(ERROR_DS_NAME_ERROR_NOT_FOUND).
inline constexpr HRESULT kNameNotFound = static_cast<HRESULT>(0x80072116u);
// CO_E_CLASSSTRING: no class is registered under the ProgID.
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);

class NameTranslate {
 public:
  // ADS_NAME_INITTYPE_GC with an empty path (the only form asked): S_OK when
  // the joined domain has directory entries, else kNoSuchDomain. Other types
  // give E_INVALIDARG.
  HRESULT Init(LONG init_type, std::wstring_view path);
  // ADS_NAME_TYPE_NT4 "DOMAIN\name": kNameNotFound unless the directory holds
  // it; E_FAIL before a successful Init.
  HRESULT Set(LONG format, std::wstring_view name);
  // The set name as ADS_NAME_TYPE_1779 (its DN), ADS_NAME_TYPE_GUID
  // ("{...}") or ADS_NAME_TYPE_NT4; E_FAIL before Set, E_INVALIDARG for other
  // forms.
  HRESULT Get(LONG format, std::wstring* name) const;

 private:
  bool initialized_ = false;
  std::wstring nt4_;
  std::wstring dn_;
  std::wstring guid_;
};

// CLSIDFromProgID("NameTranslate") followed by CoCreateInstance: a new
// object, CO_E_CLASSSTRING for another ProgID, or the code test control set.
HRESULT CreateNameTranslate(std::wstring_view prog_id, std::shared_ptr<NameTranslate>* object);

namespace testing {
// Creation (kCreate), Init or Set/Get fail with `result` (S_OK: works again).
enum class NameTranslateStep { kCreate, kInit, kSet, kGet };
void FailNameTranslate(NameTranslateStep step, HRESULT result);
void ResetNameTranslate();
}  // namespace testing

}  // namespace platform::security
