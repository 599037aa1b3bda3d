// The service's WMI client: a connection to the local ROOT\CIMV2 namespace and
// the step that reads one object of a query's result at a time. Every failure
// is raised as a COM error (error::HresultException) for the caller to log.
#pragma once

#include <memory>

#include "platform/wmi/wmi.h"

namespace VELTA {

class WmiConnection {
 public:
  // Creates the locator, connects to ROOT\CIMV2 and sets the proxy blanket
  // (Windows authentication, packet privacy, impersonation). A failing step
  // raises its result; nothing is retried.
  WmiConnection();

  // The connection, for ExecQuery.
  const std::shared_ptr<platform::wmi::Services>& Services() const { return services_; }

 private:
  std::shared_ptr<platform::wmi::Locator> locator_;
  std::shared_ptr<platform::wmi::Services> services_;
};

class WmiEnumerator {
 public:
  // A slow WMI service must not hold the caller for ever: one object is
  // waited for at most this long.
  static constexpr LONG kNextTimeoutMs = 60000;

  explicit WmiEnumerator(std::shared_ptr<platform::wmi::Enumerator> enumerator)
      : enumerator_(std::move(enumerator)) {}

  // False once the result is exhausted. True with the object when one came,
  // true with an empty object when the wait timed out; `timed_out` (when
  // given) tells the two apart, so that a caller reading while Next answers
  // true can stop on a stuck service instead of waiting again for ever. A
  // failure raises its result; an empty enumerator raises E_POINTER.
  bool Next(std::shared_ptr<platform::wmi::ClassObject>* object, bool* timed_out = nullptr);

 private:
  std::shared_ptr<platform::wmi::Enumerator> enumerator_;
};

}  // namespace VELTA
