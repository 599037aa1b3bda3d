// The converter of a plain settings section: the main service's full-form
// BLOB on one side, the agent's plain parameter container (local values only)
// on the other. The revision's local value is 0 in both directions. Nothing
// reaches the agent as an error: failures are logged and fall back to the
// section's defaults, or to not writing at all.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "connector/data_object_converter.h"
#include "connector/facade.h"
#include "connector/section_bridges.h"
#include "connector/tracer_provider.h"
#include "settings/store/section_name.h"

namespace VELTA::CVN::Facade {

// The structure read from the agent's container; the defaults when it does
// not read. An SDK error object (a missing child) passes through.
template <class S>
S SettingsFromParams(const QVPAR::Params* params) {
  S s;
  if (!DeserializeFromParams(s, params)) s = S();
  return s;
}

// The structure's BLOB; empty when it could not be written.
template <class S>
Blob SettingsToBlob(const S& s) {
  Blob blob;
  SerializeToBlob(s, blob);
  return blob;
}

// The structure of a BLOB; the defaults when it is empty or does not read.
template <class S>
S SettingsFromBlob(const Blob& blob) {
  S s;
  if (DeserializeFromBlob(s, blob)) return s;
  return S();
}

template <std::int32_t Id, class S>
class SettingsObjectConverter : public DataObjectConverter, public TracerProvider {
 public:
  // The read's first debug line differs between the plain converter and
  // the converters of the password-holding sections.
  SettingsObjectConverter(std::shared_ptr<logging::logger> logger,
                          std::shared_ptr<SettingsManager> settings,
                          const char* read_line = "Try to get BLOB of settings: ")
      : TracerProvider(std::move(logger)), settings_(std::move(settings)), read_line_(read_line) {}

  void GetFromProduct(long, QVPAR::Params** params) override {
    S s = SettingsFromBlob<S>(GetSettingsBlob());
    s.Base.Revision.Local = 0;
    ParamsPtr made;
    SerializeToParams(s, &made);
    if (made) {
      if (params != nullptr) *params = made.release();
    } else {
      Log(LogLevel::kError) << "Can't get settings params";
    }
  }

  void PutToProduct(QVPAR::Params* params, QVPAR::Params**) override {
    S s = SettingsFromParams<S>(params);
    s.Base.Revision.Local = 0;
    SetSettingsBlob(SettingsToBlob(s));
  }

  Blob GetSettingsBlob() {
    Blob blob;
    try {
      Log(LogLevel::kDebug) << read_line_ << Name();
      const std::int16_t code = settings_->GetSettings(Id, blob);
      if (code != 0) {
        Log(LogLevel::kError) << "Cant get BLOB of settings from BL: Error code: "
                              << AsSigned16(code);
      }
      return blob;
    } catch (const std::exception& error) {
      Log(LogLevel::kError) << "Unexpected error occured: " << error.what();
      return Blob();
    }
  }

  void SetSettingsBlob(const Blob& blob) {
    try {
      if (blob.empty()) {
        Log(LogLevel::kError) << "Trying to set empty BLOB of settings to BL. Skipped.";
        return;
      }
      Log(LogLevel::kDebug) << "Try to set BLOB of settings: " << Name();
      const std::int16_t code = settings_->SetSettings(Id, blob);
      if (code != 0) {
        Log(LogLevel::kError) << "Cant set BLOB of settings to BL:  Error code: "
                              << AsSigned16(code);
      }
    } catch (const std::exception& error) {
      Log(LogLevel::kError) << "Unexpected error occured: " << error.what();
    }
  }

 private:
  static const char* Name() { return Settings::SectionName(static_cast<std::uint32_t>(Id)); }

  std::shared_ptr<SettingsManager> settings_;
  const char* read_line_;
};

}  // namespace VELTA::CVN::Facade
