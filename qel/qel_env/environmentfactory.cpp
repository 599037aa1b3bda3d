/*
 * Builds the text-macro environment and carries out its calls. CreateEnvironment makes the object
 * over the locator, inserts each variable as UTF-16, and returns it through IEnvironment; a
 * failure on the way is thrown. After that ExpandString reads the filled map, while the three Open
 * calls go straight to the channel and key store functions and return their codes unchanged.
 */
#include <exception>

#include "component/ozu/exception.h"
#include "platform/base/text.h"
#include "qel/qel_env/client_services.h"
#include "qel/qel_env/environment_objects.h"
#include "qel/qel_env/keystore.h"
#include "qel/qel_env/service_locator.h"

namespace REZI::QEL {

qel_env::result_t Environment::OpenTls(const char* host, std::uint16_t port,
                                       const ozu::types::vector_t<std::uint8_t>* pins,
                                       std::uint32_t pin_count, std::uint32_t timeout_ms,
                                       qel::host::IChannel** out) {
  return qel_env::OpenTlsChannel(host, port, pins, pin_count, timeout_ms, out);
}

qel_env::result_t Environment::OpenDatagram(const char* host, std::uint16_t port,
                                            qel::host::IChannel** out) {
  return qel_env::OpenDatagramChannel(host, port, out);
}

qel_env::result_t Environment::OpenKeyStore(const ozu::types::wstring_t& path,
                                            qel::secman::IKeyStore** out) {
  return qel_env::CreateKeyStore(locator(), path, out);
}

void Environment::Insert(std::u16string name, std::u16string value) {
  // emplace leaves an existing entry alone, where operator[] with assignment would overwrite it.
  variables_.emplace(std::move(name), std::move(value));
}

qel_env::result_t Environment::ExpandString(const ozu::types::wstring_t& text,
                                            ozu::types::wstring_t* out) {
  if (out == nullptr) return ozu::result::kInvalidArgument;
  // Working on a copy lets `text` and *out be the same string.
  std::u16string expanded(text.data(), text.size());
  bool replaced = false;
  // In name order, the first occurrence of each name in the text as it stands
  // (values put in by earlier names included).
  for (const auto& [name, value] : variables_) {
    // An empty name is found at position 0 of any text, so it would put its value in front and
    // report kOk.
    if (name.empty()) continue;
    const std::size_t at = expanded.find(name);
    if (at == std::u16string::npos) continue;
    // One occurrence only: with %A% = x, the text %A%/%A% becomes x/%A%.
    expanded.replace(at, name.size(), value);
    replaced = true;
  }
  *out = ozu::types::wstring_t(expanded.data(), expanded.size(), out->get_allocator());
  return replaced ? ozu::result::kOk : ozu::result::kNotImplemented;
}

}  // namespace REZI::QEL

namespace qel_env {

namespace {
// Goes into the exceptions with 11 and 18, which are fixed literals and do not follow edits here.
constexpr char kEnvironmentSource[] = "qel\\qel_env\\environmentfactory";
}

objptr<ozu::IEnvironment> CreateEnvironment(ozu::IServiceLocator* locator,
                                            const std::map<std::wstring, std::wstring>& variables) {
  // The caller's reference is ours now and goes when we return.
  auto held = objptr<ozu::IServiceLocator>::Attach(locator);
  REZI::QEL::Environment* made = nullptr;
  if (const result_t code = CreateOverLocator(ozu_utils::WeakView(held.get()), &made);
      ozu::Failed(code)) {
    // `held` is released by the throw too, so the caller must not release the locator after a
    // failure.
    ozu::throw_system_exception(kEnvironmentSource, 11, code,
                                L"Can not create REZI::QEL::Environment");
  }
  auto environment = objptr<REZI::QEL::Environment>::Attach(made);
  for (const auto& [name, value] : variables) {
    environment->Insert(platform::ToUtf16(name), platform::ToUtf16(value));
  }
  objptr<ozu::IEnvironment> out;
  // The query adds the reference that `out` returns; the one in `environment` is dropped on
  // leaving.
  if (const result_t code = environment->QueryInterface(ozu::IEnvironment::kIid,
                                                        reinterpret_cast<void**>(out.Receive()));
      ozu::Failed(code)) {
    ozu::throw_system_exception(kEnvironmentSource, 18, code,
                                L"QueryInterface failed: ozu::IEnvironment");
  }
  return out;
}

}  // namespace qel_env
