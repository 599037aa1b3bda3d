/*
 * Answers file reputation queries from a local database file and refuses the managed-detection
 * requests with an exception. A query checks the digest length, gets the database, looks the
 * digest up and maps the status byte found to a reputation. The database is loaded by the first
 * query that needs it, under the mutex, and then kept for the life of the object. A load that
 * failed is remembered by the file's size and write time, so later queries skip the file until one
 * of them changes.
 */
#include "velta/qelservicewithoutagreement.h"

#include "platform/fs/attributes.h"
#include "qel/qel_env/offline_base.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL {

namespace {

constexpr std::uint32_t kNoAgreement = 4;

}  // namespace

// Masking comes first, so higher bits do not matter: 0x0B & 7 = 3 gives Untrusted and 0x08 & 7 = 0
// gives Trusted, while 5 falls to Neutral.
std::int32_t ReputationFromStatus(std::uint8_t status) {
  switch (status & 7) {
    case 0:
      return FileReputation::Trusted;
    case 3:
      return FileReputation::Untrusted;
    default:
      return FileReputation::Neutral;
  }
}

std::string ReputationStateWords(std::int32_t reputation) {
  std::string words = "[";
  words += (reputation & 2) != 0 ? "trusted|" : "---|";
  words += reputation == FileReputation::Untrusted ? "untrusted|" : "---|";
  words += (reputation & 1) != 0 ? "neutral|" : "---|";
  words += reputation < 0 ? "noinfo|" : "---]";
  return words;
}

QelServiceWithOutAgreement::QelServiceWithOutAgreement(std::wstring bases_folder) {
  // Only the path is built here; a missing or damaged file shows at the first query, not as a
  // constructor failure.
  if (bases_folder.empty()) bases_folder = GetProductDataFolder() + L"Bases\\Current\\";
  if (bases_folder.back() != L'\\') bases_folder += L'\\';
  file_ = bases_folder + L"qvsrl.dat";
  VELTA_BL_LOG(400) << "QelServiceWithOutAgreement was created";
}

QelServiceWithOutAgreement::~QelServiceWithOutAgreement() {
  VELTA_BL_LOG(400) << "QelServiceWithOutAgreement was destroyed";
}

// Called with mutex_ held, which also guards failed_.
std::shared_ptr<const vrd::detail::offline_base> QelServiceWithOutAgreement::Load() {
  platform::fs::FileBasicInfo info;
  // Taken before the load: if the file is replaced while it is being read, the remembered stamp
  // differs from the new one and the next query tries again.
  const bool present = platform::fs::GetFileAttributesEx(file_, &info) == ERROR_SUCCESS;
  // A damaged file is not read again by every query while it stays the same.
  if (present && failed_ && failed_->size == info.size &&
      failed_->write_time == info.last_write_time)
    return nullptr;
  try {
    auto database = std::make_shared<const vrd::detail::offline_base>(file_);
    failed_.reset();
    VELTA_BL_LOG(400) << "qvsrl database was successfully loaded";
    return database;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to load qvsrl database: " << e.what();
    if (present) {
      failed_ = FailedFile{info.size, info.last_write_time};
    } else {
      // An absent file leaves no stamp, so each query tries again and finds the file once it
      // appears.
      failed_.reset();
    }
    return nullptr;
  }
}

std::shared_ptr<const vrd::detail::offline_base> QelServiceWithOutAgreement::Database() {
  std::lock_guard lock(mutex_);
  if (!database_) database_ = Load();
  // The caller gets its own reference and can search after the lock is released.
  return database_;
}

std::int32_t QelServiceWithOutAgreement::GetFileReputation(const std::wstring& path,
                                                           const std::vector<std::uint8_t>& md5) {
  // The copy below fills exactly 16 bytes; a longer digest would overrun the array.
  if (md5.size() != 16) return FileReputation::Neutral;
  auto database = Database();
  if (!database) return FileReputation::Neutral;
  std::uint8_t digest[16];
  std::copy(md5.begin(), md5.end(), digest);
  std::uint8_t status = 0;
  // A digest that is not found gives the same Neutral as a missing database.
  const std::int32_t reputation =
      database->Lookup(digest, &status) ? ReputationFromStatus(status) : FileReputation::Neutral;
  VELTA_BL_LOG(400) << "offline qel state: " << ReputationStateWords(reputation) << ", for file '"
                    << path << "'";
  return reputation;
}

std::string QelServiceWithOutAgreement::FetchSignedMdrTasks(const MdrRequestKey&, void*) {
  throw ProductError(kNoAgreement, __FILE__, __LINE__,
                     "cannot fetch MDR tasks without QEL agreement");
}

std::string QelServiceWithOutAgreement::FetchMdrTasks(const MdrRequestKey&) {
  throw ProductError(kNoAgreement, __FILE__, __LINE__,
                     "cannot fetch MDR tasks without QEL agreement");
}

std::string QelServiceWithOutAgreement::FetchTrustedMdrTasks(const MdrRequestKey&) {
  throw ProductError(kNoAgreement, __FILE__, __LINE__,
                     "cannot fetch trusted MDR tasks without QEL agreement");
}

}  // namespace VELTA::BL
