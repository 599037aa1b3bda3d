/*
 * Turns the XML of an instrumentation manifest into a Manifest: providers with their items,
 * events, flattened property lists and message texts keyed by id. ReadManifestFile loads a file
 * and hands its bytes to ParseManifest, which gathers the provider elements and the string table
 * before ReadProvider handles each provider in turn. Within a provider the order matters: levels,
 * tasks, opcodes, keywords, channels and value maps come before templates and events, which refer
 * to them by name. A failure travels up as false, with its first reason in an optional string, and
 * ParseManifest then returns an error with an empty result.
 */
#include "platform/etw/manifest.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <bit>
#include <charconv>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/text.h"
#include "platform/etw/tdh.h"

namespace platform::etw {

namespace {

// Lets a unique_ptr free the whole tree on every return path. The xmlNode pointers passed around
// below point into that tree, so none may be used after it is gone.
struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// The view borrows the node's own name and is valid only as long as the document. libxml2 keeps a
// declared namespace prefix apart from this name, so a prefixed element matches by its local part.
std::string_view LocalName(const xmlNode* node) {
  return node->name ? reinterpret_cast<const char*>(node->name) : "";
}

// Direct element children only, in document order. A null node gives an empty list, so
// Children(Child(x, "events"), "event") also works when the optional group is absent.
std::vector<const xmlNode*> Children(const xmlNode* node, std::string_view name) {
  std::vector<const xmlNode*> out;
  if (!node) return out;
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && LocalName(c) == name) out.push_back(c);
  }
  return out;
}

const xmlNode* Child(const xmlNode* node, std::string_view name) {
  auto all = Children(node, name);
  return all.empty() ? nullptr : all.front();
}

