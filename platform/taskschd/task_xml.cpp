/*
 * Turns the bytes of a task file into a TaskDocument: they are brought to UTF-8, the declared
 * encoding is removed, and an XML reader feeds the result to Walker. Walker keeps a stack of open
 * elements and decides from an element's position where its text belongs. Actions are created when
 * their element starts and filled in as its children end. The caller's document is assigned only
 * after the whole input has been accepted, so a refused file leaves it untouched.
 */
#include "platform/taskschd/task_xml.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/text.h"
#include "platform/xml/xmllite.h"

namespace platform::taskschd {

namespace {

// The document as UTF-8 without a byte-order mark, or nullopt when its
// UTF-16 is broken.
std::optional<std::string> AsUtf8(const std::uint8_t* data, std::size_t size) {
  auto utf16le = [](const std::uint8_t* p, std::size_t n) -> std::optional<std::string> {
    auto wide = TryUtf16LeDecode(p, n);
    if (!wide) return std::nullopt;
    return WideToUtf8(*wide);
  };
  // Byte-order marks are tried first and stripped. Little-endian UTF-16 without one is recognised
  // by a "<" followed by a zero byte, and there nothing is stripped. Everything else passes
  // through as UTF-8, to be checked by the conversion in ReadTaskXml.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) return utf16le(data + 2, size - 2);
  if (size >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
    // Big-endian units, put in little-endian order for the decoder.
    std::vector<std::uint8_t> swapped(data + 2, data + size);
    // The bytes 00 3C become 3C 00. The bound i + 1 keeps each pair inside the buffer; an odd last
    // byte stays in place.
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return utf16le(swapped.data(), swapped.size());
  }
  if (size >= 2 && data[0] == '<' && data[1] == 0) return utf16le(data, size);
  if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
    return std::string(reinterpret_cast<const char*>(data) + 3, size - 3);
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The declaration names the file's encoding ("UTF-16"); the text handed to
// the parser is UTF-8 now, so the name goes.
void DropDeclaredEncoding(std::string& text) {
  if (text.rfind("<?xml", 0) != 0) return;
  const std::size_t end = text.find("?>");
  if (end == std::string::npos) return;
  // Each position found must lie before the end of the declaration, so the word "encoding" in the
  // body is not touched. In version="1.0" encoding="UTF-16" the erase runs from the "e" through
  // the closing quote, which may be a single or a double one. A declaration that does not fit is
  // left for the parser to judge.
  const std::size_t at = text.find("encoding", 0);
  if (at == std::string::npos || at > end) return;
  std::size_t quote = text.find_first_of("\"'", at);
  if (quote == std::string::npos || quote > end) return;
  const std::size_t close = text.find(text[quote], quote + 1);
  if (close == std::string::npos || close > end) return;
  text.erase(at, close + 1 - at);
}

bool IsTrue(std::wstring_view text) {
  return text == L"true" || text == L"1";
}

// What the walk keeps while inside an element.
struct Open {
  std::wstring name;
  std::wstring text;
};

// Holds one Open per element entered and not yet left, outermost first. Use one Walker per
// document, since stack_ carries over between calls.
class Walker {
 public:
  explicit Walker(TaskDocument* task) : task_(task) {}

  HRESULT Run(xml::XmlLiteReader& reader) {
    xml::XmlNodeType type;
    HRESULT hr;
    bool root_seen = false;
    while ((hr = reader.Read(&type)) == S_OK) {
      if (type == xml::XmlNodeType_Element) {
        std::wstring name;
        reader.GetLocalName(&name);
        if (stack_.empty()) {
          if (root_seen || name != L"Task") return SCHED_E_MALFORMEDXML;
          root_seen = true;
        }
        // Asked while the reader is still on the element, before OnStart moves it to the
        // attributes.
        const bool empty = reader.IsEmptyElement();
        stack_.push_back(Open{name, {}});
        if (HRESULT r = OnStart(reader); r != S_OK) return r;
        // The reader reports no end for an empty element, so it is closed here; otherwise it would
        // stay on the stack and shift every later path.
        if (empty) {
          if (HRESULT r = OnEnd(); r != S_OK) return r;
        }
      } else if (type == xml::XmlNodeType_EndElement) {
        if (HRESULT r = OnEnd(); r != S_OK) return r;
      } else if ((type == xml::XmlNodeType_Text || type == xml::XmlNodeType_CDATA) &&
                 !stack_.empty()) {
        std::wstring value;
        reader.GetValue(&value);
        // Text may come in several pieces, with CDATA between them, and belongs to the innermost
        // open element only.
        stack_.back().text += value;
      }
    }
    // Read gives S_FALSE at the end of the input, which is not a failure and falls through to the
    // root check.
    if (FAILED(hr)) return hr;
    return root_seen ? S_OK : SCHED_E_MALFORMEDXML;
  }

 private:
  // Whether the open elements are `path` and `extra` more below it.
  bool StackIs(std::initializer_list<std::wstring_view> path, std::size_t extra) const {
    if (stack_.size() != path.size() + extra) return false;
    std::size_t i = 0;
    for (auto part : path)
      if (stack_[i++].name != part) return false;
    return true;
  }

  HRESULT OnStart(xml::XmlLiteReader& reader) {
    if (!StackIs({L"Task", L"Actions"}, 1)) return S_OK;
    const std::wstring& name = stack_.back().name;
    TaskActionRecord action;
    if (name == L"Exec") {
      action.type = TASK_ACTION_EXEC;
    } else if (name == L"ComHandler") {
      action.type = TASK_ACTION_COM_HANDLER;
    } else if (name == L"SendEmail") {
      action.type = TASK_ACTION_SEND_EMAIL;
    } else if (name == L"ShowMessage") {
      action.type = TASK_ACTION_SHOW_MESSAGE;
    } else {
      // One unknown element directly under Actions refuses the whole document.
      return SCHED_E_MALFORMEDXML;
    }
    while (reader.MoveToNextAttribute() == S_OK) {
      std::wstring attribute, value;
      reader.GetLocalName(&attribute);
      reader.GetValue(&value);
      if (attribute == L"id") action.id = value;
    }
    task_->actions.push_back(std::move(action));
    return S_OK;
  }

  HRESULT OnEnd() {
    if (stack_.empty()) return SCHED_E_MALFORMEDXML;
    const Open done = std::move(stack_.back());
    stack_.pop_back();
    // The ended element is already popped, so the stack now describes its parent. When Command
    // ends inside Exec, the stack is Task, Actions, Exec, which matches the last branch with one
    // extra; a Command nested deeper matches nothing. A repeated element overwrites the earlier
    // value.
    if (StackIs({L"Task", L"RegistrationInfo"}, 0)) {
      if (done.name == L"URI") task_->uri = done.text;
      if (done.name == L"Author") task_->author = done.text;
      if (done.name == L"Description") task_->description = done.text;
    } else if (StackIs({L"Task", L"Settings"}, 0)) {
      if (done.name == L"Hidden") task_->hidden = IsTrue(done.text);
      if (done.name == L"Enabled") task_->enabled = IsTrue(done.text);
    } else if (StackIs({L"Task", L"Actions"}, 1) && !task_->actions.empty()) {
      // A child of the action element just left.
      TaskActionRecord& action = task_->actions.back();
      // The other action types keep only their type and id.
      if (action.type == TASK_ACTION_EXEC) {
        if (done.name == L"Command") action.path = done.text;
        if (done.name == L"Arguments") action.arguments = done.text;
        if (done.name == L"WorkingDirectory") action.working_directory = done.text;
      } else if (action.type == TASK_ACTION_COM_HANDLER) {
        if (done.name == L"ClassId") action.class_id = done.text;
        if (done.name == L"Data") action.data = done.text;
      }
    }
    return S_OK;
  }

  TaskDocument* task_;
  std::vector<Open> stack_;
};

}  // namespace

HRESULT ReadTaskXml(const std::uint8_t* data, std::size_t size, TaskDocument* task) {
  if (task == nullptr || (data == nullptr && size != 0)) return E_POINTER;
  if (size > kMaxTaskFileBytes) return SCHED_E_TASK_FILE_TOO_LARGE;
  auto text = AsUtf8(data, size);
  if (!text) return SCHED_E_MALFORMEDXML;
  DropDeclaredEncoding(*text);
  auto wide = TryUtf8ToWide(*text);
  if (!wide) return SCHED_E_MALFORMEDXML;

  std::unique_ptr<xml::XmlLiteReader> reader;
  HRESULT hr = xml::CreateXmlReader(&reader);
  if (FAILED(hr)) return hr;
  // A document with a DTD is refused, so it cannot declare entities of its own.
  reader->SetProperty(xml::XmlReaderProperty_DtdProcessing, xml::DtdProcessing_Prohibit);
  hr = reader->SetInput(
      std::make_shared<xml::MemoryStream>(std::vector<std::uint8_t>(text->begin(), text->end())),
      L"utf-8");
  if (FAILED(hr)) return hr;
  TaskDocument read;
  hr = Walker(&read).Run(*reader);
  if (hr != S_OK) return hr;
  // The stored text is the converted one, without byte-order mark or declared encoding.
  read.xml = std::move(*wide);
  *task = std::move(read);
  return S_OK;
}

}  // namespace platform::taskschd
