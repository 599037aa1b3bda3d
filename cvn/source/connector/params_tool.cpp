#include "connector/params_tool.h"

#include <array>
#include <ctime>
#include <cwchar>
#include <sstream>

#include "connector/sdk_errors.h"

namespace VELTA::CVN {
namespace {

constexpr char kParamsToolSource[] = "connector\\source\\params_tool";

void WriteValue(std::wostringstream& out, const std::wstring& prefix, const std::wstring& name,
                QVPAR::Value* value, bool last);

void WriteDateTime(std::wostringstream& out, std::int32_t seconds) {
  out << L" = ";
  std::tm calendar{};
  const std::time_t time = seconds;
  // The SDK's 32-bit calendar knows no time before 1970.
  if (seconds < 0 || gmtime_r(&time, &calendar) == nullptr) {
    out << L"<null> (" << seconds << L")";
  } else {
    std::array<wchar_t, 256> buffer{};
    const std::size_t length =
        std::wcsftime(buffer.data(), buffer.size(), L"%d-%m-%Y %H-%M-%S", &calendar);
    out << std::wstring(buffer.data(), length);
  }
  out << L"\n";
}

void WriteParams(std::wostringstream& out, const std::wstring& child_prefix,
                 const QVPAR::Params& params) {
  std::size_t count = 0;
  wchar_t** names = nullptr;
  params.GetNames(&count, &names);
  struct Names {
    wchar_t** items;
    std::size_t count;
    ~Names() { QVSTD_FreeArrayWSTR(items, count); }
  } holder{names, count};
  for (std::size_t i = 0; i < count; ++i) {
    QVSTD::AutoPtr<QVPAR::Value> member;
    params.GetValue(names[i], member.out());
    WriteValue(out, child_prefix, names[i], member.get(), i == count - 1);
  }
}

void WriteValue(std::wostringstream& out, const std::wstring& prefix, const std::wstring& name,
                QVPAR::Value* value, bool last) {
  if (prefix.empty()) out << L"\n";
  out << prefix << L"+---" << name;
  if (value == nullptr) {
    out << L" = <null>\n";
    return;
  }
  const std::wstring child_prefix = prefix + (last ? L"    " : L"|   ");
  switch (value->GetType()) {
    case QVPAR::EMPTY_T:
      out << L" (Empty) <null> \n";
      break;
    case QVPAR::STRING_T: {
      const wchar_t* text = static_cast<QVPAR::StringValue*>(value)->GetValue();
      out << L" = ";
      if (text == nullptr || *text == L'\0') {
        out << L"<empty string>";
      } else {
        out << L"(string)" << text;
      }
      out << L"\n";
      break;
    }
    case QVPAR::BOOL_T:
      out << L" = (bool)"
          << (static_cast<QVPAR::BoolValue*>(value)->GetValue() ? L"true" : L"false") << L"\n";
      break;
    case QVPAR::INT_T:
      out << L" = (long)" << static_cast<QVPAR::IntValue*>(value)->GetValue() << L"\n";
      break;
    case QVPAR::LONG_T:
      out << L" = (long long)" << static_cast<QVPAR::LongValue*>(value)->GetValue() << L"\n";
      break;
    case QVPAR::DATE_TIME_T:
      WriteDateTime(out, static_cast<QVPAR::DateTimeValue*>(value)->GetValue());
      break;
    case QVPAR::DATE_T:
      out << L" = (date)" << QVSTD_A2WHelper(static_cast<QVPAR::DateValue*>(value)->GetValue())
          << L"\n";
      break;
    case QVPAR::BINARY_T:
      out << L" = BLOB (size = " << static_cast<QVPAR::BinaryValue*>(value)->GetSize() << L")\n";
      break;
    case QVPAR::FLOAT_T:
      out << L" = (float)" << static_cast<QVPAR::FloatValue*>(value)->GetValue() << L"\n";
      break;
    case QVPAR::DOUBLE_T:
      out << L" = (double)" << static_cast<QVPAR::DoubleValue*>(value)->GetValue() << L"\n";
      break;
    case QVPAR::PARAMS_T: {
      QVSTD::AutoPtr<QVPAR::Params> params(static_cast<QVPAR::ParamsValue*>(value)->GetValue());
      if (!params) {
        out << L" (Params) <null> \n";
        break;
      }
      out << L" (Params)\n";
      WriteParams(out, child_prefix, *params);
      break;
    }
    case QVPAR::ARRAY_T: {
      auto* array = static_cast<QVPAR::ArrayValue*>(value);
      out << L" (Array)\n";
      const std::size_t size = array->GetSize();
      for (std::size_t i = 0; i < size; ++i) {
        QVSTD::AutoPtr<QVPAR::Value> element;
        array->GetAt(i, element.out());
        WriteValue(out, child_prefix, std::to_wstring(i), element.get(), i == size - 1);
      }
      break;
    }
  }
}

QVSTD::AutoPtr<QVPAR::ValuesFactory> Factory() {
  QVSTD::AutoPtr<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.out());
  return factory;
}

}  // namespace

