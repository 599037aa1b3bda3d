// The WMI client calls the product makes: a locator connects to ROOT\CIMV2,
// the connection runs WQL queries (wql.h), and an enumerator hands the result
// objects out one by one. Classes are served from the host's own state
// (host_classes.h). Every call answers with the WBEM HRESULT Windows gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::wmi {

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT WBEM_S_TIMEDOUT = 0x00040004;
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018u);

inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_FLAG_ENSURE_LOCATABLE = 0x100;
inline constexpr LONG WBEM_INFINITE = -1;

// CIM types of the properties the classes carry.
using CIMTYPE = LONG;
inline constexpr CIMTYPE CIM_STRING = 8;
inline constexpr CIMTYPE CIM_BOOLEAN = 11;
inline constexpr CIMTYPE CIM_UINT32 = 19;
inline constexpr CIMTYPE CIM_FLAG_ARRAY = 0x2000;

// A property value as the VARIANT WMI hands out: VT_NULL for a null property,
// VT_BSTR text, VT_BOOL, VT_I4 for 32-bit unsigned integers (as WMI delivers
// them) and VT_ARRAY | VT_BSTR for text lists.
using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_ARRAY = 0x2000;

struct Value {
  VARTYPE vt = VT_NULL;
  std::wstring text;
  std::vector<std::wstring> texts;
  std::uint32_t number = 0;
  bool flag = false;

  static Value Null() { return {}; }
  static Value Text(std::wstring text);
  static Value Texts(std::vector<std::wstring> texts);
  static Value UInt32(std::uint32_t number);
  static Value Bool(bool flag);
};

// IWbemClassObject: one instance with named properties (names compare without
// regard to case).
class ClassObject {
 public:
  struct Property {
    std::wstring name;
    CIMTYPE type;
    Value value;
  };
  explicit ClassObject(std::vector<Property> properties) : properties_(std::move(properties)) {}

  // Get: WBEM_E_NOT_FOUND for a property the class does not have.
  HRESULT Get(std::wstring_view name, Value* value, CIMTYPE* type = nullptr) const;
  const std::vector<Property>& properties() const { return properties_; }

 private:
  std::vector<Property> properties_;
};

// IEnumWbemClassObject, forward only.
class Enumerator {
 public:
  explicit Enumerator(std::vector<std::shared_ptr<ClassObject>> rows) : rows_(std::move(rows)) {}
  // Up to `count` objects. WBEM_S_NO_ERROR when all were returned, WBEM_S_FALSE
  // when fewer (the end), WBEM_E_INVALID_PARAMETER without an output or a
  // count of 0. The rows are ready when the query returns, so no call waits.
  HRESULT Next(LONG timeout_ms, ULONG count, std::vector<std::shared_ptr<ClassObject>>* objects,
               ULONG* returned);

 private:
  std::vector<std::shared_ptr<ClassObject>> rows_;
  std::size_t next_ = 0;
};

// IWbemServices of ROOT\CIMV2.
class Services {
 public:
  // Language "WQL" only (WBEM_E_INVALID_QUERY_TYPE otherwise); the query form of
  // wql.h (WBEM_E_INVALID_QUERY otherwise, also for a WHERE property the class
  // lacks or a value that cannot be compared with it); unknown class
  // WBEM_E_INVALID_CLASS.
  HRESULT ExecQuery(std::wstring_view language, std::wstring_view query, LONG flags,
                    std::shared_ptr<Enumerator>* enumerator);
};

// IWbemLocator.
class Locator {
 public:
  // Local ROOT\CIMV2 only ("ROOT\CIMV2" or "\\.\ROOT\CIMV2", any case); any other
  // namespace or a remote machine gives WBEM_E_INVALID_NAMESPACE.
  HRESULT ConnectServer(std::wstring_view network_resource, std::shared_ptr<Services>* services);
};

// CoCreateInstance(CLSID_WbemLocator, ..., IID_IWbemLocator).
HRESULT CreateLocator(std::shared_ptr<Locator>* locator);

// CoSetProxyBlanket on a connection. The connection is in process, so the
// blanket has nothing to protect; the arguments are checked as COM checks them.
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
HRESULT CoSetProxyBlanket(const std::shared_ptr<Services>& services, DWORD authn_service,
                          DWORD authz_service, DWORD authn_level, DWORD imp_level);

}  // namespace platform::wmi
