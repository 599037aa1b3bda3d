// Syslog messages of fields made of the input: whatever a monitored program
// puts into a path or a command line, the message keeps to one line within
// its bound, is well-formed UTF-8, and its CEF extension holds exactly the
// keys that were written (no value turns into a key).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "velta/telemetry/producers/syslog/syslog_format.h"

namespace {

using namespace VELTA::BL::Syslog;

constexpr const char* kKeys[] = {"dpid", "dproc", "cs1", "cs2", "spid", "sproc", "msg", "filePath"};

bool WellFormedUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// The unescaped '=' of a CEF extension: one per pair.
std::size_t Pairs(const std::string& message) {
  std::size_t bars = 0, at = 0;
  for (; at < message.size() && bars < 8; ++at) {
    if (message[at] == '\\') {
      ++at;
    } else if (message[at] == '|') {
      ++bars;
    }
  }
  std::size_t pairs = 0;
  for (; at < message.size(); ++at) {
    if (message[at] == '\\') {
      ++at;
    } else if (message[at] == '=') {
      ++pairs;
    }
  }
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto format = static_cast<Format>(data[0] % 3);
  Record record;
  record.code = 3;
  record.name = "ProcessCreation";
  record.time_stamp = 16148343671234567ull;
  std::wstring value;
  // Two bytes a code unit (surrogates included), three more bytes every
  // 0xFE unit for a character beyond the BMP; 0xFFFF ends a field.
  for (std::size_t i = 1; i + 1 < size; i += 2) {
    const std::uint32_t unit = data[i] | (data[i + 1] << 8);
    if (unit == 0xFFFF) {
      record.fields.push_back({kKeys[record.fields.size() % 8], nullptr, value});
      value.clear();
    } else if (unit == 0xFEFE && i + 4 < size) {
      value.push_back(static_cast<wchar_t>(data[i + 2] | (data[i + 3] << 8) | (data[i + 4] << 16)));
      i += 3;
    } else {
      value.push_back(static_cast<wchar_t>(unit));
    }
  }
  record.fields.push_back({kKeys[record.fields.size() % 8], nullptr, value});
  Sender sender;
  sender.host = "host";
  sender.version = "1|2\\3";
  const std::string message = FormatMessage(format, sender, record);
  if (message.size() > kMaxMessageBytes) std::abort();
  if (message.find('\n') != std::string::npos || message.find('\r') != std::string::npos)
    std::abort();
  if (!WellFormedUtf8(message)) std::abort();
  // rt and each written field; the fields cut off at the bound are missing.
  if (format == Format::kCef && Pairs(message) > record.fields.size() + 1) std::abort();
  return 0;
}
