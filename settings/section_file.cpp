/*
 * Binds one XML document to a container on its root element, for either of two XML back ends, and
 * moves whole files between disk and memory. A document starts empty or from parsed bytes,
 * serializers then work through its root container, and the result is turned back into bytes.
 * Whether the shared state holds a DOM decides how those bytes are made.
 */
#include "settings/section_file.h"

#include <stdexcept>

#include "extlib/cctool/include/cctool/serialization/libxml_container.h"
#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/xml/dom.h"
#include "tool/system/error.h"

namespace VELTA::Settings {

// Copies of a SectionDocument share one State, so a change made through one copy's root shows in
// the others.
struct SectionDocument::State {
  std::shared_ptr<platform::xml::Document> dom;  // the DOM back end only
  std::shared_ptr<IContainer> root;
};

SectionDocument SectionDocument::Create(const std::wstring& root_name, XmlBackEnd back_end,
                                        const std::wstring& namespace_uri) {
  auto state = std::make_shared<State>();
  if (back_end == XmlBackEnd::Libxml) {
    state->root = cctool::Serialization::Libxml::CreateContainer(root_name, namespace_uri);
  } else {
    state->dom = platform::xml::Document::Create();
    platform::xml::Element element = state->dom->CreateElement(root_name);
    // An empty URN leaves the attribute out instead of writing an empty xmlns.
    if (!namespace_uri.empty()) element.SetAttribute(L"xmlns", namespace_uri);
    state->dom->SetDocumentElement(element);
    state->root = cctool::Serialization::Xml::CreateContainer(element);
  }
  return SectionDocument(std::move(state));
}

SectionDocument SectionDocument::Parse(const ByteVector& bytes, const std::wstring& root_name,
                                       XmlBackEnd back_end) {
  if (back_end == XmlBackEnd::Libxml) {
    auto state = std::make_shared<State>();
    state->root =
        cctool::Serialization::Libxml::LoadContainer(bytes.data(), bytes.data() + bytes.size());
    return SectionDocument(std::move(state));
  }
  auto dom = platform::xml::Document::Create();
  // The DOM loader reports failure by its return value, so it is turned into an exception here,
  // with the parser's reason in the text.
  if (!dom->LoadBytes(bytes.data(), bytes.size()))
    throw std::runtime_error("invalid settings document: " +
                             platform::WideToUtf8(dom->parseError().reason));
  return FromDom(std::move(dom), root_name);
}

SectionDocument SectionDocument::FromDom(std::shared_ptr<platform::xml::Document> dom,
                                         const std::wstring& root_name, const char* mismatch_text) {
  auto element = dom->DocumentElement();
  if (!element) throw std::runtime_error("invalid settings document: no root element");
  const std::wstring found = element->TagName();
  // With the default text, a root "Updates" where "Prevention" is expected gives "invalid section
  // name: Updates, expected: Prevention", while "prevention" passes.
  if (!platform::EqualsNoCase(found, root_name))
    throw std::runtime_error(mismatch_text + platform::WideToUtf8(found) +
                             ", expected: " + platform::WideToUtf8(root_name));
  auto state = std::make_shared<State>();
  state->root = cctool::Serialization::Xml::CreateContainer(*element);
  // The DOM is kept beside the container because Bytes saves from it and uses its presence to tell
  // the back ends apart.
  state->dom = std::move(dom);
  return SectionDocument(std::move(state));
}

IContainer& SectionDocument::Root() const {
  // The reference is borrowed from the shared state, so it must not be used after the last copy of
  // this document is gone.
  return *state_->root;
}

ByteVector SectionDocument::Bytes() const {
  // Without a DOM the XML comes from the container itself, and a false result there becomes an
  // exception.
  if (state_->dom) return state_->dom->SaveBytes(true);
  ByteVector bytes;
  if (!cctool::Serialization::GetBinary(*state_->root, bytes, false))
    throw std::runtime_error("settings document cannot be written as XML");
  return bytes;
}

ByteVector ReadDocumentFile(const std::wstring& windows_path) {
  ByteVector bytes;
  const DWORD error = platform::fs::ReadFileBytes(windows_path, &bytes);
  // The buffer is handed back only on success, so a caller never parses the remains of a failed
  // read.
  if (error != ERROR_SUCCESS)
    error::throw_win32_error(error, __FILE__, __LINE__,
                             "cannot read file " + platform::WideToUtf8(windows_path));
  return bytes;
}

void WriteDocumentFile(const std::wstring& windows_path, const ByteVector& bytes) {
  const DWORD error = platform::fs::WriteFileBytes(windows_path, bytes.data(), bytes.size());
  if (error != ERROR_SUCCESS)
    error::throw_win32_error(error, __FILE__, __LINE__,
                             "cannot write file " + platform::WideToUtf8(windows_path));
}

}  // namespace VELTA::Settings
