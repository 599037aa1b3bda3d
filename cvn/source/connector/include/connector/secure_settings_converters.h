// The converters of the settings sections that hold passwords: SandBox,
// Connection and MessageBroker. They read and write like the plain settings
// converter and re-protect each password on the way: the main service keeps
// it encrypted with its settings key, the management server sees it under the
// SDK's local protection. A cache per password keeps the server's value
// stable while the product's encrypted value does not change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "connector/secure_data.h"
#include "connector/settings_object_converter.h"
#include "settings/settings_ser/connection_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/sandbox_settings.h"

namespace VELTA::CVN::Facade {

// Shared by the agent's threads: every read and change under `mutex`.
struct SecureValueCache {
  std::mutex mutex;
  bool valid = false;                       // the two values below belong together
  std::vector<std::uint8_t> productCipher;  // the product's value last read
  std::vector<std::uint8_t> serverValue;    // the protected value handed out for it
};

// Product to server: the field's encrypted value becomes the server's
// protected value. False, with the field unchanged, when it cannot.
bool SecureFieldToServer(const SecureData& data, SecureValueCache& cache,
                         std::vector<std::uint8_t>& field);
// Server to product: the field's protected value becomes the product's
// encrypted value. False, with the field unchanged, when it cannot.
bool SecureFieldToProduct(const SecureData& data, SecureValueCache& cache,
                          std::vector<std::uint8_t>& field);

// One password of a section: where it lies and what is logged when it
// cannot be processed (nullptr: nothing beyond the secure data's messages).
template <class S>
struct SecureField {
  std::vector<std::uint8_t>& (*field)(S&);
  const char* read_failure;
  const char* write_failure;
};

template <std::int32_t Id, class S, std::size_t N>
class SecureSettingsObjectConverter : public SettingsObjectConverter<Id, S> {
  using Base = SettingsObjectConverter<Id, S>;

 public:
  SecureSettingsObjectConverter(std::shared_ptr<logging::logger> logger,
                                std::shared_ptr<SettingsManager> settings,
                                std::shared_ptr<CryptoKeyProvider> keys,
                                const SecureField<S> (&fields)[N])
      : Base(std::move(logger), std::move(settings), "Try to get BLOB of settings : "),
        data_(*this, std::move(keys)) {
    for (std::size_t i = 0; i < N; ++i) fields_[i] = fields[i];
  }

  void GetFromProduct(long, QVPAR::Params** params) override {
    S s = Base::ReadSettings();
    for (std::size_t i = 0; i < N; ++i) {
      if (!SecureFieldToServer(data_, caches_[i], fields_[i].field(s))) Fail(fields_[i].read_failure);
    }
    Base::HandToServer(s, params);
  }

  void PutToProduct(QVPAR::Params* params, QVPAR::Params**) override {
    std::optional<S> s = SettingsFromParams<S>(params);
    if (!s) {
      this->Log(LogLevel::kError) << "Cant read settings from Params";
      RaiseConversionFailure(kSettingsConverterSource, __LINE__);
    }
    s->Base.Revision.Local = 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (!SecureFieldToProduct(data_, caches_[i], fields_[i].field(*s))) {
        Fail(fields_[i].write_failure);
      }
    }
    Base::WriteSettings(*s);
  }

 private:
  // A password that cannot be processed ends the exchange with 1186: nothing
  // is handed out or written without it.
  [[noreturn]] void Fail(const char* text) const {
    if (text != nullptr) this->Log(LogLevel::kError) << text;
    RaiseConversionFailure(kSettingsConverterSource, __LINE__);
  }

  SecureData data_;
  SecureField<S> fields_[N];
  SecureValueCache caches_[N];
};

class SandBoxServerSettingsObjectConverter
    : public SecureSettingsObjectConverter<13, Settings::SandBoxServerSettings, 1> {
 public:
  SandBoxServerSettingsObjectConverter(std::shared_ptr<logging::logger> logger,
                                       std::shared_ptr<SettingsManager> settings,
                                       std::shared_ptr<CryptoKeyProvider> keys);
};

class ConnectionSettingsObjectConverter
    : public SecureSettingsObjectConverter<14, Settings::ConnectionSettings, 1> {
 public:
  ConnectionSettingsObjectConverter(std::shared_ptr<logging::logger> logger,
                                    std::shared_ptr<SettingsManager> settings,
                                    std::shared_ptr<CryptoKeyProvider> keys);
};

// The central analysis server's password first, then the industrial-security
// server's; when the first fails the second is not looked at.
class MessageBrokerSettingsObjectConverter
    : public SecureSettingsObjectConverter<4, Settings::MessageBrokerSettings, 2> {
 public:
  MessageBrokerSettingsObjectConverter(std::shared_ptr<logging::logger> logger,
                                       std::shared_ptr<SettingsManager> settings,
                                       std::shared_ptr<CryptoKeyProvider> keys);
};

}  // namespace VELTA::CVN::Facade
