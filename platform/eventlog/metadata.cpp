// Publisher and event metadata from the installed manifests, and EvtFormatMessage.
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/eventlog/objects.h"

namespace platform::eventlog {

using namespace detail;

namespace {

// Reported as the message id where there is no message: for the publisher itself and for events
// without a message text.
constexpr DWORD kNoMessage = 0xFFFFFFFF;

// Counts the elements behind an array handle. EvtGetObjectArrayProperty uses it as the bound for
// its index, so it must look at the same list as ElementValue. An unknown property counts as 0,
// which lets no index through.
DWORD ArraySize(const ObjectArray& a) {
  const auto& p = a.publisher->provider;
  switch (a.property) {
    case EvtPublisherMetadataChannelReferences:
      return static_cast<DWORD>(p.channels.size());
    case EvtPublisherMetadataLevels:
      return static_cast<DWORD>(p.levels.size());
    case EvtPublisherMetadataTasks:
      return static_cast<DWORD>(p.tasks.size());
    case EvtPublisherMetadataOpcodes:
      return static_cast<DWORD>(p.opcodes.size());
    case EvtPublisherMetadataKeywords:
      return static_cast<DWORD>(p.keywords.size());
  }
  return 0;
}

// The array property owning an element property id, or 0 when none.
DWORD OwnerOf(DWORD property) {
  // The range tests rely on the enum's order, in which an array's element ids directly follow the
  // array's own id. Levels is 12 and its elements are 13 to 15, so 14 belongs to Levels.
  if (property >= EvtPublisherMetadataChannelReferencePath &&
      property <= EvtPublisherMetadataChannelReferenceMessageID) {
    return EvtPublisherMetadataChannelReferences;
  }
  if (property >= EvtPublisherMetadataLevelName && property <= EvtPublisherMetadataLevelMessageID) {
    return EvtPublisherMetadataLevels;
  }
  if (property >= EvtPublisherMetadataTaskName && property <= EvtPublisherMetadataTaskMessageID) {
    return EvtPublisherMetadataTasks;
  }
  if (property >= EvtPublisherMetadataOpcodeName &&
      property <= EvtPublisherMetadataOpcodeMessageID) {
    return EvtPublisherMetadataOpcodes;
  }
  if (property >= EvtPublisherMetadataKeywordName &&
      property <= EvtPublisherMetadataKeywordMessageID) {
    return EvtPublisherMetadataKeywords;
  }
  // No array object is created with property 0, so this result matches none and the request is
  // refused.
  return 0;
}

// Adds one property of one array element to the builder. It does not check the index, so the
// caller must first have compared it with ArraySize, and the property with OwnerOf. A false return
// means that the array has no such property.
bool ElementValue(const ObjectArray& a, DWORD property, DWORD index, VariantBuilder* b) {
  const auto& p = a.publisher->provider;
  if (a.property == EvtPublisherMetadataChannelReferences) {
    const auto& c = p.channels[index];
    switch (property) {
      case EvtPublisherMetadataChannelReferencePath:
        b->String(c.name);
        return true;
      case EvtPublisherMetadataChannelReferenceIndex:
        // The index reported is the channel's position in this array, not a number from the
        // manifest.
        b->Scalar(EvtVarTypeUInt32, index);
        return true;
      case EvtPublisherMetadataChannelReferenceID:
        b->Scalar(EvtVarTypeUInt32, c.value);
        return true;
      case EvtPublisherMetadataChannelReferenceFlags:
        b->Scalar(EvtVarTypeUInt32, 0);
        return true;
      case EvtPublisherMetadataChannelReferenceMessageID:
        b->Scalar(EvtVarTypeUInt32, c.message_id);
        return true;
    }
    return false;
  }
  // The other four kinds share one item type, so they differ just in the list chosen here.
  // Channels were handled above, which leaves keywords for the default case.
  const std::vector<etw::ManifestItem>* items = nullptr;
  switch (a.property) {
    case EvtPublisherMetadataLevels:
      items = &p.levels;
      break;
    case EvtPublisherMetadataTasks:
      items = &p.tasks;
      break;
    case EvtPublisherMetadataOpcodes:
      items = &p.opcodes;
      break;
    default:
      items = &p.keywords;
  }
  const auto& item = (*items)[index];
  // The name comes first in each of these groups: for tasks (16) the name is 17, and 17 - (16 + 1)
  // = 0. A new id placed before a name in the enum would break this.
  const DWORD first = property - (a.property + 1);  // 0 name, then per kind
  if (first == 0) {
    b->String(item.name);
    return true;
  }
  if (a.property == EvtPublisherMetadataTasks && property == EvtPublisherMetadataTaskEventGuid) {
    // A task's event GUID is answered with Null instead of an error, so a caller that walks
    // through the task properties can go on.
    b->Null();
    return true;
  }
  const bool is_message = property == EvtPublisherMetadataLevelMessageID ||
                          property == EvtPublisherMetadataTaskMessageID ||
                          property == EvtPublisherMetadataOpcodeMessageID ||
                          property == EvtPublisherMetadataKeywordMessageID;
  if (is_message) {
    b->Scalar(EvtVarTypeUInt32, item.message_id);
  } else if (a.property == EvtPublisherMetadataKeywords) {
    // Keywords are bits of a 64-bit mask, so they need the wide type; the values of levels and
    // tasks fit in 32 bits.
    b->Scalar(EvtVarTypeUInt64, item.value);
  } else if (a.property == EvtPublisherMetadataOpcodes) {
    // An opcode value carries the opcode in its high word and the task in the low word.
    b->Scalar(EvtVarTypeUInt32, item.value << 16);
  } else {
    b->Scalar(EvtVarTypeUInt32, item.value);
  }
  return true;
}

// Writes the built values to the caller's buffer and turns an error code from WriteTo into the
// FALSE result and last error that the API functions return.
BOOL Deliver(const VariantBuilder& b, DWORD buffer_size, EVT_VARIANT* buffer, DWORD* used) {
  if (DWORD rc = b.WriteTo(buffer, buffer_size, used); rc != ERROR_SUCCESS) return FailCall(rc);
  return TRUE;
}

// Copies a text to the caller and reports its length in UTF-16 units with the terminator, so "abc"
// needs 4. The length is stored before the buffer is tested, which lets a caller ask with a null
// buffer, allocate and call again.
BOOL DeliverText(const std::u16string& text, DWORD buffer_size, char16_t* buffer, DWORD* used) {
  const std::size_t units = text.size() + 1;
  // The length is reported in a DWORD, and a cut-off count would make the caller allocate too
  // little.
  if (units > 0xFFFFFFFFu) return FailCall(ERROR_ARITHMETIC_OVERFLOW);
  *used = static_cast<DWORD>(units);
  if (!buffer || buffer_size < units) return FailCall(ERROR_INSUFFICIENT_BUFFER);
  // Copied by length, not up to the first NUL, because a list of keyword texts has NULs inside it.
  std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
  buffer[text.size()] = u'\0';
  return TRUE;
}

// Looks up a message text by id. A missing id gives nothing, which EvtFormatMessage turns into
// ERROR_EVT_MESSAGE_NOT_FOUND.
std::optional<std::u16string> MessageById(const etw::ManifestProvider& p, DWORD id) {
  auto it = p.messages.find(id);
  if (it == p.messages.end()) return std::nullopt;
  return it->second;
}

// Gives the text of a value passed in by the caller of EvtFormatMessage. Pointer types are
// followed according to their kind, and a null pointer gives an empty text; other types are handed
// to ValueText as raw bytes.
std::u16string VariantText(const EVT_VARIANT& v) {
  EventValue value;
  value.type = v.Type;
  switch (v.Type) {
    case EvtVarTypeString:
      return v.StringVal ? std::u16string(v.StringVal) : std::u16string();
    case EvtVarTypeSid:
    case EvtVarTypeBinary:
    case EvtVarTypeGuid:
    case EvtVarTypeAnsiString:
      // Sizes of pointed-to data are not in the variant: only GUIDs are fixed.
      if (v.Type == EvtVarTypeGuid && v.GuidVal) {
        return ToUtf16(FormatGuid(*v.GuidVal));
      }
      if (v.Type == EvtVarTypeAnsiString && v.AnsiStringVal) {
        return ToUtf16(Utf8ToWide(v.AnsiStringVal));
      }
      if (v.Type == EvtVarTypeBinary && v.BinaryVal) {
        // For binary data Count is taken as the number of bytes.
        value.bytes.assign(v.BinaryVal, v.BinaryVal + v.Count);
        return ValueText(value);
      }
      // Reached by SIDs, whose length is not known here, and by null pointers. The empty text
      // still takes its place in the insert list, so later inserts keep their numbers.
      return u"";
    default:
      value.bytes.resize(8);
      // The union's full 8 bytes are copied whichever member is set; a narrower value lies in the
      // first bytes.
      std::memcpy(value.bytes.data(), &v.UInt64Val, 8);
      return ValueText(value);
  }
}

// The number an integer value holds, as a map looks it up; nothing for a
// value of any other type. Signed values keep their width's bits.
std::optional<std::uint64_t> IntegerOf(DWORD type, const void* bytes, std::size_t size) {
  std::size_t width = 0;
  switch (type) {
    case EvtVarTypeSByte:
    case EvtVarTypeByte:
      width = 1;
      break;
    case EvtVarTypeInt16:
    case EvtVarTypeUInt16:
      width = 2;
      break;
    case EvtVarTypeInt32:
    case EvtVarTypeUInt32:
    case EvtVarTypeHexInt32:
      width = 4;
      break;
    case EvtVarTypeInt64:
    case EvtVarTypeUInt64:
    case EvtVarTypeHexInt64:
      width = 8;
      break;
    default:
      return std::nullopt;
  }
  // A stored value may be shorter than its type calls for. This test keeps the copy inside it, and
  // also covers an empty value, whose data pointer may be null.
  if (size < width) return std::nullopt;
  // Zeroed first, since the copy fills just the low bytes. A signed byte of -1 therefore gives 255
  // and not a sign-extended 64-bit number.
  std::uint64_t v = 0;
  std::memcpy(&v, bytes, width);  // little-endian, as values are kept
  return v;
}

// Insert `index` of the event's message: a field shown through a value map
// gives its entry's text; an unmapped value, or one without an entry, its own.
std::u16string Insert(const etw::ManifestProvider& p, const etw::ManifestEvent& event,
                      std::size_t index, std::optional<std::uint64_t> number,
                      std::u16string plain) {
  // A plain text is returned when the value is not an integer or lies beyond the template's
  // top-level fields, as happens when a record holds more values than the template describes.
  if (!number || index >= event.top_level || index >= event.properties.size()) return plain;
  const auto& property = event.properties[index];
  if (property.map_name.empty()) return plain;
  const auto* map = etw::FindValueMap(p, property.map_name);
  if (!map) return plain;
  // A number the map has no text for falls back to the plain text, so no value is lost from the
  // message.
  return etw::MappedText(*map, *number).value_or(std::move(plain));
}

}  // namespace

// Expands a message in one pass from left to right. Inserted texts are not scanned again, so a
// "%2" inside an insert stays as it is: "%1 by %2" with "a%2" and "b" gives "a%2 by b". In each
// branch i must end on the last character used, because the loop then steps past it.
std::u16string detail::ExpandInserts(std::u16string_view m,
                                     const std::vector<std::u16string>& inserts) {
  std::u16string out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // A percent sign at the very end has nothing after it and is copied as text; this test also
    // makes reading the next character valid.
    if (m[i] != u'%' || i + 1 >= m.size()) {
      out.push_back(m[i]);
      continue;
    }
    const char16_t next = m[i + 1];
    if (next == u'%') {
      // "%%n" names a parameter message file, which the host does not have.
      if (i + 2 < m.size() && m[i + 2] >= u'0' && m[i + 2] <= u'9') {
        // Both signs are kept and the digit follows as ordinary text, so "%%5" comes out
        // unchanged, while "100%%" becomes "100%".
        out += u"%%";
      } else {
        out.push_back(u'%');
      }
      ++i;
    } else if (next == u'n') {
      out += u"\r\n";
      ++i;
    } else if (next == u't') {
      out.push_back(u'\t');
      ++i;
    } else if (next >= u'1' && next <= u'9') {
      std::size_t j = i + 1;
      unsigned n = 0;
      // Takes two digits at most, so "%123" is insert 12 followed by the text "3", and the number
      // cannot exceed 99.
      while (j < m.size() && j < i + 3 && m[j] >= u'0' && m[j] <= u'9') {
        n = n * 10 + static_cast<unsigned>(m[j] - u'0');
        ++j;
      }
      // A printf format between bangs ("%1!s!") is the insert's own type: skip it.
      if (j < m.size() && m[j] == u'!') {
        auto end = m.find(u'!', j + 1);
        // Without a closing bang j stays on the first one, which is then copied as ordinary text.
        if (end != std::u16string_view::npos) j = end + 1;
      }
      if (n >= 1 && n <= inserts.size()) {
        out += inserts[n - 1];
      } else {
        // A number with no matching insert keeps its whole placeholder, format included: with two
        // inserts "%3!s!" appears as written.
        out += m.substr(i, j - i);
      }
      // One less than the first unread character, as the loop adds it back.
      i = j - 1;
    } else {
      // For any other character, such as in "%0" or "%x", the percent sign is copied alone and the
      // next round handles what follows it.
      out.push_back(m[i]);
    }
  }
  return out;
}

