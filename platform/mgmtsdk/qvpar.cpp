#include "platform/mgmtsdk/qvpar.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace QVPAR {
namespace {

constexpr char kModule[] = "QVPAR";

[[noreturn]] void Raise(long code, const std::wstring& message, const char* argument = nullptr) {
  QVERR_throwError(kModule, code, __FILE__, __LINE__, message.c_str(), argument);
}

class EmptyValueImpl : public EmptyValue {
 public:
  ValueType GetType() const override { return EMPTY_T; }
  void Clone(Value** copy) const override { *copy = new QVSTD::RcClassImpl<EmptyValueImpl>(); }
};

class StringValueImpl : public StringValue {
 public:
  ValueType GetType() const override { return STRING_T; }
  void Clone(Value** copy) const override {
    auto* value = new QVSTD::RcClassImpl<StringValueImpl>();
    value->text_ = text_;
    *copy = value;
  }
  // Never null: a value without text gives the empty text.
  const wchar_t* GetValue() const override { return text_.c_str(); }
  void SetValue(const wchar_t* text) override { text_ = text != nullptr ? text : L""; }

 private:
  std::wstring text_;
};

template <class Interface, ValueType kType, class T>
class PlainValueImpl : public Interface {
 public:
  ValueType GetType() const override { return kType; }
  void Clone(Value** copy) const override {
    auto* value = new QVSTD::RcClassImpl<PlainValueImpl>();
    value->value_ = value_;
    *copy = value;
  }
  T GetValue() const override { return value_; }
  void SetValue(T value) override { value_ = value; }

 private:
  T value_{};
};

using BoolValueImpl = PlainValueImpl<BoolValue, BOOL_T, bool>;
// The agent's integers are 32 bits wide (a Windows long): a wider number
// keeps its low 32 bits, so an unsigned 32-bit value with all bits set reads -1.
class IntValueImpl : public IntValue {
 public:
  ValueType GetType() const override { return INT_T; }
  void Clone(Value** copy) const override {
    auto* value = new QVSTD::RcClassImpl<IntValueImpl>();
    value->value_ = value_;
    *copy = value;
  }
  long GetValue() const override { return value_; }
  void SetValue(long value) override {
    value_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }

 private:
  std::int32_t value_ = 0;
};
using LongValueImpl = PlainValueImpl<LongValue, LONG_T, std::int64_t>;
using DateTimeValueImpl = PlainValueImpl<DateTimeValue, DATE_TIME_T, std::int32_t>;
using FloatValueImpl = PlainValueImpl<FloatValue, FLOAT_T, float>;
using DoubleValueImpl = PlainValueImpl<DoubleValue, DOUBLE_T, double>;

class DateValueImpl : public DateValue {
 public:
  ValueType GetType() const override { return DATE_T; }
  void Clone(Value** copy) const override {
    auto* value = new QVSTD::RcClassImpl<DateValueImpl>();
    value->text_ = text_;
    *copy = value;
  }
  const char* GetValue() const override { return text_.c_str(); }
  void SetValue(const char* text) override { text_ = text ? text : ""; }