// An absent attribute gives nullopt while a present but empty one gives an empty string; callers
// treat the two differently. libxml2 returns an allocated copy, which has to go back through
// xmlFree.
std::optional<std::string> Attr(const xmlNode* node, const char* name) {
  xmlChar* v = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

std::u16string U16(std::string_view utf8) {
  std::u16string out;
  for (wchar_t c : Utf8ToWide(utf8)) {
    // Characters beyond the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600 after the
    // subtraction, whose upper bits give 0xD83D and whose lower ten bits give 0xDE00.
    if (c >= 0x10000) {
      const auto v = static_cast<std::uint32_t>(c) - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Notes the first reason a manifest is refused; always false.
bool Refuse(std::string* why, std::string text) {
  if (why && why->empty()) *why = std::move(text);
  return false;
}

// Decimal or 0x-prefixed hexadecimal, within max.
std::optional<std::uint64_t> Number(std::string_view text, std::uint64_t max) {
  int base = 10;
  // The size test keeps a bare "0x" out of the hexadecimal branch; it is then read as decimal,
  // stops at the 'x' and is refused below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // The whole text has to be consumed, so "12a", " 12" and "+12" are all refused. With max 255,
  // "0x1F" gives 31 and "256" gives nothing.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty() || v > max) {
    return std::nullopt;
  }
  return v;
}

struct TypeName {
  std::string_view name;
  std::uint16_t value;
};
// Names an inType attribute may use. ReadScalar refuses a field whose inType is not listed here.
constexpr TypeName kInTypes[] = {
    {"win:UnicodeString", TDH_INTYPE_UNICODESTRING},
    {"win:AnsiString", TDH_INTYPE_ANSISTRING},
    {"win:Int8", TDH_INTYPE_INT8},
    {"win:UInt8", TDH_INTYPE_UINT8},
    {"win:Int16", TDH_INTYPE_INT16},
    {"win:UInt16", TDH_INTYPE_UINT16},
    {"win:Int32", TDH_INTYPE_INT32},
    {"win:UInt32", TDH_INTYPE_UINT32},
    {"win:Int64", TDH_INTYPE_INT64},
    {"win:UInt64", TDH_INTYPE_UINT64},
    {"win:Float", TDH_INTYPE_FLOAT},
    {"win:Double", TDH_INTYPE_DOUBLE},
    {"win:Boolean", TDH_INTYPE_BOOLEAN},
    {"win:Binary", TDH_INTYPE_BINARY},
    {"win:GUID", TDH_INTYPE_GUID},
    {"win:Pointer", TDH_INTYPE_POINTER},
    {"win:FILETIME", TDH_INTYPE_FILETIME},
    {"win:SYSTEMTIME", TDH_INTYPE_SYSTEMTIME},
    {"win:SID", TDH_INTYPE_SID},
    {"win:HexInt32", TDH_INTYPE_HEXINT32},
    {"win:HexInt64", TDH_INTYPE_HEXINT64},
    {"win:SizeT", TDH_INTYPE_SIZET},
};
// Names an outType attribute may use. Unlike an inType, an unlisted name does not refuse the
// manifest: the field gets 0.
constexpr TypeName kOutTypes[] = {
    {"xs:string", 1},
    {"xs:dateTime", 2},
    {"xs:byte", 3},
    {"xs:unsignedByte", 4},
    {"xs:short", 5},
    {"xs:unsignedShort", 6},
    {"xs:int", 7},
    {"xs:unsignedInt", 8},
    {"xs:long", 9},
    {"xs:unsignedLong", 10},
    {"xs:float", 11},
    {"xs:double", 12},
    {"xs:boolean", 13},
    {"xs:GUID", 14},
    {"xs:hexBinary", 15},
    {"win:HexInt8", 16},
    {"win:HexInt16", 17},
    {"win:HexInt32", 18},
    {"win:HexInt64", 19},
    {"win:PID", 20},
    {"win:TID", 21},
    {"win:Port", 22},
    {"win:IPv4", 23},
    {"win:IPv6", 24},
    {"win:SocketAddress", 25},
    {"win:CIMDateTime", 26},
    {"win:ETWTIME", 27},
    {"win:Xml", 28},
    {"win:ErrorCode", 29},
    {"win:Win32Error", 30},
    {"win:NTSTATUS", 31},
    {"win:HResult", 32},
};

// The table's length is deduced from the array, so adding a row needs no other change. Names match
// exactly, including case.
template <std::size_t N>
std::optional<std::uint16_t> Lookup(const TypeName (&table)[N], std::string_view name) {
  for (const auto& t : table) {
    if (t.name == name) return t.value;
  }
  return std::nullopt;
}

// What a name used by an event resolves to: the number stored in the event and the text shown for
// it.
struct Named {
  std::uint64_t value = 0;
  std::u16string name;
};

// The provider's own levels, tasks, opcodes, keywords and channels, over the
// predefined ones manifests may name without declaring.
struct Maps {
  // The key is what an event writes, the Named what it gets. ReadMap assigns by key, so a provider
  // that declares one of these names itself replaces the predefined entry.
  std::map<std::string, Named> levels{{"win:LogAlways", {0, u"win:LogAlways"}},
                                      {"win:Critical", {1, u"Critical"}},
                                      {"win:Error", {2, u"Error"}},
                                      {"win:Warning", {3, u"Warning"}},
                                      {"win:Informational", {4, u"Information"}},
                                      {"win:Verbose", {5, u"Verbose"}}};
  // The empty text matters: NotePredefined skips empty names, so an event with win:None adds no
  // task item to the provider.
  std::map<std::string, Named> tasks{{"win:None", {0, u""}}};
  std::map<std::string, Named> opcodes{
      {"win:Info", {0, u"Info"}}, {"win:Start", {1, u"Start"}}, {"win:Stop", {2, u"Stop"}}};
  std::map<std::string, Named> keywords;
  // Has to start empty, because ReadMap derives the number of a channel without a value from this
  // map's size.
  std::map<std::string, Named> channels;
};

// The manifest's string table: string id -> text.
using Strings = std::map<std::string, std::u16string>;

void CollectStrings(const xmlNode* node, Strings* out, int depth) {
  // Bounds the recursion on deeply nested input; elements below the limit are ignored rather than
  // refused.
  if (depth > 8) return;
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (LocalName(c) == "string") {
      // An entry without an id or a value is skipped here. If no other table defines that id, a
      // message naming it is refused later by Message.
      auto id = Attr(c, "id");
      auto value = Attr(c, "value");
      // The first table (the manifest's first culture) wins.
      if (id && value) out->emplace(*id, U16(*value));
    } else {
      CollectStrings(c, out, depth + 1);
    }
  }
}

// A message attribute "$(string.X)" resolved through the string table:
// false for a malformed or dangling reference; no attribute gives no text.
bool Message(const xmlNode* n, const Strings& strings, std::optional<std::u16string>* text,
             std::string* why) {
  text->reset();
  auto ref = Attr(n, "message");
  if (!ref) return true;
  constexpr std::string_view kOpen = "$(string.";
  std::string_view r(*ref);
  // The length test demands at least one character between the opening and the parenthesis.
  // "$(string.A)" has 11 characters, passes and yields "A"; "$(string.)" has 10 and is refused.
  if (r.size() <= kOpen.size() + 1 || r.substr(0, kOpen.size()) != kOpen || r.back() != ')') {
    return Refuse(why, "the message \"" + *ref + "\" is not a $(string.X) reference");
  }
  auto it = strings.find(std::string(r.substr(kOpen.size(), r.size() - kOpen.size() - 1)));
  if (it == strings.end()) {
    return Refuse(why, "the message \"" + *ref + "\" names no string of the string table");
  }
  *text = it->second;
  return true;
}

// Selects both the message numbering in MapMessageId and the provider's list in ItemList, so a new
// kind needs a case in each.
enum class MapKind { Level, Task, Opcode, Keyword, Channel };

// Gives the id under which an item's text is stored. Levels, tasks and opcodes are numbered by
// value, and ReadMap's limits ensure the narrowing casts lose nothing. A keyword is numbered by
// its lowest set bit, so mask 0x8 gives bit 3; a mask of 0 must not get here. A channel is
// numbered by its position among the provider's channels, not by its value.
std::uint32_t MapMessageId(MapKind kind, std::uint64_t value, std::size_t index) {
  switch (kind) {
    case MapKind::Level:
      return LevelMessageId(static_cast<std::uint8_t>(value));
    case MapKind::Task:
      return TaskMessageId(static_cast<std::uint16_t>(value));
    case MapKind::Opcode:
      return OpcodeMessageId(static_cast<std::uint8_t>(value));
    case MapKind::Keyword:
      return KeywordMessageId(static_cast<unsigned>(std::countr_zero(value)));
    case MapKind::Channel:
      return ChannelMessageId(static_cast<unsigned>(index));
  }
  return 0;
}

// Channels are kept as ManifestChannel in a list of their own, so they give null here. Callers
// dereference the result and must rule out that kind first, as ReadMap does.
std::vector<ManifestItem>* ItemList(MapKind kind, ManifestProvider* provider) {
  switch (kind) {
    case MapKind::Level:
      return &provider->levels;
    case MapKind::Task:
      return &provider->tasks;
    case MapKind::Opcode:
      return &provider->opcodes;
    case MapKind::Keyword:
      return &provider->keywords;
    case MapKind::Channel:
      return nullptr;
  }
  return nullptr;
}

// Reads one group of declarations. Each item's text goes into the provider's messages, the item
// itself into the provider's list, and its name into *out, where events look it up. A provider
// without the group succeeds with nothing added.
bool ReadMap(const xmlNode* provider, const char* group, const char* item, const char* value_attr,
             std::uint64_t max, std::map<std::string, Named>* out, MapKind kind,
             const Strings& strings, ManifestProvider* messages, std::string* why) {
  std::size_t index = 0;
  for (const xmlNode* n : Children(Child(provider, group), item)) {
    auto name = Attr(n, "name");
    if (!name) return Refuse(why, std::string("a ") + item + " has no name");
    Named named;
    if (auto v = Attr(n, value_attr)) {
      auto num = Number(*v, max);
      if (!num) return Refuse(why, std::string(item) + " '" + *name + "': bad " + value_attr);
      named.value = *num;
    } else if (std::string_view(item) == "channel") {
      // The first such channel of a provider gets 16. The size counts stored keys, chid aliases
      // included, so an earlier channel with both a name and a different chid moves the next
      // number up by two.
      named.value = 16 + out->size();  // channels without a value get one in order
    } else {
      return Refuse(why, std::string(item) + " '" + *name + "' has no " + value_attr);
    }
    std::optional<std::u16string> text;
    if (!Message(n, strings, &text, why)) return false;
    // Stays as the mark for "no message" when the item has no message attribute or is a keyword
    // with mask 0.
    std::uint32_t message_id = 0xFFFFFFFF;
    // A keyword mask of 0 has no bit to number its message by.
    if (text && !(kind == MapKind::Keyword && named.value == 0)) {
      message_id = MapMessageId(kind, named.value, index);
      messages->messages[message_id] = *text;
    }
    if (kind == MapKind::Channel) {
      // A missing type becomes "Operational", and only the exact text "true" enables the channel.
      ManifestChannel channel;
      channel.name = U16(*name);
      channel.type = U16(Attr(n, "type").value_or("Operational"));
      channel.value = static_cast<std::uint8_t>(named.value);
      channel.message_id = message_id;
      channel.enabled = Attr(n, "enabled").value_or("false") == "true";
      messages->channels.push_back(std::move(channel));
    } else {
      ItemList(kind, messages)->push_back({U16(*name), named.value, message_id});
    }
    ++index;
    // Events show the item's name attribute, not its localized message; that text is reached
    // through the message id.
    named.name = U16(*name);
    (*out)[*name] = named;
    // An alias, so that an event may name the channel by its name or by its chid.
    if (auto chid = Attr(n, "chid")) (*out)[*chid] = named;
  }
  return true;
}

// The provider's valueMap and bitMap elements, in document order. Each entry's
// text gets the next map message id (*next_id counts over the whole manifest).
bool ReadValueMaps(const xmlNode* provider, const Strings& strings, std::uint32_t* next_id,
                   ManifestProvider* out, std::string* why) {
  const xmlNode* maps = Child(provider, "maps");
  if (!maps) return true;
  for (const xmlNode* m = maps->children; m; m = m->next) {
    if (m->type != XML_ELEMENT_NODE) continue;
    const bool bitmap = LocalName(m) == "bitMap";
    if (!bitmap && LocalName(m) != "valueMap") continue;
    auto name = Attr(m, "name");
    if (!name || name->empty()) return Refuse(why, "a value or bit map has no name");
    ManifestValueMap map;
    map.name = U16(*name);
    map.bitmap = bitmap;
    // The map under construction is pushed only after its entries are read, so this finds earlier
    // ones alone. Two providers may each declare a map of the same name.
    if (FindValueMap(*out, map.name)) {
      return Refuse(why, "the map '" + *name + "' is declared twice");
    }
    for (const xmlNode* e : Children(m, "map")) {
      auto value = Attr(e, "value");
      auto number = value ? Number(*value, 0xFFFFFFFF) : std::nullopt;
      if (!number) return Refuse(why, "map '" + *name + "': an entry has no numeric value");
      std::optional<std::u16string> text;
      if (!Message(e, strings, &text, why)) return false;
      if (!text) return Refuse(why, "map '" + *name + "': the entry " + *value + " has no message");
      ManifestMapEntry entry;
      entry.value = static_cast<std::uint32_t>(*number);
      // Values are compared as numbers, not as text, so "16" and "0x10" in one map count as the
      // same value.
      for (const auto& earlier : map.entries) {
        if (earlier.value == entry.value) {
          return Refuse(why, "map '" + *name + "' gives the value " + *value + " twice");
        }
      }
      // The counter wraps to 0 after handing out 0xFFFFFFFF. Stopping there keeps an id from being
      // given out twice.
      if (*next_id == 0) return Refuse(why, "too many map entries");
      entry.message_id = (*next_id)++;
      entry.text = *text;
      out->messages[entry.message_id] = entry.text;
      map.entries.push_back(std::move(entry));
    }
    out->maps.push_back(std::move(map));
  }
  return true;
}

// Predefined ("win:") levels, tasks and opcodes an event names become items of
// the provider, so publisher metadata lists them with their display names.
void NotePredefined(MapKind kind, const std::optional<std::string>& key, std::uint64_t value,
                    const std::u16string& name, ManifestProvider* provider) {
  if (!key || key->rfind("win:", 0) != 0 || name.empty()) return;
  auto* list = ItemList(kind, provider);
  // One item per value is enough: a second event with the same level adds nothing, nor does one
  // whose value the provider has declared itself.
  for (const auto& item : *list) {
    if (item.value == value) return;
  }
  const std::uint32_t id = MapMessageId(kind, value, 0);
  // emplace leaves a text already stored under this id in place. For win:Error the item is named
  // "win:Error", has value 2, and its message text is "Error".
  provider->messages.emplace(id, name);
  list->push_back({U16(*key), value, id});
}

// The element as the manifest wrote it, for the event metadata's template.
std::u16string NodeText(const xmlNode* node) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (!buffer) return {};
  // Level 0 and format 0 write the element without added indentation. The cast only satisfies
  // libxml2's signature, and the output is UTF-8, which is what U16 expects.
  xmlNodeDump(buffer, node->doc, const_cast<xmlNode*>(node), 0, 0);
  std::u16string text =
      U16(std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                           static_cast<std::size_t>(xmlBufferLength(buffer))));
  xmlBufferFree(buffer);
  return text;
}

