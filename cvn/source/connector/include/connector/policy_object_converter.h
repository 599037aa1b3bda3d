// The converter of a plain policy section: the main service's policy BLOB on
// one side, the agent's policy container ("QVPRSS_Val" holding the policy,
// "QVPRSS_Mnd" false) on the other. A section without a stored policy reads
// as its default policy; a policy that cannot be read, converted or written
// raises SDK error 1186 (1192 for an input without "QVPRSS_Val"), with nothing
// handed out or written in its place.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "connector/data_object_converter.h"
#include "connector/facade.h"
#include "connector/params_tool.h"
#include "connector/policy_section_names.h"
#include "connector/section_bridges.h"
#include "connector/tracer_provider.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/store/default_holders.h"

namespace VELTA::CVN::Facade {

// The policy read from the agent's "QVPRSS_Val" container; nothing when it
// does not read. An SDK error object (a missing child) passes through.
template <class T>
std::optional<T> PolicyFromParams(const QVPAR::Params* params) {
  T t;
  if (!DeserializeFromParams(t, params)) return std::nullopt;
  return t;
}

// The policy's BLOB; empty when it could not be written.
template <class T>
Blob PolicyToBlob(const T& t) {
  Blob blob;
  SerializeToBlob(t, blob);
  return blob;
}

// The policy of a BLOB; nothing when it is empty or does not read.
template <class T>
std::optional<T> PolicyFromBlob(const Blob& blob) {
  T t;
  if (blob.empty() || !DeserializeFromBlob(t, blob)) return std::nullopt;
  return t;
}

inline constexpr char kPolicyConverterSource[] =
    "cvn\\source\\connector\\include\\connector\\policy_object_converter";

// The steps shared by every policy converter: reading and writing the
// section's BLOB, and trimming what the agent gets back as unsupported.
template <std::int32_t Id>
class PolicySectionAccess : public TracerProvider {
 public:
  PolicySectionAccess(std::shared_ptr<logging::logger> logger,
                      std::shared_ptr<PolicyManager> policies)
      : TracerProvider(std::move(logger)), policies_(std::move(policies)) {}

  // The section's policy BLOB (the default policy's when none is stored);
  // nothing when the service refused it or was not reached. An engaged empty
  // BLOB: no policy is stored and the store has no default holder for the
  // section, so the policy structure's own defaults stand for it.
  std::optional<Blob> GetPolicyBlob() {
    Blob blob;
    try {
      Log(LogLevel::kDebug) << "Try to get BLOB of policy: " << Name();
      const std::int16_t code = policies_->GetPolicy(Id, blob);
      if (code == 0) {
        if (blob.empty()) return std::nullopt;
        return blob;
      }
      if (code == 502) return DefaultPolicyBlob();
      Log(LogLevel::kError) << "Cant get BLOB of policy from BL: Error code: " << AsSigned16(code);
      return std::nullopt;
    } catch (const std::exception& error) {
      Log(LogLevel::kError) << "Unexpected error occured: " << error.what();
      return std::nullopt;
    }
  }

  // The service's answer; -1 when it was not reached.
  std::int16_t SetPolicyBlob(const Blob& blob) {
    std::int16_t code = 0;
    try {
      Log(LogLevel::kDebug) << "Try to set BLOB of policy: " << Name();
      code = policies_->SetPolicy(Id, blob);
      if (code != 0) {
        Log(LogLevel::kError) << "Cant set BLOB of policy to BL:  Error code: " << AsSigned16(code);
      }
    } catch (const std::exception& error) {
      Log(LogLevel::kError) << "Unexpected error occured: " << error.what();
      code = -1;
    }
    return code;
  }

  // Everything of the input but the policy itself goes back as unsupported.
  void ProcessUnsupportedFields(QVPAR::Params** unsupported) {
    Log(LogLevel::kDebug) << "Processing unsuported fields.";
    if (unsupported != nullptr && *unsupported != nullptr) {
      (*unsupported)->DeleteValue(L"QVPRSS_Val", false);
    }
  }

