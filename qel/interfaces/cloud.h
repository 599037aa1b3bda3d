// The cloud-client components' interfaces, the settings records the cloud
// service hands their construct interfaces, and the class ids the components
// are registered under.
#pragma once

#include <cstdint>

#include "component/ozu/memory.h"
#include "component/ozu/object.h"

namespace ozu {
struct SerObjDescriptor;
}

namespace qel::cloud {

using ozu::iid_t;
using ozu::result_t;

// Answers of the components beside the framework's codes.
inline constexpr result_t kUpdateHandlingDue = 0x00210000u;  // verify: handle is due
inline constexpr result_t kNoEndpoint = 0x80000063u;         // nothing reached or authenticated
inline constexpr result_t kAnswerTimedOut = 0x80000500u;     // the answer did not come in time

}  // namespace qel::cloud

// Construct interfaces take the record with its size: a record of another size
// than the component's fails with 0x80000046.
#define QEL_CONSTRUCT_INTERFACE(Name, Settings, iid)                                     \
  struct Name : ::ozu::IObject {                                                         \
    static constexpr ::ozu::iid_t kIid = iid;                                            \
    virtual ::ozu::result_t Construct(const Settings* settings, std::uint32_t size) = 0; \
                                                                                         \
   protected:                                                                            \
    ~Name() = default;                                                                   \
  }

namespace esm {

// One file of an update group: the name in the update and the name it gets.
struct FileEntry {
  ozu::types::wstring_t source;
  ozu::types::wstring_t target;
};

struct FileGroup {
  ozu::types::wstring_t name;
  ozu::types::vector_t<FileEntry> files;
};

using FileGroupList = ozu::types::vector_t<FileGroup>;

struct IUpdateDelegate : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0xFF89859Bu;
  // 0x210000 when the group's files differ from those in use, 0 when not.
  virtual ozu::result_t VerifyUpdate(const FileGroupList& groups) = 0;
  // Takes the group's files into use.
  virtual ozu::result_t HandleUpdate(const FileGroupList& groups) = 0;

 protected:
  ~IUpdateDelegate() = default;
};

}  // namespace esm

namespace vrd {

// The HIPS requester's request: six 32-bit words where the fifth is a pointer
// to the 16-byte digest (a pointer wide in 64-bit code).
struct HipsRequest {
  std::uint32_t word0 = 0;
  std::uint32_t kind = 2;
  std::uint32_t word2 = 0;
  std::uint32_t word3 = 0;
  const std::uint8_t* digest = nullptr;
  std::uint32_t word5 = 0;
};

// The reply: the status block, whose second word carries the status byte in
// its low byte, its time to live, and whether the block was answered.
struct HipsReply {
  std::uint32_t status[4] = {0, 0, 0, 0};
  std::uint32_t ttl_seconds = 0;
  bool answered = false;
};

struct HipsRequesterSettings {
  ozu::types::wstring_t offline_base_path = u"%Bases%/qvsrl.dat";
};

struct IHipsRequester : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x95EC534Fu;
  // Negative on failure: 0x80000063 when no endpoint could be reached or
  // authenticated, 0x80000500 when the answer did not come in time.
  virtual ozu::result_t SyncRequest(const HipsRequest* request, HipsReply* reply,
                                    std::uint32_t timeout_ms) = 0;

 protected:
  ~IHipsRequester() = default;
};

QEL_CONSTRUCT_INTERFACE(IHipsRequesterConstruct, HipsRequesterSettings, 0xC25F68F9u);

}  // namespace vrd