 private:
  std::string text_;
};

class BinaryValueImpl : public BinaryValue {
 public:
  ValueType GetType() const override { return BINARY_T; }
  void Clone(Value** copy) const override {
    auto* value = new QVSTD::RcClassImpl<BinaryValueImpl>();
    value->bytes_ = bytes_;
    *copy = value;
  }
  const void* GetValue() const override { return bytes_.data(); }
  std::size_t GetSize() const override { return bytes_.size(); }
  void SetValue(const void* data, std::size_t size) override {
    if (data == nullptr && size != 0) Raise(kErrorBadArgument, L"null binary data", "data");
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    bytes_.assign(bytes, bytes + size);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

class ParamsValueImpl : public ParamsValue {
 public:
  ValueType GetType() const override { return PARAMS_T; }
  void Clone(Value** copy) const override {
    auto* value = new QVSTD::RcClassImpl<ParamsValueImpl>();
    if (params_) params_->Clone(value->params_.out());
    *copy = value;
  }
  Params* GetValue() const override {
    if (params_) params_->AddRef();
    return params_.get();
  }
  void SetValue(Params* params) override { params_ = QVSTD::AutoPtr<Params>::Share(params); }

 private:
  QVSTD::AutoPtr<Params> params_;
};

QVSTD::AutoPtr<Value> NewEmpty() {
  return QVSTD::AutoPtr<Value>(new QVSTD::RcClassImpl<EmptyValueImpl>());
}

class ArrayValueImpl : public ArrayValue {
 public:
  ValueType GetType() const override { return ARRAY_T; }
  void Clone(Value** copy) const override {
    auto* value = new QVSTD::RcClassImpl<ArrayValueImpl>();
    for (const auto& element : elements_) {
      QVSTD::AutoPtr<Value> element_copy;
      element->Clone(element_copy.out());
      value->elements_.push_back(std::move(element_copy));
    }
    *copy = value;
  }
  void SetSize(std::size_t size) override {
    if (size < elements_.size()) {
      elements_.resize(size);
      return;
    }
    while (elements_.size() < size) elements_.push_back(NewEmpty());
  }
  std::size_t GetSize() const override { return elements_.size(); }
  void GetAt(std::size_t index, Value** value) const override {
    if (index >= elements_.size()) Raise(kErrorBadIndex, L"array index out of range");
    *value = QVSTD::AutoPtr<Value>::Share(elements_[index].get()).release();
  }
  void SetAt(std::size_t index, Value* value) override {
    if (index >= elements_.size()) Raise(kErrorBadIndex, L"array index out of range");
    elements_[index] = value ? QVSTD::AutoPtr<Value>::Share(value) : NewEmpty();
  }

 private:
  std::vector<QVSTD::AutoPtr<Value>> elements_;
};

class ParamsImpl : public Params {
 public:
  void Clone(Params** copy) const override {
    auto* params = new QVSTD::RcClassImpl<ParamsImpl>();
    for (const auto& [name, value] : entries_) {
      QVSTD::AutoPtr<Value> value_copy;
      if (value) value->Clone(value_copy.out());
      params->entries_.emplace_back(name, std::move(value_copy));
    }
    *copy = params;
  }
  void AddValue(const wchar_t* name, Value* value) override {
    const std::wstring key = Name(name);
    if (Find(key) != entries_.end()) Raise(kErrorAlreadyExists, L"value already exists: " + key);
    entries_.emplace_back(key, QVSTD::AutoPtr<Value>::Share(value));
  }
  void SetValue(const wchar_t* name, Value* value) override {
    const std::wstring key = Name(name);
    auto it = Find(key);
    if (it == entries_.end()) {
      entries_.emplace_back(key, QVSTD::AutoPtr<Value>::Share(value));
    } else {
      it->second = QVSTD::AutoPtr<Value>::Share(value);
    }
  }
  void ReplaceValue(const wchar_t* name, Value* value) override {
    const std::wstring key = Name(name);
    auto it = Find(key);
    if (it == entries_.end()) Raise(kErrorNotFound, L"value not found: " + key);
    it->second = QVSTD::AutoPtr<Value>::Share(value);
  }
  bool DeleteValue(const wchar_t* name, bool) override {
    auto it = Find(Name(name));
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }
  void GetValue(const wchar_t* name, Value** value) const override {
    const std::wstring key = Name(name);
    if (!FindValue(key.c_str(), value)) Raise(kErrorNotFound, L"value not found: " + key);
  }
  bool FindValue(const wchar_t* name, Value** value) const override {
    auto it = Find(Name(name));
    if (value != nullptr) *value = nullptr;
    if (it == entries_.end()) return false;
    if (value != nullptr) *value = QVSTD::AutoPtr<Value>::Share(it->second.get()).release();
    return true;
  }
  bool HasValue(const wchar_t* name) const override { return Find(Name(name)) != entries_.end(); }
  void GetNames(std::size_t* count, wchar_t*** names) const override {
    if (count == nullptr || names == nullptr) Raise(kErrorBadArgument, L"null out pointer");
    wchar_t** items = QVSTD_AllocArrayWSTR(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      items[i] = QVSTD_AllocWSTR(entries_[i].first.c_str());
    }
    *count = entries_.size();
    *names = items;
  }

 private:
  using Entries = std::vector<std::pair<std::wstring, QVSTD::AutoPtr<Value>>>;

  static std::wstring Name(const wchar_t* name) {
    if (name == nullptr) Raise(kErrorBadArgument, L"null value name", "name");
    return name;
  }
  Entries::const_iterator Find(const std::wstring& name) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& entry) { return entry.first == name; });
  }
  Entries::iterator Find(const std::wstring& name) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& entry) { return entry.first == name; });
  }

  Entries entries_;
};

