// What a cloud-client module's objects ask of their locator: text macros and
// files through the environment and the file factory, the host's client
// services, connect reports to the transport notifier, and the routes to the
// cloud (the client file, the key file's server keys, the Qel client's
// settings). Links nothing of the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "component/ozu/io.h"
#include "component/ozu/memory.h"
#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"
#include "qel/interfaces/client_services.h"
#include "qel/modules/transport.h"

namespace qel_module {

template <class I>
ozu::objptr<I> GetService(ozu::IServiceLocator* locator, std::uint32_t class_id = 0) {
  ozu::objptr<I> out;
  if (locator != nullptr) {
    locator->GetService(I::kIid, class_id, reinterpret_cast<void**>(out.Receive()));
  }
  return out;
}

std::wstring FromUtf16(std::u16string_view text);

class ModuleServices {
 public:
  // Keeps the creating locator referenced, as the host's objects do; the
  // locator's shutdown releases the objects that hold it.
  explicit ModuleServices(ozu::IServiceLocator* locator) : locator_(locator) {}
  ozu::IServiceLocator* locator() const { return locator_.get(); }

  // The text with the environment's macros replaced; `replaced` says whether
  // any was.
  ozu::types::wstring_t Expand(const ozu::types::wstring_t& text, bool* replaced = nullptr) const;
  ozu::result_t OpenFile(const ozu::types::wstring_t& name, ozu::IIO** io) const;
  // A file's bytes (at most `limit`), by a name the macros expand.
  ozu::result_t ReadFile(const ozu::types::wstring_t& name, std::uint64_t limit,
                         std::vector<std::uint8_t>* bytes) const;
  // The same of a file in a packed form, read through the "packed_io" module.
  ozu::result_t ReadPackedFile(const ozu::types::wstring_t& name, std::uint64_t limit,
                               std::vector<std::uint8_t>* bytes) const;
  // The environment object itself (the locator's own environment only
  // forwards its macros) lends the host's services.
  ozu::objptr<qel::host::IClientServices> ClientServices() const;
  void Report(const std::string& address, bool connected) const;
  // The client file of the cloud data folder and the key file's server keys;
  // the Qel client's settings once it has them; with `discovered`, the
  // endpoints the locator's discovery names go ahead of the client file's.
  // False when the client file is missing or malformed (the component stays
  // unconfigured).
  bool ReadRoutes(qel::transport::Routes* routes, bool discovered = true) const;
  // The Qel client's settings, when it is registered and constructed.
  const qel::QelSettings* QelSettings() const;

  // One request over the routes (`qel`: the Qel client's settings, null: ask
  // the locator's Qel client) with connect results reported; its answer must
  // be of kind `expected`. The time-out is `timeout_ms`, cut to the client
  // file's test setting; 0x80000063 when unconfigured.
  ozu::result_t Ask(qel::frames::Frame request, qel::frames::Kind expected,
                    std::uint32_t timeout_ms, qel::frames::Frame* answer,
                    const qel::QelSettings* qel = nullptr) const;

 private:
  ozu::objptr<ozu::IServiceLocator> locator_;
};

}  // namespace qel_module
