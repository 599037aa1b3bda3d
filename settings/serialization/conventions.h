// How every settings section, policy, task-settings record, result record and
// nested record is written into and read from a serialization container.
//
// A structure takes part by specialising Schema<S> (see below) with its
// version and the table of its fields; the generic writers and readers of the
// four forms (plain, full, effective, policy) are then available for it:
//
//   Serialize / Deserialize               plain form (files, records in lists)
//   SerializeFull / DeserializeFull       full form (control interface BLOBs)
//   SerializeEffective                    values in force (write only)
//   SerializePolicy / DeserializePolicy   policy form; for a nested record the
//                                         "policy-value" form of its fields
//
// Readers fill an existing object: a field the stored minor does not carry
// keeps the value it had. A reader works on a copy of the destination and
// moves it into place only when the whole read succeeded, so a failed read
// never leaves the destination half-overwritten.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/container.h"

namespace VELTA::Settings {

using cctool::Serialization::ByteVector;
using cctool::Serialization::IArray;
using cctool::Serialization::IContainer;
using cctool::Serialization::Tag;
using cctool::Serialization::VersionInfo;
using cctool::Serialization::VersionInfoTag;

// ---- values ---------------------------------------------------------------------------------

// One field of a settings section that a policy can lock.
template <class T>
struct LockableValue {
  using value_type = T;

  T Local{};
  T Enforced{};
  bool Locked = false;

  LockableValue() = default;
  // The local default; the enforced value stays the default of T.
  LockableValue(T local) : Local(std::move(local)) {}  // NOLINT: defaults read naturally

  // The value in force.
  const T& Get() const { return Locked ? Enforced : Local; }
};

// One field of a policy structure.
template <class T>
struct PolicyValue {
  using value_type = T;

  T Value{};
  bool KeepLocal = false;
  bool Mandatory = false;
  // Lock entries as received from the management server: read when present,
  // copied with the field, never written back and never consulted.
  bool ValueLocked = false;
  std::wstring LockPolicy;
  std::wstring LockGroup;

  PolicyValue() = default;
  PolicyValue(T value) : Value(std::move(value)) {}  // NOLINT: defaults read naturally
};

namespace detail {

// Records copied together live in slabs of neighbouring objects: one
// allocation for a run of records instead of one per record. Each record is
// handed out as its own shared pointer that owns the slab, so a record stays
// valid while anyone holds it (and keeps its slab's neighbours allocated).
template <class R>
class RecordSlab {
 public:
  // About 64 KiB per slab: below the allocator's mapping threshold, so a
  // long list copied again and again reuses heap memory.
  static constexpr std::size_t kCapacity = sizeof(R) >= 32768 ? 1 : 65536 / sizeof(R);

  explicit RecordSlab(std::size_t capacity)
      : records_(std::allocator<R>().allocate(capacity)), capacity_(capacity) {}
  RecordSlab(const RecordSlab&) = delete;
  RecordSlab& operator=(const RecordSlab&) = delete;
  ~RecordSlab() {
    for (std::size_t i = 0; i < count_; ++i) std::destroy_at(records_ + i);
    std::allocator<R>().deallocate(records_, capacity_);
  }

  // A copy of `record` in the next free place.
  R* Add(const R& record) {
    R* place = records_ + count_;
    std::construct_at(place, record);
    ++count_;
    return place;
  }

 private:
  R* records_;
  std::size_t capacity_;
  std::size_t count_ = 0;
};

}  // namespace detail

// An ordered list of separately held records. Copies are deep: every record
// is copied into a new object, so a copy never shares a record with its
// source (callers receive copies of what the store holds).
template <class R>
class RecordList {
 public:
  using value_type = std::shared_ptr<R>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  RecordList() = default;
  RecordList(std::initializer_list<value_type> items) : items_(items) {}
  RecordList(const RecordList& other) {
    using Slab = detail::RecordSlab<R>;
    const std::size_t count = other.items_.size();
    items_.reserve(count);
    std::shared_ptr<Slab> slab;
    std::size_t room = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& item = other.items_[i];
      if (!item) {
        items_.emplace_back();
        continue;
      }
      if (room == 0) {
        room = std::min(Slab::kCapacity, count - i);
        slab = std::make_shared<Slab>(room);
      }
      R* copy = slab->Add(*item);
      --room;
      items_.emplace_back(slab, copy);
    }
  }
  RecordList& operator=(const RecordList& other) {
    if (this != &other) {
      RecordList copy(other);
      items_.swap(copy.items_);
    }
    return *this;
  }
  RecordList(RecordList&&) noexcept = default;
  RecordList& operator=(RecordList&&) noexcept = default;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const value_type& operator[](std::size_t i) const { return items_[i]; }
  value_type& operator[](std::size_t i) { return items_[i]; }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  void push_back(value_type item) { items_.push_back(std::move(item)); }
  void clear() { items_.clear(); }
  void swap(RecordList& other) noexcept { items_.swap(other.items_); }
  const std::vector<value_type>& items() const { return items_; }

