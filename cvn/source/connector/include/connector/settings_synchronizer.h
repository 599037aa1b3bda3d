// The settings synchroniser ("SettingsSync"): the management server lists,
// reads and writes the main service's local settings sections by its own
// section names. A fixed map gives the converter of each name; the
// synchroniser validates arguments, logs and turns failures into SDK errors.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "connector/data_object_converter.h"
#include "connector/facade.h"
#include "connector/settings_synchronizer_base.h"
#include "connector/tracer_provider.h"

namespace VELTA::CVN {

class SettingsSync : public SettingsSynchronizerBase<QVCONN::SettingsSynchronizer> {};

class SettingsSynchronizer : public SettingsSync, public TracerProvider {
 public:
  SettingsSynchronizer(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                       std::shared_ptr<Facade::SettingsManager> settings,
                       std::shared_ptr<Facade::CryptoKeyProvider> keys);
  ~SettingsSynchronizer() override;

  long AddRef() override { return owner_.AddRef(); }
  long Release() override { return owner_.Release(); }
  bool QueryInterface(const char* name, void** object) override {
    return owner_.QueryInterface(name, object);
  }

  void GetSectionsList(wchar_t*** sections, std::size_t* count) override;
  void GetSection(const wchar_t* pszwSection, long reserved, QVPAR::Params** pparSettings) override;
  void PutSection(const wchar_t* pszwSection, QVPAR::Params* parData,
                  QVPAR::Params** pparUnsuported) override;
  bool DeleteSection(const wchar_t* pszwSection) override;

 private:
  using ConverterMap = std::map<std::wstring, std::shared_ptr<Facade::DataObjectConverter>>;

  QVSTD::QVBaseQI& owner_;
  std::shared_ptr<Facade::SettingsManager> settings_;
  std::shared_ptr<Facade::CryptoKeyProvider> keys_;
  ConverterMap converters_;
};

// The agent's container as log text, the values of secret fields left out.
std::wstring SettingsToLogText(const QVPAR::Params* params);

}  // namespace VELTA::CVN
