/*
 * Answers WMI client calls in process: CreateLocator yields a Locator, ConnectServer a Services,
 * ExecQuery an Enumerator, and Next hands out the rows. ExecQuery parses the text, finds the class
 * definition, checks the WHERE clause against its schema and filters the rows before the
 * enumerator exists. Each of these calls, and CoSetProxyBlanket, first checks its main pointers,
 * then looks for an injected failure, and only then does its work. Injected failures live in one
 * process-wide map behind a mutex, keyed by call name.
 */
#include "platform/wmi/wmi.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/wmi/host_classes.h"
#include "platform/wmi/test_hooks.h"
#include "platform/wmi/wql.h"

namespace platform::wmi {

namespace {

std::mutex g_mutex;
// The transparent comparator lets find take a string_view without building a std::string for every
// call.
std::map<std::string, HRESULT, std::less<>> g_failures;

// The injected result of the next call of this name, if any (consumed).
bool InjectedFailure(std::string_view call, HRESULT* result) {
  std::lock_guard lock(g_mutex);
  auto it = g_failures.find(call);
  if (it == g_failures.end()) return false;
  *result = it->second;
  // Erasing makes an injected failure strike once; the following call of the same name runs
  // normally.
  g_failures.erase(it);
  return true;
}

// Whether a row's property equals the WHERE value, or nullopt when the value
// cannot be compared with a property of this type (the query is refused then).
std::optional<bool> Matches(const Value& value, CIMTYPE type, const std::wstring& literal) {
  // Whether the answer is nullopt depends on the type and the literal alone, never on the row's
  // value. ExecQuery relies on this: it probes once with a null value and then dereferences the
  // result for each row. A new case must keep to it.
  if (type & CIM_FLAG_ARRAY) return std::nullopt;
  switch (type) {
    case CIM_STRING:
      // A null property has vt VT_NULL, so it matches no literal, not even an empty one.
      return value.vt == VT_BSTR && EqualsNoCase(value.text, literal);
    case CIM_BOOLEAN: {
      bool wanted;
      if (EqualsNoCase(literal, L"True"))
        wanted = true;
      else if (EqualsNoCase(literal, L"False"))
        wanted = false;
      else
        return std::nullopt;
      return value.vt == VT_BOOL && value.flag == wanted;
    }
    case CIM_UINT32: {
      // Ten digits are enough for 4294967295, and the largest ten-digit number, 9999999999, still
      // fits the 64-bit sum, so the loop cannot overflow. The range check after it refuses
      // 4294967296 and up.
      if (literal.empty() || literal.size() > 10) return std::nullopt;
      std::uint64_t n = 0;
      for (wchar_t c : literal) {
        if (c < L'0' || c > L'9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - L'0');
      }
      if (n > 0xFFFFFFFFu) return std::nullopt;
      return value.vt == VT_I4 && value.number == n;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Each factory sets vt and the one field that belongs to it; the other fields keep their defaults,
// so readers must look at vt first.
Value Value::Text(std::wstring text) {
  Value v;
  v.vt = VT_BSTR;
  v.text = std::move(text);
  return v;
}
Value Value::Texts(std::vector<std::wstring> texts) {
  Value v;
  v.vt = VT_ARRAY | VT_BSTR;
  v.texts = std::move(texts);
  return v;
}
Value Value::UInt32(std::uint32_t number) {
  Value v;
  v.vt = VT_I4;
  v.number = number;
  return v;
}
Value Value::Bool(bool flag) {
  Value v;
  v.vt = VT_BOOL;
  v.flag = flag;
  return v;
}

// The type output is optional, the value output is not. When no property has the name, both are
// left as they were.
HRESULT ClassObject::Get(std::wstring_view name, Value* value, CIMTYPE* type) const {
  if (!value) return WBEM_E_INVALID_PARAMETER;
  for (const auto& p : properties_) {
    if (!EqualsNoCase(p.name, name)) continue;
    *value = p.value;
    if (type) *type = p.type;
    return WBEM_S_NO_ERROR;
  }
  return WBEM_E_NOT_FOUND;
}

HRESULT Enumerator::Next(LONG, ULONG count, std::vector<std::shared_ptr<ClassObject>>* objects,
                         ULONG* returned) {
  if (!objects || !returned || count == 0) return WBEM_E_INVALID_PARAMETER;
  objects->clear();
  *returned = 0;
  HRESULT injected;
  // An injected failure returns before next_ moves, so no row is lost and a later call continues
  // at the same place.
  if (InjectedFailure("Next", &injected)) return injected;
  while (*returned < count && next_ < rows_.size()) {
    objects->push_back(rows_[next_++]);
    ++*returned;
  }
  // With three rows and a count of 2, the first call gives two rows and WBEM_S_NO_ERROR, the
  // second one row and WBEM_S_FALSE. If the count exactly uses up the rows, the end shows only on
  // the next call, which returns none.
  return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
}

HRESULT Services::ExecQuery(std::wstring_view language, std::wstring_view query, LONG,
                            std::shared_ptr<Enumerator>* enumerator) {
  if (!enumerator) return WBEM_E_INVALID_PARAMETER;
  // The output is cleared before anything can fail, so an error never leaves an enumerator from an
  // earlier query in it.
  enumerator->reset();
  HRESULT injected;
  if (InjectedFailure("ExecQuery", &injected)) return injected;
  if (!EqualsNoCase(language, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
  const auto parsed = ParseWql(query);
  if (!parsed) return WBEM_E_INVALID_QUERY;
  const ClassDefinition* definition = FindClass(parsed->class_name);
  if (!definition) return WBEM_E_INVALID_CLASS;
  CIMTYPE where_type = 0;
  if (parsed->where_property) {
    auto it =
        std::find_if(definition->schema.begin(), definition->schema.end(),
                     [&](const auto& p) { return EqualsNoCase(p.first, *parsed->where_property); });
    if (it == definition->schema.end()) return WBEM_E_INVALID_QUERY;
    where_type = it->second;
    // Probing with a null value refuses an incomparable literal even when the class has no rows,
    // for example 'abc' against a CIM_UINT32 property.
    if (!Matches(Value::Null(), where_type, parsed->where_value)) return WBEM_E_INVALID_QUERY;
  }
  std::vector<std::shared_ptr<ClassObject>> rows;
  for (auto& row : definition->rows()) {
    if (parsed->where_property) {
      Value value;
      // The result can be ignored: if the row lacks the property, value stays VT_NULL and the row
      // does not match.
      row->Get(*parsed->where_property, &value);
      if (!*Matches(value, where_type, parsed->where_value)) continue;
    }
    rows.push_back(std::move(row));
  }
  *enumerator = std::make_shared<Enumerator>(std::move(rows));
  return WBEM_S_NO_ERROR;
}

HRESULT Locator::ConnectServer(std::wstring_view resource, std::shared_ptr<Services>* services) {
  if (!services) return WBEM_E_INVALID_PARAMETER;
  services->reset();
  HRESULT injected;
  if (InjectedFailure("ConnectServer", &injected)) return injected;
  if (!EqualsNoCase(resource, L"ROOT\\CIMV2") && !EqualsNoCase(resource, L"\\\\.\\ROOT\\CIMV2"))
    return WBEM_E_INVALID_NAMESPACE;
  *services = std::make_shared<Services>();
  return WBEM_S_NO_ERROR;
}

HRESULT CreateLocator(std::shared_ptr<Locator>* locator) {
  if (!locator) return E_POINTER;
  locator->reset();
  HRESULT injected;
  if (InjectedFailure("CreateLocator", &injected)) return injected;
  *locator = std::make_shared<Locator>();
  return S_OK;
}

HRESULT CoSetProxyBlanket(const std::shared_ptr<Services>& services, DWORD authn_service, DWORD,
                          DWORD authn_level, DWORD imp_level) {
  if (!services) return E_INVALIDARG;
  HRESULT injected;
  if (InjectedFailure("CoSetProxyBlanket", &injected)) return injected;
  // The levels are unsigned, so checking the upper bound is enough; 6 and 4 themselves are
  // accepted.
  if (authn_level > 6 || imp_level > 4 ||
      (authn_service != RPC_C_AUTHN_WINNT && authn_service != 0 && authn_service != 0xFFFFFFFFu))
    return E_INVALIDARG;
  return S_OK;
}

namespace detail {

void SetInjectedFailure(std::string_view call, HRESULT result) {
  std::lock_guard lock(g_mutex);
  // A second injection for the same call replaces the first; they do not queue up.
  g_failures[std::string(call)] = result;
}

void ClearInjectedFailures() {
  std::lock_guard lock(g_mutex);
  g_failures.clear();
}

}  // namespace detail

}  // namespace platform::wmi
