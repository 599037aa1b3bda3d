#include "tool/eventlog_metadata/eventlog_metadata.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/eventlog/eventlog.h"
#include "platform/module/module.h"
#include "tool/system/error.h"

namespace eventlog_metadata {
namespace {

namespace el = platform::eventlog;
using el::EVT_HANDLE;
using el::EVT_VARIANT;

constexpr int kError = 200;
constexpr const char* kSource = "tool\\eventlog_metadata\\eventlog_metadata_reader";

// The "evtmeta" channel; the service points it at its logger.
void Log(int level, const std::string& text) {
  if (level <= kError) std::fprintf(stderr, "evtmeta: %s\n", text.c_str());
}

std::wstring FromU16(const char16_t* text) {
  if (text == nullptr) return {};
  std::u16string s(text);
  return platform::FromUtf16(s);
}

// wevtapi.dll loaded for one query, with the functions it uses.
class Api {
 public:
  Api() : module_(platform::LoadLibrary(L"wevtapi.dll")) {}
  ~Api() {
    if (module_ != nullptr) platform::FreeLibrary(module_);
  }
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
  bool loaded() const { return module_ != nullptr; }

  template <class F>
  F get(const char* name) const {
    auto f = platform::GetProcAddressAs<F>(module_, name);
    if (f == nullptr)
      throw error::win32exception(platform::GetLastError(), kSource, __LINE__, name);
    return f;
  }

