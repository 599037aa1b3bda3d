#include "connector/qel_proxy_object_converter.h"

#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include "connector/sdk_errors.h"
#include "dorran/agent_folders.h"
#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "tool/system/error.h"

namespace VELTA::CVN::Facade {
namespace {

namespace S = Settings;

constexpr char kQelProxySource[] = "cvn\\source\\connector\\source\\qel_proxy_object_converter";

constexpr wchar_t kProxyList[] = L"qel_proxy_list";
constexpr wchar_t kAddress[] = L"address";
constexpr wchar_t kTcpPort[] = L"tcp_port";
constexpr wchar_t kUdpPort[] = L"udp_port";
constexpr wchar_t kKeyType[] = L"key_type";
constexpr wchar_t kKeyId[] = L"key_id";
constexpr wchar_t kCreateTime[] = L"create_time";
constexpr wchar_t kTtl[] = L"ttl";
constexpr wchar_t kCert[] = L"cert";
constexpr wchar_t kCertsArray[] = L"certs_arry";
constexpr wchar_t kKeyBody[] = L"key_body";
constexpr wchar_t kPrivateQel[] = L"nqel_settings";

constexpr char kNoProxyList[] = "Cant get name QVCONN_QEL_PROXY_INFO_LIST from Params";

void AddQelValue(QVPAR::Params* params, const wchar_t* name, const ValuePtr& value) {
  params->AddValue(name, value.get());
}

void AddQelNumber(QVPAR::Params* params, const wchar_t* name, std::uint32_t number) {
  AddQelValue(params, name, MakeParamValue(static_cast<std::int32_t>(number)));
}

void AddQelBytes(QVPAR::Params* params, const wchar_t* name, const Blob& bytes) {
  QVSTD::AutoPtr<QVPAR::BinaryValue> value;
  QVPAR::CreateValue(bytes.data(), bytes.size(), value.out());
  params->AddValue(name, value.get());
}

ParamsPtr NewQelParams() {
  ParamsPtr params;
  QVPAR_CreateParams(params.out());
  return params;
}

// One element of "certs_arry": the key's four numbers and its body.
ParamsPtr QelKeyToServer(const S::CryptoKey& key) {
  ParamsPtr element = NewQelParams();
  AddQelNumber(element.get(), kKeyType, key.Type);
  AddQelNumber(element.get(), kKeyId, key.Id);
  AddQelNumber(element.get(), kCreateTime, key.CreationTime);
  AddQelNumber(element.get(), kTtl, key.Ttl);
  AddQelBytes(element.get(), kKeyBody, key.Data);
  return element;
}

ParamsPtr QelProxyToServer(const S::ProxyInfo& proxy, const Blob& private_qel) {
  std::vector<ParamsPtr> keys;
  keys.reserve(proxy.CryptoKeys.size());
  for (const auto& key : proxy.CryptoKeys) {
    if (key) keys.push_back(QelKeyToServer(*key));
  }
  ParamsPtr element = NewQelParams();
  AddQelValue(element.get(), kAddress, MakeParamValue(proxy.Address));
  AddQelNumber(element.get(), kTcpPort, proxy.TcpPort);
  AddQelNumber(element.get(), kUdpPort, proxy.UdpPort);
  AddQelNumber(element.get(), kKeyType, proxy.CryptoKey.Type);
  AddQelNumber(element.get(), kKeyId, proxy.CryptoKey.Id);
  AddQelNumber(element.get(), kCreateTime, proxy.CryptoKey.CreationTime);
  AddQelNumber(element.get(), kTtl, proxy.CryptoKey.Ttl);
  AddQelBytes(element.get(), kCert, proxy.CryptoKey.Data);
  AddQelValue(element.get(), kCertsArray, MakeParamValue(keys));
  if (!private_qel.empty()) AddQelBytes(element.get(), kPrivateQel, private_qel);
  return element;
}

std::uint32_t QelNumberOf(const ParamsPtr& params, const wchar_t* name) {
  return static_cast<std::uint32_t>(GetParamValue<std::int32_t>(params, name));
}

std::string QelHexCode(DWORD code) {
  std::ostringstream text;
  text << std::hex << code;
  return text.str();
}

}  // namespace

QelProxyObjectConverter::QelProxyObjectConverter(std::shared_ptr<logging::logger> logger,
                                                 std::shared_ptr<PolicyManager> policies)
    : PolicySectionAccess<15>(std::move(logger), std::move(policies)) {}

std::wstring QelProxyObjectConverter::PrivateQelSettingsPath() {
  return Agents::GetAgentDataFolder() + L"Qel\\pqel_settings.p7b";
}

void QelProxyObjectConverter::GetFromProduct(long, QVPAR::Params** params) {
  const auto policy = ReadPolicy<S::QelProxyPolicy>();
  // The main proxy is not sent itself; its private-network settings go with
  // every element of the list.
  const Blob& private_qel = policy.ProxyInfo.Value.PrivateQel;
  std::vector<ParamsPtr> elements;
  elements.reserve(policy.ProxyInfoList.Value.size());
  for (const auto& proxy : policy.ProxyInfoList.Value) {
    if (proxy) elements.push_back(QelProxyToServer(*proxy, private_qel));
  }
  ParamsPtr result = NewQelParams();
  AddQelValue(result.get(), kProxyList, MakeParamValue(elements));
  if (params != nullptr) *params = result.release();
}

S::ProxyInfo QelProxyObjectConverter::TranslateFromRzToBl(const ParamsPtr& params,
                                                          std::size_t index) {
  Log(LogLevel::kDebug) << "QelProxyObjectConverter::TranslateFromRzToBl by index = " << index;
  const auto list = GetParamValue<std::vector<ParamsPtr>>(params, kProxyList);
  if (list.empty()) {
    Log(LogLevel::kError) << kNoProxyList;
    QVERR_throwError(SdkError::kModule, SdkError::kBadList, kQelProxySource, __LINE__, nullptr,
                     nullptr);
  }
  const ParamsPtr& element = list.at(index);
  auto traced = [&](const wchar_t* name) {
    Log(LogLevel::kDebug) << "QVPAR::params_cast: " << name;
    return name;
  };

  S::ProxyInfo proxy;
  proxy.Address = GetParamValue<std::wstring>(element, traced(kAddress));
  proxy.TcpPort = QelNumberOf(element, traced(kTcpPort));
  proxy.UdpPort = QelNumberOf(element, traced(kUdpPort));
  proxy.PortType = proxy.TcpPort != 0 ? 0 : 1;

  struct OptionalNumber {
    const wchar_t* name;
    std::uint32_t S::CryptoKey::*field;
  };
  for (const auto& [name, field] :
       {OptionalNumber{kKeyType, &S::CryptoKey::Type}, OptionalNumber{kKeyId, &S::CryptoKey::Id},
        OptionalNumber{kCreateTime, &S::CryptoKey::CreationTime},
        OptionalNumber{kTtl, &S::CryptoKey::Ttl}}) {
    if (element->HasValue(name)) proxy.CryptoKey.*field = QelNumberOf(element, traced(name));
  }
  if (element->HasValue(kCert)) {
    proxy.CryptoKey.Data = GetParamValue<Blob>(element, traced(kCert));
  }

  const auto keys = GetParamValue<std::vector<ParamsPtr>>(element, kCertsArray);
  Log(LogLevel::kDebug)
      << "QelProxyObjectConverter::TranslateFromRzToBl(QVCONN_QEL_PROXY_CERTS_ARRAY): size = "
      << keys.size();
  proxy.CryptoKeys.clear();
  for (const auto& key_params : keys) {
    auto key = std::make_shared<S::CryptoKey>();
    key->Type = QelNumberOf(key_params, kKeyType);
    key->Id = QelNumberOf(key_params, kKeyId);
    key->CreationTime = QelNumberOf(key_params, kCreateTime);
    key->Ttl = QelNumberOf(key_params, kTtl);
    key->Data = GetParamValue<Blob>(key_params, kKeyBody);
    proxy.CryptoKeys.push_back(std::move(key));
  }
  return proxy;
}

void QelProxyObjectConverter::PutToProduct(QVPAR::Params* params, QVPAR::Params**) {
  // Neither "Enable" nor the lock flags come from the server: they stay at
  // the defaults.
  S::QelProxyPolicy policy;
  const ParamsPtr input = ParamsPtr::Share(params);
  const auto list = GetParamValue<std::vector<ParamsPtr>>(input, kProxyList);
  if (list.empty()) {
    Log(LogLevel::kError) << kNoProxyList;
    QVERR_throwError(SdkError::kModule, SdkError::kBadList, kQelProxySource, __LINE__, nullptr,
                     nullptr);
  }

  Log(LogLevel::kDebug) << "QelProxyObjectConverter::TranslateFromRzToBl into proxy_info";
  S::ProxyInfo& main_proxy = policy.ProxyInfo.Value;
  main_proxy = TranslateFromRzToBl(input, 0);
  Log(LogLevel::kDebug) << "QelProxyObjectConverter::TranslateFromRzToBl: count of proxies="
                        << list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    policy.ProxyInfoList.Value.push_back(
        std::make_shared<S::ProxyInfo>(TranslateFromRzToBl(input, i)));
  }

