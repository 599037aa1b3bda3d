#include "velta/wmi/wmi_connection.h"

#include <vector>

#include "tool/system/error.h"

namespace VELTA {

namespace {

[[noreturn]] void ThrowComError(HRESULT hr, const char* what, int line) {
  throw error::HresultException(hr, __FILE__, line, what);
}

void Check(HRESULT hr, const char* what, int line) {
  if (!SUCCEEDED(hr)) ThrowComError(hr, what, line);
}

}  // namespace

WmiConnection::WmiConnection() {
  namespace wmi = platform::wmi;
  const HRESULT created = wmi::CreateLocator(&locator_);
  // A locator without the interface is an empty reference, reported as such.
  if (created != E_NOINTERFACE) Check(created, "CoCreateInstance(WbemLocator)", __LINE__);
  if (!locator_) ThrowComError(E_POINTER, "CoCreateInstance(WbemLocator)", __LINE__);
  Check(locator_->ConnectServer(L"ROOT\\CIMV2", &services_), "ConnectServer", __LINE__);
  Check(
      wmi::CoSetProxyBlanket(services_, wmi::RPC_C_AUTHN_WINNT, wmi::RPC_C_AUTHZ_NONE,
                             wmi::RPC_C_AUTHN_LEVEL_PKT_PRIVACY, wmi::RPC_C_IMP_LEVEL_IMPERSONATE),
      "CoSetProxyBlanket", __LINE__);
}

bool WmiEnumerator::Next(std::shared_ptr<platform::wmi::ClassObject>* object, bool* timed_out) {
  if (timed_out != nullptr) *timed_out = false;
  if (!enumerator_) ThrowComError(E_POINTER, "IEnumWbemClassObject::Next", __LINE__);
  std::vector<std::shared_ptr<platform::wmi::ClassObject>> objects;
  ULONG returned = 0;
  const HRESULT hr = enumerator_->Next(kNextTimeoutMs, 1, &objects, &returned);
  Check(hr, "IEnumWbemClassObject::Next", __LINE__);
  if (hr == platform::wmi::WBEM_S_NO_ERROR) {
    if (!objects.empty()) *object = std::move(objects.front());
    return true;
  }
  if (hr == platform::wmi::WBEM_S_FALSE) return false;
  // Any other success code delivers nothing: the wait ran out.
  if (timed_out != nullptr) *timed_out = true;
  return true;
}

}  // namespace VELTA
