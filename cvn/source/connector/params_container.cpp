#include "connector/params_container.h"

#include <stdexcept>
#include <string>
#include <typeinfo>

#include "platform/base/text.h"

namespace cctool::Serialization::Params {
namespace {

using QVPAR::Value;
using ValuePtr = QVSTD::AutoPtr<Value>;

constexpr char kMissingValue[] = "Container params does not contain requested value.";

QVSTD::AutoPtr<QVPAR::ValuesFactory> Factory() {
  QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  return factory;
}

template <class V>
ValuePtr Make(QVPAR::ValueType type) {
  ValuePtr value;
  Factory()->CreateValue(type, value.out());
  return value;
}

template <class V>
V* As(const ValuePtr& value) {
  return static_cast<V*>(value.get());
}

ValuePtr MakeValue(const ByteVector& bytes) {
  auto value = Make<QVPAR::BinaryValue>(QVPAR::BINARY_T);
  As<QVPAR::BinaryValue>(value)->SetValue(bytes.data(), bytes.size());
  return value;
}
ValuePtr MakeValue(bool flag) {
  auto value = Make<QVPAR::BoolValue>(QVPAR::BOOL_T);
  As<QVPAR::BoolValue>(value)->SetValue(flag);
  return value;
}
ValuePtr MakeValue(const std::wstring& text) {
  auto value = Make<QVPAR::StringValue>(QVPAR::STRING_T);
  As<QVPAR::StringValue>(value)->SetValue(text.c_str());
  return value;
}
ValuePtr MakeValue(const std::string& text) {
  return MakeValue(platform::Utf8ToWide(text));
}
ValuePtr MakeLong(std::int64_t number) {
  auto value = Make<QVPAR::LongValue>(QVPAR::LONG_T);
  As<QVPAR::LongValue>(value)->SetValue(number);
  return value;
}
ValuePtr MakeInt(long number) {
  auto value = Make<QVPAR::IntValue>(QVPAR::INT_T);
  As<QVPAR::IntValue>(value)->SetValue(number);
  return value;
}

void Require(const ValuePtr& value, QVPAR::ValueType type) {
  if (!value || value->GetType() != type) throw std::bad_cast();
}

void ReadValue(const ValuePtr& value, ByteVector& out) {
  Require(value, QVPAR::BINARY_T);
  const auto* binary = As<QVPAR::BinaryValue>(value);
  const auto* data = static_cast<const std::uint8_t*>(binary->GetValue());
  out.assign(data, data + binary->GetSize());
}
void ReadValue(const ValuePtr& value, bool& out) {
  Require(value, QVPAR::BOOL_T);
  out = As<QVPAR::BoolValue>(value)->GetValue();
}
void ReadValue(const ValuePtr& value, std::wstring& out) {
  Require(value, QVPAR::STRING_T);
  const wchar_t* text = As<QVPAR::StringValue>(value)->GetValue();
  out = text != nullptr ? text : L"";
}
void ReadValue(const ValuePtr& value, std::string& out) {
  std::wstring wide;
  ReadValue(value, wide);
  out = platform::WideToUtf8(wide);
}
template <class T>
void ReadNumber(const ValuePtr& value, T& out) {
  if constexpr (sizeof(T) == 8) {
    Require(value, QVPAR::LONG_T);
    out = static_cast<T>(As<QVPAR::LongValue>(value)->GetValue());
  } else {
    Require(value, QVPAR::INT_T);
    out = static_cast<T>(As<QVPAR::IntValue>(value)->GetValue());
  }
}
void ReadValue(const ValuePtr& value, std::uint64_t& out) {
  ReadNumber(value, out);
}
void ReadValue(const ValuePtr& value, std::int64_t& out) {
  ReadNumber(value, out);
}
void ReadValue(const ValuePtr& value, std::uint32_t& out) {
  ReadNumber(value, out);
}
void ReadValue(const ValuePtr& value, std::int32_t& out) {
  ReadNumber(value, out);
}
void ReadValue(const ValuePtr& value, std::uint16_t& out) {
  ReadNumber(value, out);
}
void ReadValue(const ValuePtr& value, std::int16_t& out) {
  ReadNumber(value, out);
}
void ReadValue(const ValuePtr& value, char& out) {
  ReadNumber(value, out);
}
void ReadValue(const ValuePtr& value, std::uint8_t& out) {
  ReadNumber(value, out);
}

// Where a value lives: a name of a parameter container or an index of an array.
class Slot {
 public:
  virtual ~Slot() = default;
  // Raises the SDK's error object when there is nothing to get.
  virtual ValuePtr Fetch() const = 0;
  virtual void Store(const ValuePtr& value) const = 0;
};

class ArrayImpl;

// The value of a primitive read: a missing one is std::out_of_range.
ValuePtr FetchPrimitive(const Slot& slot) {
  try {
    return slot.Fetch();
  } catch (QVERR::Error* error) {
    if (error != nullptr) error->Release();
    throw std::out_of_range(kMissingValue);
  }
}

std::shared_ptr<IContainer> MakeContainer(QVSTD::AutoPtr<QVPAR::Params> params);
std::shared_ptr<IArray> MakeArray(QVSTD::AutoPtr<QVPAR::ArrayValue> array);

// Children and arrays are fetched without a handler: the SDK's error object
// for a missing one reaches the caller; another kind of value gives a new
// empty one, attached nowhere.
std::shared_ptr<IContainer> OpenContainer(const Slot& slot) {
  const ValuePtr value = slot.Fetch();
  if (value && value->GetType() == QVPAR::PARAMS_T) {
    // The value hands out its container with a reference of ours.
    QVSTD::AutoPtr<QVPAR::Params> params(As<QVPAR::ParamsValue>(value)->GetValue());
    if (params) return MakeContainer(std::move(params));
  }
  QVSTD::AutoPtr<QVPAR::Params> fresh;
  QVPAR_CreateParams(fresh.out());
  return MakeContainer(std::move(fresh));
}

std::shared_ptr<IArray> OpenArray(const Slot& slot) {
  const ValuePtr value = slot.Fetch();
  if (value && value->GetType() == QVPAR::ARRAY_T) {
    return MakeArray(QVSTD::AutoPtr<QVPAR::ArrayValue>::Share(As<QVPAR::ArrayValue>(value)));
  }
  return MakeArray(QVSTD::AutoPtr<QVPAR::ArrayValue>(
      static_cast<QVPAR::ArrayValue*>(Make<QVPAR::ArrayValue>(QVPAR::ARRAY_T).release())));
}

std::shared_ptr<IArray> NewArray(const Slot& slot, std::uint32_t count) {
  auto value = Make<QVPAR::ArrayValue>(QVPAR::ARRAY_T);
  As<QVPAR::ArrayValue>(value)->SetSize(count);
  slot.Store(value);
  return MakeArray(QVSTD::AutoPtr<QVPAR::ArrayValue>::Share(As<QVPAR::ArrayValue>(value)));
}

std::shared_ptr<IContainer> NewContainer(const Slot& slot, bool reuse) {
  if (reuse) {
    ValuePtr existing;
    bool found = true;
    try {
      existing = slot.Fetch();
    } catch (QVERR::Error* error) {
      if (error != nullptr) error->Release();
      found = false;
    }
    if (found && existing && existing->GetType() == QVPAR::PARAMS_T) {
      QVSTD::AutoPtr<QVPAR::Params> params(As<QVPAR::ParamsValue>(existing)->GetValue());
      if (params) return MakeContainer(std::move(params));
    }
    QVSTD::AutoPtr<QVPAR::Params> fresh;
    QVPAR_CreateParams(fresh.out());
    if (!found) {
      auto value = Make<QVPAR::ParamsValue>(QVPAR::PARAMS_T);
      As<QVPAR::ParamsValue>(value)->SetValue(fresh.get());
      slot.Store(value);
    }
    return MakeContainer(std::move(fresh));
  }
  QVSTD::AutoPtr<QVPAR::Params> fresh;
  QVPAR_CreateParams(fresh.out());
  auto value = Make<QVPAR::ParamsValue>(QVPAR::PARAMS_T);
  As<QVPAR::ParamsValue>(value)->SetValue(fresh.get());
  slot.Store(value);
  return MakeContainer(std::move(fresh));
}

class NamedSlot final : public Slot {
 public:
  NamedSlot(QVPAR::Params* params, const wchar_t* name) : params_(params), name_(name) {}
  ValuePtr Fetch() const override {
    ValuePtr value;
    params_->GetValue(name_, value.out());
    return value;
  }
  void Store(const ValuePtr& value) const override { params_->SetValue(name_, value.get()); }