// Looks the publisher up by name and keeps its description in a new object, so later calls on the
// handle work from that and do not search again.
EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, const wchar_t* publisher_id,
                                    const wchar_t* log_file_path, DWORD /*locale*/, DWORD flags) {
  return GuardedCall<EVT_HANDLE>(nullptr, [&]() -> EVT_HANDLE {
    if (auto code = TakeFailure("EvtOpenPublisherMetadata")) return FailCall(*code), nullptr;
    if (session || log_file_path) return FailCall(ERROR_NOT_SUPPORTED), nullptr;
    if (!publisher_id || flags) return FailCall(ERROR_INVALID_PARAMETER), nullptr;
    auto provider = FindPublisher(ToUtf16(publisher_id));
    if (!provider) return FailCall(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND), nullptr;
    auto metadata = std::make_shared<PublisherMetadata>();
    metadata->provider = std::move(*provider);
    return InsertHandle(metadata);
  });
}

// Delivers one property of a publisher. Single values are written straight to the buffer; the five
// list properties instead deliver a handle to an ObjectArray, which EvtGetObjectArraySize and
// EvtGetObjectArrayProperty then read.
BOOL EvtGetPublisherMetadataProperty(EVT_HANDLE publisher_metadata, DWORD property_id, DWORD flags,
                                     DWORD buffer_size, EVT_VARIANT* buffer, DWORD* buffer_used) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("EvtGetPublisherMetadataProperty")) return FailCall(*code);
    auto metadata = ReferenceHandleAs<PublisherMetadata>(publisher_metadata);
    if (!metadata) return FailCall(ERROR_INVALID_HANDLE);
    if (!buffer_used || flags || (buffer_size && !buffer)) return FailCall(ERROR_INVALID_PARAMETER);
    VariantBuilder b;
    switch (property_id) {
      case EvtPublisherMetadataPublisherGuid: {
        const GUID& g = metadata->provider.guid;
        b.Bytes(EvtVarTypeGuid,
                std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&g),
                                          reinterpret_cast<const std::uint8_t*>(&g) + 16),
                0);
        break;
      }
      case EvtPublisherMetadataResourceFilePath:
      case EvtPublisherMetadataParameterFilePath:
      case EvtPublisherMetadataMessageFilePath:
      case EvtPublisherMetadataHelpLink:
        // These properties are known but have no value here, so the call succeeds with Null.
        b.Null();
        break;
      case EvtPublisherMetadataPublisherMessageID:
        b.Scalar(EvtVarTypeUInt32, kNoMessage);
        break;
      case EvtPublisherMetadataChannelReferences:
      case EvtPublisherMetadataLevels:
      case EvtPublisherMetadataTasks:
      case EvtPublisherMetadataOpcodes:
      case EvtPublisherMetadataKeywords: {
        // Sized first: the array handle is made only when the value is delivered.
        b.Handle(nullptr);
        // The null handle stands in for the real one to find the size. If the room is too small,
        // the caller learns the size and no handle is left open that it never received.
        if (buffer_size < b.size()) return Deliver(b, buffer_size, buffer, buffer_used);
        auto array = std::make_shared<ObjectArray>();
        // The array shares ownership of the publisher object, so it stays usable after the
        // publisher's handle is closed. Event enumerations and the events they give do the same.
        array->publisher = metadata;
        array->property = property_id;
        VariantBuilder with_handle;
        with_handle.Handle(InsertHandle(array));
        return Deliver(with_handle, buffer_size, buffer, buffer_used);
      }
      default:
        // Element ids such as a level's name end here too: they need an array handle and an index.
        return FailCall(ERROR_INVALID_PARAMETER);
    }
    return Deliver(b, buffer_size, buffer, buffer_used);
  });
}

