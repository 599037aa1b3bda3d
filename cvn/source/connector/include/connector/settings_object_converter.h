// The converter of a plain settings section: the main service's full-form
// BLOB on one side, the agent's plain parameter container (local values only)
// on the other. The revision's local value is 0 in both directions. A section
// that cannot be read, converted or written is logged and raises SDK error
// 1186: the agent never receives defaults in place of the service's values,
// and the service never receives defaults in place of the agent's.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "connector/data_object_converter.h"
#include "connector/facade.h"
#include "connector/section_bridges.h"
#include "connector/tracer_provider.h"
#include "settings/store/section_name.h"

namespace VELTA::CVN::Facade {

// The structure read from the agent's container; nothing when it does not
// read. An SDK error object (a missing child) passes through.
template <class S>
std::optional<S> SettingsFromParams(const QVPAR::Params* params) {
  S s;
  if (!DeserializeFromParams(s, params)) return std::nullopt;
  return s;
}

// The structure's BLOB; empty when it could not be written.
template <class S>
Blob SettingsToBlob(const S& s) {
  Blob blob;
  SerializeToBlob(s, blob);
  return blob;
}

// The structure of a BLOB; nothing when it is empty or does not read.
template <class S>
std::optional<S> SettingsFromBlob(const Blob& blob) {
  S s;
  if (blob.empty() || !DeserializeFromBlob(s, blob)) return std::nullopt;
  return s;
}

inline constexpr char kSettingsConverterSource[] =
    "cvn\\source\\connector\\include\\connector\\settings_object_converter";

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
    S s = ReadSettings();
    HandToServer(s, params);
  }

  void PutToProduct(QVPAR::Params* params, QVPAR::Params**) override {
    std::optional<S> s = SettingsFromParams<S>(params);
    if (!s) {
      Log(LogLevel::kError) << "Cant read settings " << Name() << " from Params";
      RaiseConversionFailure(kSettingsConverterSource, __LINE__);
    }
    s->Base.Revision.Local = 0;
    WriteSettings(*s);
  }

  // The section's BLOB; nothing when the service refused it or was not reached.
  std::optional<Blob> GetSettingsBlob() {
    Blob blob;
    try {
      Log(LogLevel::kDebug) << read_line_ << Name();
      const std::int16_t code = settings_->GetSettings(Id, blob);
      if (code != 0) {
        Log(LogLevel::kError) << "Cant get BLOB of settings from BL: Error code: "
                              << AsSigned16(code);
        return std::nullopt;
      }
      return blob;
    } catch (const std::exception& error) {
      Log(LogLevel::kError) << "Unexpected error occured: " << error.what();
      return std::nullopt;
    }
  }

  // True once the service took the BLOB.
  bool SetSettingsBlob(const Blob& blob) {
    try {
      if (blob.empty()) {
        Log(LogLevel::kError) << "Trying to set empty BLOB of settings to BL. Skipped.";
        return false;
      }
      Log(LogLevel::kDebug) << "Try to set BLOB of settings: " << Name();
      const std::int16_t code = settings_->SetSettings(Id, blob);
      if (code != 0) {
        Log(LogLevel::kError) << "Cant set BLOB of settings to BL:  Error code: "
                              << AsSigned16(code);
        return false;
      }
      return true;
    } catch (const std::exception& error) {
      Log(LogLevel::kError) << "Unexpected error occured: " << error.what();
      return false;
    }
  }

 protected:
  // The service's section with the revision's local value 0; raises 1186
  // when it cannot be had.
  S ReadSettings() {
    const std::optional<Blob> blob = GetSettingsBlob();
    if (!blob) RaiseConversionFailure(kSettingsConverterSource, __LINE__);
    std::optional<S> s = SettingsFromBlob<S>(*blob);
    if (!s) {
      Log(LogLevel::kError) << "Cant read BLOB of settings: " << Name();
      RaiseConversionFailure(kSettingsConverterSource, __LINE__);
    }
    s->Base.Revision.Local = 0;
    return std::move(*s);
  }

  // A container made in full, or 1186.
  void HandToServer(const S& s, QVPAR::Params** params) {
    ParamsPtr made;
    if (!SerializeToParams(s, &made) || !made) {
      Log(LogLevel::kError) << "Can't get settings params";
      RaiseConversionFailure(kSettingsConverterSource, __LINE__);
    }
    if (params != nullptr) *params = made.release();
  }

  // Raises 1186 when the section could not be written or was refused.
  void WriteSettings(const S& s) {
    if (!SetSettingsBlob(SettingsToBlob(s))) {
      RaiseConversionFailure(kSettingsConverterSource, __LINE__);
    }
  }

 private:
  static const char* Name() { return Settings::SectionName(static_cast<std::uint32_t>(Id)); }

  std::shared_ptr<SettingsManager> settings_;
  const char* read_line_;
};

}  // namespace VELTA::CVN::Facade
