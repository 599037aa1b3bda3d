// The policy converters of the sections that hold passwords: SandBox,
// Connection and MessageBroker. They convert like the plain policy converter
// and re-protect each password on the way, as the settings side does.
#pragma once

#include <cstdint>
#include <memory>

#include "connector/policy_object_converter.h"
#include "connector/secure_settings_converters.h"

namespace VELTA::CVN::Facade {

// Id picks the section, T is its policy structure and N the number of its passwords. Entry i of
// fields_ and caches_ belongs to the same password, and both directions share that cache, so one
// instance has to serve reads and writes for the cache to help.
template <std::int32_t Id, class T, std::size_t N>
class SecurePolicyObjectConverter : public DataObjectConverter, public PolicySectionAccess<Id> {
 public:
  // Taking the array by reference makes a table of the wrong length fail to compile. The entries
  // are copied but their texts are only pointed to, so the texts must outlive the converter.
  SecurePolicyObjectConverter(std::shared_ptr<logging::logger> logger,
                              std::shared_ptr<PolicyManager> policies,
                              std::shared_ptr<CryptoKeyProvider> keys,
                              const SecureField<T> (&fields)[N])
      : PolicySectionAccess<Id>(std::move(logger), std::move(policies)),
        data_(*this, std::move(keys)) {
    for (std::size_t i = 0; i < N; ++i) fields_[i] = fields[i];
  }

  // Passwords are converted in the local structure before anything is handed over, so a failure
  // leaves the caller's pointer untouched.
  void GetFromProduct(long, QVPAR::Params** params) override {
    // The base class depends on Id, so its members need this->, and the member template also needs
    // the word template to parse.
    T t = this->template ReadPolicy<T>();
    for (std::size_t i = 0; i < N; ++i) {
      if (!SecureFieldToServer(data_, caches_[i], fields_[i].field(t))) Fail(fields_[i].read_failure);
    }
    this->HandToServer(t, params);
  }

  void PutToProduct(QVPAR::Params* params, QVPAR::Params** unsupported) override {
    T t = this->template PolicyOfAgent<T>(params);
    // With N = 2, a failure at i = 0 raises before the second password is tried, and the policy is
    // not written.
    for (std::size_t i = 0; i < N; ++i) {
      if (!SecureFieldToProduct(data_, caches_[i], fields_[i].field(t))) {
        Fail(fields_[i].write_failure);
      }
    }
    // Written last, when each password in t has passed SecureFieldToProduct.
    this->WritePolicy(t, unsupported);
  }

 private:
  // A password that cannot be processed ends the exchange with 1186.
  [[noreturn]] void Fail(const char* text) const {
    if (text != nullptr) this->Log(LogLevel::kError) << text;
    // The line number passed on is the same for every password, so only the logged text can tell
    // which one failed.
    RaiseConversionFailure(kPolicyConverterSource, __LINE__);
  }

  SecureData data_;
  SecureField<T> fields_[N];
  // Each cache has its own mutex, which also makes the converter impossible to copy.
  SecureValueCache caches_[N];
};

class SandboxPolicyObjectConverter
    : public SecurePolicyObjectConverter<13, Settings::SandBoxServerPolicy, 1> {
 public:
  SandboxPolicyObjectConverter(std::shared_ptr<logging::logger> logger,
                               std::shared_ptr<PolicyManager> policies,
                               std::shared_ptr<CryptoKeyProvider> keys);
};

class ConnectionPolicyObjectConverter
    : public SecurePolicyObjectConverter<14, Settings::ConnectionPolicy, 1> {
 public:
  ConnectionPolicyObjectConverter(std::shared_ptr<logging::logger> logger,
                                  std::shared_ptr<PolicyManager> policies,
                                  std::shared_ptr<CryptoKeyProvider> keys);
};

// Section 4 is the only one of the three with two passwords, processed in the order of the table
// given to the base.
class MessageBrockerPolicyObjectConverter
    : public SecurePolicyObjectConverter<4, Settings::MessageBrokerPolicy, 2> {
 public:
  MessageBrockerPolicyObjectConverter(std::shared_ptr<logging::logger> logger,
                                      std::shared_ptr<PolicyManager> policies,
                                      std::shared_ptr<CryptoKeyProvider> keys);
};

}  // namespace VELTA::CVN::Facade
