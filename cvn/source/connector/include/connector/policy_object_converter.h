// The converter of a plain policy section: the main service's policy BLOB on
// one side, the agent's policy container ("QVPRSS_Val" holding the policy,
// "QVPRSS_Mnd" false) on the other. A section without a stored policy reads
// as its default policy; nothing reaches the agent as an error except the SDK
// errors of a malformed input container.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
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

// The policy read from the agent's "QVPRSS_Val" container; the defaults when
// it does not read. An SDK error object (a missing child) passes through.
template <class T>
T PolicyFromParams(const QVPAR::Params* params) {
  T t;
  if (!DeserializeFromParams(t, params)) t = T();
  return t;
}

// The policy's BLOB; empty when it could not be written.
template <class T>
Blob PolicyToBlob(const T& t) {
  Blob blob;
  SerializeToBlob(t, blob);
  return blob;
}

// The policy of a BLOB; the defaults when it is empty or does not read.
template <class T>
T PolicyFromBlob(const Blob& blob) {
  T t;
  if (DeserializeFromBlob(t, blob)) return t;
  return T();
}

// The steps shared by every policy converter: reading and writing the
// section's BLOB, and trimming what the agent gets back as unsupported.
template <std::int32_t Id>
class PolicySectionAccess : public TracerProvider {
 public:
  PolicySectionAccess(std::shared_ptr<logging::logger> logger,
                      std::shared_ptr<PolicyManager> policies)
      : TracerProvider(std::move(logger)), policies_(std::move(policies)) {}

  Blob GetPolicyBlob() {
    Blob blob;
    try {
      Log(LogLevel::kDebug) << "Try to get BLOB of policy: " << Name();
      const std::int16_t code = policies_->GetPolicy(Id, blob);
      if (code == 0) return blob;
      if (code == 502) {
        Log(LogLevel::kInfo) << "Policy dosent exist. Make default policy for section: " << Name();
        const auto holder = BL::detail::CreateDefaultPolicyHolder(static_cast<std::uint32_t>(Id));
        const auto container = cctool::Serialization::StlDTree::CreateContainer();
        holder->Write(*container);
        blob.clear();
        cctool::Serialization::GetBinary(*container, blob, false);
        return blob;
      }
      Log(LogLevel::kError) << "Cant get BLOB of policy from BL: Error code: " << AsSigned16(code);
      return blob;
    } catch (const std::exception& error) {
      Log(LogLevel::kError) << "Unexpected error occured: " << error.what();
      return Blob();
    }
  }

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

  // The policy's container wrapped for the agent, copied into the out pointer.
  template <class T>
  void HandToServer(const T& t, QVPAR::Params** params) {
    ParamsPtr value;
    SerializeToParams(t, &value);
    auto wrapped = MakePolicyValue(value.get());
    if (!wrapped) {
      Log(LogLevel::kError) << "Can't wrap policy params";
      return;
    }
    if (params != nullptr) wrapped->Clone(params);
  }

 protected:
  static const char* Name() { return PolicySectionName(Id); }

 private:
  std::shared_ptr<PolicyManager> policies_;
};

template <std::int32_t Id, class T>
class PolicyObjectConverter : public DataObjectConverter, public PolicySectionAccess<Id> {
 public:
  PolicyObjectConverter(std::shared_ptr<logging::logger> logger,
                        std::shared_ptr<PolicyManager> policies)
      : PolicySectionAccess<Id>(std::move(logger), std::move(policies)) {}

  void GetFromProduct(long, QVPAR::Params** params) override {
    this->HandToServer(PolicyFromBlob<T>(this->GetPolicyBlob()), params);
  }

  void PutToProduct(QVPAR::Params* params, QVPAR::Params** unsupported) override {
    const auto value = GetPolicyValue(params);
    T t = PolicyFromParams<T>(value.get());
    this->ProcessUnsupportedFields(unsupported);
    this->SetPolicyBlob(PolicyToBlob(t));
  }
};

}  // namespace VELTA::CVN::Facade