class ValuesFactoryImpl : public ValuesFactory {
 public:
  void CreateValue(ValueType type, Value** value) override {
    switch (type) {
      case EMPTY_T:
        *value = new QVSTD::RcClassImpl<EmptyValueImpl>();
        return;
      case STRING_T:
        *value = new QVSTD::RcClassImpl<StringValueImpl>();
        return;
      case BOOL_T:
        *value = new QVSTD::RcClassImpl<BoolValueImpl>();
        return;
      case INT_T:
        *value = new QVSTD::RcClassImpl<IntValueImpl>();
        return;
      case LONG_T:
        *value = new QVSTD::RcClassImpl<LongValueImpl>();
        return;
      case DATE_TIME_T:
        *value = new QVSTD::RcClassImpl<DateTimeValueImpl>();
        return;
      case DATE_T:
        *value = new QVSTD::RcClassImpl<DateValueImpl>();
        return;
      case BINARY_T:
        *value = new QVSTD::RcClassImpl<BinaryValueImpl>();
        return;
      case FLOAT_T:
        *value = new QVSTD::RcClassImpl<FloatValueImpl>();
        return;
      case DOUBLE_T:
        *value = new QVSTD::RcClassImpl<DoubleValueImpl>();
        return;
      case PARAMS_T:
        *value = new QVSTD::RcClassImpl<ParamsValueImpl>();
        return;
      case ARRAY_T:
        *value = new QVSTD::RcClassImpl<ArrayValueImpl>();
        return;
    }
    Raise(kErrorBadArgument, L"unknown value type " + std::to_wstring(type), "type");
  }
};

template <class T>
void Make(ValuesFactory& factory, ValueType type, T** value) {
  Value* made = nullptr;
  factory.CreateValue(type, &made);
  *value = static_cast<T*>(made);
}

template <class T>
void Typed(const Params* params, const wchar_t* name, ValueType type, T** value) {
  if (params == nullptr) Raise(kErrorBadArgument, L"null container", "params");
  QVSTD::AutoPtr<Value> found;
  params->GetValue(name, found.out());
  if (!found || found->GetType() != type) {
    Raise(kErrorWrongType, std::wstring(L"value of another type: ") + (name ? name : L""));
  }
  *value = static_cast<T*>(found.release());
}

// The runtime's own factory lives as long as the process and is not one of
// the counted objects a caller can hold.
class ProcessFactory final : public ValuesFactoryImpl {
 public:
  long AddRef() override { return 1; }
  long Release() override { return 1; }
};

ValuesFactoryImpl& Factory() {
  static ProcessFactory factory;
  return factory;
}

}  // namespace

void ValuesFactory::MakeEmptyValue(EmptyValue** value) {
  Make(*this, EMPTY_T, value);
}
void ValuesFactory::MakeStringValue(StringValue** value) {
  Make(*this, STRING_T, value);
}
void ValuesFactory::MakeBoolValue(BoolValue** value) {
  Make(*this, BOOL_T, value);
}
void ValuesFactory::MakeIntValue(IntValue** value) {
  Make(*this, INT_T, value);
}
void ValuesFactory::MakeLongValue(LongValue** value) {
  Make(*this, LONG_T, value);
}
void ValuesFactory::MakeDateTimeValue(DateTimeValue** value) {
  Make(*this, DATE_TIME_T, value);
}
void ValuesFactory::MakeDateValue(DateValue** value) {
  Make(*this, DATE_T, value);
}
void ValuesFactory::MakeBinaryValue(BinaryValue** value) {
  Make(*this, BINARY_T, value);
}
void ValuesFactory::MakeFloatValue(FloatValue** value) {
  Make(*this, FLOAT_T, value);
}
void ValuesFactory::MakeDoubleValue(DoubleValue** value) {
  Make(*this, DOUBLE_T, value);
}
void ValuesFactory::MakeParamsValue(ParamsValue** value) {
  Make(*this, PARAMS_T, value);
}
void ValuesFactory::MakeArrayValue(ArrayValue** value) {
  Make(*this, ARRAY_T, value);
}