 private:
  platform::HMODULE module_;
};

// Closes with EvtClose when it leaves scope.
class Handle {
 public:
  Handle(EVT_HANDLE h, decltype(&el::EvtClose) close) : h_(h), close_(close) {}
  ~Handle() {
    if (h_ != nullptr) close_(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  EVT_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  EVT_HANDLE h_;
  decltype(&el::EvtClose) close_;
};

// The two-call property read: size, then the value in a buffer of that size.
bool ReadProperty(const std::function<BOOL(DWORD, EVT_VARIANT*, DWORD*)>& call,
                  std::vector<std::uint8_t>* buffer) {
  DWORD used = 0;
  if (!call(0, nullptr, &used) && platform::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return false;
  if (used < sizeof(EVT_VARIANT)) used = sizeof(EVT_VARIANT);
  buffer->assign(used, 0);
  return call(used, reinterpret_cast<EVT_VARIANT*>(buffer->data()), &used) != 0;
}

const EVT_VARIANT& Variant(const std::vector<std::uint8_t>& buffer) {
  return *reinterpret_cast<const EVT_VARIANT*>(buffer.data());
}

bool Supported() {
  return platform::GetOsIdentity().major_version >= 6;
}

}  // namespace

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  // WideCharToMultiByte fails on text that is no Unicode (lone surrogates).
  for (wchar_t c : text) {
    const auto code = static_cast<std::uint32_t>(c);
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      throw error::win32exception(ERROR_NO_UNICODE_TRANSLATION, kSource, __LINE__);
    }
  }
  return platform::WideToUtf8(text);
}

std::wstring get_event_template_xml(const std::wstring& publisher, DWORD event_id) {
  if (!Supported()) return {};
  Api api;
  if (!api.loaded()) return {};
  auto open = api.get<decltype(&el::EvtOpenPublisherMetadata)>("EvtOpenPublisherMetadata");
  auto open_enum = api.get<decltype(&el::EvtOpenEventMetadataEnum)>("EvtOpenEventMetadataEnum");
  auto next = api.get<decltype(&el::EvtNextEventMetadata)>("EvtNextEventMetadata");
  auto property =
      api.get<decltype(&el::EvtGetEventMetadataProperty)>("EvtGetEventMetadataProperty");
  auto close = api.get<decltype(&el::EvtClose)>("EvtClose");

  Handle metadata(open(nullptr, publisher.c_str(), nullptr, 0, 0), close);
  if (!metadata) return {};
  Handle walk(open_enum(metadata.get(), 0), close);
  if (!walk) return {};
  std::wstring result;
  std::vector<std::uint8_t> buffer;
  while (EVT_HANDLE raw = next(walk.get(), 0)) {
    Handle event(raw, close);
    DWORD id = ~DWORD{0};
    if (ReadProperty(
            [&](DWORD size, EVT_VARIANT* v, DWORD* used) {
              return property(event.get(), el::EventMetadataEventID, 0, size, v, used);
            },
            &buffer)) {
      id = Variant(buffer).UInt32Val;
    }
    if (id != event_id) continue;
    // Every match is read: with several events of one id the last one's template wins.
    result.clear();
    if (ReadProperty(
            [&](DWORD size, EVT_VARIANT* v, DWORD* used) {
              return property(event.get(), el::EventMetadataEventTemplate, 0, size, v, used);
            },
            &buffer) &&
        Variant(buffer).Type == el::EvtVarTypeString) {
      result = FromU16(Variant(buffer).StringVal);
    }
  }
  return result;
}

std::shared_ptr<winapi::eventlog::evt_template> get_event_template(const std::wstring& publisher,
                                                                   DWORD event_id) {
  const std::string text = to_utf8(get_event_template_xml(publisher, event_id));
  auto result = std::make_shared<winapi::eventlog::evt_template>();
  if (text.empty()) return result;
  try {
    const std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + text;
    Xml::EventTemplateReader reader(GetMemoryBufferStream(document.data(), document.size()));
    reader.parse(*result);
  } catch (const std::exception& e) {
    Log(kError, "xml template:\r\n" + text + "\r\n" + e.what());
    throw;
  }
  return result;
}

std::wstring format_message(const std::wstring& publisher, DWORD message_id) {
  if (!Supported()) return {};
  Api api;
  if (!api.loaded()) return {};
  auto open = api.get<decltype(&el::EvtOpenPublisherMetadata)>("EvtOpenPublisherMetadata");
  auto format = api.get<decltype(&el::EvtFormatMessage)>("EvtFormatMessage");
  auto close = api.get<decltype(&el::EvtClose)>("EvtClose");
  Handle metadata(open(nullptr, publisher.c_str(), nullptr, 0, 0), close);
  if (!metadata) return {};
  DWORD used = 0;
  if (!format(metadata.get(), nullptr, message_id, 0, nullptr, el::EvtFormatMessageId, 0, nullptr,
              &used) &&
      platform::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    return {};
  }
  std::u16string text(used, u'\0');
  if (!format(metadata.get(), nullptr, message_id, 0, nullptr, el::EvtFormatMessageId, used,
              text.data(), &used)) {
    return {};
  }
  return FromU16(text.c_str());
}

std::vector<std::wstring> get_channels(const std::wstring& publisher) {
  std::vector<std::wstring> channels;
  try {
    if (!Supported()) return channels;
    Api api;
    if (!api.loaded()) return channels;
    auto open = api.get<decltype(&el::EvtOpenPublisherMetadata)>("EvtOpenPublisherMetadata");
    auto property =
        api.get<decltype(&el::EvtGetPublisherMetadataProperty)>("EvtGetPublisherMetadataProperty");
    auto size_of = api.get<decltype(&el::EvtGetObjectArraySize)>("EvtGetObjectArraySize");
    auto element = api.get<decltype(&el::EvtGetObjectArrayProperty)>("EvtGetObjectArrayProperty");
    auto close = api.get<decltype(&el::EvtClose)>("EvtClose");
    Handle metadata(open(nullptr, publisher.c_str(), nullptr, 0, 0), close);
    if (!metadata) return channels;
    std::vector<std::uint8_t> buffer;
    if (!ReadProperty(
            [&](DWORD size, EVT_VARIANT* v, DWORD* used) {
              return property(metadata.get(), el::EvtPublisherMetadataChannelReferences, 0, size, v,
                              used);
            },
            &buffer)) {
      return channels;
    }
    Handle array(Variant(buffer).EvtHandleVal, close);
    DWORD count = 0;
    if (!size_of(array.get(), &count)) return channels;
    for (DWORD i = 0; i < count; ++i) {
      if (ReadProperty(
              [&](DWORD size, EVT_VARIANT* v, DWORD* used) {
                return element(array.get(), el::EvtPublisherMetadataChannelReferencePath, i, 0,
                               size, v, used);
              },
              &buffer) &&
          Variant(buffer).StringVal != nullptr && Variant(buffer).Type == el::EvtVarTypeString) {
        channels.push_back(FromU16(Variant(buffer).StringVal));
      }
    }
  } catch (const std::exception& e) {
    Log(kError, std::string("cannot get channels") + e.what());
    throw;
  }
  return channels;
}

}  // namespace eventlog_metadata
