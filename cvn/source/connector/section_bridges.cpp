/*
 * Translates between the management SDK's parameter values and plain C++ types. Reads go through
 * FetchParamValue, which finds a value and checks its type before a GetParamValue specialisation
 * casts it and copies the content out. Writes go through the MakeParamValue overloads, which fill
 * a value made by the SDK's factory and hand it over as an owning pointer. A failed read surfaces
 * as a standard exception: out_of_range when the lookup fails, bad_cast when the type is wrong.
 */
#include "connector/section_bridges.h"

#include <stdexcept>
#include <typeinfo>

#include "connector/data_object_converter.h"
#include "connector/sdk_errors.h"

namespace VELTA::CVN::Facade {

void RaiseConversionFailure(const char* source, int line) {
  QVERR_throwError(SdkError::kModule, SdkError::kItemNotFound, source, line, nullptr, nullptr);
}
namespace {

// The type check is what makes the static_cast in each GetParamValue specialisation valid, so the
// type passed in must match the class cast to. A null value counts as a wrong type.
ValuePtr FetchParamValue(const ParamsPtr& params, const std::wstring& name, QVPAR::ValueType type) {
  ValuePtr value;
  try {
    params->GetValue(name.c_str(), value.out());
  } catch (QVERR::Error* error) {
    // The SDK throws a reference-counted error by pointer, so it has to be released here before
    // the standard exception replaces it.
    if (error != nullptr) error->Release();
    throw std::out_of_range("Container params does not contain requested value.");
  }
  if (!value || value->GetType() != type) throw std::bad_cast();
  return value;
}

QVSTD::AutoPtr<QVPAR::ValuesFactory> BridgeValuesFactory() {
  QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  return factory;
}

}  // namespace

template <>
std::int32_t GetParamValue<std::int32_t>(const ParamsPtr& params, const std::wstring& name) {
  const auto value = FetchParamValue(params, name, QVPAR::INT_T);
  return static_cast<std::int32_t>(static_cast<QVPAR::IntValue*>(value.get())->GetValue());
}

template <>
std::wstring GetParamValue<std::wstring>(const ParamsPtr& params, const std::wstring& name) {
  const auto value = FetchParamValue(params, name, QVPAR::STRING_T);
  const wchar_t* text = static_cast<QVPAR::StringValue*>(value.get())->GetValue();
  // A null text becomes an empty string, since building a wstring from a null pointer is
  // undefined.
  return text != nullptr ? std::wstring(text) : std::wstring();
}

template <>
std::vector<std::uint8_t> GetParamValue<std::vector<std::uint8_t>>(const ParamsPtr& params,
                                                                   const std::wstring& name) {
  const auto value = FetchParamValue(params, name, QVPAR::BINARY_T);
  const auto* binary = static_cast<QVPAR::BinaryValue*>(value.get());
  const auto* data = static_cast<const std::uint8_t*>(binary->GetValue());
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + binary->GetSize());
}

template <>
std::vector<ParamsPtr> GetParamValue<std::vector<ParamsPtr>>(const ParamsPtr& params,
                                                             const std::wstring& name) {
  const auto value = FetchParamValue(params, name, QVPAR::ARRAY_T);
  const auto* array = static_cast<QVPAR::ArrayValue*>(value.get());
  const std::size_t size = array->GetSize();
  std::vector<ParamsPtr> result;
  result.reserve(size);
  // Walks backwards and inserts at the front, which keeps the source order: A, empty, C grows as
  // [C], then [A, C]. The test runs before the decrement, so an empty array never enters the body.
  for (std::size_t i = size; i-- > 0;) {
    ValuePtr element;
    array->GetAt(i, element.out());
    // Empty slots are skipped, so the result can be shorter than the array and its indexes need
    // not match. An element of another type rejects the whole array.
    if (!element || element->GetType() == QVPAR::EMPTY_T) continue;
    if (element->GetType() != QVPAR::PARAMS_T) throw std::bad_cast();
    // The value hands out its container with a reference of ours.
    ParamsPtr child(static_cast<QVPAR::ParamsValue*>(element.get())->GetValue());
    if (!child) continue;
    result.insert(result.begin(), std::move(child));
  }
  return result;
}

ValuePtr MakeParamValue(std::int32_t value) {
  QVSTD::AutoPtr<QVPAR::IntValue> made;
  BridgeValuesFactory()->MakeIntValue(made.out());
  made->SetValue(value);
  return ValuePtr(made.release());
}

ValuePtr MakeParamValue(const std::wstring& value) {
  QVSTD::AutoPtr<QVPAR::StringValue> made;
  BridgeValuesFactory()->MakeStringValue(made.out());
  made->SetValue(value.c_str());
  return ValuePtr(made.release());
}

ValuePtr MakeParamValue(const std::vector<ParamsPtr>& value) {
  QVSTD::AutoPtr<QVPAR::ArrayValue> made;
  BridgeValuesFactory()->MakeArrayValue(made.out());
  // The size is set first so that each SetAt below addresses an existing slot.
  made->SetSize(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    QVSTD::AutoPtr<QVPAR::ParamsValue> element;
    BridgeValuesFactory()->MakeParamsValue(element.out());
    element->SetValue(value[i].get());
    made->SetAt(i, element.get());
  }
  // Ownership passes to the returned pointer; without release, the local one would drop the value
  // on return.
  return ValuePtr(made.release());
}

}  // namespace VELTA::CVN::Facade
