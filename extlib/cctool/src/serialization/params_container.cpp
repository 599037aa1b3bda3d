#include "extlib/cctool/include/cctool/serialization/params_container.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "extlib/cctool/include/cctool/text/strconv.h"
#include "extlib/cctool/src/serialization/typed_values.h"
#include "platform/mgmtsdk/qverr.h"

namespace cctool::Serialization::Params {
namespace {

using QVSTD::AutoPtr;

constexpr char kMissingValue[] = "Container params does not contain requested value.";

const wchar_t* NameOf(const Tag& tag) {
  return tag.name != nullptr ? tag.name : L"";
}

AutoPtr<QVPAR::ValuesFactory> NewFactory() {
  AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  return factory;
}

AutoPtr<QVPAR::Params> NewParams() {
  AutoPtr<QVPAR::Params> params;
  QVPAR_CreateParams(params.out());
  return params;
}

AutoPtr<QVPAR::ArrayValue> NewArray(std::uint32_t size) {
  AutoPtr<QVPAR::ArrayValue> array;
  NewFactory()->MakeArrayValue(array.out());
  array->SetSize(size);
  return array;
}

template <class Typed>
AutoPtr<QVPAR::Value> AsValue(AutoPtr<Typed>& typed) {
  return AutoPtr<QVPAR::Value>(typed.release());
}

// The SDK type a value kind is stored as.
template <class T>
constexpr QVPAR::ValueType SdkTypeOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return QVPAR::BOOL_T;
  } else if constexpr (std::is_same_v<T, std::wstring> || std::is_same_v<T, std::string>) {
    return QVPAR::STRING_T;
  } else if constexpr (std::is_same_v<T, ByteVector>) {
    return QVPAR::BINARY_T;
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
    return QVPAR::LONG_T;
  } else {
    static_assert(std::is_integral_v<T> && sizeof(T) <= 4);
    return QVPAR::INT_T;
  }
}

// A new SDK value holding `value`, made by a values factory of its own.
template <class T>
AutoPtr<QVPAR::Value> NewValue(const T& value) {
  AutoPtr<QVPAR::ValuesFactory> factory = NewFactory();
  if constexpr (std::is_same_v<T, bool>) {
    AutoPtr<QVPAR::BoolValue> made;
    factory->MakeBoolValue(made.out());
    made->SetValue(value);
    return AsValue(made);
  } else if constexpr (std::is_same_v<T, std::wstring> || std::is_same_v<T, std::string>) {
    AutoPtr<QVPAR::StringValue> made;
    factory->MakeStringValue(made.out());
    if constexpr (std::is_same_v<T, std::string>) {
      made->SetValue(conv_to_wchar(value).c_str());
    } else {
      made->SetValue(value.c_str());
    }
    return AsValue(made);
  } else if constexpr (std::is_same_v<T, ByteVector>) {
    AutoPtr<QVPAR::BinaryValue> made;
    factory->MakeBinaryValue(made.out());
    made->SetValue(value.empty() ? nullptr : value.data(), value.size());
    return AsValue(made);
  } else if constexpr (SdkTypeOf<T>() == QVPAR::LONG_T) {
    AutoPtr<QVPAR::LongValue> made;
    factory->MakeLongValue(made.out());
    made->SetValue(static_cast<std::int64_t>(value));
    return AsValue(made);
  } else {
    // 32-bit kinds keep their bits; narrower kinds are widened by their sign
    // (char counts as signed, as it does on the management server's platform).
    std::int32_t number = 0;
    if constexpr (std::is_same_v<T, char>) {
      number = static_cast<signed char>(value);
    } else {
      number = static_cast<std::int32_t>(value);
    }
    AutoPtr<QVPAR::IntValue> made;
    factory->MakeIntValue(made.out());
    made->SetValue(number);
    return AsValue(made);
  }
}

// Type test and narrowing of a stored value.
template <class T>
void ReadValue(const QVPAR::Value* value, T& out) {
  if (value == nullptr || value->GetType() != SdkTypeOf<T>()) throw std::bad_cast();
  if constexpr (std::is_same_v<T, bool>) {
    out = static_cast<const QVPAR::BoolValue*>(value)->GetValue();
  } else if constexpr (std::is_same_v<T, std::wstring> || std::is_same_v<T, std::string>) {
    const wchar_t* text = static_cast<const QVPAR::StringValue*>(value)->GetValue();
    const std::wstring wide = text != nullptr ? text : L"";
    if constexpr (std::is_same_v<T, std::string>) {
      // A value must arrive as it was: text the code page cannot carry fails.
      out = conv_to_char_exact(wide);
    } else {
      out = wide;
    }
  } else if constexpr (std::is_same_v<T, ByteVector>) {
    const auto* binary = static_cast<const QVPAR::BinaryValue*>(value);
    const auto* data = static_cast<const std::uint8_t*>(binary->GetValue());
    const std::size_t size = binary->GetSize();
    out = size == 0 || data == nullptr ? ByteVector() : ByteVector(data, data + size);
  } else if constexpr (SdkTypeOf<T>() == QVPAR::LONG_T) {
    out = static_cast<T>(static_cast<const QVPAR::LongValue*>(value)->GetValue());
  } else {
    // 32-bit kinds take the stored bits as they were written; a narrower
    // kind takes only a number it can hold (char either way a byte reads).
    const std::int32_t stored = static_cast<const QVPAR::IntValue*>(value)->GetValue();
    if constexpr (sizeof(T) < sizeof(std::int32_t)) {
      const std::int32_t low = std::is_same_v<T, char> ? -128 : std::numeric_limits<T>::min();
      const std::int32_t high = std::is_same_v<T, char> ? 255 : std::numeric_limits<T>::max();
      if (stored < low || stored > high) {
        throw std::out_of_range("Container params value does not fit the requested type.");
      }
    }
    out = static_cast<T>(stored);
  }
}

