#include "tool/etw/provider_list.h"

#include <fstream>
#include <memory>

#include "platform/base/text.h"
#include "platform/xml/dom.h"
#include "tool/system/error.h"

namespace etw {

namespace {

constexpr char kListSource[] = "tool\\etw\\provider_list";
constexpr wchar_t kEventsNamespace[] = L"http://schemas.microsoft.com/win/2004/08/events";

std::unique_ptr<provider_list>& list_instance_slot() {
  static std::unique_ptr<provider_list> slot;
  return slot;
}
std::mutex& list_instance_mutex() {
  static std::mutex mutex;
  return mutex;
}

[[noreturn]] void ListRaise(DWORD code, int line, const std::string& message) {
  error::throw_win32_error(code, kListSource, line, message);
}

std::string ListNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

GUID ParseProviderGuid(std::wstring text) {
  if (!text.empty() && text.front() == L'{') text.erase(0, 1);
  if (!text.empty() && text.back() == L'}') text.pop_back();
  auto guid = platform::ParseGuid(text);
  if (!guid) throw std::runtime_error("invalid provider guid");
  return *guid;
}

}  // namespace

std::vector<std::pair<std::wstring, GUID>> read_manifest_providers(const std::wstring& path) {
  std::vector<std::pair<std::wstring, GUID>> providers;
  try {
    std::ifstream in(TdhXP::host_path(path), std::ios::binary);
    std::vector<std::uint8_t> bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    auto doc = platform::xml::Document::Create();
    if (!in || !doc->LoadBytes(bytes.data(), bytes.size()))
      ListRaise(ERROR_INVALID_PARAMETER, __LINE__, "Manifest was not loaded");
    if (HRESULT hr =
            doc->SetSelectionNamespaces(std::wstring(L"xmlns:ns='") + kEventsNamespace + L"'");
        hr != S_OK)
      throw error::HresultException(hr, kListSource, __LINE__,
                                    "Unable setup property 'SelectionNamespaces'");
    std::vector<std::pair<std::wstring, GUID>> found;
    for (const auto& node : doc->SelectNodesXPath(L"//ns:provider")) {
      auto name = node.GetAttribute(L"name");
      if (!name)
        throw error::HresultException(E_FAIL, kListSource, __LINE__,
                                      "Unable to get value of provider name");
      auto guid = node.GetAttribute(L"guid");
      if (!guid)
        throw error::HresultException(E_FAIL, kListSource, __LINE__,
                                      "Unable to get value of provider guid");
      found.emplace_back(*name, ParseProviderGuid(*guid));
    }
    providers = std::move(found);
  } catch (const std::exception&) {
    // A manifest that cannot be read counts as one without providers.
  }
  return providers;
}

provider_list& provider_list::instance() {
  std::lock_guard lock(list_instance_mutex());
  auto& slot = list_instance_slot();
  if (!slot) slot = std::make_unique<provider_list>(TdhXP::loader::instance());
  return *slot;
}

void provider_list::reset_instance() {
  std::lock_guard lock(list_instance_mutex());
  list_instance_slot().reset();
}

provider_list::provider_list(TdhXP::loader& facade) : facade_(facade) {
  if (facade_.legacy()) {
    for (const auto& [guid, text] : facade_.enumerate_trace_guids()) add_provider(text, guid);
    add_provider(L"Microsoft-Windows-WMI-Activity",
                 *platform::ParseGuid(std::wstring_view(L"1418ef04-b0b4-4623-bf7e-d74ab47bbdaa")));
    add_provider(L"Microsoft-Windows-Kernel-Registry",
                 *platform::ParseGuid(std::wstring_view(L"70eb4f03-c1de-4f73-a051-33d13d5413bd")));
    add_provider(L"Microsoft-Windows-Security-Auditing",
                 *platform::ParseGuid(std::wstring_view(L"54849625-5478-4994-a5ba-3e3b0328c30d")));
    return;
  }
  auto enumerate = facade_.entries().enumerate_providers;
  if (!enumerate) ListRaise(ERROR_PROC_NOT_FOUND, __LINE__, "TdhEnumerateProviders failed");
  std::vector<std::uint8_t> buffer(32);
  ULONG size = static_cast<ULONG>(buffer.size());
  ULONG rc = 0;
  for (;;) {
    rc = enumerate(reinterpret_cast<PROVIDER_ENUMERATION_INFO*>(buffer.data()), &size);
    if (rc != ERROR_INSUFFICIENT_BUFFER || size == buffer.size()) break;
    buffer.assign(size, 0);
  }
  if (rc != ERROR_SUCCESS) ListRaise(rc, __LINE__, "TdhEnumerateProviders failed");
  // The platform writes the block as the layout gives it; read it with bounds.
  ULONG count = 0;
  std::memcpy(&count, buffer.data(), sizeof(count));
  const std::size_t base = offsetof(PROVIDER_ENUMERATION_INFO, TraceProviderInfoArray);
  for (ULONG i = 0; i < count && base + (i + 1) * sizeof(TRACE_PROVIDER_INFO) <= size; ++i) {
    TRACE_PROVIDER_INFO info;
    std::memcpy(&info, buffer.data() + base + i * sizeof(TRACE_PROVIDER_INFO), sizeof(info));
    std::u16string name;
    for (std::size_t at = info.ProviderNameOffset; at + 1 < size; at += 2) {
      const char16_t c = static_cast<char16_t>(buffer[at] | buffer[at + 1] << 8);
      if (c == 0) break;
      name.push_back(c);
    }
    add_provider(platform::FromUtf16(name), info.ProviderGuid);
  }
}

GUID provider_list::find_provider_uuid(const std::wstring& name) const {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(name);
  if (it == by_name_.end())
    ListRaise(ERROR_NOT_FOUND, __LINE__,
              "uuid of provider was not found: name='" + ListNarrow(name) + "'");
  return it->second;
}

void provider_list::add_provider(const std::wstring& name, const GUID& guid) {
  std::lock_guard lock(mutex_);
  by_name_[name] = guid;
  by_guid_[guid] = name;
}

void provider_list::load_from_manifest(const std::wstring& path) {
  auto providers = read_manifest_providers(path);
  if (providers.empty()) {
    if (!facade_.legacy())
      ListRaise(ERROR_INVALID_PARAMETER, __LINE__, "Unable to load providers list from manifest");
    try {
      facade_.load_binary_manifest(path);
    } catch (const std::runtime_error&) {
      // Reported below as a manifest without providers.
    }
    for (const auto& [guid, name] : facade_.providers()) providers.emplace_back(name, guid);
    if (providers.empty())
      ListRaise(ERROR_INVALID_PARAMETER, __LINE__,
                "Unable to load binary manifest: '" + ListNarrow(path) + "'");
  } else {
    const auto load = facade_.entries().load_manifest;
    const std::wstring host = platform::Utf8ToWide(TdhXP::host_path(path).string());
    const ULONG rc = load ? load(host.c_str()) : ERROR_PROC_NOT_FOUND;
    if (rc == ERROR_PROC_NOT_FOUND) {
      const std::wstring bin = path + L".bin";
      providers.clear();
      try {
        for (const auto& [guid, name] : facade_.load_binary_manifest(bin))
          providers.emplace_back(name, guid);
      } catch (const std::runtime_error&) {
        // Reported below as a manifest without providers.
      }
      if (providers.empty())
        ListRaise(ERROR_INVALID_PARAMETER, __LINE__,
                  "Unable to load binary manifest: '" + ListNarrow(bin) + "'");
    } else if (rc == ERROR_XML_PARSE_ERROR) {
      // TDH refused the manifest; it is still good when every provider it
      // names is known under the same GUID.
      try {
        for (const auto& [name, guid] : providers) {
          if (find_provider_uuid(name) != guid)
            ListRaise(ERROR_INVALID_PARAMETER, __LINE__,
                      "Not equal uuid provider: '" + ListNarrow(name) + "'");
        }
      } catch (const error::win32exception& e) {
        ListRaise(ERROR_XML_PARSE_ERROR, __LINE__,
                  "Unable to load manifest: '" + ListNarrow(path) +
                      "' with external exception: " + e.what());
      }
    } else if (rc != ERROR_SUCCESS) {
      ListRaise(rc, __LINE__, "Unable to load manifest: '" + ListNarrow(path) + "'");
    }
  }
  for (const auto& [name, guid] : providers) add_provider(name, guid);
}

}  // namespace etw
