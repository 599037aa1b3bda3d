#include <mutex>
#include <stdexcept>
#include <string>

#include "tool/system_audit/convertor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/agent.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

namespace {

class SensorApiProcessView : public SensorProcessView {
 public:
  explicit SensorApiProcessView(std::shared_ptr<Kernel::ISensorProcess> sensor)
      : sensor_(std::move(sensor)) {}

  std::uint64_t QueryProcessFlags(std::uint32_t pid) override {
    return sensor_->QueryProcessFlags(pid);
  }
  void OrProcessFlags(std::uint32_t pid, std::uint64_t bits) override {
    // The sensor logs the driver's status; the caller must still learn that
    // the exclusion is not in place.
    if (!sensor_->OrProcessFlags(pid, bits))
      throw std::runtime_error("SensorApi: set process flags failed: pid=" + std::to_string(pid));
  }
  std::vector<Process> EnumerateProcesses() override {
    std::vector<Process> out;
    for (const auto& info : sensor_->EnumerateProcesses()) {
      if (!info) continue;
      out.push_back({info->pid(), info->image_path(),
                     system_audit::convertor::to_hex_wstring(info->image_hash_md5())});
    }
    return out;
  }

 private:
  std::shared_ptr<Kernel::ISensorProcess> sensor_;
};

std::mutex& DefaultSensorMutex() {
  static std::mutex mutex;
  return mutex;
}

SystemMonitorAgent::SensorApiFactory& DefaultSensor() {
  static SystemMonitorAgent::SensorApiFactory factory;
  return factory;
}

}  // namespace

std::shared_ptr<SensorProcessView> MakeSensorProcessView(
    std::shared_ptr<Kernel::ISensorProcess> sensor) {
  if (!sensor) return nullptr;
  return std::make_shared<SensorApiProcessView>(std::move(sensor));
}

void InstallSensorApi() {
  SystemMonitorAgent::SetDefaultSensorApiFactory(
      [] { return std::make_shared<Kernel::SensorApi>(); });
}

void SystemMonitorAgent::SetDefaultSensorApiFactory(SensorApiFactory factory) {
  std::lock_guard lock(DefaultSensorMutex());
  DefaultSensor() = std::move(factory);
}

void SystemMonitorAgent::CreateSensorApi() {
  SensorApiFactory factory;
  {
    std::lock_guard lock(DefaultSensorMutex());
    factory = DefaultSensor();
  }
  // Without one the predefined exclusions say "Sensor API not initialized".
  if (!factory) return;
  sensor_api_ = factory();
  SetSensorProcessView(MakeSensorProcessView(sensor_api_));
}

}  // namespace VELTA::BL
