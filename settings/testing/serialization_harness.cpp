#include "settings/testing/serialization_harness.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "extlib/cctool/include/cctool/serialization/libxml_container.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "platform/base/text.h"
#include "platform/xml/dom.h"

namespace VELTA::Settings::testing {

namespace {

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

DocPtr Parse(const std::string& xml) {
  DocPtr doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOBLANKS));
  if (!doc) ADD_FAILURE() << "not well-formed: " << xml;
  return doc;
}

std::wstring NameOf(const xmlNode* node) {
  return platform::Utf8ToWide(reinterpret_cast<const char*>(node->name));
}

std::string Markup(xmlDoc* doc, xmlNode* node) {
  xmlBuffer* buffer = xmlBufferCreate();
  xmlNodeDump(buffer, doc, node, 0, 0);
  std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                   static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return text;
}

std::vector<xmlNode*> Children(xmlNode* node) {
  std::vector<xmlNode*> children;
  for (xmlNode* child = node ? node->children : nullptr; child; child = child->next)
    if (child->type == XML_ELEMENT_NODE) children.push_back(child);
  return children;
}

std::shared_ptr<ser::IContainer> DomContainer(const std::vector<std::uint8_t>& bytes,
                                              std::shared_ptr<void>* keep) {
  auto doc = platform::xml::Document::Create();
  if (!doc->LoadBytes(bytes.data(), bytes.size())) {
    ADD_FAILURE() << "the DOM refused the document";
    return nullptr;
  }
  if (keep) *keep = doc;
  return ser::Xml::CreateContainer(*doc->DocumentElement());
}

DefaultValue ZeroOf(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return false;
    case Kind::Int32:
    case Kind::Int64:
      return std::int64_t{0};
    case Kind::UInt32:
    case Kind::UInt64:
      return std::uint64_t{0};
    case Kind::WString:
      return std::wstring();
    default:
      return {};
  }
}

template <class V, class D>
void ExpectDefault(const V& got, const DefaultValue& expected) {
  if (const auto* want = std::get_if<D>(&expected)) {
    EXPECT_EQ(got, static_cast<V>(*want));
  }
}

// One stored value: its kind, and its value where the table gives one.
void CheckValue(const Settings::detail::GetSlot& slot, const KeySpec& key,
                const DefaultValue& expected, bool in_policy) {
  try {
    switch (key.kind) {
      case Kind::Bool: {
        bool v = false;
        slot.Get(v);
        return ExpectDefault<bool, bool>(v, expected);
      }
      case Kind::Int32: {
        std::int32_t v = 0;
        slot.Get(v);
        return ExpectDefault<std::int32_t, std::int64_t>(v, expected);
      }
      case Kind::UInt32: {
        std::uint32_t v = 0;
        slot.Get(v);
        return ExpectDefault<std::uint32_t, std::uint64_t>(v, expected);
      }
      case Kind::Int64: {
        std::int64_t v = 0;
        slot.Get(v);
        return ExpectDefault<std::int64_t, std::int64_t>(v, expected);
      }
      case Kind::UInt64: {
        std::uint64_t v = 0;
        slot.Get(v);
        return ExpectDefault<std::uint64_t, std::uint64_t>(v, expected);
      }
      case Kind::WString: {
        std::wstring v;
        slot.Get(v);
        return ExpectDefault<std::wstring, std::wstring>(v, expected);
      }
      case Kind::Binary: {
        ByteVector v;
        slot.Get(v);
        if (std::holds_alternative<std::uint64_t>(expected)) {
          EXPECT_EQ(v.size(), std::get<std::uint64_t>(expected));
        }
        return;
      }
      case Kind::WStringArray:
      case Kind::RecordArray: {
        auto array = slot.GetArray();
        const std::uint64_t count =
            std::holds_alternative<std::uint64_t>(expected) ? std::get<std::uint64_t>(expected) : 0;
        EXPECT_EQ(array->Size(), count);
        for (std::uint32_t i = 0; i < array->Size(); ++i) {
          if (key.kind == Kind::WStringArray) {
            std::wstring item;
            array->Get(i, item);
          } else {
            auto record = array->GetContainer(i);
            EXPECT_EQ((in_policy ? ReadPolicyVersionInfo(*record) : ReadVersionInfo(*record)).major,
                      1);
          }
        }
        return;
      }
      case Kind::Record:
      case Kind::Header: {
        auto record = slot.GetContainer();
        EXPECT_EQ((in_policy ? ReadPolicyVersionInfo(*record) : ReadVersionInfo(*record)).major, 1);
        return;
      }
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "key " << key.id << " does not read as its kind: " << e.what();
  }
}

}  // namespace