BOOL EvtGetObjectArraySize(EVT_HANDLE object_array, DWORD* array_size) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("EvtGetObjectArraySize")) return FailCall(*code);
    auto array = ReferenceHandleAs<ObjectArray>(object_array);
    if (!array) return FailCall(ERROR_INVALID_HANDLE);
    if (!array_size) return FailCall(ERROR_INVALID_PARAMETER);
    *array_size = ArraySize(*array);
    return TRUE;
  });
}

BOOL EvtGetObjectArrayProperty(EVT_HANDLE object_array, DWORD property_id, DWORD array_index,
                               DWORD flags, DWORD buffer_size, EVT_VARIANT* buffer,
                               DWORD* buffer_used) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("EvtGetObjectArrayProperty")) return FailCall(*code);
    auto array = ReferenceHandleAs<ObjectArray>(object_array);
    if (!array) return FailCall(ERROR_INVALID_HANDLE);
    if (!buffer_used || flags || (buffer_size && !buffer)) return FailCall(ERROR_INVALID_PARAMETER);
    // Refuses, for example, a task's name asked of the levels array. Together with the index test
    // below it meets what ElementValue relies on.
    if (OwnerOf(property_id) != array->property) return FailCall(ERROR_INVALID_PARAMETER);
    if (array_index >= ArraySize(*array)) return FailCall(ERROR_INVALID_PARAMETER);
    VariantBuilder b;
    if (!ElementValue(*array, property_id, array_index, &b))
      return FailCall(ERROR_INVALID_PARAMETER);
    return Deliver(b, buffer_size, buffer, buffer_used);
  });
}

