/*
 * Gives a module's objects their way to files, host services and the cloud, with each service
 * looked up in the locator when it is needed and tested for null before use. A file read goes from
 * macro expansion to opening to a read with a size limit. Ask builds on the rest: for each request
 * it reads the routes afresh, adds the settings and client services, and hands them to the
 * transport with a deadline and a callback that reports connects.
 */
#include "qel/modules/module_services.h"

#include <algorithm>

#include "component/ozu/environment.h"
#include "component/ozu/io.h"
#include "component/sco/interfaces.h"
#include "qel/interfaces/cloud.h"
#include "qel/interfaces/ids.h"

namespace qel_module {

namespace result = ozu::result;
using ozu::result_t;

// Joins surrogate pairs into one code point, which relies on a wchar_t of 32 bits. An unpaired
// surrogate is copied through unchanged.
std::wstring FromUtf16(std::u16string_view text) {
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The increment of i consumes the
      // second half, so the loop does not emit it again.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

ozu::types::wstring_t ModuleServices::Expand(const ozu::types::wstring_t& text,
                                             bool* replaced) const {
  if (replaced) *replaced = false;
  if (auto environment = GetService<ozu::IEnvironment>(locator_.get())) {
    ozu::types::wstring_t expanded;
    // Any code but kOk, or no environment at all, falls through to the text as given with
    // `replaced` false; ReadRoutes relies on that to choose its default key file name.
    if (environment->ExpandString(text, &expanded) == result::kOk) {
      if (replaced) *replaced = true;
      return expanded;
    }
  }
  return text;
}

namespace {

// Reads a whole stream or fails. `limit` must stay below 4 GiB, because the size is narrowed to 32
// bits for Read.
result_t ReadAll(ozu::IIO* io, std::uint64_t limit, std::vector<std::uint8_t>* bytes) {
  std::uint64_t size = 0;
  if (const result_t code = io->GetSize(&size); ozu::Failed(code)) return code;
  // Tested before the resize, so a huge reported size does not cause a huge allocation.
  if (size > limit) return result::kUnexpected;
  bytes->resize(static_cast<std::size_t>(size));
  std::uint32_t got = 0;
  if (size > 0) {
    if (const result_t code = io->Read(bytes->data(), static_cast<std::uint32_t>(size), &got);
        ozu::Failed(code)) {
      return code;
    }
  }
  // A short read is an error. For an empty file Read is skipped and 0 == 0 succeeds with no bytes.
  return got == size ? result::kOk : result::kUnexpected;
}

}  // namespace

result_t ModuleServices::OpenFile(const ozu::types::wstring_t& name, ozu::IIO** io) const {
  const ozu::types::wstring_t path = Expand(name);
  auto files = GetService<ozu::IFileFactory>(locator_.get());
  if (!files) return result::kInterfaceNotSupported;
  return files->CreateFile(FromUtf16(path.view()), ozu::io::kRead | ozu::io::kShareRead,
                           ozu::io::kOpenExisting, 0, io);
}

result_t ModuleServices::ReadFile(const ozu::types::wstring_t& name, std::uint64_t limit,
                                  std::vector<std::uint8_t>* bytes) const {
  ozu::objptr<ozu::IIO> io;
  if (const result_t code = OpenFile(name, io.Receive()); ozu::Failed(code)) return code;
  return ReadAll(io.get(), limit, bytes);
}

result_t ModuleServices::ReadPackedFile(const ozu::types::wstring_t& name, std::uint64_t limit,
                                        std::vector<std::uint8_t>* bytes) const {
  // Asked by the id the cloud environment registers the factory with.
  ozu::objptr<sco::IPackedIOFactory> packed;
  if (locator_) {
    locator_->GetService(sco::IPackedIOFactory::kCloudIid, sco::kPackedIoClass,
                         reinterpret_cast<void**>(packed.Receive()));
  }
  if (!packed) return result::kInterfaceNotSupported;
  ozu::objptr<ozu::IIO> io;
  if (const result_t code = OpenFile(name, io.Receive()); ozu::Failed(code)) return code;
  ozu::objptr<ozu::IIO> plain;
  if (const result_t code = packed->OpenPacked(io.get(), plain.Receive()); ozu::Failed(code)) {
    return code;
  }
  // The limit applies to the size of the unpacked stream, not to that of the file on disk.
  return ReadAll(plain.get(), limit, bytes);
}

ozu::objptr<qel::host::IClientServices> ModuleServices::ClientServices() const {
  ozu::objptr<qel::host::IClientServices> services;
  // Asks for the environment by its own class id, not the default 0 that Expand uses. The result
  // is null when either the environment or its client services interface is not available.
  if (auto environment =
          GetService<ozu::IEnvironment>(locator_.get(), qel::ids::kEnvironmentClass)) {
    environment->QueryInterface(qel::host::IClientServices::kIid,
                                reinterpret_cast<void**>(services.Receive()));
  }
  return services;
}

void ModuleServices::Report(const std::string& text, bool connected) const {
  auto notifier =
      GetService<tp::ITransportNotifier>(locator_.get(), tp::ITransportNotifier::kClass);
  if (!notifier) return;
  const ozu::types::string_t address(text.c_str());
  if (connected) {
    notifier->on_succeeded_connect(address);
  } else {
    notifier->on_failed_connect(address);
  }
}

const qel::QelSettings* ModuleServices::QelSettings() const {
  // Stays null when the client is not registered or GetSettings sets nothing, so callers must
  // allow for null.
  const qel::QelSettings* settings = nullptr;
  if (auto client = GetService<qel::IQelRoutes>(locator_.get(), qel::cloud::ids::kQelClientClass)) {
    client->GetSettings(&settings);
  }
  return settings;
}

bool ModuleServices::ReadRoutes(qel::transport::Routes* routes, bool discovered) const {
  constexpr std::uint64_t kMaxConfig = 1u << 20;
  std::vector<std::uint8_t> bytes;
  // The plain client file, else its packed form.
  if (ozu::Failed(ReadFile(u"%Data%%QelClntConfigName%", kMaxConfig, &bytes)) &&
      ozu::Failed(ReadPackedFile(u"%Data%%QelClntPackedConfigName%", kMaxConfig, &bytes))) {
    return false;
  }
  if (!qel::config::ParseClientConfig(bytes, &routes->config)) return false;
  if (discovered) {
    ozu::types::vector_t<ozu::types::string_t> names;
    if (auto discovery =
            GetService<qel::IDiscoveredEndpoints>(locator_.get(), qel::cloud::ids::kDiscoveryClass);
        discovery && ozu::Succeeded(discovery->GetEndpoints(&names))) {
      std::vector<qel::config::Endpoint> endpoints;
      for (const ozu::types::string_t& name : names) {
        qel::config::Endpoint endpoint;
        // A name that does not parse as host and port is skipped; the others are still used.
        if (qel::config::ParseHostPort(name.view(), &endpoint)) endpoints.push_back(endpoint);
      }
      // Inserted as one block to keep the discovery's order: discovered A, B and a file with C
      // give A, B, C.
      routes->config.endpoints.insert(routes->config.endpoints.begin(), endpoints.begin(),
                                      endpoints.end());
    }
  }
  bool named = false;
  ozu::types::wstring_t keys = Expand(u"%QelClntKeysFileName%", &named);
  if (!named) keys = u"qelcliwin32keys.dat";
  ozu::types::wstring_t key_path = u"%Data%";
  // The macro for the folder is still unexpanded here; Expand resolves it when the store is
  // opened.
  key_path.append(keys.view());
  auto services = ClientServices();
  ozu::objptr<qel::secman::IKeyStore> store;
  // The keys are optional at this point: without client services or a key store, the pins stay as
  // they were and the routes still count as read.
  if (services && ozu::Succeeded(services->OpenKeyStore(Expand(key_path), store.Receive()))) {
    struct Visitor : qel::secman::IKeyVisitor {
      std::vector<ozu::types::vector_t<std::uint8_t>>* pins = nullptr;
      result_t Visit(const qel::secman::CryptoKeyInfo& key) override {
        // One key record can hold several public keys, and each becomes a pin of its own.
        for (const crypto::KeyData& data : key.pubKeys) pins->push_back(data.data);
        return result::kOk;
      }
    } visitor;
    visitor.pins = &routes->pins;
    store->EnumKeys(&visitor);
  }
  return true;
}

result_t ModuleServices::Ask(qel::frames::Frame request, qel::frames::Kind expected,
                             std::uint32_t timeout_ms, qel::frames::Frame* answer,
                             const qel::QelSettings* qel) const {
  qel::transport::Routes routes;
  if (!ReadRoutes(&routes)) return qel::cloud::kNoEndpoint;
  routes.qel = qel != nullptr ? qel : QelSettings();
  auto client = ClientServices();
  if (!client) return qel::cloud::kNoEndpoint;
  // The file can shorten the caller's time-out but not lengthen it: with 5000 asked, 2000 in the
  // file gives 2000 and 8000 gives 5000. Zero means the file sets none.
  if (routes.config.request_timeout_ms != 0) {
    timeout_ms = std::min(timeout_ms, routes.config.request_timeout_ms);
  }
  // The time-out becomes a fixed point in time here, so reading the routes beforehand does not
  // count against it.
  const result_t code = qel::transport::Ask(
      client.get(), routes, std::move(request),
      qel::transport::Clock::now() + std::chrono::milliseconds(timeout_ms), answer,
      [this](const std::string& address, bool connected) { Report(address, connected); });
  if (ozu::Failed(code)) return code;
  // An answer of another kind is reported as kNoEndpoint although the exchange itself succeeded,
  // so callers must check the code before using `answer`.
  return answer->kind == expected ? result::kOk : qel::cloud::kNoEndpoint;
}

}  // namespace qel_module
