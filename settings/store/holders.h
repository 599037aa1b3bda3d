// Holders: one settings section, policy, task-settings record or task result
// behind an abstract base, so that the store, the control interface and the
// task manager handle them without knowing their classes. Holders are shared
// through std::shared_ptr; Clone copies the held structure deeply.
#pragma once

#include <cstdint>
#include <memory>

#include "settings/serialization/conventions.h"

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
};

class TaskSettingsHolderBase {
 public:
  virtual ~TaskSettingsHolderBase() = default;
  virtual std::shared_ptr<TaskSettingsHolderBase> Clone() const = 0;
  virtual std::uint32_t GetTaskType() const = 0;
  virtual void Serialize(IContainer& container) const = 0;
  virtual void Deserialize(const IContainer& container) = 0;
  // The entries the task store uses for a task's Settings.xml; same form.
  virtual void SerializeStored(IContainer& container) const = 0;
  virtual void DeserializeStored(const IContainer& container) = 0;
};

class TaskResultHolderBase {
 public:
  virtual ~TaskResultHolderBase() = default;
  virtual std::shared_ptr<TaskResultHolderBase> Clone() const = 0;
  virtual std::uint32_t GetTaskType() const = 0;
  virtual void Serialize(IContainer& container) const = 0;
  virtual void Deserialize(const IContainer& container) = 0;
  virtual void SerializeStored(IContainer& container) const = 0;
  virtual void DeserializeStored(const IContainer& container) = 0;
};

// Which section a settings structure is and which policy governs it; which
// section a policy structure belongs to; which task type a task record is.
// Specialised by the section and task tables.
template <class T>
struct SectionTraits;
template <class P>
struct PolicyTraits;
template <class T>
struct TaskTraits;

// A structure without a policy class (Maintenance, ProxyProvider).
struct NoPolicy {};

template <class S>
void ApplyPolicyTo(S& settings, const PolicyHolderBase& policy);  // policy_applier.h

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

 private:
  P value_{};
};

// Task records have one serialized form, the plain one.
template <class T>
class TaskSettingsHolder final : public TaskSettingsHolderBase {
 public:
  TaskSettingsHolder() = default;
  explicit TaskSettingsHolder(const T& value) : value_(value) {}

  const T& GetSettings() const { return value_; }
  T& GetSettings() { return value_; }

  std::shared_ptr<TaskSettingsHolderBase> Clone() const override {
    return std::make_shared<TaskSettingsHolder<T>>(value_);
  }
  std::uint32_t GetTaskType() const override { return TaskTraits<T>::kType; }
  void Serialize(IContainer& container) const override { Settings::Serialize(value_, container); }
  void Deserialize(const IContainer& container) override {
    Settings::Deserialize(value_, container);
  }
  void SerializeStored(IContainer& container) const override { Serialize(container); }
  void DeserializeStored(const IContainer& container) override { Deserialize(container); }

 private:
  T value_{};
};

template <class T>
class TaskResultHolder final : public TaskResultHolderBase {
 public:
  TaskResultHolder() = default;
  explicit TaskResultHolder(const T& value) : value_(value) {}

  const T& GetResult() const { return value_; }
  T& GetResult() { return value_; }

  std::shared_ptr<TaskResultHolderBase> Clone() const override {
    return std::make_shared<TaskResultHolder<T>>(value_);
  }
  std::uint32_t GetTaskType() const override { return TaskTraits<T>::kType; }
  void Serialize(IContainer& container) const override { Settings::Serialize(value_, container); }
  void Deserialize(const IContainer& container) override {
    Settings::Deserialize(value_, container);
  }
  void SerializeStored(IContainer& container) const override { Serialize(container); }
  void DeserializeStored(const IContainer& container) override { Deserialize(container); }

 private:
  T value_{};
};

}  // namespace VELTA::Settings
