// The private cloud network's settings: one signed message (the file
// "pqel_settings.p7b" of the cloud folder, else the data block of the QelProxy
// settings) whose JSON content carries the client and helper configuration,
// the client keys and the licence texts. Loading checks the signer's key
// against a pinned digest and refuses a message older than the last one taken;
// saving writes the files the private variable set of the cloud environment
// names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/cryptmsg.h"

namespace VELTA::BL {

struct PrivateQelSettings {
  struct Provider {
    std::string localization;
    std::string name;
    std::string contacts;
  };
  std::string create_time;
  std::vector<std::uint8_t> client_data;
  std::vector<std::uint8_t> helper_data;
  std::vector<std::uint8_t> keys_data;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> eulas;  // localization, text
  std::vector<Provider> providers;
};

// SHA-256 of the DER SubjectPublicKeyInfo of the certificate that signs
// private-network settings.
using PrivateQelSignerDigest = std::vector<std::uint8_t>;
const PrivateQelSignerDigest& BuiltInPrivateQelSignerDigest();

// Loads the message (file first, then the block), writes "pqel_kc.xml",
// "pqel_kh.xml", "pqel_keys.dat" and one "pqel_eula_<localization>.txt" per
// licence text into `data_folder` (ending in "\") and records the message's
// create time. When no message loads, the files an earlier configuration left
// are deleted. Write failures and malformed documents raise.
void SavePrivateQelSettings(const std::wstring& data_folder, const std::wstring& message_path,
                            const std::vector<std::uint8_t>& block,
                            const PrivateQelSignerDigest& signer = BuiltInPrivateQelSignerDigest());

// Deletes the client, helper and keys files; false at the first that could not
// be deleted (a missing one counts as deleted).
bool DeleteSavedPrivateQelFiles(const std::wstring& data_folder);

// The parsed message of the file, else of the block; a message that fails its
// signature, its decoding or its create-time check is dropped (the file
// deleted, or scheduled for deletion at reboot when it cannot be).
std::optional<PrivateQelSettings> LoadPrivateQelSettings(
    const std::wstring& message_path, const std::vector<std::uint8_t>& block,
    const PrivateQelSignerDigest& signer = BuiltInPrivateQelSignerDigest());

// Nothing for empty input; error::win32exception on a signature or hex failure.
std::optional<PrivateQelSettings> ParsePrivateQelSettings(
    const std::vector<std::uint8_t>& message,
    const PrivateQelSignerDigest& signer = BuiltInPrivateQelSignerDigest());

// The signer-certificate callback: `arg` is the expected digest
// (const PrivateQelSignerDigest*).
platform::crypto::PCCERT_CONTEXT GetPrivateQelSigner(void* arg, DWORD encoding,
                                                     platform::crypto::CERT_INFO* signer_id,
                                                     platform::crypto::HCERTSTORE store);

// The file's bytes read in chunks of 4096; whatever was read before an error.
std::vector<std::uint8_t> ReadWholeFile(const std::wstring& path);
// Writes the file anew; raises error::win32exception on failure.
void WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& data);

// The create time of the last message accepted (registry value
// "PqelCreateTime" under the Environment key), empty when none.
std::wstring LastPrivateQelCreateTime();

// Whether a licence file may be named after this localization text:
// 1 to 16 ASCII letters, digits, '-' and '_'.
bool IsSafeLocalization(const std::string& localization);

// An ISO 8601 UTC time ("2026-01-31T12:00:00Z", fractions of a second
// allowed) as 100-ns units since 1970; nothing for any other text.
std::optional<std::int64_t> ParseUtcTime(const std::string& text);

}  // namespace VELTA::BL