void CreateParamsBody(const param_entry_t* entries, std::size_t count, Params** params) {
  if (entries == nullptr && count != 0) Raise(kErrorBadArgument, L"null entries", "entries");
  QVSTD::AutoPtr<Params> body;
  QVPAR_CreateParams(body.out());
  for (std::size_t i = 0; i < count; ++i) {
    const param_entry_t& entry = entries[i];
    QVSTD::AutoPtr<Value> value;
    switch (entry.type) {
      case STRING_T: {
        StringValue* text = nullptr;
        CreateValue(entry.text, &text);
        value = QVSTD::AutoPtr<Value>(text);
        break;
      }
      case INT_T: {
        IntValue* number = nullptr;
        CreateValue(entry.number, &number);
        value = QVSTD::AutoPtr<Value>(number);
        break;
      }
      case LONG_T: {
        LongValue* number = nullptr;
        CreateValue(entry.number64, &number);
        value = QVSTD::AutoPtr<Value>(number);
        break;
      }
      case DATE_TIME_T: {
        DateTimeValue* time = nullptr;
        Factory().MakeDateTimeValue(&time);
        time->SetValue(static_cast<std::int32_t>(entry.number));
        value = QVSTD::AutoPtr<Value>(time);
        break;
      }
      default:
        Raise(kErrorBadArgument, L"entry type not supported in a params body", "entries");
    }
    body->AddValue(entry.name, value.get());
  }
  *params = body.release();
}

void CreateValue(const wchar_t* text, StringValue** value) {
  Factory().MakeStringValue(value);
  (*value)->SetValue(text);
}
void CreateValue(bool flag, BoolValue** value) {
  Factory().MakeBoolValue(value);
  (*value)->SetValue(flag);
}
void CreateValue(long number, IntValue** value) {
  Factory().MakeIntValue(value);
  (*value)->SetValue(number);
}
void CreateValue(std::int64_t number, LongValue** value) {
  Factory().MakeLongValue(value);
  (*value)->SetValue(number);
}
void CreateValue(const void* data, std::size_t size, BinaryValue** value) {
  Factory().MakeBinaryValue(value);
  (*value)->SetValue(data, size);
}
void CreateValue(Params* params, ParamsValue** value) {
  Factory().MakeParamsValue(value);
  (*value)->SetValue(params);
}

void GetValue(const Params* params, const wchar_t* name, StringValue** value) {
  Typed(params, name, STRING_T, value);
}
void GetValue(const Params* params, const wchar_t* name, BoolValue** value) {
  Typed(params, name, BOOL_T, value);
}
void GetValue(const Params* params, const wchar_t* name, IntValue** value) {
  Typed(params, name, INT_T, value);
}
void GetValue(const Params* params, const wchar_t* name, LongValue** value) {
  Typed(params, name, LONG_T, value);
}
void GetValue(const Params* params, const wchar_t* name, BinaryValue** value) {
  Typed(params, name, BINARY_T, value);
}
void GetValue(const Params* params, const wchar_t* name, ParamsValue** value) {
  Typed(params, name, PARAMS_T, value);
}
void GetValue(const Params* params, const wchar_t* name, ArrayValue** value) {
  Typed(params, name, ARRAY_T, value);
}

}  // namespace QVPAR

void QVPAR_CreateParams(QVPAR::Params** params) {
  *params = new QVSTD::RcClassImpl<QVPAR::ParamsImpl>();
}

void QVPAR_CreateValuesFactory(QVPAR::ValuesFactory** factory) {
  *factory = new QVSTD::RcClassImpl<QVPAR::ValuesFactoryImpl>();
}
