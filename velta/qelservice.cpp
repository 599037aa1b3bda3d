/*
 * Fills a component locator with factories, settings and the agent's own objects, then serves
 * reputation, statistics and managed-detection calls by asking that locator for interfaces. The
 * constructor's steps depend on their order: the environment supplies variables to the components,
 * and the network and notification objects join a locator that already holds the component table.
 * A failed required step throws and undoes the build. Later, reputation and statistics calls turn
 * failures into a neutral or false answer and a log line, while task requests throw. One mutex
 * guards both the locator pointer and the transport receiver.
 */
#include "velta/qelservice.h"

#include <cctype>
#include <ctime>
#include <thread>

#include "component/ozu/environment.h"
#include "component/ozu/exception.h"
#include "component/ozu/io.h"
#include "component/ozu_utils/services.h"
#include "component/statistics/records.h"
#include "component/vxs/vxs_service.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/net/addrinfo.h"
#include "qel/interfaces/ids.h"
#include "qel/interfaces/serializer.h"
#include "qel/qel_env/environment_objects.h"
#include "qel/qel_env/service_locator.h"
#include "qel/qel_env/servicelocatorfactry.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/crypt/encryption.h"
#include "tool/http/http_log.h"
#include "tool/system/hex_string.h"
#include "tool/system/velta_error.h"
#include "updater_helper/vxs_dependencies.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"
#include "velta/mdr_untrusted.h"
#include "velta/proxy/framework_objects.h"
#include "velta/qel_agreement_counter.h"
#include "velta/qelservicewithoutagreement.h"
#include "velta/registry_const_provider.h"
#include "velta/ytm_signed_message.h"