 private:
  std::vector<value_type> items_;
};

namespace detail {
template <class T>
struct IsLockable : std::false_type {};
template <class T>
struct IsLockable<LockableValue<T>> : std::true_type {};
template <class T>
struct IsPolicyValue : std::false_type {};
template <class T>
struct IsPolicyValue<PolicyValue<T>> : std::true_type {};
template <class T>
struct IsRecordList : std::false_type {};
template <class R>
struct IsRecordList<RecordList<R>> : std::true_type {};
}  // namespace detail

// ---- structure description ------------------------------------------------------------------

// The header a failed version check names: one per serializer family.
enum class SerializerFamily { Settings, Policy, Tasks };

// One entry of a structure's key table.
template <class S, class M>
struct Field {
  using member_type = M;

  std::uint32_t id;
  const wchar_t* name;
  std::uint16_t since;  // read only when the stored minor reaches this value
  M S::*member;
  // A former element name the reader falls back to when the current one is
  // absent (files written before the field got a name of its own).
  const wchar_t* legacy_name = nullptr;
  // An absent key keeps the value the destination held (its default for a
  // fresh structure) instead of failing the read: for a key that may be left
  // out to leave the choice open.
  bool absent_keeps_value = false;

  constexpr Tag tag() const { return Tag{id, name}; }
};

template <class S, class M>
constexpr Field<S, M> MakeField(std::uint32_t id, const wchar_t* name, std::uint16_t since,
                                M S::*member, const wchar_t* legacy_name = nullptr) {
  return Field<S, M>{id, name, since, member, legacy_name};
}

// A field whose key may be absent from a stored structure: the read then keeps
// the value held (see Field::absent_keeps_value).
template <class S, class M>
constexpr Field<S, M> MakeOptionalField(std::uint32_t id, const wchar_t* name,
                                        std::uint16_t since, M S::*member) {
  return Field<S, M>{id, name, since, member, nullptr, true};
}

// Specialise for every structure:
//   template <> struct Schema<MyRecord> : SchemaDefaults {
//     static constexpr std::uint16_t kMinor = 2;
//     static constexpr auto Fields() {
//       return std::tuple{MakeField(1, L"Name", 0, &MyRecord::Name), ...};  // ascending id
//     }
//   };
// Optional overrides: kMajor (written and the only accepted major), kFamily,
// kIsHeader (the "BaseSettings" child, whose policy wrapper differs).
template <class S>
struct Schema;

struct SchemaDefaults {
  static constexpr std::uint16_t kMajor = 1;
  static constexpr SerializerFamily kFamily = SerializerFamily::Settings;
  static constexpr bool kIsHeader = false;
};

template <class S>
concept Described = requires {
  Schema<S>::kMinor;
  Schema<S>::Fields();
};

// What kind of fields a structure has: a policy has policy fields, a settings
// section lockable fields, a plain record neither.
template <class S, template <class> class Pred>
constexpr bool HasFieldsOf() {
  return std::apply(
      [](const auto&... field) {
        return (Pred<typename std::remove_cvref_t<decltype(field)>::member_type>::value || ...);
      },
      Schema<S>::Fields());
}

template <class S>
constexpr bool IsPolicyStruct() {
  return HasFieldsOf<S, detail::IsPolicyValue>();
}
template <class S>
constexpr bool IsSectionStruct() {
  return HasFieldsOf<S, detail::IsLockable>();
}

// Keys of the policy wrapper.
inline constexpr Tag kPolicyValueTag{0, L"QVPRSS_Val"};
inline constexpr Tag kPolicyMandatoryTag{1, L"QVPRSS_Mnd"};
inline constexpr Tag kPolicyValueLockedTag{2, L"QVPRSS_ValLck"};
inline constexpr Tag kPolicyLockPolicyTag{3, L"QVPRSS_ValLckPolicy"};
inline constexpr Tag kPolicyLockGroupTag{4, L"QVPRSS_ValLckGroup"};

// ---- version records ------------------------------------------------------------------------

