// The stand-by cloud service of the agent while the cloud network is not
// agreed to or switched off: file reputation from the offline database the
// bases bring, nothing sent, managed-detection requests refused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velta/qel_service.h"

namespace vrd::detail {
class offline_base;
}

namespace VELTA::BL {

// The reputation of a cloud status byte: only its low three bits count.
std::int32_t ReputationFromStatus(std::uint8_t status);
// "[trusted|---|---|---]": the four words the state log lines print.
std::string ReputationStateWords(std::int32_t reputation);

class QelServiceWithOutAgreement : public IQelService {
 public:
  // `bases_folder`: the bases in use; empty: the product's (Bases\Current\).
  explicit QelServiceWithOutAgreement(std::wstring bases_folder = {});
  ~QelServiceWithOutAgreement() override;
  QelServiceWithOutAgreement(const QelServiceWithOutAgreement&) = delete;
  QelServiceWithOutAgreement& operator=(const QelServiceWithOutAgreement&) = delete;

  std::int32_t GetFileReputation(const std::wstring& path,
                                 const std::vector<std::uint8_t>& md5) override;
  void SendRawDataStatistics(const qel::stat::ProtoRawDataStatistics&) override {}
  void SendHealthStatistics(const qel::sandbox::HealthStat&) override {}
  std::string SerializeRawDataStatistics(const qel::stat::ProtoRawDataStatistics&) override {
    return {};
  }
  bool DeserializeRawDataStatistics(const std::string&,
                                    qel::stat::ProtoRawDataStatistics&) override {
    return false;
  }
  void SendRawData(const std::string&) override {}
  std::string FetchSignedMdrTasks(const MdrRequestKey& key, void* signer) override;
  std::string FetchMdrTasks(const MdrRequestKey& key) override;
  std::string FetchTrustedMdrTasks(const MdrRequestKey& key) override;
  std::uint8_t GetExtendedState() override { return 0; }
  void SetTransportNotification(QEL::TransportNotification*) override {}
  bool IsPrivateQel() override { return false; }

 private:
  // Where a load failed on a present file: it is read again only once the
  // file changed.
  struct FailedFile {
    std::uint64_t size = 0;
    std::uint64_t write_time = 0;
  };

  std::shared_ptr<const vrd::detail::offline_base> Database();
  std::shared_ptr<const vrd::detail::offline_base> Load();

  std::wstring file_;
  std::mutex mutex_;
  std::shared_ptr<const vrd::detail::offline_base> database_;
  std::optional<FailedFile> failed_;
};

}  // namespace VELTA::BL