// Creates a cursor over the publisher's events, which EvtNextEventMetadata moves forward; opening
// another enumeration is the way to start again.
EVT_HANDLE EvtOpenEventMetadataEnum(EVT_HANDLE publisher_metadata, DWORD flags) {
  return GuardedCall<EVT_HANDLE>(nullptr, [&]() -> EVT_HANDLE {
    if (auto code = TakeFailure("EvtOpenEventMetadataEnum")) return FailCall(*code), nullptr;
    auto metadata = ReferenceHandleAs<PublisherMetadata>(publisher_metadata);
    if (!metadata) return FailCall(ERROR_INVALID_HANDLE), nullptr;
    if (flags) return FailCall(ERROR_INVALID_PARAMETER), nullptr;
    auto e = std::make_shared<EventMetadataEnum>();
    e->publisher = metadata;
    return InsertHandle(e);
  });
}

EVT_HANDLE EvtNextEventMetadata(EVT_HANDLE event_metadata_enum, DWORD flags) {
  return GuardedCall<EVT_HANDLE>(nullptr, [&]() -> EVT_HANDLE {
    if (auto code = TakeFailure("EvtNextEventMetadata")) return FailCall(*code), nullptr;
    auto e = ReferenceHandleAs<EventMetadataEnum>(event_metadata_enum);
    if (!e) return FailCall(ERROR_INVALID_HANDLE), nullptr;
    if (flags) return FailCall(ERROR_INVALID_PARAMETER), nullptr;
    const auto& events = e->publisher->provider.events;
    // The cursor does not move at the end, so further calls give the same error.
    if (e->next >= events.size()) return FailCall(ERROR_NO_MORE_ITEMS), nullptr;
    auto m = std::make_shared<EventMetadata>();
    m->publisher = e->publisher;
    // The event description is taken over into the new object and the cursor moves on, so objects
    // already handed out are unaffected by later steps.
    m->event = events[e->next++];
    return InsertHandle(m);
  });
}