 private:
  QVPAR::Params* params_;
  const wchar_t* name_;
};

class IndexSlot final : public Slot {
 public:
  IndexSlot(QVPAR::ArrayValue* array, std::uint32_t index) : array_(array), index_(index) {}
  ValuePtr Fetch() const override {
    ValuePtr value;
    array_->GetAt(index_, value.out());
    return value;
  }
  void Store(const ValuePtr& value) const override { array_->SetAt(index_, value.get()); }

 private:
  QVPAR::ArrayValue* array_;
  std::uint32_t index_;
};

class ContainerImpl final : public IContainer {
 public:
  explicit ContainerImpl(QVSTD::AutoPtr<QVPAR::Params> params) : params_(std::move(params)) {}

  bool Contains(const Tag& tag) const override { return params_->HasValue(tag.name); }

  void Put(const Tag& tag, const ByteVector& value) override { At(tag).Store(MakeValue(value)); }
  void Put(const Tag& tag, bool value) override { At(tag).Store(MakeValue(value)); }
  void Put(const Tag& tag, const std::wstring& value) override { At(tag).Store(MakeValue(value)); }
  void Put(const Tag& tag, const std::string& value) override { At(tag).Store(MakeValue(value)); }
  void Put(const Tag& tag, std::uint64_t value) override {
    At(tag).Store(MakeLong(static_cast<std::int64_t>(value)));
  }
  void Put(const Tag& tag, std::int64_t value) override { At(tag).Store(MakeLong(value)); }
  void Put(const Tag& tag, std::uint32_t value) override { At(tag).Store(MakeInt(value)); }
  void Put(const Tag& tag, std::int32_t value) override { At(tag).Store(MakeInt(value)); }
  void Put(const Tag& tag, std::uint16_t value) override { At(tag).Store(MakeInt(value)); }
  void Put(const Tag& tag, std::int16_t value) override { At(tag).Store(MakeInt(value)); }
  void Put(const Tag& tag, char value) override { At(tag).Store(MakeInt(value)); }
  void Put(const Tag& tag, std::uint8_t value) override { At(tag).Store(MakeInt(value)); }