void WriteVersionInfo(IContainer& container, const VersionInfo& version);
VersionInfo ReadVersionInfo(const IContainer& container);
// Policy form: a wrapper holding "QVPRSS_Mnd" false, then "QVPRSS_Val" = [major, minor].
void WritePolicyVersionInfo(IContainer& container, const VersionInfo& version);
VersionInfo ReadPolicyVersionInfo(const IContainer& container);

// Raises cctool::Serialization::IncompatibleVersionError unless the stored
// major is the accepted one; a major below and a major above it are raised
// from two distinct source locations of the family's header.
void CheckVersion(const VersionInfo& stored, std::uint16_t accepted_major, SerializerFamily family);

// Current time in seconds since 1970-01-01 UTC from the injectable clock.
std::int64_t CurrentUnixSeconds();

// ---- generic machinery ----------------------------------------------------------------------

enum class Form { Plain, Full, Effective, Policy };

namespace detail {

template <class T>
inline constexpr bool kIsScalar =
    std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
    std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int64_t> ||
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int16_t> ||
    std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint8_t> ||
    std::is_same_v<T, char> || std::is_same_v<T, std::wstring> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, ByteVector>;

template <class T>
inline constexpr bool kIsValueArray =
    std::is_same_v<T, std::vector<std::wstring>> || std::is_same_v<T, std::vector<std::string>>;

template <class T>
constexpr bool IsHeader() {
  if constexpr (Described<T>) return Schema<T>::kIsHeader;
  return false;
}

// Where a value goes: under a key of a container or at an index of an array.
class PutSlot {
 public:
  PutSlot(IContainer& container, const Tag& tag) : container_(&container), tag_(tag) {}
  PutSlot(IArray& array, std::uint32_t index) : array_(&array), index_(index) {}
  template <class V>
  void Put(const V& value) const {
    if (container_)
      container_->Put(tag_, value);
    else
      array_->Put(index_, value);
  }
  std::shared_ptr<IArray> CreateArray(std::uint32_t count) const {
    return container_ ? container_->CreateArray(tag_, count) : array_->CreateArray(index_, count);
  }
  std::shared_ptr<IContainer> CreateContainer() const {
    return container_ ? container_->CreateContainer(tag_) : array_->CreateContainer(index_);
  }

 private:
  IContainer* container_ = nullptr;
  IArray* array_ = nullptr;
  Tag tag_{0, L""};
  std::uint32_t index_ = 0;
};

class GetSlot {
 public:
  GetSlot(const IContainer& container, const Tag& tag) : container_(&container), tag_(tag) {}
  GetSlot(const IArray& array, std::uint32_t index) : array_(&array), index_(index) {}
  template <class V>
  void Get(V& value) const {
    if (container_)
      container_->Get(tag_, value);
    else
      array_->Get(index_, value);
  }
  std::shared_ptr<const IArray> GetArray() const {
    return container_ ? container_->GetArray(tag_) : array_->GetArray(index_);
  }
  std::shared_ptr<const IContainer> GetContainer() const {
    return container_ ? container_->GetContainer(tag_) : array_->GetContainer(index_);
  }