// Delivers one property of an event description. The numeric ones are widened to UInt32, whatever
// their size in the event's header, except for the keyword mask, which needs 64 bits.
BOOL EvtGetEventMetadataProperty(EVT_HANDLE event_metadata, DWORD property_id, DWORD flags,
                                 DWORD buffer_size, EVT_VARIANT* buffer, DWORD* buffer_used) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("EvtGetEventMetadataProperty")) return FailCall(*code);
    auto m = ReferenceHandleAs<EventMetadata>(event_metadata);
    if (!m) return FailCall(ERROR_INVALID_HANDLE);
    if (!buffer_used || flags || (buffer_size && !buffer)) return FailCall(ERROR_INVALID_PARAMETER);
    const auto& ev = m->event;
    VariantBuilder b;
    switch (property_id) {
      case EventMetadataEventID:
        b.Scalar(EvtVarTypeUInt32, ev.id);
        break;
      case EventMetadataEventVersion:
        b.Scalar(EvtVarTypeUInt32, ev.version);
        break;
      case EventMetadataEventChannel:
        b.Scalar(EvtVarTypeUInt32, ev.channel);
        break;
      case EventMetadataEventLevel:
        b.Scalar(EvtVarTypeUInt32, ev.level);
        break;
      case EventMetadataEventOpcode:
        b.Scalar(EvtVarTypeUInt32, ev.opcode);
        break;
      case EventMetadataEventTask:
        b.Scalar(EvtVarTypeUInt32, ev.task);
        break;
      case EventMetadataEventKeyword:
        b.Scalar(EvtVarTypeHexInt64, ev.keyword);
        break;
      case EventMetadataEventMessageID:
        // The id is derived from the event's id, but just if there is a text to find under it;
        // otherwise the caller gets the no-message value.
        b.Scalar(EvtVarTypeUInt32, ev.message.empty() ? kNoMessage : etw::EventMessageId(ev.id));
        break;
      case EventMetadataEventTemplate:
        if (ev.template_xml.empty()) {
          b.Null();
        } else {
          b.String(ev.template_xml);
        }
        break;
      default:
        return FailCall(ERROR_INVALID_PARAMETER);
    }
    return Deliver(b, buffer_size, buffer, buffer_used);
  });
}