const char* BackendName(Backend backend) {
  switch (backend) {
    case Backend::InMemory:
      return "in-memory";
    case Backend::InMemoryImage:
      return "in-memory image";
    case Backend::XmlDom:
      return "XML (DOM)";
    case Backend::Libxml:
      return "XML (libxml2)";
  }
  return "";
}

Document::Document(Backend backend) : backend_(backend) {
  switch (backend) {
    case Backend::InMemory:
    case Backend::InMemoryImage:
      root_ = ser::StlDTree::CreateContainer();
      break;
    case Backend::XmlDom: {
      auto doc = platform::xml::Document::Create();
      auto element = doc->CreateElement(L"Root");
      doc->SetDocumentElement(element);
      root_ = ser::Xml::CreateContainer(element);
      dom_ = doc;
      break;
    }
    case Backend::Libxml:
      root_ = ser::Libxml::CreateContainer(L"Root", L"");
      break;
  }
}

Document::~Document() = default;

std::shared_ptr<ser::IContainer> Document::Reloaded() const {
  switch (backend_) {
    case Backend::InMemory:
      return root_;
    case Backend::InMemoryImage: {
      ByteVector image;
      EXPECT_TRUE(ser::GetBinary(*root_, image, false));
      return ser::StlDTree::CreateContainer(image);
    }
    case Backend::XmlDom: {
      auto bytes = std::static_pointer_cast<platform::xml::Document>(dom_)->SaveBytes(false);
      return DomContainer(bytes, nullptr);
    }
    case Backend::Libxml: {
      ByteVector text;
      EXPECT_TRUE(ser::GetBinary(*root_, text, false));
      return ser::Libxml::LoadContainer(text.data(), text.data() + text.size());
    }
  }
  return nullptr;
}

std::string XmlText(const std::function<void(ser::IContainer&)>& write) {
  auto root = ser::Libxml::CreateContainer(L"Root", L"");
  write(*root);
  ByteVector text;
  EXPECT_TRUE(ser::GetBinary(*root, text, false)) << "the document cannot be saved";
  return std::string(text.begin(), text.end());
}

std::vector<std::pair<std::wstring, std::string>> ChildElements(const std::string& xml) {
  std::vector<std::pair<std::wstring, std::string>> out;
  DocPtr doc = Parse(xml);
  if (!doc) return out;
  for (xmlNode* child : Children(xmlDocGetRootElement(doc.get())))
    out.emplace_back(NameOf(child), Markup(doc.get(), child));
  return out;
}

std::vector<std::wstring> ChildNames(const std::string& xml,
                                     const std::vector<std::wstring>& path) {
  std::vector<std::wstring> names;
  DocPtr doc = Parse(xml);
  if (!doc) return names;
  xmlNode* node = xmlDocGetRootElement(doc.get());
  for (const auto& step : path) {
    xmlNode* next = nullptr;
    for (xmlNode* child : Children(node))
      if (NameOf(child) == step) {
        next = child;
        break;
      }
    node = next;
  }
  for (xmlNode* child : Children(node)) names.push_back(NameOf(child));
  return names;
}