// Reads what data and struct elements share: the name, count and length. On false *p may be half
// filled, so callers give up on the whole template.
bool ReadData(const xmlNode* n, const std::vector<ManifestProperty>& earlier, ManifestProperty* p) {
  auto name = Attr(n, "name");
  if (!name || name->empty()) return false;
  p->name = U16(*name);
  // A count or length names an earlier property or is a number.
  auto resolve = [&](const char* attr, std::uint32_t flag, std::uint16_t* slot) {
    // An absent attribute is fine and leaves the slot at its default.
    auto v = Attr(n, attr);
    if (!v) return true;
    // A number is tried first, so a reference to a property whose name is itself a number is taken
    // as the number.
    if (auto num = Number(*v, 0xFFFF)) {
      *slot = static_cast<std::uint16_t>(*num);
      return true;
    }
    const auto wanted = U16(*v);
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      // On a match the slot holds the index of the property, not a size, and the flag tells
      // readers so. With "Len" at index 0, length="Len" stores 0 and sets PropertyParamLength. A
      // struct has no single value to serve as a count, so it never matches.
      if (earlier[i].name == wanted && !(earlier[i].flags & PropertyStruct)) {
        *slot = static_cast<std::uint16_t>(i);
        p->flags |= flag;
        return true;
      }
    }
    return false;
  };
  if (!resolve("count", PropertyParamCount, &p->count)) return false;
  return resolve("length", PropertyParamLength, &p->length);
}