// Finds a text and delivers it in three steps: resolve the handles, settle which publisher's
// messages to use, then let the flag choose the text. An empty optional after the switch means
// that there is no such message.
BOOL EvtFormatMessage(EVT_HANDLE publisher_metadata, EVT_HANDLE event, DWORD message_id,
                      DWORD value_count, const EVT_VARIANT* values, DWORD flags, DWORD buffer_size,
                      char16_t* buffer, DWORD* buffer_used) {
  return GuardedCall<BOOL>(FALSE, [&]() -> BOOL {
    if (auto code = TakeFailure("EvtFormatMessage")) return FailCall(*code);
    if (!buffer_used || (value_count && !values) || (buffer_size && !buffer)) {
      return FailCall(ERROR_INVALID_PARAMETER);
    }
    auto metadata = ReferenceHandleAs<PublisherMetadata>(publisher_metadata);
    // A null handle is allowed and means that the event's own publisher is used; a handle that is
    // given but does not resolve is an error.
    if (publisher_metadata && !metadata) return FailCall(ERROR_INVALID_HANDLE);
    std::shared_ptr<EventObject> ev;
    // A lookup by message id needs no event. It does need a metadata handle then, because without
    // an event there is no publisher name to fall back on.
    if (flags != EvtFormatMessageId) {
      ev = ReferenceHandleAs<EventObject>(event);
      if (!ev) return FailCall(ERROR_INVALID_HANDLE);
    }
    // Answered before the publisher is looked up, so an event whose publisher is not installed can
    // still be shown as XML.
    if (flags == EvtFormatMessageXml)
      return DeliverText(RenderXml(ev->record), buffer_size, buffer, buffer_used);
    // Without metadata handle the publisher is the event's own.
    std::optional<etw::ManifestProvider> own;
    const etw::ManifestProvider* p = metadata ? &metadata->provider : nullptr;
    if (!p && ev) {
      // The result is kept in a variable outside this block because p points into it until the
      // text is built.
      own = FindPublisher(ev->record.provider);
      if (own) p = &*own;
    }
    if (!p) return FailCall(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
    std::optional<std::u16string> text;
    switch (flags) {
      case EvtFormatMessageId:
        text = MessageById(*p, message_id);
        break;
      case EvtFormatMessageEvent: {
        const auto& r = ev->record;
        const etw::ManifestEvent* event = nullptr;
        for (const auto& e : p->events) {
          // Both id and version must match. The loop runs on after a match, so if several events
          // with a text match, the last one is used.
          if (e.id == r.event_id && e.version == r.version && !e.message.empty()) event = &e;
        }
        if (!event) break;
        // Inserts follow the template's fields by position, the caller's values as
        // well as the event's own.
        std::vector<std::u16string> inserts;
        // Values from the caller replace the event's own completely; the two are not mixed, even
        // when fewer are given than the message uses.
        if (value_count) {
          for (DWORD i = 0; i < value_count; ++i) {
            const auto& v = values[i];
            // An array has no single number to look up in a value map, so it goes in as text.
            const auto number = (v.Type & EVT_VARIANT_TYPE_ARRAY)
                                    ? std::nullopt
                                    : IntegerOf(v.Type, &v.UInt64Val, sizeof v.UInt64Val);
            inserts.push_back(Insert(*p, *event, i, number, VariantText(v)));
          }
        } else {
          for (std::size_t i = 0; i < r.values.size(); ++i) {
            const auto& v = r.values[i];
            inserts.push_back(Insert(
                *p, *event, i, IntegerOf(v.type, v.bytes.data(), v.bytes.size()), ValueText(v)));
          }
        }
        text = ExpandInserts(event->message, inserts);
        break;
      }
      case EvtFormatMessageLevel:
        text = MessageById(*p, etw::LevelMessageId(ev->record.level));
        break;
      case EvtFormatMessageTask:
        text = MessageById(*p, etw::TaskMessageId(ev->record.task));
        break;
      case EvtFormatMessageOpcode:
        text = MessageById(*p, etw::OpcodeMessageId(ev->record.opcode));
        break;
      case EvtFormatMessageChannel:
        for (const auto& c : p->channels) {
          // Channel names are compared without case. A channel whose message id has no text leaves
          // the result empty.
          if (EqualsNoCase(FromUtf16(c.name), FromUtf16(ev->record.channel))) {
            text = MessageById(*p, c.message_id);
          }
        }
        break;
      case EvtFormatMessageKeyword: {
        std::u16string all;
        for (const auto& k : p->keywords) {
          // A keyword counts when all its bits are set: one of 0x6 does not match an event with
          // 0x4. Zero is left out, as it would match any event.
          if (k.value && (ev->record.keywords & k.value) == k.value) {
            // Each text is followed by a NUL as separator; keywords without a message are skipped.
            if (auto t = MessageById(*p, k.message_id)) all += *t + u'\0';
          }
        }
        // The last separator is dropped because DeliverText adds the terminator: for "A" and "B"
        // it receives A, NUL, B and reports 4 units. With no text at all the result stays empty
        // and the call fails.
        if (!all.empty()) text = all.substr(0, all.size() - 1);
        break;
      }
      case EvtFormatMessageProvider:
        if (!p->message.empty()) text = p->message;
        break;
      default:
        return FailCall(ERROR_INVALID_PARAMETER);
    }
    if (!text) return FailCall(ERROR_EVT_MESSAGE_NOT_FOUND);
    return DeliverText(*text, buffer_size, buffer, buffer_used);
  });
}

}  // namespace platform::eventlog
