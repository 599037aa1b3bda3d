// A strict JSON reader for the little outside JSON the documents carry (the
// certificate chains of the image cache), bounded in nesting. A repeated
// member name keeps its first place and its last value, so writing the tree
// back never repeats a name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace VELTA::Messages::OrsaServer {

class JsonWriter;
struct JsonMember;

struct JsonNode {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // number literal, "true"/"false", or the string as UTF-8
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string name;
  JsonNode value;
};

enum class JsonReadResult { kRead, kNotJson, kTooDeep };

// Wide text, one code point per character; escapes of lone surrogates read
// as U+FFFD. `repeated_names` tells whether an object repeated a name.
JsonReadResult ReadJson(std::wstring_view text, JsonNode& node, int max_depth,
                        bool* repeated_names = nullptr);
void WriteJson(JsonWriter& writer, const JsonNode& node);
// The member of an object; null for another kind or a missing name.
const JsonNode* MemberOf(const JsonNode& node, std::string_view name);

}  // namespace VELTA::Messages::OrsaServer