 private:
  const IContainer* container_ = nullptr;
  const IArray* array_ = nullptr;
  Tag tag_{0, L""};
  std::uint32_t index_ = 0;
};

template <Form F, class S>
void WriteStruct(const S& s, IContainer& container);
template <Form F, class S>
void ReadStruct(S& s, const IContainer& container);

// Records inside a value: plain in every settings form, policy-value form
// inside a policy.
template <class T>
void PutValue(const PutSlot& slot, const T& value, bool in_policy) {
  if constexpr (std::is_enum_v<T>) {
    slot.Put(static_cast<std::int32_t>(value));
  } else if constexpr (kIsScalar<T>) {
    slot.Put(value);
  } else if constexpr (kIsValueArray<T>) {
    auto array = slot.CreateArray(static_cast<std::uint32_t>(value.size()));
    for (std::uint32_t i = 0; i < value.size(); ++i) array->Put(i, value[i]);
  } else if constexpr (IsRecordList<T>::value) {
    using R = typename T::value_type::element_type;
    auto array = slot.CreateArray(static_cast<std::uint32_t>(value.size()));
    for (std::uint32_t i = 0; i < value.size(); ++i) {
      if (value[i])
        PutValue(PutSlot(*array, i), *value[i], in_policy);
      else
        PutValue(PutSlot(*array, i), R(), in_policy);
    }
  } else if constexpr (Described<T>) {
    auto child = slot.CreateContainer();
    if (in_policy)
      WriteStruct<Form::Policy>(value, *child);
    else
      WriteStruct<Form::Plain>(value, *child);
  } else {
    static_assert(sizeof(T) == 0, "value kind without a container form");
  }
}

template <class T>
void GetValue(const GetSlot& slot, T& value, bool in_policy) {
  if constexpr (std::is_enum_v<T>) {
    std::int32_t number = 0;
    slot.Get(number);
    value = static_cast<T>(number);
  } else if constexpr (kIsScalar<T>) {
    slot.Get(value);
  } else if constexpr (kIsValueArray<T>) {
    auto array = slot.GetArray();
    T items(array->Size());
    for (std::uint32_t i = 0; i < items.size(); ++i) array->Get(i, items[i]);
    value.swap(items);
  } else if constexpr (IsRecordList<T>::value) {
    using R = typename T::value_type::element_type;
    auto array = slot.GetArray();
    T items;
    const std::uint32_t count = array->Size();
    for (std::uint32_t i = 0; i < count; ++i) {
      auto record = std::make_shared<R>();
      GetValue(GetSlot(*array, i), *record, in_policy);
      items.push_back(std::move(record));
    }
    value.swap(items);
  } else if constexpr (Described<T>) {
    auto child = slot.GetContainer();
    if (in_policy)
      ReadStruct<Form::Policy>(value, *child);
    else
      ReadStruct<Form::Plain>(value, *child);
  } else {
    static_assert(sizeof(T) == 0, "value kind without a container form");
  }
}

}  // namespace detail

// ---- field operations -----------------------------------------------------------------------

// Full form: [Local, Enforced, Locked] under the key.
template <class T>
void SerializeLockableField(IContainer& container, const Tag& tag, const LockableValue<T>& field) {
  auto array = container.CreateArray(tag, 3);
  detail::PutValue(detail::PutSlot(*array, 0), field.Local, false);
  detail::PutValue(detail::PutSlot(*array, 1), field.Enforced, false);
  array->Put(2, field.Locked);
}

template <class T>
void DeserializeLockableField(const IContainer& container, const Tag& tag,
                              LockableValue<T>& field) {
  auto array = container.GetArray(tag);
  LockableValue<T> read = field;
  detail::GetValue(detail::GetSlot(*array, 0), read.Local, false);
  detail::GetValue(detail::GetSlot(*array, 1), read.Enforced, false);
  array->Get(2, read.Locked);
  field = std::move(read);
}

// Effective form: the full form of a copy whose local value is the value in
// force. A "Revision" always reads 0, not locked, so the values in force of two
// sections compare equal whatever their revisions.
template <class T>
void SerializeEffectiveField(IContainer& container, const Tag& tag, const LockableValue<T>& field) {
  LockableValue<T> copy = field;
  if (copy.Locked) copy.Local = copy.Enforced;
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (tag.name && std::wcscmp(tag.name, L"Revision") == 0) copy = LockableValue<T>();
  }
  SerializeLockableField(container, tag, copy);
}

// Plain form of a lockable field: the local value alone.
template <class T>
void SerializePlainField(IContainer& container, const Tag& tag, const LockableValue<T>& field) {
  detail::PutValue(detail::PutSlot(container, tag), field.Local, false);
}

template <class T>
void DeserializePlainField(const IContainer& container, const Tag& tag, LockableValue<T>& field) {
  // A record keeps the fields its stored minor does not carry, so it is read
  // over a copy; a value of any other kind is replaced whole.
  T local{};
  if constexpr (Described<T>) local = field.Local;
  detail::GetValue(detail::GetSlot(container, tag), local, false);
  field.Local = std::move(local);
  field.Enforced = T{};
  field.Locked = false;
}

// A policy field: wrapper with "QVPRSS_Val" = [Value, KeepLocal] and "QVPRSS_Mnd".
template <class T>
void SerializePolicyField(IContainer& container, const Tag& tag, const PolicyValue<T>& field) {
  auto wrapper = container.CreateContainer(tag);
  auto array = wrapper->CreateArray(kPolicyValueTag, 2);
  detail::PutValue(detail::PutSlot(*array, 0), field.Value, true);
  array->Put(1, field.KeepLocal);
  wrapper->Put(kPolicyMandatoryTag, field.Mandatory);
}