namespace qel {

struct QelProxyEntry {
  ozu::types::string_t protocol = "tcp";
  ozu::types::string_t address;
  ozu::types::string_t reserved;
  std::uint16_t port = 443;
  std::uint32_t value = 1;
};

struct QelKeyData {
  std::uint32_t tag = 3;
  ozu::types::vector_t<std::uint8_t> data;
};

struct QelKeyRecord {
  std::uint32_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t creation_time = 0;
  std::uint32_t ttl = 0;
  ozu::types::vector_t<QelKeyData> data;
};

struct QelSettings {
  std::int32_t field1 = 2;
  std::uint32_t field2 = 20;
  std::uint32_t field3 = 10240;
  std::uint32_t field4 = 1024;
  ozu::types::string_t patches;
  bool tcp_proxy = true;
  std::uint32_t field7 = 0;
  std::uint32_t field8 = 300;
  std::uint32_t field9 = 1000;
  std::uint32_t field10 = 1000;
  std::uint32_t field11[6] = {10, 300, 1800, 86400, 4000, 2000};
  ozu::types::vector_t<QelProxyEntry> proxies;
  std::uint32_t use_proxies = 0;
  ozu::types::vector_t<QelKeyRecord> proxy_keys;
  std::uint32_t field15[4] = {1000, 10, 20, 172};
  ozu::types::vector_t<std::uint32_t> field16;
  std::uint16_t field17[4] = {1, 4, 0, 10};
  std::uint32_t field18 = 6;
};

struct DiscoverySettings {
  std::uint8_t field1 = 0;
  std::uint32_t field2 = 300;
  std::uint32_t field3 = 0;
  ozu::types::string_t product_version;
  ozu::types::string_t address;
  std::uint32_t field6 = 1;
  ozu::types::vector_t<std::uint8_t> optional_block;
  ozu::types::string_t texts[5];
};

struct QelCheckerSettings {
  std::uint32_t value = 0;
};

struct PQueueSenderSettings {
  std::uint32_t value = 60000;
};

struct P2pSettings {
  bool flag = false;
};

QEL_CONSTRUCT_INTERFACE(IQelConstruct, QelSettings, 0x6CA99C2Cu);

// Synchronous requests to a service of the cloud ("MDR" and others): the
// request record goes out and the response record is filled, each encoded by
// the locator's binary serializer from its descriptor.
struct ISyncSerializableSender : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x32DE8FE2u;
  // Negative on failure (0x80000063, 0x80000500 as the HIPS requester's).
  virtual ozu::result_t Send(const ozu::types::string_t& service, std::uint32_t reserved,
                             const void* request, const ozu::SerObjDescriptor* request_type,
                             void* response, const ozu::SerObjDescriptor* response_type,
                             void* request_info, std::uint32_t reserved2) = 0;

 protected:
  ~ISyncSerializableSender() = default;
};

// Whether a statistics name is enabled by the helper file: 0 enabled, 1 not.
struct IQelChecker : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0xA791CE78u;
  virtual ozu::result_t IsStatisticEnabled(const ozu::types::wstring_t& name) = 0;

 protected:
  ~IQelChecker() = default;
};

}  // namespace qel

// Told the name of each kind of statistics sent; the names are kept.
struct IQelSendInfoUpdater : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x4C28270Du;
  virtual ozu::result_t OnSent(const ozu::types::wstring_t& name) = 0;

 protected:
  ~IQelSendInfoUpdater() = default;
};

// Sends one statistics buffer; 0 once the cloud acknowledged it.
struct IQelStatSenderBuff2 : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x4093CB38u;
  virtual ozu::result_t SendBuffer(std::uint32_t id, const void* data, std::uint32_t size,
                                   const ozu::types::wstring_t& name) = 0;

 protected:
  ~IQelStatSenderBuff2() = default;
};

namespace qel {

// The cloud's endpoints as its discovery service names them (HTTPS GET to
// the client file's discovery address), each "host:port".
struct IDiscovery : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x4FB6DB3Fu;
  virtual ozu::result_t Discover(ozu::types::vector_t<ozu::types::string_t>* endpoints) = 0;

 protected:
  ~IDiscovery() = default;
};

// Ping reports of the components, found in the locator under class
// 0xD70140B7 (the ping-events service).
struct IQelPingEvents : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x67CF47CCu;
  static constexpr std::uint32_t kClass = 0xD70140B7u;
  virtual ozu::result_t OnPingStarted() = 0;
  virtual ozu::result_t OnPingFinished(bool result) = 0;

 protected:
  ~IQelPingEvents() = default;
};

struct IQelPingEventsSubscription : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0xA09C9F97u;
  virtual ozu::result_t Subscribe(IQelPingEvents* sink) = 0;
  virtual ozu::result_t Unsubscribe(IQelPingEvents* sink) = 0;

 protected:
  ~IQelPingEventsSubscription() = default;
};

// The Qel client's settings, read by the modules that connect as it does.
struct IQelRoutes : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x6A1C0E52u;
  // Valid while the client lives; 0x8000006B before its construct.
  virtual ozu::result_t GetSettings(const QelSettings** out) = 0;

 protected:
  ~IQelRoutes() = default;
};

// The endpoints discovery named, answered by the discovery object: the
// modules send their requests there ahead of the client file's endpoints.
struct IDiscoveredEndpoints : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x6A1C0E53u;
  // Discovers once (again after an update of the configuration files) and
  // answers the list; empty when discovery is not configured or failed.
  virtual ozu::result_t GetEndpoints(ozu::types::vector_t<ozu::types::string_t>* out) = 0;

 protected:
  ~IDiscoveredEndpoints() = default;
};
QEL_CONSTRUCT_INTERFACE(IDiscoveryConstruct, DiscoverySettings, 0x15094528u);
QEL_CONSTRUCT_INTERFACE(IQelCheckerConstruct, QelCheckerSettings, 0xF2243E99u);
QEL_CONSTRUCT_INTERFACE(IPQueueSenderConstruct, PQueueSenderSettings, 0x282F0E8Au);
QEL_CONSTRUCT_INTERFACE(IP2pConstruct, P2pSettings, 0x3F82A2AAu);

}  // namespace qel