bool ReadScalar(const xmlNode* n, const std::vector<ManifestProperty>& earlier,
                const ManifestProvider& provider, ManifestProperty* p, std::string* why) {
  // Only used in the reasons for refusal; a missing or empty name is refused by ReadData further
  // down.
  const std::string name = Attr(n, "name").value_or("");
  auto in = Attr(n, "inType");
  if (!in) return Refuse(why, "the field '" + name + "' has no inType");
  auto in_type = Lookup(kInTypes, *in);
  if (!in_type) return Refuse(why, "the field '" + name + "' has the unknown inType '" + *in + "'");
  p->in_type = *in_type;
  if (auto out = Attr(n, "outType")) p->out_type = Lookup(kOutTypes, *out).value_or(0);
  if (auto map = Attr(n, "map")) {
    p->map_name = U16(*map);
    // This is why ReadProvider reads the value maps before any event's template.
    if (!FindValueMap(provider, p->map_name)) {
      return Refuse(why, "the field '" + name + "' names the map '" + *map +
                             "', which the provider does not declare");
    }
  }
  if (!ReadData(n, earlier, p)) {
    return Refuse(why, "the field '" + name + "' has no name or a bad count or length");
  }
  return true;
}

// Flattens a template: top-level properties, then each struct's members.
bool ReadTemplate(const xmlNode* tmpl, const ManifestProvider& provider, ManifestEvent* event,
                  std::string* why) {
  std::vector<const xmlNode*> top;
  for (const xmlNode* c = tmpl->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (LocalName(c) == "data" || LocalName(c) == "struct") top.push_back(c);
  }
  auto& props = event->properties;
  if (top.size() > kMaxTemplateProperties) return Refuse(why, "a template has too many fields");
  // Reserves the leading slots for the top-level fields, so that struct members can be appended
  // behind them. Fields A, S{X,Y}, B end up as A, S, B, X, Y: S is at index 1 with struct_start 3
  // and struct_members 2, and top_level is 3.
  props.resize(top.size());
  for (std::size_t i = 0; i < top.size(); ++i) {
    // Only the fields before this one, so a count or length cannot refer forward. Positions in
    // this copy equal positions in props, which makes the index ReadData stores valid as it is.
    std::vector<ManifestProperty> earlier(props.begin(), props.begin() + i);
    if (LocalName(top[i]) == "data") {
      if (!ReadScalar(top[i], earlier, provider, &props[i], why)) return false;
      continue;
    }
    ManifestProperty s;
    // Set before ReadData, which only adds its own flags to it.
    s.flags = PropertyStruct;
    if (!ReadData(top[i], earlier, &s)) {
      return Refuse(why, "a struct has a bad name, count or length");
    }
    auto members = Children(top[i], "data");
    // Checked before anything is appended, so the list never grows past the limit. Only data
    // elements count as members; a struct nested in a struct is not picked up.
    if (members.empty() || props.size() + members.size() > kMaxTemplateProperties) {
      return Refuse(why, "a struct has no members or too many");
    }
    // Members are appended at the current end, so the present size is the index of the first one.
    s.struct_start = static_cast<std::uint16_t>(props.size());
    s.struct_members = static_cast<std::uint16_t>(members.size());
    std::vector<ManifestProperty> siblings;
    for (const xmlNode* m : members) {
      ManifestProperty mp;
      // Members' counts and lengths refer to earlier members of the same struct.
      if (!ReadScalar(m, siblings, provider, &mp, why)) return false;
      // ReadData gave an index among the siblings; adding struct_start turns it into an index into
      // props. If Y's length names X in the example above, 0 becomes 3. A literal number has no
      // flag and must not be shifted.
      if (mp.flags & (PropertyParamCount | PropertyParamLength)) {
        if (mp.flags & PropertyParamCount) mp.count += s.struct_start;
        if (mp.flags & PropertyParamLength) mp.length += s.struct_start;
      }
      siblings.push_back(mp);
    }
    props.insert(props.end(), siblings.begin(), siblings.end());
    props[i] = s;
  }
  event->top_level = static_cast<std::uint16_t>(top.size());
  return true;
}