template <class T>
void DeserializePolicyField(const IContainer& container, const Tag& tag, PolicyValue<T>& field) {
  auto wrapper = container.GetContainer(tag);
  auto array = wrapper->GetArray(kPolicyValueTag);
  // Every member is assigned below; only a record's value is read over a copy
  // (it keeps the fields its stored minor does not carry).
  PolicyValue<T> read;
  if constexpr (Described<T>) read.Value = field.Value;
  detail::GetValue(detail::GetSlot(*array, 0), read.Value, true);
  array->Get(1, read.KeepLocal);
  // The remaining entries are optional: older writers and the management
  // server leave them out. An absent entry, and one that is present but
  // unreadable, reads as the default; neither throws.
  auto optional = [&](const Tag& entry, auto& value) {
    using V = std::remove_reference_t<decltype(value)>;
    value = V{};
    wrapper->TryGet(entry, value);
  };
  optional(kPolicyMandatoryTag, read.Mandatory);
  optional(kPolicyValueLockedTag, read.ValueLocked);
  optional(kPolicyLockPolicyTag, read.LockPolicy);
  optional(kPolicyLockGroupTag, read.LockGroup);
  field = std::move(read);
}

// A non-lockable value inside a policy: "QVPRSS_Val" = the value, "QVPRSS_Mnd" false.
template <class T>
void SerializePolicyValue(IContainer& container, const Tag& tag, const T& value) {
  auto wrapper = container.CreateContainer(tag);
  detail::PutValue(detail::PutSlot(*wrapper, kPolicyValueTag), value, true);
  wrapper->Put(kPolicyMandatoryTag, false);
}

template <class T>
void DeserializePolicyValue(const IContainer& container, const Tag& tag, T& value) {
  auto wrapper = container.GetContainer(tag);
  T read = value;
  detail::GetValue(detail::GetSlot(*wrapper, kPolicyValueTag), read, true);
  value = std::move(read);
}

// An array of values or records under a key; the read list replaces the
// destination only when every element was read.
template <class T>
void SerializeArray(IContainer& container, const Tag& tag, const T& values,
                    bool in_policy = false) {
  detail::PutValue(detail::PutSlot(container, tag), values, in_policy);
}

template <class T>
void DeserializeArray(const IContainer& container, const Tag& tag, T& values,
                      bool in_policy = false) {
  detail::GetValue(detail::GetSlot(container, tag), values, in_policy);
}

// Merges one policy field into one settings field.
template <class T>
void ApplyPolicyField(LockableValue<T>& field, const PolicyValue<T>& policy) {
  if (policy.Mandatory) {
    field.Enforced = policy.KeepLocal ? field.Local : policy.Value;
    field.Locked = true;
  } else {
    field.Locked = false;
  }
}

// ---- structures -----------------------------------------------------------------------------