namespace network_services::certificate_revocation_checker {

struct RevokeCacheSettings {
  ozu::types::wstring_t path;
};

QEL_CONSTRUCT_INTERFACE(IRevokeCacheConstructor, RevokeCacheSettings, 0x858B274Bu);

inline constexpr std::uint32_t kRevokeCacheClass = 0x20658302u;
inline constexpr ozu::iid_t kCertRevokeCacheIid = 0xB7CF83D9u;

}  // namespace network_services::certificate_revocation_checker

namespace qel::vrd4urls {

// The URL reputation service's switches and one value.
struct VrdForUrlSettings {
  std::uint8_t flags[7] = {0, 1, 1, 1, 1, 1, 0};
  std::uint32_t value = 0;
};

QEL_CONSTRUCT_INTERFACE(IVrdForUrlConstruct, VrdForUrlSettings, 0x2D238B8Fu);

inline constexpr std::uint32_t kVrdForUrlClass = 0x2AF01C8Cu;
inline constexpr ozu::iid_t kVrdForUrlServiceIid = 0xBB0E6A76u;

}  // namespace qel::vrd4urls

namespace network_services {

// How the cloud client's own proxy settings provider finds a proxy: usage 0
// none, 1 the detected one, 2 the address and port given.
struct ProxySettingsProviderSettings {
  std::int32_t usage = 0;
  ozu::types::wstring_t address;
  std::uint32_t port = 0;
  std::int32_t authentication_type = 0;
  ozu::types::wstring_t username;
  ozu::types::wstring_t password;
  bool use_proxy_for_local_addresses = false;
  std::uint32_t cache_timeout = 0;
  std::uint32_t cache_error_timeout = 0;
};

QEL_CONSTRUCT_INTERFACE(IProxySettingsProviderConstructor, ProxySettingsProviderSettings,
                        0x70CC5244u);

inline constexpr std::uint32_t kModuleProxySettingsProviderClass = 0x38255634u;

}  // namespace network_services

namespace tp {

// Connect results of the components' connections, found in the locator under
// class 0x70294F63.
struct ITransportNotifier : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x9CC6B4DAu;
  static constexpr std::uint32_t kClass = 0x70294F63u;
  virtual ozu::result_t on_succeeded_connect(const ozu::types::string_t& address) = 0;
  virtual ozu::result_t on_succeeded_reconnect(const ozu::types::string_t& address) = 0;
  virtual ozu::result_t on_failed_connect(const ozu::types::string_t& address) = 0;

 protected:
  ~ITransportNotifier() = default;
};

}  // namespace tp

namespace qel::cloud {

// The records of a reputation request and its answer on the wire.
inline constexpr std::uint32_t kReputationRequestType = 0x5EB7A001u;
inline constexpr std::uint32_t kReputationAnswerType = 0x5EB7A002u;

}  // namespace qel::cloud

namespace kvs {

// A small store of byte keys and values kept in one file.
struct IKeyValueStorage : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0xB40A643Bu;
  virtual ozu::result_t Put(const ozu::types::vector_t<std::uint8_t>& key,
                            const ozu::types::vector_t<std::uint8_t>& value) = 0;
  // 0x8000004C for an absent key.
  virtual ozu::result_t Get(const ozu::types::vector_t<std::uint8_t>& key,
                            ozu::types::vector_t<std::uint8_t>* value) = 0;
  virtual ozu::result_t Remove(const ozu::types::vector_t<std::uint8_t>& key) = 0;

 protected:
  ~IKeyValueStorage() = default;
};

struct IIndexedKeyValueStorageFactory : ozu::IObject {
  static constexpr ozu::iid_t kIid = 0x5B27B9C0u;
  // The store of the file at the path (made when absent); a damaged file is
  // refused with 0x80000040.
  virtual ozu::result_t Open(const ozu::types::wstring_t& path, IKeyValueStorage** out) = 0;

 protected:
  ~IIndexedKeyValueStorageFactory() = default;
};

}  // namespace kvs