// The params object a value holds, or none.
AutoPtr<QVPAR::Params> HeldParams(const QVPAR::Value* value) {
  if (value == nullptr || value->GetType() != QVPAR::PARAMS_T) return {};
  return AutoPtr<QVPAR::Params>(static_cast<const QVPAR::ParamsValue*>(value)->GetValue());
}

AutoPtr<QVPAR::ArrayValue> HeldArray(const QVPAR::Value* value) {
  if (value == nullptr || value->GetType() != QVPAR::ARRAY_T) return {};
  return AutoPtr<QVPAR::ArrayValue>::Share(
      static_cast<QVPAR::ArrayValue*>(const_cast<QVPAR::Value*>(value)));
}

class ArrayImpl;

class ContainerImpl final : public TypedValues<IContainer, const Tag&, ContainerImpl> {
 public:
  explicit ContainerImpl(QVPAR::Params* params) : params_(AutoPtr<QVPAR::Params>::Share(params)) {}

  bool Contains(const Tag& tag) const override { return params_->HasValue(NameOf(tag)); }

  void PutVersion(const Tag& tag, const VersionInfo& version) override;

  void GetVersion(const Tag& tag, VersionInfo& version) const override;

  std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) override;
  std::shared_ptr<IArray> GetArray(const Tag& tag) override { return FindArray(tag); }
  std::shared_ptr<const IArray> GetArray(const Tag& tag) const override { return FindArray(tag); }
  std::shared_ptr<IContainer> CreateContainer(const Tag& tag) override;
  std::shared_ptr<IContainer> GetContainer(const Tag& tag) override { return FindChild(tag); }
  std::shared_ptr<const IContainer> GetContainer(const Tag& tag) const override {
    return FindChild(tag);
  }

 private:
  friend TypedValues<IContainer, const Tag&, ContainerImpl>;

  template <class T>
  void PutValue(const Tag& tag, const T& value) {
    AutoPtr<QVPAR::Value> made = NewValue(value);
    params_->SetValue(NameOf(tag), made.get());
  }

  // Strings and byte vectors read empty when missing; bool and integers
  // cannot be missing.
  template <class T>
  void GetValue(const Tag& tag, T& out) const {
    if constexpr (std::is_same_v<T, ByteVector> || std::is_same_v<T, std::wstring> ||
                  std::is_same_v<T, std::string>) {
      GetOptional(tag, out);
    } else {
      GetRequired(tag, out);
    }
  }

  // Bool and integers: a missing name is an error of its own.
  template <class T>
  void GetRequired(const Tag& tag, T& out) const {
    AutoPtr<QVPAR::Value> value;
    try {
      params_->GetValue(NameOf(tag), value.out());
    } catch (QVERR::Error* error) {
      if (error != nullptr) error->Release();
      throw std::out_of_range(kMissingValue);
    }
    ReadValue(value.get(), out);
  }

  // Strings and byte vectors: a missing name reads empty.
  template <class T>
  void GetOptional(const Tag& tag, T& out) const {
    AutoPtr<QVPAR::Value> value;
    if (!params_->FindValue(NameOf(tag), value.out())) {
      out = T();
      return;
    }
    ReadValue(value.get(), out);
  }

  // No catch here: a missing name lets the SDK's error through.
  AutoPtr<QVPAR::Value> Required(const Tag& tag) const {
    AutoPtr<QVPAR::Value> value;
    params_->GetValue(NameOf(tag), value.out());
    return value;
  }

  std::shared_ptr<ContainerImpl> FindChild(const Tag& tag) const;
  std::shared_ptr<IArray> FindArray(const Tag& tag) const;

  AutoPtr<QVPAR::Params> params_;
};

class ArrayImpl final : public TypedValues<IArray, std::uint32_t, ArrayImpl> {
 public:
  explicit ArrayImpl(QVPAR::ArrayValue* array) : array_(AutoPtr<QVPAR::ArrayValue>::Share(array)) {}

  std::uint32_t Size() const override { return static_cast<std::uint32_t>(array_->GetSize()); }