std::wstring ParamsToString(const QVPAR::Params* params) {
  if (params == nullptr) return L"(NULL)";
  try {
    QVSTD::AutoPtr<QVPAR::ParamsValue> root;
    QVPAR::CreateValue(const_cast<QVPAR::Params*>(params), root.out());
    std::wostringstream out;
    WriteValue(out, L"", L"", root.get(), true);
    return out.str();
  } catch (QVERR::Error* error) {
    QVERR::SayFailure(error, 5, L"", kParamsToolSource, __LINE__);
    error->Release();
    return L"";
  }
}

void SetChildParams(QVPAR::Params* child, QVPAR::Params* parent, const wchar_t* name) {
  QVSTD::AutoPtr<QVPAR::ParamsValue> value;
  Factory()->MakeParamsValue(value.out());
  value->SetValue(child);
  parent->SetValue(name, value.get());
}

QVSTD::AutoPtr<QVPAR::Params> GetChildParams(const QVPAR::Params* parent, const wchar_t* name) {
  if (parent == nullptr) return {};
  QVSTD::AutoPtr<QVPAR::Value> value;
  if (!parent->FindValue(name, value.out()) || !value) return {};
  if (value->GetType() != QVPAR::PARAMS_T) return {};
  return QVSTD::AutoPtr<QVPAR::Params>(static_cast<QVPAR::ParamsValue*>(value.get())->GetValue());
}

QVSTD::AutoPtr<QVPAR::Params> GetPolicyValue(const QVPAR::Params* policy) {
  auto value = GetChildParams(policy, kPolicyValueName);
  if (!value) {
    QVERR_throwError(SdkError::kModule, SdkError::kNoPolicyValue, kParamsToolSource, __LINE__,
                     nullptr, nullptr);
  }
  return value;
}

QVSTD::AutoPtr<QVPAR::Params> MakePolicyValue(QVPAR::Params* value) {
  QVSTD::AutoPtr<QVPAR::Params> policy;
  QVPAR_CreateParams(policy.out());
  SetChildParams(value, policy.get(), kPolicyValueName);
  QVSTD::AutoPtr<QVPAR::BoolValue> mandatory;
  Factory()->MakeBoolValue(mandatory.out());
  mandatory->SetValue(false);
  policy->AddValue(kPolicyMandatoryName, mandatory.get());
  return policy;
}

std::wstring GetDisplayName(const QVPAR::Params* params) {
  try {
    QVSTD::AutoPtr<QVPAR::StringValue> name;
    QVPAR::GetValue(params, L"DisplayName", name.out());
    const wchar_t* text = name->GetValue();
    return text ? text : L"";
  } catch (QVERR::Error* error) {
    error->Release();
  } catch (const std::exception&) {
  }
  return L"";
}

}  // namespace VELTA::CVN
