// Holders: one settings section or policy behind an abstract base, so that
// the store and the control interface handle them without knowing their
// classes (the task-settings and task-result holders live with the task
// records). Holders are shared
// through std::shared_ptr; Clone copies the held structure deeply.
#pragma once

#include <cstdint>
#include <memory>

#include "settings/serialization/conventions.h"
#include "settings/serialization/secrets.h"

namespace VELTA::Settings {

class PolicyHolderBase;

class SettingsHolderBase {
 public:
  virtual ~SettingsHolderBase() = default;
  virtual std::shared_ptr<SettingsHolderBase> Clone() const = 0;
  virtual std::uint32_t GetSectionId() const = 0;
  // Every field as (value, enforced value, locked): the control interface form.
  virtual void WriteFull(IContainer& container) const = 0;
  virtual void ReadFull(const IContainer& container) = 0;
  // The plain values: the form of the section files.
  virtual void Write(IContainer& container) const = 0;
  virtual void Read(const IContainer& container) = 0;
  // The plain form as section files keep it: secrets go in protected envelopes.
  // ReadStored returns true when a secret was found in clear, so that the
  // caller saves the file again protected.
  virtual void WriteStored(IContainer& container) const = 0;
  virtual bool ReadStored(const IContainer& container) = 0;
  // Merges a policy of the section's policy class into the held structure.
  virtual void ApplyPolicy(const PolicyHolderBase& policy) = 0;
  // 0 when the section takes no policy.
  virtual std::uint32_t GetPolicySectionId() const = 0;
  // The values in force.
  virtual void WriteEffective(IContainer& container) const = 0;
};

class PolicyHolderBase {
 public:
  virtual ~PolicyHolderBase() = default;
  virtual std::shared_ptr<PolicyHolderBase> Clone() const = 0;
  virtual std::uint32_t GetSectionId() const = 0;
  virtual void Write(IContainer& container) const = 0;
  virtual void Read(const IContainer& container) = 0;
  // The policy form as policy files keep it (secrets protected); ReadStored
  // returns true when a secret was found in clear.
  virtual void WriteStored(IContainer& container) const = 0;
  virtual bool ReadStored(const IContainer& container) = 0;
};

// Which section a settings structure is and which policy governs it; which
// section a policy structure belongs to. Specialised by the section table.
template <class T>
struct SectionTraits;
template <class P>
struct PolicyTraits;

// A structure without a policy class (Maintenance, ProxyProvider).
struct NoPolicy {};

template <class S>
void ApplyPolicyTo(S& settings, const PolicyHolderBase& policy);  // policy_applier.h

// Reads a stored form into value with read and opens the secrets it keeps
// protected; true when one was found in clear. Without secrets nothing can
// fail after the read, which itself leaves the value alone unless it
// succeeds; with them the value is replaced only once both succeeded.
template <class T, class Read>
bool ReadStoredInto(T& value, Read&& read) {
  if constexpr (!HasSecrets<T>()) {
    read(value);
    return false;
  } else {
    T fresh(value);
    read(fresh);
    const bool clear_found = UnprotectSecrets(fresh);
    value = std::move(fresh);
    return clear_found;
  }
}

template <class T>
class SettingsHolder final : public SettingsHolderBase {
 public:
  SettingsHolder() = default;
  explicit SettingsHolder(const T& value) : value_(value) {}
  explicit SettingsHolder(T&& value) : value_(std::move(value)) {}

  const T& Get() const { return value_; }
  T& Get() { return value_; }

  std::shared_ptr<SettingsHolderBase> Clone() const override {
    return std::make_shared<SettingsHolder<T>>(value_);
  }
  std::uint32_t GetSectionId() const override { return SectionTraits<T>::kId; }
  void WriteFull(IContainer& container) const override { SerializeFull(value_, container); }
  void ReadFull(const IContainer& container) override { DeserializeFull(value_, container); }
  void Write(IContainer& container) const override { Serialize(value_, container); }
  void Read(const IContainer& container) override { Deserialize(value_, container); }
  void WriteStored(IContainer& container) const override {
    T stored(value_);
    ProtectSecrets(stored);
    Serialize(stored, container);
  }
  bool ReadStored(const IContainer& container) override {
    return ReadStoredInto(value_, [&container](T& v) { Deserialize(v, container); });
  }
  void ApplyPolicy(const PolicyHolderBase& policy) override { ApplyPolicyTo(value_, policy); }
  std::uint32_t GetPolicySectionId() const override { return SectionTraits<T>::kPolicyId; }
  void WriteEffective(IContainer& container) const override {
    SerializeEffective(value_, container);
  }

 private:
  T value_{};
};

template <class P>
class PolicyHolder final : public PolicyHolderBase {
 public:
  PolicyHolder() = default;
  explicit PolicyHolder(const P& value) : value_(value) {}

  const P& Get() const { return value_; }
  P& Get() { return value_; }

  std::shared_ptr<PolicyHolderBase> Clone() const override {
    return std::make_shared<PolicyHolder<P>>(value_);
  }
  std::uint32_t GetSectionId() const override { return PolicyTraits<P>::kId; }
  void Write(IContainer& container) const override { SerializePolicy(value_, container); }
  void Read(const IContainer& container) override { DeserializePolicy(value_, container); }
  void WriteStored(IContainer& container) const override {
    P stored(value_);
    ProtectSecrets(stored);
    SerializePolicy(stored, container);
  }
  bool ReadStored(const IContainer& container) override {
    return ReadStoredInto(value_, [&container](P& v) { DeserializePolicy(v, container); });
  }

 private:
  P value_{};
};

}  // namespace VELTA::Settings
