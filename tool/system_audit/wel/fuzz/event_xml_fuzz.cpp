// Insertion strings and parameter names come from the log and the publisher:
// with any of them, the expanded XML document of a classic record must parse.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/xml/dom.h"
#include "tool/system_audit/wel/event_text.h"

namespace {

// The input as NUL-separated UTF-16 pieces: names first (up to the first
// empty piece), then the strings.
std::vector<std::u16string> Pieces(const std::uint8_t* data, std::size_t size) {
  std::vector<std::u16string> out(1);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::wstring> names, strings;
  bool in_names = true;
  for (const auto& piece : Pieces(data, size)) {
    if (in_names && piece.empty()) {
      in_names = false;
      continue;
    }
    std::wstring wide(piece.begin(), piece.end());  // lone surrogates kept as they are
    (in_names ? names : strings).push_back(std::move(wide));
  }
  if (strings.size() > 50) strings.resize(50);

  // A classic record with these strings (the XML form reads only its header
  // and source name).
  std::vector<std::uint8_t> bytes(sizeof(winapi::eventlog::EVENTLOGRECORD) + 8, 0);
  auto& record = *reinterpret_cast<winapi::eventlog::EVENTLOGRECORD*>(bytes.data());
  record.Length = static_cast<DWORD>(bytes.size());
  record.NumStrings = static_cast<WORD>(strings.size());
  const char16_t source[] = u"Fuzz";
  std::memcpy(bytes.data() + sizeof(winapi::eventlog::EVENTLOGRECORD), source, 8);

  system_audit::wel::event_metadata metadata;
  metadata.parameter_names = [&](const std::wstring&, std::uint32_t) { return names; };
  // Messages of their own number: odd ones fail, multiples of 3 are empty,
  // others hold characters XML cannot carry.
  metadata.message_text = [](const std::wstring&, std::uint32_t n) -> std::wstring {
    if (n % 2 == 1) throw std::runtime_error("no message");
    if (n % 3 == 0) return std::wstring();
    return L"m\x01<&>" + std::to_wstring(n) + L"%%2";
  };
  std::string xml;
  try {
    xml = system_audit::wel::event_record_to_xml(L"Ch", record, strings, metadata);
  } catch (const std::exception&) {
    __builtin_trap();  // the document is always written
  }
  auto document = platform::xml::Document::Create();
  if (!document->LoadBytes(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size()))
    __builtin_trap();
  return 0;
}
