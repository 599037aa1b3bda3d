#include "velta/privateqelsettings.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <sstream>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/crypto/cert_create.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/string_encoding.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/registry/registry.h"
#include "tool/system/error.h"
#include "tool/system/hex_string.h"
#include "velta/detail/settings_log.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {
namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
namespace reg = platform::registry;
using Bytes = std::vector<std::uint8_t>;

constexpr const wchar_t* kCreateTimeValue = L"PqelCreateTime";

std::string Narrow(const std::wstring& text) {
  return platform::WideToAnsi(text);
}

Bytes DecodeHex(const std::string& text) {
  if (text.empty()) return {};
  DWORD size = 0;
  if (!crypto::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()),
                                    crypto::CRYPT_STRING_HEX, nullptr, &size, nullptr, nullptr)) {
    error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                             "CryptStringToBinaryA failed");
  }
  Bytes out(size);
  if (!crypto::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()),
                                    crypto::CRYPT_STRING_HEX, out.data(), &size, nullptr,
                                    nullptr)) {
    error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                             "CryptStringToBinaryA failed");
  }
  out.resize(size);
  return out;
}

void WriteSaved(const std::wstring& path, const Bytes& data, const char* what) {
  WriteWholeFile(path, data);
  VELTA_BL_LOG(500) << what << Narrow(path) << "'";
}

void RememberCreateTime(const std::string& create_time) {
  HKEY key = nullptr;
  if (reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, RegistryConstProvider::EnvironmentKeyPath(), 0,
                          reg::KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    VELTA_BL_LOG(200) << "Unable to record the create time of the pqel settings";
    return;
  }
  if (reg::SetStringValue(key, kCreateTimeValue, platform::AnsiToWide(create_time)) !=
      ERROR_SUCCESS) {
    VELTA_BL_LOG(200) << "Unable to record the create time of the pqel settings";
  }
  reg::RegCloseKey(key);
}

// A message older than the last one taken would bring back settings and keys
// that were replaced; it counts as a corrupt message.
void CheckCreateTime(const PrivateQelSettings& settings) {
  const auto when = ParseUtcTime(settings.create_time);
  if (!when) {
    error::throw_win32_error(ERROR_INVALID_DATA, __FILE__, __LINE__,
                             "create_time is not an ISO 8601 UTC time");
  }
  const std::string last = Narrow(LastPrivateQelCreateTime());
  if (last.empty()) return;
  const auto last_when = ParseUtcTime(last);
  if (last_when && *when < *last_when) {
    error::throw_win32_error(ERROR_INVALID_DATA, __FILE__, __LINE__,
                             "create_time " + settings.create_time + " is older than " + last);
  }
}

std::optional<PrivateQelSettings> ParseChecked(const Bytes& message,
                                               const PrivateQelSignerDigest& signer) {
  auto settings = ParsePrivateQelSettings(message, signer);
  if (settings) CheckCreateTime(*settings);
  return settings;
}

void DeleteCorrupt(const std::wstring& path) {
  const DWORD deleted = fs::DeleteFile(path);
  if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND) {
    VELTA_BL_LOG(400) << "File '" << Narrow(path) << "' will delete on reboot";
    const DWORD scheduled = fs::MoveFileEx(path, L"", fs::MOVEFILE_DELAY_UNTIL_REBOOT);
    if (scheduled != ERROR_SUCCESS) {
      VELTA_BL_LOG(200) << "File '" << Narrow(path) << "' unable to delete on reboot: status=0x"
                        << tool::to_hex_number(scheduled);
    }
    return;
  }
  VELTA_BL_LOG(400) << "File '" << Narrow(path) << "' was be deleted";
}

}  // namespace

const PrivateQelSignerDigest& BuiltInPrivateQelSignerDigest() {
  // The deployment's signer of private-network settings.
  static const PrivateQelSignerDigest digest = {0x6b, 0x88, 0x07, 0x53, 0xab, 0x73, 0xe7, 0xea,
                                                0x39, 0xb2, 0x13, 0x7c, 0xeb, 0xa1, 0xb4, 0xf4,
                                                0x6f, 0xdc, 0x81, 0xf0, 0xc6, 0xa7, 0x5e, 0xad,
                                                0x15, 0x1d, 0x9c, 0xd9, 0x88, 0x6b, 0x12, 0x35};
  return digest;
}

bool IsSafeLocalization(const std::string& localization) {
  if (localization.empty() || localization.size() > 16) return false;
  for (char c : localization) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::int64_t> ParseUtcTime(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]Z
  auto digits = [&](std::size_t at, std::size_t count, int* out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    *out = value;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20 || !digits(0, 4, &year) || text[4] != '-' || !digits(5, 2, &month) ||
      text[7] != '-' || !digits(8, 2, &day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, &hour) || text[13] != ':' || !digits(14, 2, &minute) || text[16] != ':' ||
      !digits(17, 2, &second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t fraction = 0;  // 100-ns units
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::int64_t scale = 1000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start || at - start > 9) return std::nullopt;
  }
  if (at + 1 != text.size() || (text[at] != 'Z' && text[at] != 'z')) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
  return seconds * 10000000 + fraction;
}