namespace detail {

template <Form F, class M>
void WriteField(IContainer& container, const Tag& tag, const M& member) {
  if constexpr (IsLockable<M>::value) {
    static_assert(F != Form::Policy, "a lockable field inside a policy");
    if constexpr (F == Form::Plain)
      SerializePlainField(container, tag, member);
    else if constexpr (F == Form::Full)
      SerializeLockableField(container, tag, member);
    else
      SerializeEffectiveField(container, tag, member);
  } else if constexpr (IsPolicyValue<M>::value) {
    static_assert(F == Form::Policy, "a policy field outside a policy");
    SerializePolicyField(container, tag, member);
  } else if constexpr (F == Form::Policy) {
    if constexpr (IsHeader<M>()) {
      auto wrapper = container.CreateContainer(tag);
      wrapper->Put(kPolicyMandatoryTag, false);
      WriteStruct<Form::Policy>(member, *wrapper->CreateContainer(kPolicyValueTag));
    } else {
      SerializePolicyValue(container, tag, member);
    }
  } else if constexpr (Described<M>) {
    WriteStruct<F>(member, *container.CreateContainer(tag));
  } else {
    PutValue(PutSlot(container, tag), member, false);
  }
}

template <Form F, class M>
void ReadField(const IContainer& container, const Tag& tag, M& member) {
  if constexpr (IsLockable<M>::value) {
    static_assert(F != Form::Policy, "a lockable field inside a policy");
    if constexpr (F == Form::Plain)
      DeserializePlainField(container, tag, member);
    else
      DeserializeLockableField(container, tag, member);
  } else if constexpr (IsPolicyValue<M>::value) {
    static_assert(F == Form::Policy, "a policy field outside a policy");
    DeserializePolicyField(container, tag, member);
  } else if constexpr (F == Form::Policy) {
    if constexpr (IsHeader<M>()) {
      auto wrapper = container.GetContainer(tag);
      ReadStruct<Form::Policy>(member, *wrapper->GetContainer(kPolicyValueTag));
    } else {
      DeserializePolicyValue(container, tag, member);
    }
  } else if constexpr (Described<M>) {
    ReadStruct<F>(member, *container.GetContainer(tag));
  } else {
    GetValue(GetSlot(container, tag), member, false);
  }
}

template <class FieldT>
Tag ReadTag(const IContainer& container, const FieldT& field) {
  if (field.legacy_name && !container.Contains(field.tag()))
    return Tag{field.id, field.legacy_name};
  return field.tag();
}

template <Form F, class S>
void WriteStruct(const S& s, IContainer& container) {
  using Sc = Schema<S>;
  const VersionInfo version{Sc::kMajor, Sc::kMinor};
  if constexpr (F == Form::Policy)
    WritePolicyVersionInfo(container, version);
  else
    WriteVersionInfo(container, version);
  std::apply(
      [&](const auto&... field) {
        (WriteField<F>(container, field.tag(), s.*(field.member)), ...);
      },
      Sc::Fields());
}

template <Form F, class S>
void ReadStruct(S& s, const IContainer& container) {
  using Sc = Schema<S>;
  const VersionInfo version =
      F == Form::Policy ? ReadPolicyVersionInfo(container) : ReadVersionInfo(container);
  CheckVersion(version, Sc::kMajor, F == Form::Policy ? SerializerFamily::Policy : Sc::kFamily);
  std::apply(
      [&](const auto&... field) {
        ((version.minor >= field.since &&
                  !(field.absent_keeps_value && !container.Contains(field.tag()))
              ? ReadField<F>(container, ReadTag(container, field), s.*(field.member))
              : void()),
         ...);
      },
      Sc::Fields());
}

// Reads into a copy and moves it into place only on success.
template <Form F, class S>
void ReadWhole(S& s, const IContainer& container) {
  S fresh(s);
  ReadStruct<F>(fresh, container);
  s = std::move(fresh);
}

}  // namespace detail

template <Described S>
void Serialize(const S& s, IContainer& container) {
  detail::WriteStruct<Form::Plain>(s, container);
}
template <Described S>
void Deserialize(S& s, const IContainer& container) {
  detail::ReadWhole<Form::Plain>(s, container);
}
template <Described S>
void SerializeFull(const S& s, IContainer& container) {
  detail::WriteStruct<Form::Full>(s, container);
}
// Also reads what SerializeEffective wrote (the same layout).
template <Described S>
void DeserializeFull(S& s, const IContainer& container) {
  detail::ReadWhole<Form::Full>(s, container);
}
template <Described S>
void SerializeEffective(const S& s, IContainer& container) {
  detail::WriteStruct<Form::Effective>(s, container);
}
template <Described S>
void SerializePolicy(const S& s, IContainer& container) {
  detail::WriteStruct<Form::Policy>(s, container);
}
template <Described S>
void DeserializePolicy(S& s, const IContainer& container) {
  detail::ReadWhole<Form::Policy>(s, container);
}

// Explicit instantiation of the forms of one structure: the header of a
// structure declares them (PREFIX extern), one source file of the library
// defines them (empty PREFIX), so users do not instantiate the serializers
// again. Inside namespace VELTA::Settings.
#define VELTA_SETTINGS_SECTION_FORMS(PREFIX, S)                   \
  PREFIX template void Serialize<S>(const S&, IContainer&);       \
  PREFIX template void Deserialize<S>(S&, const IContainer&);     \
  PREFIX template void SerializeFull<S>(const S&, IContainer&);   \
  PREFIX template void DeserializeFull<S>(S&, const IContainer&); \
  PREFIX template void SerializeEffective<S>(const S&, IContainer&)
#define VELTA_SETTINGS_POLICY_FORMS(PREFIX, P)                    \
  PREFIX template void SerializePolicy<P>(const P&, IContainer&); \
  PREFIX template void DeserializePolicy<P>(P&, const IContainer&)
#define VELTA_SETTINGS_RECORD_FORMS(PREFIX, R)                    \
  PREFIX template void Serialize<R>(const R&, IContainer&);       \
  PREFIX template void Deserialize<R>(R&, const IContainer&);     \
  PREFIX template void SerializePolicy<R>(const R&, IContainer&); \
  PREFIX template void DeserializePolicy<R>(R&, const IContainer&)

}  // namespace VELTA::Settings
