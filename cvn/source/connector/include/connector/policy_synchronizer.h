// The policy synchroniser ("PolicySync"): the management server lists the
// policy sections the connector translates, reads and writes the main
// service's policy of one section at a time, and removes it. A fixed map
// gives the converter of each server section name; the synchroniser checks
// arguments, logs and turns failures into SDK errors.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "connector/data_object_converter.h"
#include "connector/facade.h"
#include "connector/settings_synchronizer_base.h"
#include "connector/tracer_provider.h"

namespace VELTA::CVN {

class PolicySync : public SettingsSynchronizerBase<QVCONN::SettingsSynchronizer> {};

class PolicySynchronizer : public PolicySync, public TracerProvider {
 public:
  PolicySynchronizer(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                     std::shared_ptr<Facade::PolicyManager> policies,
                     std::shared_ptr<Facade::CryptoKeyProvider> keys);
  ~PolicySynchronizer() override;

  long AddRef() override { return owner_.AddRef(); }
  long Release() override { return owner_.Release(); }
  bool QueryInterface(const char* name, void** object) override {
    return owner_.QueryInterface(name, object);
  }

  void GetSectionsList(wchar_t*** sections, std::size_t* count) override;
  void GetSection(const wchar_t* pszwSection, long reserved, QVPAR::Params** pparSettings) override;
  void PutSection(const wchar_t* pszwSection, QVPAR::Params* parData,
                  QVPAR::Params** pparUnsuported) override;
  // False on every path that returns.
  bool DeleteSection(const wchar_t* pszwSection) override;

 private:
  using ConverterMap = std::map<std::wstring, std::unique_ptr<Facade::DataObjectConverter>>;

  QVSTD::QVBaseQI& owner_;
  ConverterMap converters_;
  std::shared_ptr<Facade::PolicyManager> policies_;
};

// A policy container as log text, the values of secret fields left out.
std::wstring PolicyToLogText(const QVPAR::Params* params);

}  // namespace VELTA::CVN
