// A base for the tests' cloud services that answer file reputation only: the
// other slots send nothing, answer empty and refuse the task requests.
#pragma once

#include <stdexcept>

#include "velta/qel_service.h"

namespace VELTA::BL::testing {

template <class Base = IQelService>
class ReputationOnlyService : public Base {
 public:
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
  std::string FetchSignedMdrTasks(const MdrRequestKey&, void*) override { return Refuse(); }
  std::string FetchMdrTasks(const MdrRequestKey&) override { return Refuse(); }
  std::string FetchTrustedMdrTasks(const MdrRequestKey&) override { return Refuse(); }
  std::uint8_t GetExtendedState() override { return 0; }
  void SetTransportNotification(QEL::TransportNotification*) override {}
  bool IsPrivateQel() override { return false; }

 private:
  static std::string Refuse() { throw std::logic_error("no managed-detection tasks here"); }
};

}  // namespace VELTA::BL::testing