bool ReadProvider(const xmlNode* node, const Strings& strings, std::uint32_t* next_map_id,
                  ManifestProvider* out, std::string* why) {
  auto name = Attr(node, "name");
  auto guid_text = Attr(node, "guid");
  if (!name || name->empty() || !guid_text) return Refuse(why, "a provider lacks its name or GUID");
  auto guid = ParseGuid(std::string_view(*guid_text));
  if (!guid) return Refuse(why, "the provider '" + *name + "' has a malformed GUID");
  out->guid = *guid;
  out->name = U16(*name);
  std::optional<std::u16string> provider_message;
  if (!Message(node, strings, &provider_message, why)) return false;
  out->message = provider_message.value_or(u"");

  // Made anew for each provider, so an event cannot use a name that only another provider
  // declares.
  Maps maps;
  // The limits match the fields the values end up in: 8 bits for levels, opcodes and channels, 16
  // for tasks, 64 for keyword masks. The chain stops at the first group that fails.
  if (!ReadMap(node, "levels", "level", "value", 255, &maps.levels, MapKind::Level, strings, out,
               why) ||
      !ReadMap(node, "tasks", "task", "value", 0xFFFF, &maps.tasks, MapKind::Task, strings, out,
               why) ||
      !ReadMap(node, "opcodes", "opcode", "value", 255, &maps.opcodes, MapKind::Opcode, strings,
               out, why) ||
      !ReadMap(node, "keywords", "keyword", "mask", ~std::uint64_t{0}, &maps.keywords,
               MapKind::Keyword, strings, out, why) ||
      !ReadMap(node, "channels", "channel", "value", 255, &maps.channels, MapKind::Channel, strings,
               out, why) ||
      !ReadValueMaps(node, strings, next_map_id, out, why)) {
    return false;
  }
  // Holds just the nodes; a template is read afresh for each event that names it. Errors in a
  // template no event uses therefore go unreported, and of two with the same tid the later one
  // counts.
  std::map<std::string, const xmlNode*> templates;
  for (const xmlNode* t : Children(Child(node, "templates"), "template")) {
    auto tid = Attr(t, "tid");
    if (!tid) return Refuse(why, "a template has no tid");
    templates[*tid] = t;
  }
  // An absent attribute succeeds and leaves the value 0 and the text empty; only a name that is
  // given but unknown fails.
  auto pick = [](const std::map<std::string, Named>& map, const std::optional<std::string>& key,
                 std::uint64_t* value, std::u16string* text) {
    if (!key) return true;
    auto it = map.find(*key);
    if (it == map.end()) return false;
    *value = it->second.value;
    *text = it->second.name;
    return true;
  };
  for (const xmlNode* e : Children(Child(node, "events"), "event")) {
    ManifestEvent ev;
    auto value = Attr(e, "value");
    auto id = value ? Number(*value, 0xFFFF) : std::nullopt;
    if (!id) return Refuse(why, "an event has no numeric value");
    ev.id = static_cast<std::uint16_t>(*id);
    const std::string event_name = "event " + std::to_string(ev.id);
    std::optional<std::u16string> event_message;
    if (!Message(e, strings, &event_message, why)) return false;
    if (event_message) {
      ev.message = *event_message;
      out->messages[EventMessageId(ev.id)] = *event_message;
    }
    if (auto v = Attr(e, "version")) {
      auto n = Number(*v, 255);
      if (!n) return Refuse(why, event_name + " has a bad version");
      ev.version = static_cast<std::uint8_t>(*n);
    }
    std::uint64_t level = 0, task = 0, opcode = 0, channel = 0;
    if (!pick(maps.levels, Attr(e, "level"), &level, &ev.level_name) ||
        !pick(maps.tasks, Attr(e, "task"), &task, &ev.task_name) ||
        !pick(maps.opcodes, Attr(e, "opcode"), &opcode, &ev.opcode_name) ||
        !pick(maps.channels, Attr(e, "channel"), &channel, &ev.channel_name)) {
      return Refuse(why, event_name + " names a level, task, opcode or channel not declared");
    }
    // Has to follow the lookups above, which supply the values and texts. Keywords and channels
    // need no such call, as neither has predefined entries.
    NotePredefined(MapKind::Level, Attr(e, "level"), level, ev.level_name, out);
    NotePredefined(MapKind::Task, Attr(e, "task"), task, ev.task_name, out);
    NotePredefined(MapKind::Opcode, Attr(e, "opcode"), opcode, ev.opcode_name, out);
    ev.level = static_cast<std::uint8_t>(level);
    ev.task = static_cast<std::uint16_t>(task);
    ev.opcode = static_cast<std::uint8_t>(opcode);
    ev.channel = static_cast<std::uint8_t>(channel);
    if (auto kw = Attr(e, "keywords")) {
      std::string_view rest(*kw);
      while (!rest.empty()) {
        const auto sp = rest.find(' ');
        // Without a further space, find gives npos and substr takes the rest. Repeated spaces
        // yield empty words, which are skipped. XML turns literal tabs and line breaks in an
        // attribute into spaces, so splitting at spaces covers them.
        const std::string word(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        if (word.empty()) continue;
        auto it = maps.keywords.find(word);
        if (it == maps.keywords.end()) {
          return Refuse(why, event_name + " names the undeclared keyword '" + word + "'");
        }
        // Masks are combined and names joined: keywords A (0x1) and B (0x4) give 0x5 and "A B".
        ev.keyword |= it->second.value;
        if (!ev.keyword_names.empty()) ev.keyword_names += u' ';
        ev.keyword_names += it->second.name;
      }
    }
    if (auto tid = Attr(e, "template")) {
      auto it = templates.find(*tid);
      if (it == templates.end()) {
        return Refuse(why, event_name + " names the template '" + *tid +
                               "', which the provider does not declare");
      }
      // Refuse keeps the first text it is given, so the template's reason is collected separately
      // and can be passed on with the tid in front.
      std::string inner;
      if (!ReadTemplate(it->second, *out, &ev, why ? &inner : nullptr)) {
        return Refuse(why, "template '" + *tid + "': " + inner);
      }
      ev.template_xml = NodeText(it->second);
    }
    out->events.push_back(std::move(ev));
  }
  return true;
}

// Finds providers at whatever depth they are nested, up to the limit, and does not look inside one
// for another.
void Walk(const xmlNode* node, std::vector<const xmlNode*>* providers, int depth) {
  if (depth > 8) return;
  for (const xmlNode* c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (LocalName(c) == "provider") {
      providers->push_back(c);
    } else {
      Walk(c, providers, depth + 1);
    }
  }
}

}  // namespace