namespace VELTA::BL {
namespace {

using ozu::objptr;
using ozu::result_t;
namespace result = ozu::result;
namespace crc = network_services::certificate_revocation_checker;

// "2027-01-15 08:00:00" for seconds since 1970.
std::string UtcText(std::int64_t seconds) {
  // The text is in UTC. The local struct keeps concurrent calls apart, and a four-digit year makes
  // 19 characters, well within the 32-byte buffer.
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

const char* Bool(bool value) {
  return value ? "true" : "false";
}

std::string Utf8(const std::wstring& text) {
  return platform::WideToMultiByte(platform::CP_UTF8, text);
}

ozu::types::wstring_t Framework(const std::wstring& text) {
  return ozu::types::wstring_t(platform::ToUtf16(text));
}

// Takes the line from its caller, so that the exception points at the failing step and not at this
// helper.
[[noreturn]] void Fail(result_t code, const wchar_t* message, int line) {
  ozu::throw_system_exception(__FILE__, line, code, message);
}

// Lets through every code that ozu::Failed does not class as a failure, so a success code other
// than 0 does not stop the caller.
void Check(result_t code, const wchar_t* message, int line) {
  if (ozu::Failed(code)) Fail(code, message, line);
}

// One registration of the component table.
struct ComponentRow {
  // The source decides which pointer of the row is used: kModule reads `module` and leaves
  // `function` null, kFunction the reverse. Filling the wrong one would hand a null pointer to the
  // registration.
  enum Source { kModule, kFunction };
  std::uint32_t class_id;
  std::vector<ozu::iid_t> iids;
  Source source;
  const wchar_t* module;
  ozu_utils::GetObjectFactoryFn function;
  const wchar_t* message;
};

const std::vector<ComponentRow>& ComponentRows() {
  using R = ComponentRow;
  // Built once, at the first call, and then shared. A row registers a class but carries no
  // settings: a class that needs constructor settings also needs a case in AddComponentServices.
  // The tcp and udp transport rows offer the same interface id under different class ids, so the
  // class id is what tells them apart.
  static const std::vector<ComponentRow> rows = {
      {0xF0C40A35u,
       {0x898B9C28u},
       R::kModule,
       L"crypto_components",
       nullptr,
       L"AddServices for IHashCalculatorFactory failed."},
      {0x69554E2Au,
       {0x183FFF00u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IFilePathCoderService failed."},
      {0x16085C5Eu,
       {0x0F0B6C98u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for ICommonAdditionalDataInformer failed."},
      {0xD0798D23u,
       {0xAE77410Cu},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for ILazyWriteCache failed."},
      {0x4026F71Du,
       {0x9A30C0A0u, 0x55E06DDBu, 0x0E4635D7u, 0x91882863u, 0x5443A60Eu, 0xD8C5A38Au},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IDiscoveryEvent failed."},
      {0xD7BDA8D0u,
       {0x4FB6DB3Fu},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IDiscovery failed."},
      {0x1C756242u,
       {0xF57D9D72u},
       R::kFunction,
       nullptr,
       qel_env::GetUpdaterStorageFactory,
       L"Can't add service UpdaterStorageProvider"},
      {0xB231FC19u,
       {0xA791CE78u, 0x87E475ABu, 0x4C28270Du, 0x6B8F57FDu, 0xCCB43873u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IQelChecker failed."},
      {0x6FF4CDCFu,
       {0x3D0B9EFCu},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IPQueueSender failed."},
      {0x7DE8337Eu,
       {0x45416D49u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IQelStatusProvider failed."},
      {0x6373AAE1u,
       {0x3FAA4FFAu},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IQelStatusEvent failed."},
      {0x0F278645u,
       {0xAAC11FE1u, 0xC439CE7Au, 0xD5505930u, 0xA4F12C26u, 0x32DE8FE2u, 0x3B2D210Du, 0xECE6FD16u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IAsyncBufferSender failed."},
      {0x9EE11D29u,
       {0xB90338B2u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for ICryptoProvider failed."},
      {0x1290B372u,
       {0x747F0FDEu},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IPKCS7MessageParserFactory failed."},
      {0x15902EECu,
       {0xD96CEA39u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IEncryptorFactory failed."},
      {0x0CB6A5C5u,
       {0x3E9EDEF6u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for ISessionEncryptorFactory failed."},
      {0xAF85A941u,
       {0xD610EB21u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IAVBasesTimestampProvider failed."},
      {0xEDE8B8B2u,
       {0x89AAB616u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for ITransportFactory tcp failed."},
      {0x59B7B6F6u,
       {0x89AAB616u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for ITransportFactory udp failed."},
      {0xB280667Au,
       {0x7A28F295u, 0x4093CB38u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IQelStatSenderBuff failed."},
      {0x496EFFD8u,
       {0xA4100D11u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IAsyncRequesterFactory failed."},
      {0xB7A1360Eu,
       {0x00775386u, 0x187E3729u},
       R::kModule,
       L"qel_facade",
       nullptr,
       L"AddServices for IP2PSender/IP2PSenderAsync failed."},
      {0x6BBEA5CAu,
       {0x03ED713Cu},
       R::kModule,
       L"persistent_queue",
       nullptr,
       L"AddServices for IQueueFactory failed."},
      {0xF8A6F064u,
       {0x5FD84AFFu, 0xDA859BD3u},
       R::kModule,
       L"packed_io",
       nullptr,
       L"AddServices for IPackedIOFactory failed."},
      {0x2077B2FDu,
       {0x5E5D84C0u},
       R::kFunction,
       nullptr,
       qel_env::GetFileFactoryFactory,
       L"AddServices for IFileFactory failed."},
      {0xC4198457u,
       {0x9156751Bu},
       R::kFunction,
       nullptr,
       qel_env::GetHashMD5Factory,
       L"AddServices for IHashMD5 failed."},
      {0x93F2F96Bu,
       {0xFD330CCEu},
       R::kFunction,
       nullptr,
       qel_env::GetObjectsCacheFactory,
       L"AddServices for IObjectsCache failed."},
      {0x3D13DCABu,
       {0x605283F3u},
       R::kFunction,
       nullptr,
       qel_env::GetDataCacheFactory,
       L"AddServices for IDataCache failed."},
      {0xA1D87434u,
       {0xE619EE58u},
       R::kFunction,
       nullptr,
       qel_env::GetMachineIdProviderFactory,
       L"AddServices for IMachineIdProvider failed."},
      {0x99A069E0u,
       {0xE11A28E3u},
       R::kModule,
       L"vrd",
       nullptr,
       L"AddServices for IRapidVerdict failed."},
      {0x49CEED28u,
       {0x95EC534Fu},
       R::kModule,
       L"vrd",
       nullptr,
       L"AddServices for IHipsRequester failed."},
      {0x4A83EA56u,
       {0x0B1D0D6Bu, 0xC0BE1BD0u, 0xB7B92B46u},
       R::kModule,
       L"network_services",
       nullptr,
       L"AddServices for IHttpClientFactory failed."},
      {0x0C2AD33Au,
       {0x7604C479u},
       R::kModule,
       L"network_services",
       nullptr,
       L"AddServices for ISslSessionCache failed."},
      {crc::kRevokeCacheClass,
       {crc::kCertRevokeCacheIid},
       R::kModule,
       L"network_services",
       nullptr,
       L"AddServices for ICertRevokeCache failed."},
      {0x9B0A591Cu,
       {0xFB248FA5u},
       R::kModule,
       L"network_services",
       nullptr,
       L"AddServices for ICertificatesRevocationChecker failed."},
      {0xA126B8E4u,
       {0x5B27B9C0u},
       R::kModule,
       L"key_value_storage",
       nullptr,
       L"AddServices for IIndexedKeyValueStorageFactory failed."},
  };
  return rows;
}

// The bound the callers on event paths rely on.
constexpr std::uint32_t kFileReputationTimeoutMs = 20000;
// Each statistics id is used in two forms: the number goes to the sender, and a lower-case text
// such as L"0x5a54c8d6" for 0x5A54C8D6 goes to the checker and the sender. The texts are written
// out at the calls, so a changed id must be changed there too.
constexpr std::uint32_t kRawDataStatisticsId = 0x45807187u;
constexpr std::uint32_t kHealthStatisticsId = 0x5A54C8D6u;
constexpr std::uint32_t kAgreementStatisticsId = 0x1413AB69u;
// The class ids from here to kProductProxySettingsProviderClass are those under which this code
// registers objects it has created itself, as opposed to factories taken from the component table.
constexpr std::uint32_t kKeyValueStorageClass = 0x82708AB5u;
constexpr std::uint32_t kProxyAuthenticationCallbackClass = 0xC832AA87u;
constexpr std::uint32_t kUserImpersonatorClass = 0x7C01721Eu;
constexpr std::uint32_t kProductProxySettingsProviderClass = 0x4B9AE7D9u;
// Shared by two registrations in AddNetworkServices: the network module's provider and the
// product's own one. They differ by class id.
constexpr ozu::iid_t kProxySettingsProviderIid = 0x7EEC5F72u;

}  // namespace

QelService::QelService(const QelServiceConfiguration& configuration, QelServiceHost host)
    : host_(std::move(host)) {
  // Defaults fill just the hooks the caller left empty, so a caller's own clock or signature
  // services stay in force.
  if (!host_.now) host_.now = [] { return platform::CurrentClock()->NowFileTime(); };
  if (!host_.register_signature_services) {
    // The product's signature component: the trusted root of the data
    // folder, the test roots it vouches for and the update folder's
    // revocation list, as the updates check their signatures.
    const std::wstring update_folder =
        host_.update_folder.empty() ? GetProductDataFolder() + L"Update\\" : host_.update_folder;
    // The folder is captured by value because this hook outlives the constructor: it is kept in
    // host_ and runs again for each FetchTrustedMdrTasks call.
    host_.register_signature_services = [update_folder](ozu::IServiceLocator* locator) {
      updater_helper::RegisterVxsDependencies(locator, GetDataFolder(), update_folder);
    };
  }
  try {
    locator_ = qel_env::CreateServiceLocator();
    // Whether the network counts as private follows from the PrivateQel block being present.
    // UsePQEL plays no part in the choice; it just appears in the log lines.
    const bool private_network = !configuration.proxy.ProxyInfo.Get().PrivateQel.empty();
    VELTA_BL_LOG(400) << "QelService: "
                      << " product version: " << Utf8(configuration.product_version)
                      << ", install id: " << Utf8(configuration.install_id)
                      << ", machine id: " << Utf8(configuration.machine_guid)
                      << ", statistics: " << Bool(configuration.service.SendStatistics.Get())
                      << ", vrd: " << Bool(configuration.service.UseTkvForFiles.Get())
                      << ", ytm: " << Bool(configuration.service.UseYtmService.Get())
                      << ", use_pqel: " << Bool(configuration.service.UsePQEL.Get())
                      << ", qel_proxy: " << Bool(configuration.proxy.Enable.Get())
                      << ", pqel: " << Bool(private_network);
    VELTA_BL_LOG(500) << "QelService: ProxyOptions: "
                      << " usage: " << static_cast<int>(configuration.connection.ProxyUsage)
                      << ", bypass local: " << Bool(configuration.connection.BypassLocalAddresses)
                      << ", cache timeout: " << configuration.connection.CacheTimeout;
    private_network_.exchange(private_network);
    statistics_.exchange(configuration.service.SendStatistics.Get());
    // The order matters from here on. BuildEnvironment fills variables_, from which
    // AddComponentServices takes the product version, and the components must be registered before
    // the later steps build on the same locator.
    BuildEnvironment(configuration);
    AddComponentServices();
    ConfigureQelClient(configuration);
    AddNetworkServices(configuration);
    AddNotificationObjects();
    AddUrlReputation();
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the locator is shut down here.
    // Release copes with members that are still null, whichever step failed.
    Release();
    throw;
  }
}

QelService::~QelService() {
  Release();
}

// Takes the service down from the outside in. Ping events are cancelled first, then the targets
// are cleared, because components may still hold references to the notifier and the listener and
// could otherwise call into a dying object. The locator is shut down last, once none of this
// object's helpers point back at it.
void QelService::Release() {
  ping_subscription_.Cancel();
  if (ping_listener_) ping_listener_->SetTarget(nullptr);
  if (transport_notifier_) transport_notifier_->SetTarget(nullptr);
  ping_dispatcher_.reset();
  ping_listener_.reset();
  transport_notifier_.reset();
  objptr<ozu::IServiceLocator> locator;
  {
    // The lock covers just the hand-over. Shutdown runs outside it, since Locator() and the
    // connect callbacks take the same mutex: a component thread waiting for it could otherwise
    // hold up the shutdown. A second call finds a null locator and returns.
    std::lock_guard lock(mutex_);
    locator = std::move(locator_);
  }
  if (!locator) return;
  objptr<ozu_utils::IShutdown> shutdown;
  // A locator without the shutdown interface is not an error; its reference is simply dropped
  // below. A failed shutdown is logged and the release goes on, as this also runs from the
  // destructor.
  if (ozu::Succeeded(locator->QueryInterface(ozu_utils::IShutdown::kIid,
                                             reinterpret_cast<void**>(shutdown.Receive())))) {
    const result_t code = shutdown->Shutdown();
    if (ozu::Failed(code)) {
      VELTA_BL_LOG(200) << "QelService: could not shutdown service locator with error = "
                        << tool::to_hex_number(code);
    }
    // Drops the reference gained through the query before the locator's own, so that it does not
    // keep the locator alive past the reset below.
    shutdown.reset();
  }
  VELTA_BL_LOG(400) << "QelService: release service locator";
  locator.reset();
  VELTA_BL_LOG(400) << "QelService: service locator has been released";
}

// Hands out a reference of its own, taken under the lock. A caller that keeps it in a local holds
// the locator alive even if Release runs meanwhile. After Release the result is null.
ozu::objptr<ozu::IServiceLocator> QelService::Locator() {
  std::lock_guard lock(mutex_);
  return locator_;
}

ozu::objptr<ozu::IServiceLocator> QelService::GetServiceLocator() {
  return Locator();
}

void QelService::BuildEnvironment(const QelServiceConfiguration& configuration) {
  // These names are later expanded by the environment object. %Bases% and %Data% come from two
  // separate configuration fields, so they may differ.
  variables_ = {{L"%Bases%", configuration.qel_folder},
                {L"%Data%", configuration.qel_folder_again},
                {L"%ProductType%", configuration.product_name},
                {L"%ProductVersion%", configuration.product_version},
                {L"%PCID%", configuration.install_id},
                {L"%Localization%", L"en"}};
  // Here the value just feeds the log. ConfigureQelClient tests the same two settings again to
  // decide whether proxies are used, so both conditions must stay in step.
  const bool use_proxy =
      configuration.proxy.Enable.Get() && configuration.service.UsageType.Get() != 0;
  const std::wstring& data = configuration.qel_folder_again;
  const auto& block = configuration.proxy.ProxyInfo.Get().PrivateQel;
  if (block.empty()) {
    VELTA_BL_LOG(400) << "QelService: use Global Qel settings files: useQelProxy="
                      << Bool(use_proxy);
    DeleteSavedPrivateQelFiles(data);
    // The global branch sets no %QelClntKeysFileName%. Unless the environment resolves that name
    // by itself, GetQelConfigFileGroup uses its fallback, qelcliwin32keys.dat.
    variables_[L"%QelClntPackedConfigName%"] = L"kc_velta39.xms";
    variables_[L"%QelClntConfigName%"] = L"kc_velta39.xml";
    variables_[L"%QelHlpPackedFileName%"] = L"kh_velta39.xms";
    variables_[L"%QelHlpFileName%"] = L"kh_velta39.xml";
  } else {
    const std::wstring message = data + L"pqel_settings.p7b";
    VELTA_BL_LOG(400) << "QelService: use National Qel settings files: " << Utf8(message)
                      << ", use_qelp=" << Bool(configuration.service.UsePQEL.Get())
                      << ", size=" << block.size() << ", useQelProxy=" << Bool(use_proxy);
    // Runs before the private names are set, so if saving throws, the constructor fails and no
    // service is left pointing at pqel_ files that were not written.
    SavePrivateQelSettings(data, message, std::vector<std::uint8_t>(block.begin(), block.end()),
                           host_.private_signer);
    variables_[L"%QelClntPackedConfigName%"] = L"pqel_kc.xms";
    variables_[L"%QelClntConfigName%"] = L"pqel_kc.xml";
    variables_[L"%QelHlpPackedFileName%"] = L"pqel_kh.xms";
    variables_[L"%QelHlpFileName%"] = L"pqel_kh.xml";
    variables_[L"%QelClntKeysFileName%"] = L"pqel_keys.dat";
  }
  locator_->AddRef();  // the environment takes this reference over
  // The variable table is handed over here, so each name that depends on the choice between global
  // and private must be set by now.
  objptr<ozu::IEnvironment> environment = qel_env::CreateEnvironment(locator_.get(), variables_);
  Check(ozu_utils::AddServices(locator_.get(), qel::ids::kEnvironmentClass,
                               {qel::ids::kEnvironmentIid}, environment.get(), 0, false, ""),
        L"AddServices for IEnvironment failed.", __LINE__);
}

// Registers the whole component table, giving some classes their constructor settings straight
// after their registration, and then opens the key-value storage. Any failure that is checked
// throws, which ends the service's construction.
void QelService::AddComponentServices() {
  for (const ComponentRow& row : ComponentRows()) {
    // A function row names no file, so there is no module to check before its factory is
    // registered.
    if (row.source == ComponentRow::kFunction) {
      Check(ozu_utils::AddServicesFromFunction(locator_.get(), row.class_id, row.iids, nullptr, 0,
                                               false, "", row.function),
            row.message, __LINE__);
    } else {
      // With the folder C:\App the row's qel_facade becomes C:\App\qel_facade; without a folder
      // the bare name is passed on. The separator is added here, so module_folder needs no
      // trailing backslash, unlike update_folder.
      const std::wstring module =
          host_.module_folder.empty() ? row.module : host_.module_folder + L"\\" + row.module;
      // A module that others could have changed is never loaded.
      if (std::string why; !qel_env::IsModuleTrusted(module, &why)) {
        VELTA_BL_LOG(200) << "QelService: refusing module " << Utf8(module) << ": " << why;
        Fail(ozu_utils::code::kModuleNotLoaded, row.message, __LINE__);
      }
      // The check above is repeated for each row, even when several rows name the same module, so
      // each registration directly follows a check of its own.
      Check(ozu_utils::AddServicesFromModule(locator_.get(), row.class_id, row.iids, nullptr, 0,
                                             false, "", module),
            row.message, __LINE__);
    }
    // Settings are attached to the class id just registered, which is why this follows the
    // registration inside the loop. Classes without a case get no settings.
    switch (row.class_id) {
      case qel::cloud::ids::kDiscoveryClass: {
        qel::DiscoverySettings settings;
        settings.field1 = 0;
        settings.field3 = 101;
        settings.product_version = Utf8(variables_[L"%ProductVersion%"]).c_str();
        settings.address = kQelDiscoveryAddress;
        Check(ozu_utils::AddClassConstructor<qel::IDiscoveryConstruct>(locator_.get(), row.class_id,
                                                                       settings),
              L"AddClassConstructor for IDiscovery failed.", __LINE__);
        break;
      }
      case qel::cloud::ids::kQelCheckerClass:
        // Its result is not checked.
        ozu_utils::AddClassConstructor<qel::IQelCheckerConstruct>(locator_.get(), row.class_id,
                                                                  qel::QelCheckerSettings{0});
        break;
      case qel::cloud::ids::kPQueueSenderClass:
        Check(ozu_utils::AddClassConstructor<qel::IPQueueSenderConstruct>(
                  locator_.get(), row.class_id, qel::PQueueSenderSettings{60000}),
              L"AddClassConstructor for IPQueueSender failed.", __LINE__);
        break;
      case qel::cloud::ids::kP2pSenderClass:
        Check(ozu_utils::AddClassConstructor<qel::IP2pConstruct>(locator_.get(), row.class_id,
                                                                 qel::P2pSettings{false}),
              L"AddClassConstructor for IP2PSender failed.", __LINE__);
        break;
      case qel::cloud::ids::kHipsRequesterClass: {
        vrd::HipsRequesterSettings settings;
        // The path is passed unexpanded, so %Bases% is left for the receiving side to resolve. The
        // file name must match the one in GetQelReputationFileGroup, through which ReloadRoutes
        // announces a new version of the base.
        settings.offline_base_path = u"%Bases%\\qvsrl.dat";
        Check(ozu_utils::AddClassConstructor<vrd::IHipsRequesterConstruct>(locator_.get(),
                                                                           row.class_id, settings),
              L"AddClassConstructor for IHipsRequester failed.", __LINE__);
        break;
      }
      case crc::kRevokeCacheClass:
        Check(ozu_utils::AddClassConstructor<crc::IRevokeCacheConstructor>(
                  locator_.get(), row.class_id, crc::RevokeCacheSettings{}),
              L"AddClassConstructor for IRevokeCacheConstructor failed.", __LINE__);
        break;
      default:
        break;
    }
  }
  // The key-value storage of the update folder.
  const wchar_t* const kStorageMessage = L"Cannot registry key value storage test roots";
  objptr<kvs::IIndexedKeyValueStorageFactory> factory;
  // This lookup has to wait until the loop is through: the storage factory comes from the
  // component table, and before its row is registered the request would fail.
  Check(locator_->GetService(kvs::IIndexedKeyValueStorageFactory::kIid, 0,
                             reinterpret_cast<void**>(factory.Receive())),
        kStorageMessage, __LINE__);
  // Uses the same fallback as the signature services in the constructor, so both work on one
  // folder. The storage name is appended without a separator, so a given update_folder must end in
  // a backslash.
  const std::wstring folder =
      host_.update_folder.empty() ? GetProductDataFolder() + L"Update\\" : host_.update_folder;
  // The storage is opened inside this folder, which need not exist yet, for example before the
  // first update.
  platform::fs::CreateDirectories(folder);
  objptr<kvs::IKeyValueStorage> storage;
  Check(factory->Open(Framework(folder + L"qel_kvsrg"), storage.Receive()), kStorageMessage,
        __LINE__);
  Check(ozu_utils::AddServices(locator_.get(), kKeyValueStorageClass, {kvs::IKeyValueStorage::kIid},
                               storage.get(), 0, false, ""),
        kStorageMessage, __LINE__);
}

// Composes the client's settings in one structure: fixed values, the list of installed patches
// and, if enabled, the proxies. The structure is complete before it is both stored and handed to
// the client class.
void QelService::ConfigureQelClient(const QelServiceConfiguration& configuration) {
  std::string patches;
  if (host_.installed_patches) {
    for (const std::wstring& patch : host_.installed_patches()) {
      // The separator goes before each entry but the first: the codes {A} and {B} give "{A};{B}",
      // and no patches give an empty string.
      if (!patches.empty()) patches += ';';
      patches += Utf8(patch);
    }
  }
  qel::QelSettings settings;
  settings.field1 = 20;
  settings.field2 = 10;
  settings.field3 = 10240;
  settings.field4 = 1024;
  settings.patches = patches.c_str();
  settings.tcp_proxy = false;
  settings.field7 = 0;
  settings.field8 = 300;
  settings.field9 = 30000;
  settings.field10 = 1000;
  // Built-in arrays cannot be assigned, so the values are copied one by one. Each local array must
  // have no more elements than the field it fills, or the copy would run past that field.
  const std::uint32_t field11[6] = {240, 300, 1800, 86400, 4000, 2000};
  std::copy(std::begin(field11), std::end(field11), settings.field11);
  settings.use_proxies = 0;
  const std::uint32_t field15[4] = {1000, 10, 20, 172};
  std::copy(std::begin(field15), std::end(field15), settings.field15);
  const std::uint16_t field17[4] = {1, 4, 0, 10};
  std::copy(std::begin(field17), std::end(field17), settings.field17);
  settings.field18 = 6;
  // Both settings must allow the proxy. Otherwise use_proxies stays 0 and tcp_proxy stays false,
  // and no address is looked up.
  if (configuration.proxy.Enable.Get() && configuration.service.UsageType.Get() != 0) {
    UseQelProxySettings(configuration, settings);
  }
  // Stored after the proxy step, so that the kept copy includes the proxies and their keys.
  client_settings_ = settings;
  // Its result is not checked.
  ozu_utils::AddClassConstructor<qel::IQelConstruct>(locator_.get(),
                                                     qel::cloud::ids::kQelClientClass, settings);
}

// Turns the configured proxies into two lists, addresses and keys, in which entry n of one belongs
// to entry n of the other. Name lookups happen right here, so the constructor waits for them,
// including the pauses between retries.
void QelService::UseQelProxySettings(const QelServiceConfiguration& configuration,
                                     qel::QelSettings& settings) {
  VELTA_BL_LOG(400) << "QelService: use Qel Proxy settings";
  settings.use_proxies = 1;
  settings.proxies = {};
  VELTA_BL_LOG(400) << (configuration.proxy.ProxyInfo.Get().PrivateQel.empty()
                            ? "QelService: use QelProxy(Global)"
                            : "QelService: use QelProxy(Private)");
  auto sleep = host_.sleep ? host_.sleep : [](std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  bool any_tcp = false;
  for (const auto& info : configuration.proxy.ProxyInfoList.Get()) {
    // Null list entries are passed over; they add neither an address nor a key and do not count
    // towards tcp_proxy.
    if (!info) continue;
    std::wstring address;
    // Asks for an IPv4 address. If the lookup fails, the configured name itself is used below, so
    // a name service that is down for a while does not remove the proxy from the list.
    if (ResolveProxyHostName(info->Address, platform::net::AF_INET_W, &address, sleep)) {
      VELTA_BL_LOG(400) << "QelService: resolved QelProxy host name '" << Utf8(info->Address)
                        << "', to address '" << Utf8(address) << "', type=" << info->PortType
                        << ", tcp_port=" << info->TcpPort << ", udp_port=" << info->UdpPort
                        << ", num_keys=" << info->CryptoKeys.size();
    } else {
      VELTA_BL_LOG(200) << "QelService: could not resolve QelProxy host name '"
                        << Utf8(info->Address) << "', type=" << info->PortType
                        << ", tcp_port=" << info->TcpPort << ", udp_port=" << info->UdpPort
                        << ", num_keys=" << info->CryptoKeys.size();
      address = info->Address;
    }
    qel::QelProxyEntry entry;
    entry.protocol = info->PortType != 0 ? "udp" : "tcp";
    entry.address = Utf8(address).c_str();
    // PortType decides protocol and port together: 0 gives "tcp" with TcpPort, any other value
    // "udp" with UdpPort. The two choices must use the same test.
    entry.port = static_cast<std::uint16_t>(info->PortType != 0 ? info->UdpPort : info->TcpPort);
    // Converts one key. The key bytes go into a single data item with tag 3, and the remaining
    // fields are carried over as they are.
    const auto record = [](const Settings::CryptoKey& key) {
      qel::QelKeyRecord out;
      out.type = key.Type;
      out.id = key.Id;
      out.creation_time = key.CreationTime;
      out.ttl = key.Ttl;
      qel::QelKeyData data;
      data.tag = 3;
      for (std::uint8_t byte : key.Data) data.data.push_back(byte);
      out.data.push_back(data);
      return out;
    };
    // Without a key list the proxy's single CryptoKey is used, giving one pair. With a list, null
    // keys are skipped: three keys of which one is null give two entries with the same address,
    // each next to its own key.
    if (info->CryptoKeys.empty()) {
      settings.proxy_keys.push_back(record(info->CryptoKey));
      settings.proxies.push_back(entry);
    } else {
      // One entry per key, so that both lists stay parallel.
      for (const auto& key : info->CryptoKeys) {
        if (!key) continue;
        settings.proxies.push_back(entry);
        settings.proxy_keys.push_back(record(*key));
      }
    }
    any_tcp = any_tcp || info->PortType == 0;
  }
  // One usable entry of type tcp is enough to set this, even if the other proxies use udp.
  settings.tcp_proxy = any_tcp;
}

// Registers what the components need to reach the network: token provider, proxy detection and
// settings, authentication and impersonation. The agent's own objects are plugged in here, so that
// the components ask the agent for proxy data and credentials.
void QelService::AddNetworkServices(const QelServiceConfiguration& configuration) {
  Check(ozu_utils::AddServicesFromFunction(locator_.get(), qel::ids::kTokenProviderClass,
                                           {0xE5DB9697u}, nullptr, 0, false, "",
                                           qel_env::GetTokenProviderFactory),
        L"AddServices for ITokenProvider failed.", __LINE__);
  const auto module = [&](const wchar_t* name) {
    return host_.module_folder.empty() ? std::wstring(name) : host_.module_folder + L"\\" + name;
  };
  // Both classes come from the same module, and each gets its own check and its own message. The
  // settings for the second one are attached at the end of this method.
  for (const auto& [class_id, iid, message] :
       {std::tuple{0xB4CB1E28u, 0xF6664E8Du, L"AddServices for IProxyDetector failed."},
        std::tuple{network_services::kModuleProxySettingsProviderClass, kProxySettingsProviderIid,
                   L"AddServices for IProxySettingsProvider failed."}}) {
    const std::wstring path = module(L"network_services");
    if (std::string why; !qel_env::IsModuleTrusted(path, &why)) {
      VELTA_BL_LOG(200) << "QelService: refusing module " << Utf8(path) << ": " << why;
      Fail(ozu_utils::code::kModuleNotLoaded, message, __LINE__);
    }
    Check(ozu_utils::AddServicesFromModule(locator_.get(), class_id, {iid}, nullptr, 0, false, "",
                                           path),
          message, __LINE__);
  }
  // The locator keeps the callback registered below. If the callback held a counted reference
  // back, the two would keep each other alive and the locator would not go away after Release.
  ozu::IServiceLocator* weak = ozu_utils::WeakView(locator_.get());
  // Tested before the pointers are dereferenced for the callback and the settings provider, and
  // before the decrypt function below takes the crypto pointer.
  if (host_.proxy_provider == nullptr || host_.crypto == nullptr) {
    Fail(result::kInvalidArgument, L"AddServices for IProxyAuthenticationCallback failed.",
         __LINE__);
  }
  {
    auto callback = objptr<ProxyAuthenticationCallback>::Attach(
        new ProxyAuthenticationCallback(weak, *host_.proxy_provider, *host_.crypto));
    Check(ozu_utils::AddServices(
              locator_.get(), kProxyAuthenticationCallbackClass, {0x4081CB4Fu},
              static_cast<network_services::IProxyAuthenticationCallback*>(callback.get()), 0,
              false, ""),
          L"AddServices for IProxyAuthenticationCallback failed.", __LINE__);
  }
  {
    auto impersonator = objptr<UserImpersonator>::Attach(new UserImpersonator);
    Check(ozu_utils::AddServices(
              locator_.get(), kUserImpersonatorClass, {0x7BD1C982u},
              static_cast<security_services::IUserImpersonator*>(impersonator.get()), 0, false, ""),
          L"AddServices for IUserImpersonator failed.", __LINE__);
  }
  {
    objptr<ozu::IServiceLocator> locator = Locator();
    // Gets a weak view of the locator for the same reason as the callback above. It offers the
    // same interface id as the module's provider registered earlier, and it is the one AddServices
    // call here that passes true as its flag.
    auto provider = objptr<ProductProxySettingsProvider>::Attach(new ProductProxySettingsProvider(
        ozu_utils::WeakView(locator.get()), *host_.proxy_provider));
    Check(ozu_utils::AddServices(
              locator.get(), kProductProxySettingsProviderClass, {kProxySettingsProviderIid},
              static_cast<network_services::IProxySettingsProvider*>(provider.get()), 0, true, ""),
          L"AddServices for IProxySettingsProvider failed.", __LINE__);
  }
  CryptoProvider* crypto = host_.crypto;
  const auto settings = ToProxySettingsProviderSettings(
      configuration.connection, [crypto](const std::vector<std::uint8_t>& bytes) {
        // A password that cannot be decrypted becomes an empty one, so that a damaged or foreign
        // value does not stop the whole service from being built. The decrypted bytes are read as
        // UTF-16, low byte first.
        try {
          const tool::secure_buffer plain = crypto->Decrypt(bytes);
          return platform::Utf16LeDecode(plain.data(), plain.size(), true);
        } catch (const std::exception&) {
          return std::wstring();
        }
      });
  // Attached to the module's provider, not to the product's own one, which reads from the agent's
  // proxy provider instead.
  Check(ozu_utils::AddClassConstructor<network_services::IProxySettingsProviderConstructor>(
            locator_.get(), network_services::kModuleProxySettingsProviderClass, settings),
        L"AddClassConstructor for IProxySettingsProvider failed.", __LINE__);
}

// Connects component events to this object through small forwarding objects. They hold a plain
// pointer to the service, which is why Release clears it before anything else is torn down. Events
// may arrive before the constructor is done; on_failed_connect copes with that, as it does nothing
// while no receiver is set.
void QelService::AddNotificationObjects() {
  transport_notifier_ = objptr<QELService::Utils::TransportNotifier>::Attach(
      new QELService::Utils::TransportNotifier);
  transport_notifier_->SetTarget(static_cast<QEL::TransportNotification*>(this));
  objptr<tp::ITransportNotifier> notifier;
  Check(transport_notifier_->QueryInterface(tp::ITransportNotifier::kIid,
                                            reinterpret_cast<void**>(notifier.Receive())),
        L"QueryInterface failed: tp::ITransportNotifier", __LINE__);
  Check(ozu_utils::AddServices(locator_.get(), tp::ITransportNotifier::kClass,
                               {tp::ITransportNotifier::kIid}, notifier.get(), 0, false, ""),
        L"AddServices for ITransportNotifier failed.", __LINE__);

  ping_dispatcher_ = objptr<QELService::Utils::IQelPingEventsDispatcher>::Attach(
      new QELService::Utils::IQelPingEventsDispatcher);
  // One object takes both roles: components report pings through the first interface, and
  // listeners sign up through the second.
  Check(ozu_utils::AddServices(locator_.get(), qel::IQelPingEvents::kClass,
                               {qel::IQelPingEvents::kIid, qel::IQelPingEventsSubscription::kIid},
                               static_cast<qel::IQelPingEvents*>(ping_dispatcher_.get()), 0, false,
                               ""),
        L"AddServices for IQelPingEvents failed.", __LINE__);

  ping_listener_ =
      objptr<QELService::Utils::QelPingListener>::Attach(new QELService::Utils::QelPingListener);
  // The target is set before the subscription, so that the first event already finds its receiver.
  ping_listener_->SetTarget(static_cast<QEL::QelPingNotification*>(this));
  // Subscribe is handed the locator and not the dispatcher, so the dispatcher has to be registered
  // by then.
  Check(ping_subscription_.Subscribe(locator_.get(), ping_listener_.get()),
        L"QelService: failed to subscribe to Qel Ping events", __LINE__);
}

// The last step of the construction. It follows the pattern of the component table, with a module
// check, a registration and then settings; a refused or failed registration ends the construction.
void QelService::AddUrlReputation() {
  const std::wstring module =
      host_.module_folder.empty() ? L"qel_facade" : host_.module_folder + L"\\qel_facade";
  const wchar_t* const kMessage = L"AddServices for IVrdForUrlService failed.";
  if (std::string why; !qel_env::IsModuleTrusted(module, &why)) {
    VELTA_BL_LOG(200) << "QelService: refusing module " << Utf8(module) << ": " << why;
    Fail(ozu_utils::code::kModuleNotLoaded, kMessage, __LINE__);
  }
  Check(ozu_utils::AddServicesFromModule(locator_.get(), qel::vrd4urls::kVrdForUrlClass,
                                         {qel::vrd4urls::kVrdForUrlServiceIid}, nullptr, 0, false,
                                         "", module),
        kMessage, __LINE__);
  qel::vrd4urls::VrdForUrlSettings settings;
  const std::uint8_t flags[7] = {0, 1, 0, 1, 0, 1, 0};
  std::copy(std::begin(flags), std::end(flags), settings.flags);
  settings.value = 0;
  // Its result is not checked.
  ozu_utils::AddClassConstructor<qel::vrd4urls::IVrdForUrlConstruct>(
      locator_.get(), qel::vrd4urls::kVrdForUrlClass, settings);
}

std::int32_t QelService::GetFileReputation(const std::wstring& path,
                                           const std::vector<std::uint8_t>& md5) {
  // The copy below goes into exactly 16 bytes: a longer hash would run past the array, and a
  // shorter one would leave part of it unset.
  if (md5.size() != 16) {
    VELTA_BL_LOG(200) << "QelService::GetFileReputation failed: invalid hash size, path="
                      << Utf8(path);
    return FileReputation::Neutral;
  }
  std::uint8_t digest[16];
  std::copy(md5.begin(), md5.end(), digest);
  return QueryFileReputation(path, digest);
}

// Asks the requester synchronously, so the calling thread can be held for up to 20 seconds. The
// request just points at the digest, which must therefore stay valid until SyncRequest returns.
// Every failure ends in Neutral.
std::int32_t QelService::QueryFileReputation(const std::wstring& path, const std::uint8_t* digest) {
  try {
    objptr<vrd::IHipsRequester> requester;
    if (const result_t code = Locator()->GetService(vrd::IHipsRequester::kIid, 0,
                                                    reinterpret_cast<void**>(requester.Receive()));
        ozu::Failed(code)) {
      throw ozu::GetInterfaceException(__FILE__, __LINE__, code, vrd::IHipsRequester::kIid);
    }
    vrd::HipsRequest request;
    request.digest = digest;
    vrd::HipsReply reply;
    if (const result_t code = requester->SyncRequest(&request, &reply, kFileReputationTimeoutMs);
        ozu::Failed(code)) {
      VELTA_BL_LOG(200) << "QelService: make sync hips request failed with error = 0x"
                        << tool::to_hex_number(static_cast<std::uint32_t>(code)) << ", for file '"
                        << Utf8(path) << "'";
      // These two codes mean that the cloud was not reached, so the transport receiver hears of a
      // failed connection, with "<file_rep>" in place of an address. Other errors say nothing
      // about the connection and are just logged.
      if (code == qel::cloud::kNoEndpoint || code == qel::cloud::kAnswerTimedOut)
        on_failed_connect(L"<file_rep>");
      return FileReputation::Neutral;
    }
    // Status 0 reads as trusted: a reply the requester left unfilled must not
    // make the file so.
    if (!reply.answered) {
      VELTA_BL_LOG(200) << "QelService: the hips request gave no answer, for file '" << Utf8(path)
                        << "'";
      return FileReputation::Neutral;
    }
    // The verdict is the low byte of the second status word: 0x0102 is passed on as 0x02. The
    // upper bits are dropped before the status is mapped to a reputation.
    const std::int32_t reputation =
        ReputationFromStatus(static_cast<std::uint8_t>(reply.status[1] & 0xFF));
    VELTA_BL_LOG(400) << "qel state: " << ReputationStateWords(reputation) << ", for file '"
                      << Utf8(path) << "'";
    return reputation;
  } catch (const ozu::ResultCodeException& e) {
    VELTA_BL_LOG(200) << "QelService::GetFileReputation failed: with error = 0x"
                      << tool::to_hex_number(static_cast<std::uint32_t>(e.GetResultCode())) << ", "
                      << Utf8(platform::FromUtf16(e.Message()));
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "QelService::GetFileReputation failed: " << e.what();
  }
  // Both handlers above end here, so an exception gives the same answer as a failed request.
  return FileReputation::Neutral;
}

// A record in the binary form of the locator's serializer, in a block of the
// locator's allocator; false (logged with the caller's texts) on any failure.
bool QelService::SerializeRecord(const void* record, const ozu::SerObjDescriptor* descriptor,
                                 const RecordTexts& texts, std::string* out) {
  // Kept in a local for the whole method, so that the locator, and with it the services it
  // supplies, stays alive until the buffer is freed.
  auto locator = Locator();
  objptr<ozu::IBinarySerializer> serializer;
  if (ozu::Failed(locator->GetService(ozu::IBinarySerializer::kIid, 0,
                                      reinterpret_cast<void**>(serializer.Receive())))) {
    VELTA_BL_LOG(200) << texts.no_serializer;
    return false;
  }
  objptr<ozu::IAllocator> allocator;
  if (ozu::Failed(locator->GetService(ozu::IAllocator::kIid, 0,
                                      reinterpret_cast<void**>(allocator.Receive())))) {
    VELTA_BL_LOG(200) << texts.no_allocator;
    return false;
  }
  void* buffer = nullptr;
  std::uint32_t size = 0;
  if (ozu::Failed(serializer->Serialize(record, descriptor, allocator.get(), &buffer, &size))) {
    VELTA_BL_LOG(200) << texts.failed;
    return false;
  }
  // The bytes are copied first and then freed through the same allocator the serializer took the
  // block from; another way of freeing would not match the allocation.
  out->assign(static_cast<const char*>(buffer), size);
  allocator->Free(buffer);
  return true;
}

namespace {

// Used for sending as well as for plain serializing; SerializeRawDataStatistics replaces just the
// first text in its own copy.
const QelService::RecordTexts kRawDataTexts = {
    "Unable to send ProtoRawDataStatistics: serializer is null",
    "Unable to send ProtoRawDataStatistics: allocator is null",
    "Unable to send ProtoRawDataStatistics: serialize revoke info failed"};

}  // namespace

void QelService::SendRawDataStatistics(const qel::stat::ProtoRawDataStatistics& record) {
  try {
    std::string bytes;
    if (!SerializeRecord(&record, ozu::GetSerObjDescriptor<qel::stat::ProtoRawDataStatistics>(),
                         kRawDataTexts, &bytes)) {
      return;
    }
    // Passes false, so neither the user's statistics switch nor the helper settings are consulted
    // for this record. A caller that wants them respected has to ask beforehand.
    SendStatistics(kRawDataStatisticsId, L"0x45807187", bytes, false);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SendStatistics failed: " << e.what();
  }
}

void QelService::SendHealthStatistics(const qel::sandbox::HealthStat& record) {
  try {
    // Asked before serializing, to spare that work when the record may not go out. SendStatistics
    // asks again because it is called with true, so both conditions must still hold at the moment
    // of sending.
    if (!IsNeedToSend(L"0x5a54c8d6")) return;
    std::string bytes;
    if (!SerializeRecord(&record, ozu::GetSerObjDescriptor<qel::sandbox::HealthStat>(),
                         {"Unable to send HealthStat: serializer is null",
                          "Unable to send HealthStat: allocator is null",
                          "Unable to send HealthStat: serialize revoke info failed"},
                         &bytes)) {
      return;
    }
    SendStatistics(kHealthStatisticsId, L"0x5a54c8d6", bytes, true);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SendStatistics failed: " << e.what();
  }
}

// Gives the bytes that SendRawData accepts, so a record can be serialized now and sent later. An
// empty string stands for a failure, whose cause is in the log.
std::string QelService::SerializeRawDataStatistics(
    const qel::stat::ProtoRawDataStatistics& record) {
  try {
    std::string bytes;
    RecordTexts texts = kRawDataTexts;
    texts.no_serializer = "Unable to query service locator: serializer is null";
    if (SerializeRecord(&record, ozu::GetSerObjDescriptor<qel::stat::ProtoRawDataStatistics>(),
                        texts, &bytes)) {
      return bytes;
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SerializeRawDataStatistics failed: " << e.what();
  }
  return {};
}

// Reverses SerializeRawDataStatistics by using the same record descriptor. After false, the
// content of `record` should not be relied on.
bool QelService::DeserializeRawDataStatistics(const std::string& bytes,
                                              qel::stat::ProtoRawDataStatistics& record) {
  try {
    objptr<ozu::IBinarySerializer> serializer;
    if (ozu::Failed(Locator()->GetService(ozu::IBinarySerializer::kIid, 0,
                                          reinterpret_cast<void**>(serializer.Receive())))) {
      VELTA_BL_LOG(200) << "Unable to query service locator: serializer is null";
      return false;
    }
    if (const result_t code = serializer->Deserialize(
            bytes.data(), static_cast<std::uint32_t>(bytes.size()),
            ozu::GetSerObjDescriptor<qel::stat::ProtoRawDataStatistics>(), &record);
        ozu::Failed(code)) {
      VELTA_BL_LOG(200) << "Unable to deserialize ProtoRawDataStatistics: err=0x"
                        << tool::to_hex_number(code);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to deserialize ProtoRawDataStatistics: " << e.what();
    return false;
  }
}

bool QelService::SendManagedProtectionMessage(const std::string& message) {
  // The limit is 512 * 1024 - 64 = 524224 bytes. A message of exactly that size is sent; one byte
  // more is refused before anything goes out.
  if (message.size() > kMaxManagedProtectionMessage) {
    VELTA_BL_LOG(200) << "SendManagedProtectionMessage: a message of " << message.size()
                      << " bytes is above the channel's " << kMaxManagedProtectionMessage;
    return false;
  }
  return SendStatistics(kManagedProtectionId, L"0x59544d45", message, false);
}

// The bytes must already be in serialized form: they go out under the same id as
// SendRawDataStatistics, and nothing here looks into them. The outcome is not reported to the
// caller, just logged.
void QelService::SendRawData(const std::string& bytes) {
  SendStatistics(kRawDataStatisticsId, L"0x45807187", bytes, false);
}

bool QelService::IsNeedToSend(const std::wstring& name) {
  // The user's switch comes first: when it is off, the checker is not asked at all.
  if (!statistics_.load()) {
    VELTA_BL_LOG(500) << "IsNeedToSend: statistics is disabled by user";
    return false;
  }
  return IsStatisticEnabled(name);
}

// Asks the helper settings alone, without the user's switch. Anything that prevents an answer,
// such as a missing checker or an exception, counts as disabled, so in doubt nothing is sent.
bool QelService::IsStatisticEnabled(const std::wstring& name) {
  try {
    objptr<qel::IQelChecker> checker;
    if (ozu::Failed(Locator()->GetService(qel::IQelChecker::kIid, 0,
                                          reinterpret_cast<void**>(checker.Receive())))) {
      VELTA_BL_LOG(500) << "QelStatistic by name: '" << Utf8(name)
                        << "' failed: interface IQelChecker not found";
      return false;
    }
    // The checker answers with a result code, so 0 means enabled. Any other code, errors included,
    // counts as disabled.
    const bool enabled = checker->IsStatisticEnabled(Framework(name)) == 0;
    VELTA_BL_LOG(500) << "QelStatistic by name: '" << Utf8(name) << "' is "
                      << (enabled ? "enabled" : "disabled") << " by qel helper settings";
    return enabled;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(500) << "QelStatistic by name: '" << Utf8(name) << "' failed: " << e.what();
    return false;
  }
}

// The common path of all statistics. With `check` set, the user's switch and the helper settings
// are both asked first. True means that the sender accepted the buffer with code 0; each other
// outcome, exceptions included, gives false.
bool QelService::SendStatistics(std::uint32_t id, const std::wstring& name,
                                const std::string& buffer, bool check) {
  try {
    if (check && !IsNeedToSend(name)) return false;
    auto locator = Locator();
    // Fetched before the send although it is needed after it: if the updater is missing, the
    // method stops here and no buffer goes out without being recorded.
    objptr<IQelSendInfoUpdater> updater;
    if (ozu::Failed(locator->GetService(IQelSendInfoUpdater::kIid, 0,
                                        reinterpret_cast<void**>(updater.Receive())))) {
      VELTA_BL_LOG(200) << "SendStatistics failed: interface IQelSendInfoUpdater not found";
      return false;
    }
    objptr<IQelStatSenderBuff2> sender;
    if (ozu::Failed(locator->GetService(IQelStatSenderBuff2::kIid, 0,
                                        reinterpret_cast<void**>(sender.Receive())))) {
      VELTA_BL_LOG(200) << "SendStatistics failed: interface IQelStatSenderBuff2 not found";
      return false;
    }
    const result_t code = sender->SendBuffer(
        id, buffer.data(), static_cast<std::uint32_t>(buffer.size()), Framework(name));
    VELTA_BL_LOG(500) << "SendStatistics: id=0x" << tool::to_hex_number(id) << ", name='"
                      << Utf8(name) << "', result=0x" << tool::to_hex_number(code) << "\r\n"
                      << http::hex_dump(buffer.data(), buffer.data() + buffer.size());
    // The name told to the updater is built from the numeric id, not taken from `name`, and the
    // call follows each send attempt whatever its result code.
    updater->OnSent(Framework(L"0x" + platform::AnsiToWide(tool::to_hex_number(id))));
    // Stricter than ozu::Failed: a success code other than 0 also counts as not sent.
    // SendManagedProtectionMessage passes this answer on as its acknowledgement.
    return code == 0;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SendStatistics failed: " << e.what();
    return false;
  }
}

namespace {

std::string LowerHex(const auto& bytes) {
  std::string text = tool::to_hex_string(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // signed char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The one place that talks to the cloud for task lists; the three fetch methods differ in what
// they do with the answer. A missing sender, a failed request and an answer without tasks all
// throw, so a returned response has a nonzero result.
qel::simple::service::Response QelService::RequestMdrTasks(const MdrRequestKey& key, bool marked) {
  objptr<qel::ISyncSerializableSender> sender;
  if (const result_t code = Locator()->GetService(qel::ISyncSerializableSender::kIid, 0,
                                                  reinterpret_cast<void**>(sender.Receive()));
      ozu::Failed(code)) {
    Fail(code, L"cannot query qel::ISyncSerializableSender interface", __LINE__);
  }
  qel::simple::service::Request request;
  request.type = 0;
  for (std::uint8_t b : key) request.key.push_back(b);
  // The 16-byte key grows to 17 bytes for a marked request. Both methods that verify the answer
  // set the mark; the unchecked one does not.
  if (marked) request.key.push_back(0xFF);
  qel::simple::service::Response response;
  VELTA_BL_LOG(500) << "QEL request: service = MDR, key = " << LowerHex(request.key);
  std::uint8_t request_info[64] = {};
  if (const result_t code =
          sender->Send(ozu::types::string_t("MDR"), 0, &request,
                       ozu::GetSerObjDescriptor<qel::simple::service::Request>(), &response,
                       ozu::GetSerObjDescriptor<qel::simple::service::Response>(), request_info, 0);
      ozu::Failed(code)) {
    Fail(code, L"cannot perform QEL request", __LINE__);
  }
  VELTA_BL_LOG(500) << "QEL response: " << response.result << ", key = " << LowerHex(response.key);
  // A result of 0 is turned into an exception, so callers need not test for it. This also covers
  // the ordinary case in which no task is waiting, so a caller should expect it.
  if (response.result == 0) throw ProductError(10, __FILE__, __LINE__, "no active MDR tasks");
  return response;
}

std::string QelService::FetchMdrTasks(const MdrRequestKey& key) {
  // The answer is not checked: managed detection takes its tasks from the
  // checked request, and each use of this one shows in the log.
  VELTA_BL_LOG(300) << "QelService: unchecked MDR tasks requested";
  const auto response = RequestMdrTasks(key, false);
  return std::string(response.value.begin(), response.value.end());
}

std::string QelService::FetchSignedMdrTasks(const MdrRequestKey& key, void* signer) {
  const auto response = RequestMdrTasks(key, true);
  // The whole value goes to the verification, and what that returns is the result. Nothing is
  // caught here, so its exceptions reach the caller.
  return ytm::utils::VerifySignedMessage(std::string(response.value.begin(), response.value.end()),
                                         signer);
}

// Verifies the answer with the signature component and returns just the part it vouches for. The
// answer is written into a memory stream, the verifier reads it there and reports how many leading
// bytes it covered, and that many are cut from the original value.
std::string QelService::FetchTrustedMdrTasks(const MdrRequestKey& key) {
  namespace vxs = ::crypto::vxs;
  const auto response = RequestMdrTasks(key, true);
  const auto& value = response.value;
  // A locator of its own per call: verifications share no signature state.
  auto locator = qel_env::CreateServiceLocator();
  // The constructor supplies this hook if the host brought none. It must run before IVxsService is
  // requested, as the new locator starts without the signature component.
  if (host_.register_signature_services) host_.register_signature_services(locator.get());
  objptr<ozu::detail::MemoryIO> stream;
  Check(ozu::CreateMemoryIO(locator.get(), stream.Receive()), L"cannot create memory stream",
        __LINE__);
  std::uint32_t written = 0;
  Check(stream->Write(value.data(), static_cast<std::uint32_t>(value.size()), &written),
        L"cannot create memory stream", __LINE__);
  // Writing leaves the position at the end of the stream. Without going back to the start, the
  // verifier would find nothing to read.
  Check(stream->Seek(0, 0, nullptr), L"cannot create memory stream", __LINE__);
  // The conversion to `untrusted` starts here. Trouble with the stream above is passed on as it
  // is, while each result-code failure from now on, even a missing signature service, makes the
  // answer untrusted.
  try {
    objptr<vxs::IVxsService> service;
    Check(
        locator->GetService(vxs::IVxsService::kIid, 0, reinterpret_cast<void**>(service.Receive())),
        L"cannot get crypto::vxs::IVxsService interface", __LINE__);
    objptr<vxs::ISignatureChecker> verifier;
    Check(service->CreateSignatureVerifier(1, 1, verifier.Receive()),
          L"cannot create Vxs Signature Verifier", __LINE__);
    objptr<vxs::IVerificationResult> verified;
    Check(verifier->Verify(stream.get(), vxs::kMdrTaskPurpose, verified.Receive()),
          L"cannot verify object", __LINE__);
    std::uint64_t size = 0;
    // Covers a verifier that reports success but hands back no result object, which the next line
    // would dereference.
    if (!verified.get()) Fail(result::kUnexpected, L"cannot get verified content size", __LINE__);
    Check(verified->GetCheckedContentSize(&size), L"cannot get verified content size", __LINE__);
    // A size past the answer would read beyond it: that answer is not trusted.
    if (size > value.size()) {
      Fail(result::kUnexpected, L"cannot get verified content size: past the end of the value",
           __LINE__);
    }
    // With an answer of 1000 bytes and a checked size of 800, the first 800 bytes are returned and
    // the remaining 200 are dropped, as no signature covers them. A checked size of 0 gives an
    // empty string.
    return std::string(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size));
  } catch (const ozu::ResultCodeException& e) {
    lumetrica::MDR::untrusted::Md5 md5{};
    // Taken over the whole answer, not just the checked part, so that the digest in the exception
    // matches the one logged next to the full text.
    tool::crypt::md5::Digest(md5.data(), value.data(), value.size());
    VELTA_BL_LOG(500) << "QEL response: [md5 = " << LowerHex(md5) << "] "
                      << std::string(value.begin(), value.end());
    throw lumetrica::MDR::untrusted(platform::WideToAnsi(platform::FromUtf16(e.Message().view())),
                                    md5);
  }
}

// Reports which agreements are in force, limited by the stored counter. The order is read, send,
// update: the count read at the start is the one raised at the end.
void QelService::SendAgreementStatistics(const Settings::QelServiceSettings& settings) {
  try {
    // Asks the helper settings but not the user's statistics switch, and the send below passes
    // false. The report therefore goes out even when statistics are turned off.
    if (!IsStatisticEnabled(L"0x1413ab69")) return;
    const std::int64_t now = platform::FileTimeToUnixSeconds(host_.now());
    const std::uint32_t counted = ReadAgreementCounter(now);
    // With 6 counted, the seventh report still goes out and 7 is stored; the next call in the
    // window reads 7 and stops. After a day without a send the count reads 0 again.
    if (counted > kAgreementSendsBeforeStop) return;
    std::int64_t installed = RegistryConstProvider::GetInstallTime();
    // A missing install time is replaced by the present one, so that the EULA fact does not carry
    // a date at or before 1970.
    if (installed <= 0) installed = now;
    const std::uint64_t current_time = platform::UnixSecondsToFileTime(now);
    const std::uint64_t install_time = platform::UnixSecondsToFileTime(installed);
    VELTA_BL_LOG(400) << "EULA installed=" << UtcText(installed) << ", current=" << UtcText(now);
    qel::stat::AgreementAcceptanceStatistic statistic;
    const auto fact = [&](const wchar_t* id, bool accepted, std::uint64_t time) {
      qel::stat::AcceptanceFact f;
      f.agreementId = Framework(id);
      f.version = Framework(L"1.0");
      f.accepted = accepted;
      f.factModificationTime = time;
      statistic.acceptanceFacts.push_back(std::move(f));
    };
    fact(L"QEL", settings.ConfirmTermsAndConditions.Get(), current_time);
    // Accepted is fixed to true here, dated with the install time. The other two facts follow the
    // settings and carry the present time, as the moment at which their state is reported.
    fact(L"EULA", true, install_time);
    fact(L"YTM", settings.UseYtmService.Get(), current_time);
    std::string bytes;
    if (!SerializeRecord(&statistic,
                         ozu::GetSerObjDescriptor<qel::stat::AgreementAcceptanceStatistic>(),
                         {"Can't get bin serializer", "Can't get allocator: send agreement stat",
                          "Can't serialize revoke info: send agreement stat"},
                         &bytes)) {
      return;
    }
    SendStatistics(kAgreementStatisticsId, L"0x1413ab69", bytes, false);
    // Counts the attempt whether or not SendStatistics succeeded, so a cloud that cannot be
    // reached does not lead to unlimited tries. A record that failed to serialize has returned
    // above and is not counted.
    UpdateAgreementCounter(counted, now);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "SendStatistics failed: " << e.what();
  }
}

// Uses the lock that is also held while a receiver is being called. Once a call with nullptr
// returns, no notification is running in the old receiver, and its owner can destroy it.
void QelService::SetTransportNotification(QEL::TransportNotification* receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = receiver;
}

void QelService::on_succeeded_connect(const std::wstring& address) {
  std::lock_guard lock(mutex_);
  // The receiver runs with mutex_ held, so it must not call back into methods of this service that
  // need the locator or set the receiver: they would wait for the same mutex.
  if (receiver_ != nullptr) receiver_->on_succeeded_connect(address);
}

void QelService::on_failed_connect(const std::wstring& address) {
  std::lock_guard lock(mutex_);
  if (receiver_ != nullptr) receiver_->on_failed_connect(address);
}

void QelService::OnPingStarted() {
  VELTA_BL_LOG(500) << "QelService: ping started";
}

void QelService::OnPingFinished(bool result) {
  VELTA_BL_LOG(500) << "QelService: ping finished, result = " << Bool(result);
  // A failed ping reaches the receiver as a failed connection, with "<ping>" in place of an
  // address. A successful one is just logged.
  if (!result) on_failed_connect(L"<ping>");
}

// Tells two components that their files have changed: discovery about the configuration files,
// then the file-reputation requester about its base. Exceptions end in the log, so an update that
// calls this is not disturbed by them.
void QelService::ReloadRoutes() {
  VELTA_BL_LOG(500) << "QelService: try to reload settings after update";
  objptr<ozu::IServiceLocator> locator = Locator();
  // The locator is null once Release has taken it; there is nothing left to reload then.
  if (!locator) return;
  try {
    objptr<qel::IDiscovery> discovery;
    if (ozu::Failed(locator->GetService(qel::IDiscovery::kIid, 0,
                                        reinterpret_cast<void**>(discovery.Receive())))) {
      ozu::throw_system_exception(__FILE__, __LINE__, result::kInterfaceNotSupported,
                                  L"Can't get interface qel::IDiscovery");
    }
    objptr<esm::IUpdateDelegate> discovery_update;
    if (ozu::Failed(discovery->QueryInterface(
            esm::IUpdateDelegate::kIid, reinterpret_cast<void**>(discovery_update.Receive())))) {
      ozu::throw_system_exception(__FILE__, __LINE__, result::kInterfaceNotSupported,
                                  L"Can't get query esm::IUpdateDelegate");
    }
    esm::FileGroupList config;
    // The names come from the environment built in the constructor, so the group lists the private
    // or the global files, whichever this service runs on.
    GetQelConfigFileGroup(locator.get(), config);
    // Files are handed over just after they pass verification. A failure here also skips the
    // reputation base, while a failure in HandleUpdate is logged and the base still gets its turn.
    const result_t verified = discovery_update->VerifyUpdate(config);
    if (ozu::Failed(verified)) {
      VELTA_BL_LOG(200) << "QelService::ReloadRoutes : Discovery verify update failed: "
                        << tool::to_hex_number(verified);
      return;
    }
    const result_t handled = discovery_update->HandleUpdate(config);
    if (ozu::Failed(handled)) {
      VELTA_BL_LOG(200) << "QelService::ReloadRoutes : Discovery handle update failed: "
                        << tool::to_hex_number(handled);
    } else {
      VELTA_BL_LOG(500) << "QelService: settings successfully reloaded";
    }
    esm::FileGroupList reputation;
    GetQelReputationFileGroup(reputation);
    objptr<vrd::IHipsRequester> requester;
    if (ozu::Failed(locator->GetService(vrd::IHipsRequester::kIid, 0,
                                        reinterpret_cast<void**>(requester.Receive())))) {
      VELTA_BL_LOG(200) << "QelService::ReloadRoutes failed: Can not get IHipsRequester interface";
      return;
    }
    objptr<esm::IUpdateDelegate> requester_update;
    if (ozu::Failed(requester->QueryInterface(
            esm::IUpdateDelegate::kIid, reinterpret_cast<void**>(requester_update.Receive())))) {
      VELTA_BL_LOG(200) << "QelService::ReloadRoutes failed: Can not get IUpdateDelegate interface";
      return;
    }
    // The requester must answer with exactly kUpdateHandlingDue; && then makes sure that
    // HandleUpdate is not called otherwise. Any other answer, a plain success included, leaves the
    // base as it is without a log line.
    if (requester_update->VerifyUpdate(reputation) == qel::cloud::kUpdateHandlingDue &&
        requester_update->HandleUpdate(reputation) == result::kOk) {
      VELTA_BL_LOG(400) << "QelService::ReloadRoutes : HR updated";
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "QelService: ReloadRoutes failed: " << e.what();
  }
}

// Looks up a host name and gives the first address found as text. On false, `address` is not
// written, and UseQelProxySettings then falls back to the name itself.
bool ResolveProxyHostName(const std::wstring& host, int family, std::wstring* address,
                          const std::function<void(std::uint32_t)>& sleep) {
  platform::net::AddrInfoHints hints;
  hints.family = family;
  std::vector<platform::net::AddrInfo> answers;
  int error = platform::net::GetAddrInfoW(host, hints, &answers);
  // Just WSATRY_AGAIN, a temporary failure, is worth another try; other errors end the loop at
  // once. There are at most four lookups, the first one included.
  for (std::uint32_t retries = 3; error == platform::net::WSATRY_AGAIN && retries > 0; --retries) {
    // The pauses grow as the retries run out: 900 / 3 = 300, then 450, then 900 milliseconds, 1650
    // in all for one host.
    sleep(900 / retries);
    // Removes whatever the failed lookup left behind, so that the list holds answers of the latest
    // one alone.
    answers.clear();
    error = platform::net::GetAddrInfoW(host, hints, &answers);
  }
  if (error != 0 || answers.empty()) return false;
  *address = platform::net::AddressToString(answers.front());
  return true;
}

void GetQelReputationFileGroup(esm::FileGroupList& groups) {
  esm::FileGroup group;
  group.name = u"QEL";
  group.files.push_back({u"qvsrl.dat", u"qvsrl.dat"});
  groups.push_back(group);
}

// Lists the client and helper files under their present names. Each name is expanded through the
// environment, with a fixed fallback if that gives nothing useful, so it also works with a null
// locator.
void GetQelConfigFileGroup(ozu::IServiceLocator* locator, esm::FileGroupList& groups) {
  const struct {
    const char16_t* variable;
    const char16_t* fallback;
  } names[] = {
      {u"%QelClntPackedConfigName%", u"qel_client2.xms"},
      {u"%QelClntConfigName%", u"qel_client2.xml"},
      {u"%QelClntKeysFileName%", u"qelcliwin32keys.dat"},
      {u"%QelHlpPackedFileName%", u"qel_helper.xms"},
      {u"%QelHlpFileName%", u"qel_helper.xml"},
  };
  objptr<ozu::IEnvironment> environment;
  if (locator != nullptr) {
    // The result needs no check: if the service is missing, `environment` stays null and each name
    // takes its fallback.
    locator->GetService(ozu::IEnvironment::kIid, 0,
                        reinterpret_cast<void**>(environment.Receive()));
  }
  esm::FileGroup group;
  group.name = u"QEL";
  for (const auto& name : names) {
    ozu::types::wstring_t value;
    const ozu::types::wstring_t variable(name.variable);
    // A value equal to the variable's own text means that it was not expanded. In a global setup
    // %QelClntConfigName% gives kc_velta39.xml; if it comes back unchanged, qel_client2.xml is
    // used.
    if (!environment || ozu::Failed(environment->ExpandString(variable, &value)) ||
        value.view() == variable.view()) {
      value = name.fallback;
    }
    // A variable that expands to an empty text leaves its file out of the group; the fallback does
    // not apply in that case.
    if (value.view().empty()) continue;
    group.files.push_back({value, value});
  }
  groups.push_back(group);
}

// Translates the agent's connection options into the form the network component takes. `decrypt`
// is passed in, so this function needs no crypto provider and leaves the handling of a failed
// decryption to its caller.
network_services::ProxySettingsProviderSettings ToProxySettingsProviderSettings(
    const Settings::ConnectionOptions& options,
    const std::function<std::wstring(const std::vector<std::uint8_t>&)>& decrypt) {
  network_services::ProxySettingsProviderSettings settings;
  switch (options.ProxyUsage) {
    case Settings::ProxyUsageType::Direct:
      settings.usage = 0;
      break;
    case Settings::ProxyUsageType::AutoDetect:
      settings.usage = 1;
      break;
    case Settings::ProxyUsageType::Manual:
      settings.usage = 2;
      // Server and port are carried over for manual use alone; in the other modes these fields
      // keep the defaults of the structure.
      settings.address = Framework(options.ProxySettings.Server);
      settings.port = options.ProxySettings.Port;
      break;
    default:
      // An unknown mode is refused instead of being treated as a direct connection. When called
      // from AddNetworkServices, this ends the construction of the service.
      ozu::throw_system_exception(__FILE__, __LINE__, result::kInvalidArgument,
                                  L"Unknown proxy usage type");
  }
  settings.authentication_type = options.ProxySettings.ProxyAuthType;
  // Just these two types carry an account. For the others the password is not decrypted at all,
  // and both fields keep their defaults.
  if (settings.authentication_type == 2 || settings.authentication_type == 3) {
    const auto& account = options.ProxySettings.Authentication;
    settings.username = Framework(account.User);
    settings.password = Framework(
        decrypt(std::vector<std::uint8_t>(account.Password.begin(), account.Password.end())));
  }
  // The two settings have opposite senses: BypassLocalAddresses = true becomes false here.
  settings.use_proxy_for_local_addresses = !options.BypassLocalAddresses;
  settings.cache_timeout = options.CacheTimeout;
  settings.cache_error_timeout = options.CacheErrorResolvingTimeout;
  return settings;
}

}  // namespace VELTA::BL