namespace qel::cloud::ids {

// Classes of the cloud service's component table whose objects answer their
// interface ids and do nothing else: the class, its ids and its module.
struct ComponentClass {
  std::uint32_t class_id;
  iid_t iids[7];
  std::uint32_t iid_count;
  const char* module;
};

inline constexpr std::uint32_t kRapidVerdictClass = 0x99A069E0u;
inline constexpr std::uint32_t kQelClientClass = 0x0F278645u;
inline constexpr std::uint32_t kQelCheckerClass = 0xB231FC19u;
inline constexpr std::uint32_t kStatSenderClass = 0xB280667Au;
inline constexpr std::uint32_t kP2pSenderClass = 0xB7A1360Eu;
inline constexpr std::uint32_t kDiscoveryClass = 0xD7BDA8D0u;
inline constexpr std::uint32_t kKeyValueStorageFactoryClass = 0xA126B8E4u;
inline constexpr std::uint32_t kHipsRequesterClass = 0x49CEED28u;
inline constexpr std::uint32_t kPQueueSenderClass = 0x6FF4CDCFu;

inline constexpr ComponentClass kComponentClasses[] = {
    {0xF0C40A35u, {0x898B9C28u}, 1, "crypto_components"},
    {0x69554E2Au, {0x183FFF00u}, 1, "qel_facade"},
    {0x16085C5Eu, {0x0F0B6C98u}, 1, "qel_facade"},
    {0xD0798D23u, {0xAE77410Cu}, 1, "qel_facade"},
    {0x4026F71Du,
     {0x9A30C0A0u, 0x55E06DDBu, 0x0E4635D7u, 0x91882863u, 0x5443A60Eu, 0xD8C5A38Au},
     6,
     "qel_facade"},
    {0x6FF4CDCFu, {0x3D0B9EFCu}, 1, "qel_facade"},
    {0x7DE8337Eu, {0x45416D49u}, 1, "qel_facade"},
    {0x2AF01C8Cu, {0xBB0E6A76u}, 1, "qel_facade"},
    {0x6373AAE1u, {0x3FAA4FFAu}, 1, "qel_facade"},
    {0x9EE11D29u, {0xB90338B2u}, 1, "qel_facade"},
    {0x1290B372u, {0x747F0FDEu}, 1, "qel_facade"},
    {0x15902EECu, {0xD96CEA39u}, 1, "qel_facade"},
    {0x0CB6A5C5u, {0x3E9EDEF6u}, 1, "qel_facade"},
    {0xAF85A941u, {0xD610EB21u}, 1, "qel_facade"},
    {0xEDE8B8B2u, {0x89AAB616u}, 1, "qel_facade"},
    {0x59B7B6F6u, {0x89AAB616u}, 1, "qel_facade"},
    {0x496EFFD8u, {0xA4100D11u}, 1, "qel_facade"},
    {0x6BBEA5CAu, {0x03ED713Cu}, 1, "persistent_queue"},
    {kRapidVerdictClass, {0xE11A28E3u}, 1, "vrd"},
    {kHipsRequesterClass, {0x95EC534Fu}, 1, "vrd"},
    {0x4A83EA56u, {0x0B1D0D6Bu, 0xC0BE1BD0u, 0xB7B92B46u}, 3, "network_services"},
    {0x0C2AD33Au, {0x7604C479u}, 1, "network_services"},
    {0x20658302u, {0xB7CF83D9u}, 1, "network_services"},
    {0x9B0A591Cu, {0xFB248FA5u}, 1, "network_services"},
    {0xB4CB1E28u, {0xF6664E8Du}, 1, "network_services"},
    {0x38255634u, {0x7EEC5F72u}, 1, "network_services"},
};

// Interface ids the system registers with a class beside those it calls:
// nothing is ever called through them, so the class's object answers them
// with its object model alone.
struct ObjectModelIds {
  std::uint32_t class_id;
  ozu::iid_t iids[6];
  std::uint32_t iid_count;
};

inline constexpr ObjectModelIds kObjectModelIds[] = {
    {kQelCheckerClass, {0x87E475ABu, 0x6B8F57FDu, 0xCCB43873u}, 3},
    {kQelClientClass,
     {0xAAC11FE1u, 0xC439CE7Au, 0xD5505930u, 0xA4F12C26u, 0x3B2D210Du, 0xECE6FD16u},
     6},
    {kStatSenderClass, {0x7A28F295u}, 1},
};

inline bool AnswersObjectModel(std::uint32_t class_id, ozu::iid_t iid) {
  for (const ObjectModelIds& row : kObjectModelIds) {
    if (row.class_id != class_id) continue;
    for (std::uint32_t i = 0; i < row.iid_count; ++i) {
      if (row.iids[i] == iid) return true;
    }
  }
  return false;
}

}  // namespace qel::cloud::ids
