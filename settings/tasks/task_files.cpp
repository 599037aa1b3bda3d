/*
 * Moves task settings and task results between their holders and XML files. Writing builds a new
 * document, names its root element, lets the holder fill that root and then saves the document.
 * Reading parses the file, makes a default holder for a type code and lets it deserialize from the
 * root. Settings take that code from the caller; results normally take it from the file itself,
 * and only the forensic path relies on the caller's code. Where the root name is checked, this
 * happens before a holder is made.
 */
#include "settings/tasks/task_files.h"

#include <limits>
#include <stdexcept>

#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/xml/dom.h"
#include "settings/namespace_urns.h"

namespace VELTA::BL::detail {

namespace {

using platform::xml::Document;
using platform::xml::Element;

// Exception texts are narrow strings, so wide paths, names and parser reasons pass through here
// first.
std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// Parses the file; the document element is returned with its document.
std::pair<std::shared_ptr<Document>, Element> LoadDocument(const std::wstring& path) {
  auto document = Document::Create();
  // Load reports failure by its return value and leaves the reason in the document; both become
  // one exception that names the path.
  if (!document->Load(path)) {
    throw std::runtime_error("unable to parse task file, path=" + Narrow(path) + ": " +
                             Narrow(document->parseError().reason));
  }
  auto root = document->DocumentElement();
  if (!root) throw std::runtime_error("task file without a root element, path=" + Narrow(path));
  // The shared document travels with the root, so callers hold on to it for as long as they read
  // from the element.
  return {document, *root};
}

// A template because settings and results have separate holder types; all it needs of Holder is a
// const SerializeStored that takes a container.
template <class Holder>
void SaveDocument(const Holder& holder, const std::wstring& path, const std::wstring& root_name) {
  auto document = Document::Create();
  auto root = document->CreateElement(root_name);
  root.SetAttribute(L"xmlns", kSettingsNamespaceUrn);
  document->SetDocumentElement(root);
  holder.SerializeStored(*cctool::Serialization::Xml::CreateContainer(root));
  document->Save(path, true);
}

// Decimal digits only, within 32 bits.
bool ParseTaskType(const std::wstring& text, std::uint32_t& type) {
  // Ten digits are enough for 4294967295, the largest 32-bit value, and keep the 64-bit sum from
  // overflowing, as it can reach 9999999999 at most. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  // 4294967296 has ten digits and gets this far; without this test the cast would turn it into 0.
  // The output is written only on success.
  if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  type = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

void SaveTaskSettings(const Settings::TaskSettingsHolderBase& holder, const std::wstring& path,
                      const std::wstring& root_name) {
  SaveDocument(holder, path, root_name);
}

void SaveTaskSettings(const Settings::TaskSettingsHolderBase& holder, const std::wstring& path) {
  SaveDocument(holder, path, TaskTypeToString(holder.GetTaskType()));
}

std::shared_ptr<Settings::TaskSettingsHolderBase> LoadTaskSettings(
    const std::wstring& path, std::uint32_t type, const std::wstring& expected_root_name) {
  auto [document, root] = LoadDocument(path);
  const std::wstring root_name = root.TagName();
  // Comes before the holder is made, so a file of another task type is refused before its fields
  // are read.
  if (!platform::EqualsNoCase(root_name, expected_root_name)) {
    throw std::runtime_error("invalid task root name: " + Narrow(root_name) +
                             ", expected: " + Narrow(expected_root_name));
  }
  auto holder = CreateDefaultTaskSettingsHolder(type);
  holder->DeserializeStored(*cctool::Serialization::Xml::CreateContainer(root));
  return holder;
}

std::shared_ptr<Settings::TaskSettingsHolderBase> LoadTaskSettings(const std::wstring& path,
                                                                   std::uint32_t type) {
  // Expects the name that the two-argument SaveTaskSettings writes. A file saved under some other
  // root name has to be loaded with that name through the overload above.
  return LoadTaskSettings(path, type, TaskTypeToString(type));
}

void SaveTaskResultToTemporaryFileFast(const Settings::TaskResultHolderBase& holder,
                                       const std::wstring& path) {
  SaveDocument(holder, path, TaskTypeToString(holder.GetTaskType()));
}

std::shared_ptr<Settings::TaskResultHolderBase> LoadTaskResult(const std::wstring& path) {
  // Tested first so that a missing file gets its own message, distinct from that of a file that
  // does not parse.
  if (!platform::fs::PathExists(path))
    throw std::runtime_error("task's result file not found, path=" + Narrow(path));
  auto [document, root] = LoadDocument(path);
  const std::wstring root_name = root.TagName();

  // The type code sits inside the result's envelope element, so finding it takes two lookups; if
  // either finds nothing, this stays empty.
  std::optional<Element> type_element;
  if (auto envelope = root.SelectSingleNode(Settings::kTaskResultTag.name))
    type_element = envelope->SelectSingleNode(L"TaskType");
  std::uint32_t type = 0;
  // Text that is empty, signed or padded with blanks is treated like a missing element.
  if (!type_element || !ParseTaskType(type_element->Text(), type)) {
    throw std::runtime_error("Invalid format of task result rootName=" + Narrow(root_name) +
                             ": unknown type info");
  }
  const std::wstring type_name = TaskTypeToString(type);
  // The file states its type twice, as a code and as the root name, and the two must agree before
  // the code picks the holder.
  if (!platform::EqualsNoCase(root_name, type_name)) {
    throw std::runtime_error("Invalid task root name: " + Narrow(root_name) +
                             ", expected: " + Narrow(type_name));
  }
  auto holder = CreateDefaultTaskResultHolder(type);
  holder->DeserializeStored(*cctool::Serialization::Xml::CreateContainer(root));
  return holder;
}

std::shared_ptr<Settings::TaskResultHolderBase> LoadTaskResultFast(const std::wstring& path,
                                                                   std::uint32_t type) {
  // For the other types the argument serves just this test: the file's own TaskType code picks the
  // holder.
  if (type != TaskType::GetForensic) return LoadTaskResult(path);
  // Forensic results are large: they are parsed once and read as they stand,
  // with no look at the root element's name.
  auto [document, root] = LoadDocument(path);
  auto holder = CreateDefaultTaskResultHolder(type);
  holder->DeserializeStored(*cctool::Serialization::Xml::CreateContainer(root));
  return holder;
}

}  // namespace VELTA::BL::detail