  try {
    main_proxy.PrivateQel = GetParamValue<Blob>(list.front(), kPrivateQel);
  } catch (const std::exception&) {
    Log(LogLevel::kWarning) << "QelProxyObjectConverter::TranslateFromRzToBl: "
                               "QVCONN_NATIONAL_QEL_SETTINGS does not set";
    main_proxy.PrivateQel.clear();
  }

  try {
    StorePrivateQelSettings(main_proxy.PrivateQel);
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "QelProxyObjectConverter::TranslateFromRzToBl: extract PQEL "
                             "settings from binary failed: "
                          << error.what();
  }

  SetPolicyBlob(PolicyToBlob(policy));
}

void QelProxyObjectConverter::StorePrivateQelSettings(const Blob& settings) {
  const std::wstring path = PrivateQelSettingsPath();
  if (settings.empty()) {
    Log(LogLevel::kInfo)
        << "QelProxyObjectConverter::TranslateFromRzToBl: QVCONN_NATIONAL_QEL_SETTING is empty";
    const DWORD code = platform::fs::DeleteFile(path);
    // A file that is not there (nor its folder) is what was wanted.
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      Log(LogLevel::kWarning) << "QelProxyObjectConverter::TranslateFromRzToBl: "
                                 "QVCONN_NATIONAL_QEL_SETTING unable to delete p7b: error=0x"
                              << QelHexCode(code);
    }
    return;
  }
  Log(LogLevel::kInfo)
      << "QelProxyObjectConverter::TranslateFromRzToBl: QVCONN_NATIONAL_QEL_SETTING save to "
      << path;
  // Written whole into a new file beside it, then renamed over it: the cloud
  // client never reads half a file, a failure leaves the previous one, and
  // a link in the file's place is replaced rather than written through.
  const std::wstring temporary =
      path + L"." + platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower) +
      L".tmp";
  struct RemoveTemporary {
    const std::wstring& path;
    bool armed = true;
    ~RemoveTemporary() {
      if (armed) platform::fs::DeleteFile(path);
    }
  } cleanup{temporary};
  DWORD code = ERROR_SUCCESS;
  {
    platform::fs::File file = platform::fs::File::Open(
        temporary, platform::fs::GENERIC_WRITE, 0, platform::fs::CREATE_NEW,
        platform::fs::FILE_ATTRIBUTE_NORMAL | platform::fs::FILE_FLAG_WRITE_THROUGH, &code);
    if (!file.valid()) {
      cleanup.armed = false;  // nothing of ours to remove
      throw error::win32exception(code, kQelProxySource, __LINE__, "Unable to create p7b file");
    }
    std::size_t written = 0;
    code = file.Write(settings.data(), settings.size(), &written);
    if (code == ERROR_SUCCESS && written != settings.size()) code = ERROR_WRITE_FAULT;
    if (code != ERROR_SUCCESS) {
      throw error::win32exception(code, kQelProxySource, __LINE__, "Unable to write to p7b file");
    }
  }
  code = platform::fs::MoveFileEx(
      temporary, path, platform::fs::MOVEFILE_REPLACE_EXISTING | platform::fs::MOVEFILE_WRITE_THROUGH);
  if (code != ERROR_SUCCESS) {
    throw error::win32exception(code, kQelProxySource, __LINE__, "Unable to write to p7b file");
  }
  cleanup.armed = false;
  Log(LogLevel::kInfo)
      << "QelProxyObjectConverter::TranslateFromRzToBl: QVCONN_NATIONAL_QEL_SETTING saved";
}

}  // namespace VELTA::CVN::Facade
