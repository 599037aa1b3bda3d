/*
 * Validates an indicator file against the schemas and returns the distinct `search` and `document`
 * values of its Context elements. Validate loads the file and switches queries to XPath;
 * read_contexts then picks the format by the root element, binds its namespace and runs the
 * queries. That order matters, as the queries rely on both settings.
 */
#include "tool/system_audit/ioc/ioc_validator.h"

#include <set>
#include <stdexcept>

#include "tool/system/codepage.h"
#include "tool/system/error.h"
#include "tool/system_audit/ioc/openioc_loader.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc_validator {
namespace {

constexpr char kSource[] = "tool\\system_audit\\ioc_validator";

// The queries use the prefix `ns`, bound to the chosen format's namespace, so one Context query
// serves all the formats.
struct format {
  const wchar_t* root;
  const wchar_t* ns;
  const wchar_t* indicator;
};

// The root element's full name as written picks the format; a prefixed root
// (x:ioc) is none of them.
const format kFormats[] = {
    {L"ioc", ioc::kOpenIoc10Namespace, L"//ns:ioc/ns:definition/ns:Indicator"},
    {L"OpenIOC", ioc::kOpenIoc11Namespace, L"//ns:OpenIOC/ns:criteria/ns:Indicator"},
    {L"Hunt", ioc::kHuntNamespace, L"//ns:Hunt/ns:Criteria/ns:Indicator"},
};

constexpr wchar_t kContexts[] = L"//ns:Indicator//ns:IndicatorItem//ns:Context";

Result read_contexts(platform::xml::Document& doc, const std::wstring& path) {
  const auto root = doc.DocumentElement();
  if (!root) msxml::throw_null_pointer();
  const std::wstring name = root->TagName();
  const format* found = nullptr;
  for (const auto& f : kFormats)
    if (name == f.root) found = &f;
  // The logic_error is no DomError, so it passes Validate's handler and reaches the caller
  // unchanged.
  if (!found) {
    if (log_enabled(200))
      logger().stream(200) << "unknown IoC version: " << name << ", file = " << path;
    throw std::logic_error("unknown IoC version: " + conv_to_char(name));
  }
  if (const HRESULT hr = doc.SetSelectionNamespaces(L"xmlns:ns='" + std::wstring(found->ns) + L"'");
      hr < 0)
    throw error::HresultException(hr, kSource, __LINE__,
                                  "Unable setup property 'SelectionNamespaces'");
  // The indicator must exist; the contexts are then read from the whole
  // document, every indicator's items included.
  if (doc.SelectNodesXPath(found->indicator).empty()) msxml::throw_null_pointer();
  // Sets drop repeats and sort: the values "b", "a", "b" come back as "a", "b". Empty values are
  // left out.
  std::set<std::wstring> searches;
  std::set<std::wstring> documents;
  for (const auto& context : doc.SelectNodesXPath(kContexts)) {
    if (auto search = msxml::get_attribute(context, L"search"); !search.empty())
      searches.insert(std::move(search));
    if (auto document = msxml::get_attribute(context, L"document"); !document.empty())
      documents.insert(std::move(document));
  }
  return Result{{searches.begin(), searches.end()}, {documents.begin(), documents.end()}};
}

}  // namespace

Result Validate(const msxml::schema_cache& cache, const std::wstring& path) {
  // Without the indicator schemas nothing can be validated.
  if (!cache) msxml::throw_null_pointer();
  // Outside the try below, so a failure to load or validate leaves as it was raised.
  const msxml::document doc = msxml::attach_schema_collection(path, cache);
  if (const HRESULT hr = doc->SetProperty(L"SelectionLanguage", L"XPath"); hr < 0)
    throw error::HresultException(hr, kSource, __LINE__,
                                  "Unable setup property 'SelectionLanguage'");
  try {
    return read_contexts(*doc, path);
  } catch (const platform::xml::DomError& e) {
    if (log_enabled(200))
      logger().stream(200) << "query: invalid ioc file: '" << path << "', hr=0x"
                           << msxml::hex_code(e.code()) << ", msg="
                           << (e.description().empty() ? std::wstring(L"NULL") : e.description());
    // Keeps the DOM's error code but replaces its type and text; the description is only in the
    // log.
    throw error::HresultException(e.code(), kSource, __LINE__, "failed to parse IoC file");
  }
}

}  // namespace system_audit::ioc_validator