std::string ReadTestData(const std::string& name) {
  const char* dir = std::getenv("VELTA_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing test data " << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::shared_ptr<ser::IContainer> LoadXml(const std::string& text, Backend backend) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (backend == Backend::Libxml)
    return ser::Libxml::LoadContainer(bytes.data(), bytes.data() + bytes.size());
  return DomContainer(bytes, nullptr);  // the container's element keeps the document alive
}

const char* FormName(Form form) {
  switch (form) {
    case Form::Plain:
      return "plain";
    case Form::Full:
      return "full";
    case Form::Effective:
      return "effective";
    case Form::Policy:
      return "policy";
  }
  return "";
}

std::vector<Form> FormsOf(StructKind kind) {
  switch (kind) {
    case StructKind::Section:
      return {Form::Plain, Form::Full, Form::Effective};
    case StructKind::Policy:
      return {Form::Policy};
    case StructKind::Record:
      return {Form::Plain, Form::Policy};
  }
  return {};
}

Form StoredForm(StructKind kind) {
  return kind == StructKind::Policy ? Form::Policy : Form::Plain;
}

void SetVersion(ser::IContainer& c, Form form, ser::VersionInfo version) {
  if (form == Form::Policy)
    WritePolicyVersionInfo(c, version);
  else
    WriteVersionInfo(c, version);
}

void CheckWrittenKeys(const TableSpec& spec, Form form, const std::string& xml,
                      const ser::IContainer& written) {
  using Settings::detail::GetSlot;
  const bool policy = form == Form::Policy;

  std::vector<std::wstring> expected_names{L"__VersionInfo"};
  for (const auto& key : spec.keys) expected_names.push_back(key.name);
  EXPECT_EQ(ChildNames(xml, {}), expected_names) << "element names and order";

  const ser::VersionInfo version =
      policy ? ReadPolicyVersionInfo(written) : ReadVersionInfo(written);
  EXPECT_EQ(version.major, spec.major);
  EXPECT_EQ(version.minor, spec.minor);
  const std::vector<std::wstring> mnd_first{L"QVPRSS_Mnd", L"QVPRSS_Val"};
  const std::vector<std::wstring> val_first{L"QVPRSS_Val", L"QVPRSS_Mnd"};
  if (policy) {
    EXPECT_EQ(ChildNames(xml, {L"__VersionInfo"}), mnd_first);
  }

  for (const auto& key : spec.keys) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(key.name)));
    const ser::Tag tag{key.id, key.name};
    if (!policy) {
      // Lockable fields of a section: the local value alone, or the triple.
      if (spec.kind == StructKind::Section && key.kind != Kind::Header && form != Form::Plain) {
        auto triple = written.GetArray(tag);
        ASSERT_EQ(triple->Size(), 3u);
        CheckValue(GetSlot(*triple, 0), key, key.value, false);
        CheckValue(GetSlot(*triple, 1), key, ZeroOf(key.kind), false);
        bool locked = true;
        triple->Get(2, locked);
        EXPECT_FALSE(locked);
      } else {
        CheckValue(GetSlot(written, tag), key, key.value, false);
      }
      continue;
    }
    auto wrapper = written.GetContainer(tag);
    if (key.kind == Kind::Header) {
      EXPECT_EQ(ChildNames(xml, {key.name}), mnd_first);
      CheckValue(GetSlot(*wrapper, kPolicyValueTag), key, key.value, true);
    } else if (spec.kind == StructKind::Policy) {
      EXPECT_EQ(ChildNames(xml, {key.name}), val_first);
      auto pair = wrapper->GetArray(kPolicyValueTag);
      ASSERT_EQ(pair->Size(), 2u);
      CheckValue(GetSlot(*pair, 0), key, key.value, true);
      bool keep_local = true;
      pair->Get(1, keep_local);
      EXPECT_FALSE(keep_local);
    } else {
      EXPECT_EQ(ChildNames(xml, {key.name}), val_first);
      CheckValue(GetSlot(*wrapper, kPolicyValueTag), key, key.value, true);
    }
    bool mandatory = true;
    wrapper->Get(kPolicyMandatoryTag, mandatory);
    EXPECT_FALSE(mandatory);
  }
}

}  // namespace VELTA::Settings::testing
