// Section and policy files of the settings store: one XML document per section
// (plain form) or policy (policy form), whose root element carries the
// section's name. Two XML back ends write the same element layout and read
// each other's documents: the DOM container, and the libxml2 container that
// the store uses for the Prevention section and its policy (read into memory
// and parsed in one go, for a rule list that can be long).
//
// Secret fields (secrets.h) are written protected and opened on load; a file
// that still holds a secret in clear (written before secrets were protected)
// reads, and the load reports it so that the store saves the file again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "settings/serialization/conventions.h"
#include "settings/serialization/secrets.h"

namespace platform::xml {
class Document;
}

namespace VELTA::Settings {

enum class XmlBackEnd { Dom, Libxml };

inline constexpr std::uint32_t kPreventionSectionId = 22;

// The back end the store uses for a section's file and for its policy file.
constexpr XmlBackEnd SectionFileBackEnd(std::uint32_t section_id) {
  return section_id == kPreventionSectionId ? XmlBackEnd::Libxml : XmlBackEnd::Dom;
}

// One XML document bound to a container on its root element.
class SectionDocument {
 public:
  // The root element carries namespace_uri (the store's settings or policy
  // namespace URN) as its default namespace when not empty; readers ignore it.
  static SectionDocument Create(const std::wstring& root_name, XmlBackEnd back_end,
                                const std::wstring& namespace_uri = std::wstring());
  // Raises std::runtime_error for a document that does not parse. The DOM path
  // also refuses another root name (compared without regard to case) with
  // "invalid section name: " + found + ", expected: " + root_name; the libxml2
  // path, which reads only the Prevention files, takes any root.
  static SectionDocument Parse(const ByteVector& bytes, const std::wstring& root_name,
                               XmlBackEnd back_end);
  // A document already parsed through the DOM (the settings store reads its
  // files with its own error rules), with the same root name check; the
  // message starts with mismatch_text.
  static SectionDocument FromDom(std::shared_ptr<platform::xml::Document> dom,
                                 const std::wstring& root_name,
                                 const char* mismatch_text = "invalid section name: ");

  IContainer& Root() const;
  // The document as UTF-8 with the XML declaration.
  ByteVector Bytes() const;

 private:
  struct State;
  explicit SectionDocument(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ---- documents ------------------------------------------------------------------------------

template <class S>
ByteVector WriteSectionDocument(const S& settings, const std::wstring& root_name,
                                XmlBackEnd back_end,
                                const std::wstring& namespace_uri = std::wstring()) {
  S stored(settings);
  ProtectSecrets(stored);
  SectionDocument document = SectionDocument::Create(root_name, back_end, namespace_uri);
  Serialize(stored, document.Root());
  return document.Bytes();
}

// Fills settings only when the whole document was read. Returns true when a
// secret was stored in clear.
template <class S>
bool ReadSectionDocument(S& settings, const ByteVector& bytes, const std::wstring& root_name,
                         XmlBackEnd back_end) {
  SectionDocument document = SectionDocument::Parse(bytes, root_name, back_end);
  S read(settings);
  Deserialize(read, document.Root());
  const bool clear_found = UnprotectSecrets(read);
  settings = std::move(read);
  return clear_found;
}

template <class P>
ByteVector WritePolicyDocument(const P& policy, const std::wstring& root_name, XmlBackEnd back_end,
                               const std::wstring& namespace_uri = std::wstring()) {
  P stored(policy);
  ProtectSecrets(stored);
  SectionDocument document = SectionDocument::Create(root_name, back_end, namespace_uri);
  SerializePolicy(stored, document.Root());
  return document.Bytes();
}

template <class P>
bool ReadPolicyDocument(P& policy, const ByteVector& bytes, const std::wstring& root_name,
                        XmlBackEnd back_end) {
  SectionDocument document = SectionDocument::Parse(bytes, root_name, back_end);
  P read(policy);
  DeserializePolicy(read, document.Root());
  const bool clear_found = UnprotectSecrets(read);
  policy = std::move(read);
  return clear_found;
}

// ---- files ----------------------------------------------------------------------------------

// Whole-file reads and writes by Windows path; a failure raises
// error::win32exception with the Windows error code.
ByteVector ReadDocumentFile(const std::wstring& windows_path);
void WriteDocumentFile(const std::wstring& windows_path, const ByteVector& bytes);

template <class S>
void SaveSectionFile(const std::wstring& windows_path, const S& settings,
                     const std::wstring& section_name, XmlBackEnd back_end,
                     const std::wstring& namespace_uri = std::wstring()) {
  WriteDocumentFile(windows_path,
                    WriteSectionDocument(settings, section_name, back_end, namespace_uri));
}

// A file with a secret in clear is saved again at once, protected.
template <class S>
void LoadSectionFile(const std::wstring& windows_path, S& settings,
                     const std::wstring& section_name, XmlBackEnd back_end,
                     const std::wstring& namespace_uri = std::wstring()) {
  if (ReadSectionDocument(settings, ReadDocumentFile(windows_path), section_name, back_end))
    SaveSectionFile(windows_path, settings, section_name, back_end, namespace_uri);
}

template <class P>
void SavePolicyFile(const std::wstring& windows_path, const P& policy,
                    const std::wstring& section_name, XmlBackEnd back_end,
                    const std::wstring& namespace_uri = std::wstring()) {
  WriteDocumentFile(windows_path,
                    WritePolicyDocument(policy, section_name, back_end, namespace_uri));
}

template <class P>
void LoadPolicyFile(const std::wstring& windows_path, P& policy, const std::wstring& section_name,
                    XmlBackEnd back_end, const std::wstring& namespace_uri = std::wstring()) {
  if (ReadPolicyDocument(policy, ReadDocumentFile(windows_path), section_name, back_end))
    SavePolicyFile(windows_path, policy, section_name, back_end, namespace_uri);
}

}  // namespace VELTA::Settings