  void Get(const Tag& tag, ByteVector& value) const override { Read(tag, value); }
  void Get(const Tag& tag, bool& value) const override { Read(tag, value); }
  void Get(const Tag& tag, std::wstring& value) const override { Read(tag, value); }
  void Get(const Tag& tag, std::string& value) const override { Read(tag, value); }
  void Get(const Tag& tag, std::uint64_t& value) const override { Read(tag, value); }
  void Get(const Tag& tag, std::int64_t& value) const override { Read(tag, value); }
  void Get(const Tag& tag, std::uint32_t& value) const override { Read(tag, value); }
  void Get(const Tag& tag, std::int32_t& value) const override { Read(tag, value); }
  void Get(const Tag& tag, std::uint16_t& value) const override { Read(tag, value); }
  void Get(const Tag& tag, std::int16_t& value) const override { Read(tag, value); }
  void Get(const Tag& tag, char& value) const override { Read(tag, value); }
  void Get(const Tag& tag, std::uint8_t& value) const override { Read(tag, value); }

  std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) override {
    return NewArray(At(tag), count);
  }
  std::shared_ptr<IArray> GetArray(const Tag& tag) override { return OpenArray(At(tag)); }
  std::shared_ptr<const IArray> GetArray(const Tag& tag) const override {
    return OpenArray(At(tag));
  }
  std::shared_ptr<IContainer> CreateContainer(const Tag& tag) override {
    return NewContainer(At(tag), true);
  }
  std::shared_ptr<IContainer> GetContainer(const Tag& tag) override {
    return OpenContainer(At(tag));
  }
  std::shared_ptr<const IContainer> GetContainer(const Tag& tag) const override {
    return OpenContainer(At(tag));
  }

 private:
  NamedSlot At(const Tag& tag) const { return NamedSlot(params_.get(), tag.name); }
  template <class T>
  void Read(const Tag& tag, T& value) const {
    ReadValue(FetchPrimitive(At(tag)), value);
  }

  QVSTD::AutoPtr<QVPAR::Params> params_;
};

class ArrayImpl final : public IArray {
 public:
  explicit ArrayImpl(QVSTD::AutoPtr<QVPAR::ArrayValue> array) : array_(std::move(array)) {}

  std::uint32_t Size() const override { return static_cast<std::uint32_t>(array_->GetSize()); }

