#include "velta/prevention_rpc/prevention_request.h"

#include <utility>

#include "platform/base/text.h"
#include "velta/qvcomm/rpc_request.h"

namespace VELTA::BL::Prevention {

namespace {

// Reads one payload: numbers at fixed positions of the fixed part, counted
// parts through their pairs. The first fault stops every later read.
class PayloadReader {
 public:
  PayloadReader(const std::vector<std::uint8_t>& payload, std::uint32_t kind) : payload_(payload) {
    if (payload.size() < qvcomm::kRequestFixed32[kind]) Fail("the fixed part is short");
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  std::uint64_t Number(std::size_t at, std::size_t width) const {
    if (!ok()) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value |= static_cast<std::uint64_t>(payload_[at + i]) << (8 * i);
    return value;
  }
  std::uint16_t U16(std::size_t at) const { return static_cast<std::uint16_t>(Number(at, 2)); }
  std::uint32_t U32(std::size_t at) const { return static_cast<std::uint32_t>(Number(at, 4)); }
  std::uint64_t U64(std::size_t at) const { return Number(at, 8); }

  RequestHeader Header() const { return {U32(0), U32(4), U64(8), U32(16), U64(24)}; }

  // A text: u16 count of UTF-16 units, its offset 4 bytes later; decoded
  // straight from the payload.
  std::wstring Text(std::size_t at, const char* name) {
    const auto [data, size] = Counted(U16(at), U32(at + 4), 2, name);
    return size == 0 ? std::wstring() : platform::Utf16LeDecode(data, size);
  }
  // A byte array with a u16 or a u32 count.
  std::vector<std::uint8_t> Bytes16(std::size_t at, const char* name) {
    const auto [data, size] = Counted(U16(at), U32(at + 4), 1, name);
    return std::vector<std::uint8_t>(data, data + size);
  }
  std::vector<std::uint8_t> Bytes32(std::size_t at, const char* name) {
    const auto [data, size] = Counted(U32(at), U32(at + 4), 1, name);
    return std::vector<std::uint8_t>(data, data + size);
  }

 private:
  // Where the counted bytes lie in the payload; none (and the reader failed
  // when they lie outside).
  std::pair<const std::uint8_t*, std::size_t> Counted(std::uint64_t count, std::uint64_t offset,
                                                      std::uint64_t unit, const char* name) {
    if (!ok() || count == 0) return {nullptr, 0};
    const std::uint64_t size = payload_.size();
    if (offset > size || count * unit > size - offset) {
      Fail(std::string(name) + " lies outside the payload");
      return {nullptr, 0};
    }
    return {payload_.data() + offset, static_cast<std::size_t>(count * unit)};
  }
  void Fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
  }

  const std::vector<std::uint8_t>& payload_;
  std::string why_;
};

template <typename Request>
std::optional<Request> Finish(const PayloadReader& reader, Request request, std::string* why) {
  if (reader.ok()) return request;
  if (why) *why = reader.why();
  return std::nullopt;
}

}  // namespace

std::optional<CheckCreateProcessRequest> DecodeCheckCreateProcessRequest(
    const std::vector<std::uint8_t>& payload, std::string* why) {
  PayloadReader r(payload, 0);
  CheckCreateProcessRequest q;
  q.header = r.Header();
  q.NativeImagePath = r.Text(32, "NativeImagePath");
  q.Arguments = r.Text(40, "Arguments");
  q.CurrentDirectory = r.Text(48, "CurrentDirectory");
  q.UserSid = r.Bytes16(56, "UserSid");
  q.MD5 = r.Bytes16(64, "MD5");
  q.SHA256 = r.Bytes16(72, "SHA256");
  q.Flags = r.U64(80);
  q.carried_value = r.U64(88);
  q.carried_word1 = r.U32(96);
  q.carried_word2 = r.U32(100);
  q.carried_bytes = r.Bytes32(104, "the byte array at 104");
  q.word_after_bytes = r.U32(112);
  q.value_after_bytes = r.U64(120);
  q.ParentProcessId = r.U32(128);
  q.UniqueParentProcessId = r.U64(136);
  q.ParentNativeImagePath = r.Text(144, "the parent's image path");
  q.parent_word = r.U32(152);
  q.parent_bytes = r.Bytes32(156, "the byte array at 156");
  q.image_characteristics = r.U16(164);
  q.image_dll_characteristics = r.U16(166);
  q.image_subsystem = r.U16(168);
  q.image_type = r.U32(172);
  std::wstring* const versions[] = {&q.CompanyName,      &q.FileDescription, &q.FileVersion,
                                    &q.InternalName,     &q.LegalCopyright,  &q.LegalTrademarks,
                                    &q.OriginalFilename, &q.ProductName,     &q.ProductVersion};
  std::size_t at = 176;
  for (std::wstring* text : versions) {
    *text = r.Text(at, "a version text");
    at += 8;
  }
  q.FileVersionNumber = r.U64(248);
  q.ProductVersionNumber = r.U64(256);
  return Finish(r, std::move(q), why);
}

std::optional<CheckCreateFileRequest> DecodeCheckCreateFileRequest(
    const std::vector<std::uint8_t>& payload, std::string* why) {
  PayloadReader r(payload, 2);
  CheckCreateFileRequest q;
  q.header = r.Header();
  q.NativeImagePath = r.Text(32, "NativeImagePath");
  q.Arguments = r.Text(40, "Arguments");
  q.MD5 = r.Bytes16(48, "MD5");
  q.SHA256 = r.Bytes16(56, "SHA256");
  q.FilePath = r.Text(64, "FilePath");
  q.prevention_carried_word = r.U32(72);
  q.UserSid = r.Bytes16(76, "UserSid");
  q.carried_word = r.U32(84);
  q.carried_value = r.U64(88);
  return Finish(r, std::move(q), why);
}

std::optional<CheckCreateSectionRequest> DecodeCheckCreateSectionRequest(
    const std::vector<std::uint8_t>& payload, std::string* why) {
  PayloadReader r(payload, 1);
  CheckCreateSectionRequest q;
  q.header = r.Header();
  std::size_t at = 32;
  for (std::wstring& text : q.texts) {
    text = r.Text(at, "a text");
    at += 8;
  }
  for (auto& bytes : q.byte_arrays) {
    bytes = r.Bytes16(at, "a byte array");
    at += 8;
  }
  q.values[0] = r.U64(96);
  q.values[1] = r.U64(104);
  q.words[0] = r.U32(112);
  q.words[1] = r.U32(116);
  q.last_bytes = r.Bytes16(120, "the byte array at 120");
  q.last_word = r.U32(128);
  q.last_value = r.U64(136);
  q.last_text = r.Text(144, "the text at 144");
  return Finish(r, std::move(q), why);
}

}  // namespace VELTA::BL::Prevention