  std::shared_ptr<IArray> CreateArray(std::uint32_t i, std::uint32_t count) override {
    AutoPtr<QVPAR::ArrayValue> array = NewArray(count);
    array_->SetAt(i, array.get());
    return std::make_shared<ArrayImpl>(array.get());
  }
  std::shared_ptr<IArray> GetArray(std::uint32_t i) override { return ArrayAt(i); }
  std::shared_ptr<const IArray> GetArray(std::uint32_t i) const override { return ArrayAt(i); }
  std::shared_ptr<IContainer> CreateContainer(std::uint32_t i) override {
    AutoPtr<QVPAR::Params> params = NewParams();
    AutoPtr<QVPAR::ParamsValue> holder;
    NewFactory()->MakeParamsValue(holder.out());
    holder->SetValue(params.get());
    array_->SetAt(i, holder.get());
    return std::make_shared<ContainerImpl>(params.get());
  }
  std::shared_ptr<IContainer> GetContainer(std::uint32_t i) override { return ContainerAt(i); }
  std::shared_ptr<const IContainer> GetContainer(std::uint32_t i) const override {
    return ContainerAt(i);
  }

 private:
  friend TypedValues<IArray, std::uint32_t, ArrayImpl>;

  AutoPtr<QVPAR::Value> At(std::uint32_t i) const {
    AutoPtr<QVPAR::Value> value;
    array_->GetAt(i, value.out());
    return value;
  }
  template <class T>
  void PutValue(std::uint32_t i, const T& value) {
    AutoPtr<QVPAR::Value> made = NewValue(value);
    array_->SetAt(i, made.get());
  }
  template <class T>
  void GetValue(std::uint32_t i, T& out) const {
    ReadValue(At(i).get(), out);
  }
  std::shared_ptr<ArrayImpl> ArrayAt(std::uint32_t i) const {
    AutoPtr<QVPAR::ArrayValue> array = HeldArray(At(i).get());
    if (!array) array = NewArray(0);
    return std::make_shared<ArrayImpl>(array.get());
  }
  std::shared_ptr<ContainerImpl> ContainerAt(std::uint32_t i) const {
    AutoPtr<QVPAR::Params> params = HeldParams(At(i).get());
    if (!params) params = NewParams();
    return std::make_shared<ContainerImpl>(params.get());
  }

  AutoPtr<QVPAR::ArrayValue> array_;
};

void ContainerImpl::PutVersion(const Tag& tag, const VersionInfo& version) {
  auto array = CreateArray(tag, 2);
  array->Put(0, version.major);
  array->Put(1, version.minor);
}

void ContainerImpl::GetVersion(const Tag& tag, VersionInfo& version) const {
  std::shared_ptr<const IArray> array = FindArray(tag);
  VersionInfo read;
  array->Get(0, read.major);
  array->Get(1, read.minor);
  version = read;
}

std::shared_ptr<IArray> ContainerImpl::CreateArray(const Tag& tag, std::uint32_t count) {
  AutoPtr<QVPAR::ArrayValue> array = NewArray(count);
  params_->AddValue(NameOf(tag), array.get());
  return std::make_shared<ArrayImpl>(array.get());
}

std::shared_ptr<IContainer> ContainerImpl::CreateContainer(const Tag& tag) {
  AutoPtr<QVPAR::Params> fresh = NewParams();
  AutoPtr<QVPAR::Value> found;
  if (!params_->FindValue(NameOf(tag), found.out())) {
    AutoPtr<QVPAR::ParamsValue> holder;
    QVPAR::CreateValue(fresh.get(), holder.out());
    params_->AddValue(NameOf(tag), holder.get());
    return std::make_shared<ContainerImpl>(fresh.get());
  }
  // An existing child is opened again; a value of another kind is replaced by
  // a new child, so that what the caller writes is kept.
  if (AutoPtr<QVPAR::Params> existing = HeldParams(found.get())) {
    return std::make_shared<ContainerImpl>(existing.get());
  }
  AutoPtr<QVPAR::ParamsValue> holder;
  QVPAR::CreateValue(fresh.get(), holder.out());
  params_->ReplaceValue(NameOf(tag), holder.get());
  return std::make_shared<ContainerImpl>(fresh.get());
}

std::shared_ptr<ContainerImpl> ContainerImpl::FindChild(const Tag& tag) const {
  AutoPtr<QVPAR::Params> params = HeldParams(Required(tag).get());
  if (!params) params = NewParams();
  return std::make_shared<ContainerImpl>(params.get());
}

std::shared_ptr<IArray> ContainerImpl::FindArray(const Tag& tag) const {
  AutoPtr<QVPAR::ArrayValue> array = HeldArray(Required(tag).get());
  if (!array) array = NewArray(0);
  return std::make_shared<ArrayImpl>(array.get());
}

std::shared_ptr<ContainerImpl> Wrap(QVPAR::Params* params) {
  if (params == nullptr) throw std::invalid_argument("a null params object cannot be wrapped");
  return std::make_shared<ContainerImpl>(params);
}

}  // namespace

std::shared_ptr<IContainer> WrapParams(QVPAR::Params* params) {
  return Wrap(params);
}

std::shared_ptr<const IContainer> WrapConstParams(QVPAR::Params* params) {
  return Wrap(params);
}

}  // namespace cctool::Serialization::Params