std::wstring LastPrivateQelCreateTime() {
  HKEY key = nullptr;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, RegistryConstProvider::EnvironmentKeyPath(), 0,
                        reg::KEY_READ, &key) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring text;
  if (reg::QueryStringValue(key, kCreateTimeValue, &text) != ERROR_SUCCESS) text.clear();
  reg::RegCloseKey(key);
  return text;
}

void SavePrivateQelSettings(const std::wstring& data_folder, const std::wstring& message_path,
                            const std::vector<std::uint8_t>& block,
                            const PrivateQelSignerDigest& signer) {
  const auto settings = LoadPrivateQelSettings(message_path, block, signer);
  if (!settings) {
    VELTA_BL_LOG(200) << "Unable to read pqel settings: settings is empty";
    // Files of an earlier configuration would keep the client on settings and
    // keys that are no longer given; without them it cannot connect at all.
    DeleteSavedPrivateQelFiles(data_folder);
    return;
  }
  if (!DeleteSavedPrivateQelFiles(data_folder)) {
    VELTA_BL_LOG(200) << "Unable delete pqel settings";
  }
  WriteSaved(data_folder + L"pqel_kc.xml", settings->client_data,
             "PQEL client data: saved file to '");
  WriteSaved(data_folder + L"pqel_kh.xml", settings->helper_data,
             "PQEL helper data: saved file to '");
  WriteSaved(data_folder + L"pqel_keys.dat", settings->keys_data, "PQEL keys: saved to file '");
  for (const auto& [localization, text] : settings->eulas) {
    // The name comes from the message: only a plain word may name a file, so
    // that no entry writes outside the cloud folder.
    if (!IsSafeLocalization(localization)) {
      VELTA_BL_LOG(200) << "PQEL eula data: skipped the localization '" << localization
                        << "': not a plain name";
      continue;
    }
    WriteSaved(data_folder + L"pqel_eula_" + platform::AnsiToWide(localization) + L".txt", text,
               "PQEL eula data: saved to file '");
  }
  RememberCreateTime(settings->create_time);
}

bool DeleteSavedPrivateQelFiles(const std::wstring& data_folder) {
  for (const wchar_t* name : {L"pqel_kc.xml", L"pqel_kh.xml", L"pqel_keys.dat"}) {
    const std::wstring path = data_folder + name;
    const DWORD result = fs::DeleteFile(path);
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND &&
        result != ERROR_PATH_NOT_FOUND) {
      VELTA_BL_LOG(200) << "Could not delete saved file '" << Narrow(path) << "', error=0x"
                        << tool::to_hex_number(result);
      return false;
    }
  }
  return true;
}

std::optional<PrivateQelSettings> LoadPrivateQelSettings(const std::wstring& message_path,
                                                         const std::vector<std::uint8_t>& block,
                                                         const PrivateQelSignerDigest& signer) {
  Bytes message = ReadWholeFile(message_path);
  const bool from_file = !message.empty();
  if (!from_file) message = block;
  try {
    return ParseChecked(message, signer);
  } catch (const error::win32exception& e) {
    VELTA_BL_LOG(200) << "File '" << Narrow(message_path)
                      << "' corrupted and will be deleted: " << e.what();
    DeleteCorrupt(message_path);
  }
  try {
    return ParseChecked(block, signer);
  } catch (const error::win32exception&) {
    VELTA_BL_LOG(300) << "Unable to read private Qel settings";
  }
  return std::nullopt;
}

