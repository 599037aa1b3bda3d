/*
 * Turns chain text into the server's array in two passes over a parsed tree. The first pass checks
 * and converts each element's number without writing anything; the second writes the elements with
 * those numbers in place of the texts. Every path gives the writer exactly one array, so a key
 * written before the call always gets its value.
 */
#include "velta/orsa/certificate_chains.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "velta/orsa/json_reader.h"
#include "velta/orsa/json_writer.h"

namespace VELTA::Messages::OrsaServer {
namespace {

// A decimal 32-bit number: an optional minus sign and digits, nothing else.
bool ChainTypeNumber(const std::string& text, std::int32_t& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') return false;
  const auto [end, error] = std::from_chars(first, last, value);
  // Both tests are needed: "2147483648" is read to its end but reports an out-of-range error,
  // while "12x" converts to 12 without an error and stops before the x.
  return error == std::errc() && end == last;
}

}  // namespace

ChainOutcome WriteCertificateChains(JsonWriter& writer, std::wstring_view text) {
  const auto empty = [&writer](ChainOutcome outcome) {
    writer.BeginArray();
    writer.EndArray();
    return outcome;
  };
  // Checked before parsing, so an oversized text never costs the memory of a tree.
  if (text.size() > kMaxChainTextLength) return empty(ChainOutcome::kTooLarge);
  JsonNode document;
  switch (ReadJson(text, document, kMaxChainDepth)) {
    case JsonReadResult::kNotJson:
      return empty(ChainOutcome::kNoChains);
    case JsonReadResult::kTooDeep:
      return empty(ChainOutcome::kTooLarge);
    case JsonReadResult::kRead:
      break;
  }
  const JsonNode* chains = MemberOf(document, "certificateChains");
  if (!chains || chains->kind != JsonNode::kArray) return empty(ChainOutcome::kNoChains);
  // Every element first, so that a bad one leaves the whole array empty.
  std::vector<std::int32_t> types;
  types.reserve(chains->items.size());
  for (const auto& chain : chains->items) {
    const JsonNode* type = MemberOf(chain, "chainType");
    std::int32_t value = 0;
    if (!type || type->kind != JsonNode::kString || !ChainTypeNumber(type->text, value))
      return empty(ChainOutcome::kBadChainType);
    types.push_back(value);
  }
  writer.BeginArray();
  for (std::size_t i = 0; i < chains->items.size(); ++i) {
    writer.BeginObject();
    for (const auto& [name, value] : chains->items[i].members) {
      writer.Utf8Key(name);
      if (name == "chainType") {
        // The first pass pushed one number per element or returned, so types[i] belongs to element
        // i.
        writer.Int(types[i]);
      } else {
        WriteJson(writer, value);
      }
    }
    writer.EndObject();
  }
  writer.EndArray();
  return ChainOutcome::kWritten;
}

}  // namespace VELTA::Messages::OrsaServer