// The pointer refers into provider.maps and becomes invalid once that vector grows. The readers
// above use it only to test whether a map exists.
const ManifestValueMap* FindValueMap(const ManifestProvider& provider, std::u16string_view name) {
  for (const auto& map : provider.maps) {
    if (map.name == name) return &map;
  }
  return nullptr;
}

std::optional<std::u16string> MappedText(const ManifestValueMap& map, std::uint64_t value) {
  // Several bits may be set at once, so a bit map gets no single text here, even if one entry
  // equals the value.
  if (map.bitmap) return std::nullopt;
  for (const auto& entry : map.entries) {
    if (entry.value == value) return entry.text;
  }
  return std::nullopt;
}

DWORD ParseManifest(std::span<const std::uint8_t> bytes, Manifest* out, std::string* why) {
  *out = Manifest{};
  if (why) why->clear();
  // An empty span may have a null data pointer, so it is turned away before libxml2 sees it.
  if (bytes.empty() || bytes.size() > kMaxManifestBytes) {
    Refuse(why, bytes.empty() ? "the file is empty" : "the file is too large");
    return ERROR_XML_PARSE_ERROR;
  }
  // No network, no entity substitution, no DTD loading; a document that
  // declares a DTD at all is refused below.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
  // The readers copy names and texts into strings of their own, so the finished Manifest does not
  // depend on this tree.
  std::unique_ptr<xmlDoc, DocDeleter> doc(xmlReadMemory(reinterpret_cast<const char*>(bytes.data()),
                                                        static_cast<int>(bytes.size()), nullptr,
                                                        nullptr, options));
  if (!doc) {
    Refuse(why, "not well-formed XML");
    return ERROR_XML_PARSE_ERROR;
  }
  if (doc->intSubset || doc->extSubset) {
    Refuse(why, "a document type declaration is not accepted");
    return ERROR_XML_PARSE_ERROR;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || LocalName(root) != "instrumentationManifest") {
    Refuse(why, "the root element is not instrumentationManifest");
    return ERROR_XML_PARSE_ERROR;
  }
  std::vector<const xmlNode*> providers;
  Walk(root, &providers, 0);
  if (providers.empty()) {
    Refuse(why, "no provider");
    return ERROR_XML_PARSE_ERROR;
  }
  // Filled completely before any provider is read, because Message resolves references on the spot
  // and the localization element may come after the providers in the document.
  Strings strings;
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE && LocalName(c) == "localization")
      CollectStrings(c, &strings, 0);
  }
  // One counter for all providers, so that map entries of different providers do not share a
  // message id.
  std::uint32_t next_map_id = kFirstMapMessageId;
  for (const xmlNode* p : providers) {
    // Built apart and moved in only when complete. If any provider is refused, those already read
    // are dropped as well: a manifest is accepted whole or not at all.
    ManifestProvider provider;
    if (!ReadProvider(p, strings, &next_map_id, &provider, why)) {
      *out = Manifest{};
      return ERROR_XML_PARSE_ERROR;
    }
    out->providers.push_back(std::move(provider));
  }
  return ERROR_SUCCESS;
}

// The error codes tell two cases apart: ERROR_FILE_NOT_FOUND when the size cannot be read or the
// file cannot be opened, ERROR_XML_PARSE_ERROR when its content is refused. If this function
// returns before calling ParseManifest, *out keeps what it held.
DWORD ReadManifestFile(const std::filesystem::path& path, Manifest* out, std::string* why) {
  if (why) why->clear();
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return ERROR_FILE_NOT_FOUND;
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxManifestBytes) {
    Refuse(why, "the file is too large");
    return ERROR_XML_PARSE_ERROR;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return ERROR_FILE_NOT_FOUND;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after its size was taken delivers fewer bytes, and the rest of the buffer
  // would be zeros. A file of size 0 passes this test and is refused by ParseManifest as empty.
  if (static_cast<std::uint64_t>(in.gcount()) != size) {
    Refuse(why, "the file changed while it was read");
    return ERROR_XML_PARSE_ERROR;
  }
  return ParseManifest(bytes, out, why);
}

}  // namespace platform::etw
