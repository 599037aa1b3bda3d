// Table-driven round trips of settings structures through every container
// back end: the in-memory tree, its binary image, the two XML back ends (and
// each reading the other's document), and JSON. Structures are compared as
// whole binary images of one form, so a lost or changed field shows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/json_container.h"
#include "extlib/cctool/include/cctool/serialization/libxml_container.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "platform/xml/dom.h"
#include "settings/serialization/conventions.h"

namespace VELTA::Settings::testing {

namespace ser = cctool::Serialization;

enum class BackEnd { Memory, Image, Dom, Libxml, DomToLibxml, LibxmlToDom, Json };

inline const char* BackEndName(BackEnd b) {
  switch (b) {
    case BackEnd::Memory:
      return "Memory";
    case BackEnd::Image:
      return "Image";
    case BackEnd::Dom:
      return "Dom";
    case BackEnd::Libxml:
      return "Libxml";
    case BackEnd::DomToLibxml:
      return "DomToLibxml";
    case BackEnd::LibxmlToDom:
      return "LibxmlToDom";
    case BackEnd::Json:
      return "Json";
  }
  return "?";
}

// Every back end; the cross-reading XML pairs only for structures without
// byte vectors, whose text forms the two XML back ends do not share.
inline std::vector<BackEnd> AllBackEnds(bool with_xml_cross) {
  std::vector<BackEnd> all{BackEnd::Memory, BackEnd::Image, BackEnd::Dom, BackEnd::Libxml,
                           BackEnd::Json};
  if (with_xml_cross) {
    all.push_back(BackEnd::DomToLibxml);
    all.push_back(BackEnd::LibxmlToDom);
  }
  return all;
}

using Writer = std::function<void(ser::IContainer&)>;
using Reader = std::function<void(const ser::IContainer&)>;

inline std::vector<std::uint8_t> DomBytes(const Writer& write) {
  auto doc = platform::xml::Document::Create();
  auto root = doc->CreateElement(L"Section");
  doc->SetDocumentElement(root);
  write(*ser::Xml::CreateContainer(root));
  return doc->SaveBytes(true);
}

inline void ReadDom(const std::vector<std::uint8_t>& bytes, const Reader& read) {
  auto doc = platform::xml::Document::Create();
  ASSERT_TRUE(doc->LoadBytes(bytes.data(), bytes.size()));
  read(*ser::Xml::CreateContainer(*doc->DocumentElement()));
}

inline std::vector<std::uint8_t> LibxmlBytes(const Writer& write) {
  auto root = ser::Libxml::CreateContainer(L"Section", L"");
  write(*root);
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(ser::GetBinary(*root, bytes, false));
  return bytes;
}

inline void ReadLibxml(const std::vector<std::uint8_t>& bytes, const Reader& read) {
  read(*ser::Libxml::LoadContainer(bytes.data(), bytes.data() + bytes.size()));
}

// Writes with write into a fresh container of the back end, carries the
// result across the back end's stored form and reads it with read.
inline void Carry(BackEnd back_end, const Writer& write, const Reader& read) {
  switch (back_end) {
    case BackEnd::Memory: {
      auto c = ser::StlDTree::CreateContainer();
      write(*c);
      read(*c);
      return;
    }
    case BackEnd::Image: {
      auto c = ser::StlDTree::CreateContainer();
      write(*c);
      std::vector<std::uint8_t> image;
      ASSERT_TRUE(ser::GetBinary(*c, image, false));
      read(*ser::StlDTree::CreateContainer(image));
      return;
    }
    case BackEnd::Dom:
      return ReadDom(DomBytes(write), read);
    case BackEnd::Libxml:
      return ReadLibxml(LibxmlBytes(write), read);
    case BackEnd::DomToLibxml:
      return ReadLibxml(DomBytes(write), read);
    case BackEnd::LibxmlToDom:
      return ReadDom(LibxmlBytes(write), read);
    case BackEnd::Json: {
      auto c = ser::Json::NewContainer();
      write(*c);
      std::vector<std::uint8_t> text;
      ASSERT_TRUE(ser::GetBinary(*c, text, false));
      read(*c);
      return;
    }
  }
}

// The binary image of one form of a structure: equal images, equal content.
template <class S>
std::vector<std::uint8_t> Image(const S& s, void (*write)(const S&, ser::IContainer&)) {
  auto c = ser::StlDTree::CreateContainer();
  write(s, *c);
  std::vector<std::uint8_t> image;
  EXPECT_TRUE(ser::GetBinary(*c, image, false));
  return image;
}

template <class S>
std::vector<std::uint8_t> FullImage(const S& s) {
  return Image<S>(s, &SerializeFull<S>);
}
template <class S>
std::vector<std::uint8_t> PlainImage(const S& s) {
  return Image<S>(s, &Serialize<S>);
}
template <class S>
std::vector<std::uint8_t> EffectiveImage(const S& s) {
  return Image<S>(s, &SerializeEffective<S>);
}
template <class P>
std::vector<std::uint8_t> PolicyImage(const P& p) {
  return Image<P>(p, &SerializePolicy<P>);
}

// Round trips of a settings section in the full, plain and effective forms.
template <class S>
void CheckSectionForms(const S& sample, BackEnd back_end) {
  SCOPED_TRACE(BackEndName(back_end));
  S full;
  Carry(
      back_end, [&](ser::IContainer& c) { SerializeFull(sample, c); },
      [&](const ser::IContainer& c) { DeserializeFull(full, c); });
  EXPECT_EQ(FullImage(full), FullImage(sample)) << "full form";

  S plain;
  Carry(
      back_end, [&](ser::IContainer& c) { Serialize(sample, c); },
      [&](const ser::IContainer& c) { Deserialize(plain, c); });
  EXPECT_EQ(PlainImage(plain), PlainImage(sample)) << "plain form";

  // The effective form reads back with the values in force as local values.
  S effective;
  Carry(
      back_end, [&](ser::IContainer& c) { SerializeEffective(sample, c); },
      [&](const ser::IContainer& c) { DeserializeFull(effective, c); });
  EXPECT_EQ(EffectiveImage(effective), EffectiveImage(sample)) << "effective form";
}

template <class P>
void CheckPolicyForm(const P& sample, BackEnd back_end) {
  SCOPED_TRACE(BackEndName(back_end));
  P read;
  Carry(
      back_end, [&](ser::IContainer& c) { SerializePolicy(sample, c); },
      [&](const ser::IContainer& c) { DeserializePolicy(read, c); });
  EXPECT_EQ(PolicyImage(read), PolicyImage(sample)) << "policy form";
}

// The version record of a container written in plain or full form.
inline ser::VersionInfo StoredVersion(const ser::IContainer& c) {
  ser::VersionInfo v;
  c.GetVersion(ser::VersionInfoTag, v);
  return v;
}

}  // namespace VELTA::Settings::testing