  void Put(std::uint32_t i, const ByteVector& value) override { At(i).Store(MakeValue(value)); }
  void Put(std::uint32_t i, bool value) override { At(i).Store(MakeValue(value)); }
  void Put(std::uint32_t i, const std::wstring& value) override { At(i).Store(MakeValue(value)); }
  void Put(std::uint32_t i, const std::string& value) override { At(i).Store(MakeValue(value)); }
  void Put(std::uint32_t i, std::uint64_t value) override {
    At(i).Store(MakeLong(static_cast<std::int64_t>(value)));
  }
  void Put(std::uint32_t i, std::int64_t value) override { At(i).Store(MakeLong(value)); }
  void Put(std::uint32_t i, std::uint32_t value) override { At(i).Store(MakeInt(value)); }
  void Put(std::uint32_t i, std::int32_t value) override { At(i).Store(MakeInt(value)); }
  void Put(std::uint32_t i, std::uint16_t value) override { At(i).Store(MakeInt(value)); }
  void Put(std::uint32_t i, std::int16_t value) override { At(i).Store(MakeInt(value)); }
  void Put(std::uint32_t i, char value) override { At(i).Store(MakeInt(value)); }
  void Put(std::uint32_t i, std::uint8_t value) override { At(i).Store(MakeInt(value)); }

  void Get(std::uint32_t i, ByteVector& value) const override { Read(i, value); }
  void Get(std::uint32_t i, bool& value) const override { Read(i, value); }
  void Get(std::uint32_t i, std::wstring& value) const override { Read(i, value); }
  void Get(std::uint32_t i, std::string& value) const override { Read(i, value); }
  void Get(std::uint32_t i, std::uint64_t& value) const override { Read(i, value); }
  void Get(std::uint32_t i, std::int64_t& value) const override { Read(i, value); }
  void Get(std::uint32_t i, std::uint32_t& value) const override { Read(i, value); }
  void Get(std::uint32_t i, std::int32_t& value) const override { Read(i, value); }
  void Get(std::uint32_t i, std::uint16_t& value) const override { Read(i, value); }
  void Get(std::uint32_t i, std::int16_t& value) const override { Read(i, value); }
  void Get(std::uint32_t i, char& value) const override { Read(i, value); }
  void Get(std::uint32_t i, std::uint8_t& value) const override { Read(i, value); }

  std::shared_ptr<IArray> CreateArray(std::uint32_t i, std::uint32_t count) override {
    return NewArray(At(i), count);
  }
  std::shared_ptr<IArray> GetArray(std::uint32_t i) override { return OpenArray(At(i)); }
  std::shared_ptr<const IArray> GetArray(std::uint32_t i) const override {
    return OpenArray(At(i));
  }
  std::shared_ptr<IContainer> CreateContainer(std::uint32_t i) override {
    return NewContainer(At(i), false);
  }
  std::shared_ptr<IContainer> GetContainer(std::uint32_t i) override {
    return OpenContainer(At(i));
  }
  std::shared_ptr<const IContainer> GetContainer(std::uint32_t i) const override {
    return OpenContainer(At(i));
  }

 private:
  IndexSlot At(std::uint32_t i) const { return IndexSlot(array_.get(), i); }
  template <class T>
  void Read(std::uint32_t i, T& value) const {
    ReadValue(FetchPrimitive(At(i)), value);
  }

  QVSTD::AutoPtr<QVPAR::ArrayValue> array_;
};

std::shared_ptr<IContainer> MakeContainer(QVSTD::AutoPtr<QVPAR::Params> params) {
  return std::make_shared<ContainerImpl>(std::move(params));
}
std::shared_ptr<IArray> MakeArray(QVSTD::AutoPtr<QVPAR::ArrayValue> array) {
  return std::make_shared<ArrayImpl>(std::move(array));
}

}  // namespace

std::shared_ptr<const IContainer> CreateContainer(const QVPAR::Params* params) {
  if (params == nullptr) throw std::invalid_argument("parameter container is null");
  return MakeContainer(QVSTD::AutoPtr<QVPAR::Params>::Share(const_cast<QVPAR::Params*>(params)));
}

std::shared_ptr<IContainer> CreateContainer(QVPAR::Params* params) {
  if (params == nullptr) throw std::invalid_argument("parameter container is null");
  return MakeContainer(QVSTD::AutoPtr<QVPAR::Params>::Share(params));
}

}  // namespace cctool::Serialization::Params
