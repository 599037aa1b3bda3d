#include "platform/mgmtsdk/host/params_document.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/base/text.h"

namespace nodrel::host {
namespace {

[[noreturn]] void Refuse(const std::string& reason) {
  throw DocumentError(reason);
}

std::int64_t IntegerIn(const Json& value, std::int64_t low, std::int64_t high, const char* what) {
  if (value.kind() != Json::Kind::kInteger) Refuse(std::string(what) + ": an integer expected");
  if (value.integer() < low || value.integer() > high) {
    Refuse(std::string(what) + ": out of range");
  }
  return value.integer();
}

std::vector<std::uint8_t> FromHex(const std::string& text) {
  if (text.size() % 2 != 0) Refuse("bin: odd number of hex digits");
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    Refuse("bin: not a hex digit");
  };
  std::vector<std::uint8_t> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
  }
  return bytes;
}

template <class T>
QVSTD::AutoPtr<T> Made(void (QVPAR::ValuesFactory::*make)(T**)) {
  QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  QVSTD::AutoPtr<T> value;
  ((*factory).*make)(value.out());
  return value;
}

}  // namespace

std::string Utf8Text(const wchar_t* text) {
  return text == nullptr ? std::string() : platform::WideToUtf8(text);
}

std::string ToHex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::string text(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::wstring WideText(const Json& text, const char* what, std::size_t max_bytes) {
  if (text.kind() != Json::Kind::kString) Refuse(std::string(what) + ": a text expected");
  if (text.string().size() > max_bytes) Refuse(std::string(what) + ": text too long");
  if (text.string().find('\0') != std::string::npos) {
    Refuse(std::string(what) + ": NUL in text");
  }
  auto wide = platform::TryUtf8ToWide(text.string());
  if (!wide) Refuse(std::string(what) + ": invalid UTF-8");
  return *wide;
}

Json EncodeValue(const QVPAR::Value* value) {
  Json typed = Json::Object();
  if (value == nullptr) {
    typed.Add("empty", Json());
    return typed;
  }
  switch (value->GetType()) {
    case QVPAR::EMPTY_T:
      typed.Add("empty", Json());
      break;
    case QVPAR::STRING_T:
      typed.Add("str",
                Json::String(Utf8Text(static_cast<const QVPAR::StringValue*>(value)->GetValue())));
      break;
    case QVPAR::BOOL_T:
      typed.Add("bool", Json::Bool(static_cast<const QVPAR::BoolValue*>(value)->GetValue()));
      break;
    case QVPAR::INT_T:
      typed.Add("int", Json::Integer(static_cast<const QVPAR::IntValue*>(value)->GetValue()));
      break;
    case QVPAR::LONG_T:
      typed.Add("long", Json::Integer(static_cast<const QVPAR::LongValue*>(value)->GetValue()));
      break;
    case QVPAR::DATE_TIME_T:
      typed.Add("time", Json::Integer(static_cast<const QVPAR::DateTimeValue*>(value)->GetValue()));
      break;
    case QVPAR::DATE_T: {
      const char* text = static_cast<const QVPAR::DateValue*>(value)->GetValue();
      typed.Add("date", Json::String(platform::WideToUtf8(
                            platform::MultiByteToWide(platform::CP_ACP, text ? text : ""))));
      break;
    }
    case QVPAR::BINARY_T: {
      const auto* binary = static_cast<const QVPAR::BinaryValue*>(value);
      typed.Add("bin", Json::String(ToHex(binary->GetValue(), binary->GetSize())));
      break;
    }
    case QVPAR::FLOAT_T:
      typed.Add("float", Json::Double(static_cast<const QVPAR::FloatValue*>(value)->GetValue()));
      break;
    case QVPAR::DOUBLE_T:
      typed.Add("double", Json::Double(static_cast<const QVPAR::DoubleValue*>(value)->GetValue()));
      break;
    case QVPAR::PARAMS_T: {
      QVSTD::AutoPtr<QVPAR::Params> held(static_cast<const QVPAR::ParamsValue*>(value)->GetValue());
      typed.Add("params", EncodeParams(held.get()));
      break;
    }
    case QVPAR::ARRAY_T: {
      const auto* array = static_cast<const QVPAR::ArrayValue*>(value);
      Json elements = Json::Array();
      for (std::size_t i = 0; i < array->GetSize(); ++i) {
        QVSTD::AutoPtr<QVPAR::Value> element;
        array->GetAt(i, element.out());
        elements.Push(EncodeValue(element.get()));
      }
      typed.Add("array", std::move(elements));
      break;
    }
    default:
      typed.Add("unknown", Json::Integer(value->GetType()));
  }
  return typed;
}

Json EncodeParams(const QVPAR::Params* params) {
  if (params == nullptr) return Json();
  std::size_t count = 0;
  wchar_t** names = nullptr;
  params->GetNames(&count, &names);
  Json object = Json::Object();
  for (std::size_t i = 0; i < count; ++i) {
    QVSTD::AutoPtr<QVPAR::Value> value;
    params->GetValue(names[i], value.out());
    object.Add(Utf8Text(names[i]), EncodeValue(value.get()));
  }
  QVSTD_FreeArrayWSTR(names, count);
  return object;
}

QVSTD::AutoPtr<QVPAR::Value> DecodeValue(const Json& document) {
  using QVPAR::ValuesFactory;
  if (document.kind() != Json::Kind::kObject || document.members().size() != 1) {
    Refuse("a value is an object of one typed member");
  }
  const auto& [type, value] = document.members().front();
  if (type == "empty") {
    if (!value.is_null()) Refuse("empty: null expected");
    return QVSTD::AutoPtr<QVPAR::Value>(Made(&ValuesFactory::MakeEmptyValue).release());
  }
  if (type == "str") {
    auto made = Made(&ValuesFactory::MakeStringValue);
    made->SetValue(WideText(value, "str", 4u << 20).c_str());
    return QVSTD::AutoPtr<QVPAR::Value>(made.release());
  }
  if (type == "bool") {
    if (value.kind() != Json::Kind::kBool) Refuse("bool: true or false expected");
    auto made = Made(&ValuesFactory::MakeBoolValue);
    made->SetValue(value.boolean());
    return QVSTD::AutoPtr<QVPAR::Value>(made.release());
  }
  if (type == "int") {
    // The SDK's 32-bit integers also carry unsigned 32-bit flags.
    const std::int64_t number = IntegerIn(value, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::uint32_t>::max(), "int");
    auto made = Made(&ValuesFactory::MakeIntValue);
    made->SetValue(
        static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(number))));
    return QVSTD::AutoPtr<QVPAR::Value>(made.release());
  }
  if (type == "long") {
    auto made = Made(&ValuesFactory::MakeLongValue);
    made->SetValue(IntegerIn(value, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), "long"));
    return QVSTD::AutoPtr<QVPAR::Value>(made.release());
  }
  if (type == "time") {
    auto made = Made(&ValuesFactory::MakeDateTimeValue);
    made->SetValue(
        static_cast<std::int32_t>(IntegerIn(value, std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max(), "time")));
    return QVSTD::AutoPtr<QVPAR::Value>(made.release());
  }
  if (type == "date") {
    auto made = Made(&ValuesFactory::MakeDateValue);
    made->SetValue(platform::WideToAnsi(WideText(value, "date", 256)).c_str());
    return QVSTD::AutoPtr<QVPAR::Value>(made.release());
  }
  if (type == "bin") {
    if (value.kind() != Json::Kind::kString) Refuse("bin: hex text expected");
    const std::vector<std::uint8_t> bytes = FromHex(value.string());
    auto made = Made(&ValuesFactory::MakeBinaryValue);
    made->SetValue(bytes.data(), bytes.size());
    return QVSTD::AutoPtr<QVPAR::Value>(made.release());
  }
  if (type == "float" || type == "double") {
    if (value.kind() != Json::Kind::kInteger && value.kind() != Json::Kind::kDouble) {
      Refuse(type + ": a number expected");
    }
    if (type == "float") {
      if (std::fabs(value.number()) > std::numeric_limits<float>::max()) {
        Refuse("float: out of range");
      }
      auto made = Made(&ValuesFactory::MakeFloatValue);
      made->SetValue(static_cast<float>(value.number()));
      return QVSTD::AutoPtr<QVPAR::Value>(made.release());
    }
    auto made = Made(&ValuesFactory::MakeDoubleValue);
    made->SetValue(value.number());
    return QVSTD::AutoPtr<QVPAR::Value>(made.release());
  }
  if (type == "params") {
    auto held = DecodeParams(value);
    auto made = Made(&ValuesFactory::MakeParamsValue);
    made->SetValue(held.get());
    return QVSTD::AutoPtr<QVPAR::Value>(made.release());
  }
  if (type == "array") {
    if (value.kind() != Json::Kind::kArray) Refuse("array: a list expected");
    auto made = Made(&ValuesFactory::MakeArrayValue);
    made->SetSize(value.elements().size());
    for (std::size_t i = 0; i < value.elements().size(); ++i) {
      auto element = DecodeValue(value.elements()[i]);
      made->SetAt(i, element.get());
    }
    return QVSTD::AutoPtr<QVPAR::Value>(made.release());
  }
  Refuse("unknown value type \"" + type.substr(0, 32) + "\"");
}

QVSTD::AutoPtr<QVPAR::Params> DecodeParams(const Json& document) {
  if (document.is_null()) return {};
  if (document.kind() != Json::Kind::kObject) Refuse("a container is an object");
  QVSTD::AutoPtr<QVPAR::Params> params;
  QVPAR_CreateParams(params.out());
  for (const auto& [name, value] : document.members()) {
    if (name.empty() || name.size() > kMaxNameBytes) Refuse("a name has 1-512 bytes");
    const std::wstring wide = WideText(Json::String(name), "name", kMaxNameBytes);
    auto decoded = DecodeValue(value);
    params->AddValue(wide.c_str(), decoded.get());
  }
  return params;
}

}  // namespace nodrel::host