  // The stored policy, or 1186.
  template <class T>
  T ReadPolicy() {
    const std::optional<Blob> blob = GetPolicyBlob();
    if (!blob) RaiseConversionFailure(kPolicyConverterSource, __LINE__);
    if (blob->empty()) return T();
    std::optional<T> t = PolicyFromBlob<T>(*blob);
    if (!t) {
      Log(LogLevel::kError) << "Cant read BLOB of policy: " << Name();
      RaiseConversionFailure(kPolicyConverterSource, __LINE__);
    }
    return std::move(*t);
  }

  // The agent's policy ("QVPRSS_Val"), or 1192 without it and 1186 when it
  // does not read.
  template <class T>
  T PolicyOfAgent(const QVPAR::Params* params) {
    const auto value = GetPolicyValue(params);
    std::optional<T> t = PolicyFromParams<T>(value.get());
    if (!t) {
      Log(LogLevel::kError) << "Cant read policy " << Name() << " from Params";
      RaiseConversionFailure(kPolicyConverterSource, __LINE__);
    }
    return std::move(*t);
  }

  // Writes the policy; the policy leaves the unsupported values only once
  // the service took it. 1186 when it could not be written or was refused.
  template <class T>
  void WritePolicy(const T& t, QVPAR::Params** unsupported) {
    const Blob blob = PolicyToBlob(t);
    if (blob.empty()) {
      Log(LogLevel::kError) << "Cant write policy " << Name() << " to BLOB";
      RaiseConversionFailure(kPolicyConverterSource, __LINE__);
    }
    if (SetPolicyBlob(blob) != 0) RaiseConversionFailure(kPolicyConverterSource, __LINE__);
    ProcessUnsupportedFields(unsupported);
  }

  // The policy's container wrapped for the agent, copied into the out
  // pointer; 1186 when it cannot be made in full.
  template <class T>
  void HandToServer(const T& t, QVPAR::Params** params) {
    ParamsPtr value;
    ParamsPtr wrapped;
    if (SerializeToParams(t, &value)) wrapped = MakePolicyValue(value.get());
    if (!wrapped) {
      Log(LogLevel::kError) << "Can't wrap policy params";
      RaiseConversionFailure(kPolicyConverterSource, __LINE__);
    }
    if (params != nullptr) wrapped->Clone(params);
  }

 protected:
  static const char* Name() { return PolicySectionName(Id); }

 private:
  Blob DefaultPolicyBlob() {
    Log(LogLevel::kInfo) << "Policy dosent exist. Make default policy for section: " << Name();
    Blob blob;
    try {
      const auto holder = BL::detail::CreateDefaultPolicyHolder(static_cast<std::uint32_t>(Id));
      const auto container = cctool::Serialization::StlDTree::CreateContainer();
      holder->Write(*container);
      cctool::Serialization::GetBinary(*container, blob, false);
    } catch (const std::exception& error) {
      Log(LogLevel::kError) << "Unexpected error occured: " << error.what();
      blob.clear();
    }
    return blob;
  }

  std::shared_ptr<PolicyManager> policies_;
};

template <std::int32_t Id, class T>
class PolicyObjectConverter : public DataObjectConverter, public PolicySectionAccess<Id> {
 public:
  PolicyObjectConverter(std::shared_ptr<logging::logger> logger,
                        std::shared_ptr<PolicyManager> policies)
      : PolicySectionAccess<Id>(std::move(logger), std::move(policies)) {}

  void GetFromProduct(long, QVPAR::Params** params) override {
    this->HandToServer(this->template ReadPolicy<T>(), params);
  }

  void PutToProduct(QVPAR::Params* params, QVPAR::Params** unsupported) override {
    this->WritePolicy(this->template PolicyOfAgent<T>(params), unsupported);
  }
};

}  // namespace VELTA::CVN::Facade