std::optional<PrivateQelSettings> ParsePrivateQelSettings(const std::vector<std::uint8_t>& message,
                                                          const PrivateQelSignerDigest& signer) {
  if (message.empty()) return std::nullopt;
  crypto::CRYPT_VERIFY_MESSAGE_PARA para;
  para.dwMsgAndCertEncodingType = crypto::PKCS_7_ASN_ENCODING | crypto::X509_ASN_ENCODING;
  para.hCryptProv = 0;
  para.pfnGetSignerCertificate = &GetPrivateQelSigner;
  para.pvGetArg = const_cast<PrivateQelSignerDigest*>(&signer);
  DWORD size = 0;
  if (!crypto::CryptVerifyMessageSignature(
          &para, 0, message.data(), static_cast<DWORD>(message.size()), nullptr, &size, nullptr)) {
    error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                             "CryptVerifyMessageSignature failed. Unable to get decoded message "
                             "size");
  }
  VELTA_BL_LOG(500) << "Decoded PQEL settings message size=" << size;
  std::string content(size, '\0');
  if (!crypto::CryptVerifyMessageSignature(
          &para, 0, message.data(), static_cast<DWORD>(message.size()),
          reinterpret_cast<BYTE*>(content.data()), &size, nullptr)) {
    error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                             "CryptVerifyMessageSignature failed. Unable to get decoded message");
  }
  content.resize(size);

  namespace pt = boost::property_tree;
  pt::ptree tree;
  std::istringstream stream(content);
  pt::read_json(stream, tree);
  PrivateQelSettings settings;
  settings.client_data = DecodeHex(tree.get<std::string>("client_xms"));
  settings.helper_data = DecodeHex(tree.get<std::string>("helper_xms"));
  settings.keys_data = DecodeHex(tree.get<std::string>("keys_dat"));
  settings.create_time = tree.get<std::string>("create_time");
  for (const auto& [key, eula] : tree.get_child("eulas")) {
    std::string text = eula.get<std::string>("eulaText");
    std::string localization = eula.get<std::string>("localization");
    settings.eulas.emplace_back(std::move(localization), DecodeHex(text));
  }
  for (const auto& [key, provider] : tree.get_child("provider")) {
    settings.providers.push_back({provider.get<std::string>("localization"),
                                  provider.get<std::string>("name"),
                                  provider.get<std::string>("contacts")});
  }
  return settings;
}

crypto::PCCERT_CONTEXT GetPrivateQelSigner(void* arg, DWORD encoding, crypto::CERT_INFO* signer_id,
                                           crypto::HCERTSTORE store) {
  if (signer_id == nullptr) return nullptr;
  crypto::PCCERT_CONTEXT certificate = crypto::CertFindCertificateInStore(
      store, encoding, 0, crypto::CERT_FIND_SUBJECT_CERT, signer_id, nullptr);
  if (certificate == nullptr) {
    VELTA_BL_LOG(200) << "CertFindCertificateInStore failed: error=0x"
                      << tool::to_hex_number(platform::GetLastError());
    return nullptr;
  }
  try {
    // The pin is the SHA-256 of the whole SubjectPublicKeyInfo.
    const auto& info = certificate->pCertInfo->SubjectPublicKeyInfo;
    DWORD size = 0;
    if (!crypto::CryptHashPublicKeyInfo(0, crypto::CALG_SHA_256, 0, encoding, &info, nullptr,
                                        &size)) {
      error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                               "CryptHashPublicKeyInfo failed");
    }
    Bytes digest(size);
    if (!crypto::CryptHashPublicKeyInfo(0, crypto::CALG_SHA_256, 0, encoding, &info, digest.data(),
                                        &size)) {
      error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                               "CryptHashPublicKeyInfo failed");
    }
    digest.resize(size);
    const auto* expected = static_cast<const PrivateQelSignerDigest*>(arg);
    if (!digest.empty() && expected != nullptr && *expected == digest) return certificate;
    if (!crypto::CertFreeCertificateContext(certificate)) {
      certificate = nullptr;
      error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                               "CertFreeCertificateContext failed");
    }
    return nullptr;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "CertFindCertificateInStore failed: " << e.what();
    if (certificate != nullptr) crypto::CertFreeCertificateContext(certificate);
    return nullptr;
  }
}

std::vector<std::uint8_t> ReadWholeFile(const std::wstring& path) {
  Bytes data;
  try {
    DWORD error = 0;
    fs::File file =
        fs::File::Open(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING, 0, &error);
    if (!file) error::throw_win32_error(error, __FILE__, __LINE__, "open failed");
    std::uint64_t size = 0;
    if (DWORD sized = file.Size(&size)) error::throw_win32_error(sized, __FILE__, __LINE__, "size");
    std::uint8_t chunk[4096];
    while (data.size() < size) {
      std::size_t read = 0;
      if (DWORD failed = file.Read(chunk, sizeof chunk, &read)) {
        error::throw_win32_error(failed, __FILE__, __LINE__, "read failed");
      }
      if (read == 0) break;
      data.insert(data.end(), chunk, chunk + read);
    }
  } catch (const error::win32exception& e) {
    VELTA_BL_LOG(200) << "Unable to read '" << Narrow(path) << "': status=" << e.code()
                      << ", msg=" << e.what();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read '" << Narrow(path) << "': " << e.what();
  }
  return data;
}

void WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& data) {
  DWORD error = 0;
  fs::File file =
      fs::File::Open(path, fs::GENERIC_WRITE, fs::FILE_SHARE_READ, fs::CREATE_ALWAYS, 0, &error);
  if (!file) error::throw_win32_error(error, __FILE__, __LINE__, "Unable to open file for writing");
  if (DWORD failed = file.Write(data.data(), data.size())) {
    error::throw_win32_error(failed, __FILE__, __LINE__, "Unable to write file");
  }
}

}  // namespace VELTA::BL
