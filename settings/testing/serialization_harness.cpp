#include "settings/testing/serialization_harness.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "extlib/cctool/include/cctool/serialization/json_container.h"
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
    case Backend::DomToLibxml:
      return "XML (DOM, read by libxml2)";
    case Backend::LibxmlToDom:
      return "XML (libxml2, read by the DOM)";
    case Backend::Json:
      return "JSON";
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
    default:
      ADD_FAILURE() << "a document has no " << BackendName(backend) << " form";
      root_ = ser::StlDTree::CreateContainer();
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
    default:
      break;
  }
  return root_;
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

// ---- checks ----------------------------------------------------------------------------------

namespace {

std::string TextOf(const StructOps& ops, const void* s, Form form) {
  return XmlText([&](ser::IContainer& c) { ops.Write(s, form, c); });
}

}  // namespace

void CheckWriter(const TableSpec& spec, const StructOps& ops) {
  const auto s = ops.Default();
  for (Form form : FormsOf(spec.kind)) {
    SCOPED_TRACE(FormName(form));
    Document doc(Backend::InMemory);
    ops.Write(s.get(), form, doc.root());
    CheckWrittenKeys(spec, form, TextOf(ops, s.get(), form), doc.root());
  }
}

void CheckMinorGates(const TableSpec& spec, const StructOps& ops) {
  const auto defaults = ops.Default();
  const auto sample = ops.Sample();
  const Form form = StoredForm(spec.kind);
  const auto default_elements = ChildElements(TextOf(ops, defaults.get(), form));
  const auto sample_elements = ChildElements(TextOf(ops, sample.get(), form));
  ASSERT_EQ(default_elements.size(), sample_elements.size());
  for (std::size_t i = 1; i < sample_elements.size(); ++i) {
    ASSERT_NE(default_elements[i].second, sample_elements[i].second)
        << "the sample does not change key " << ::testing::PrintToString(sample_elements[i].first);
  }
  for (Backend backend : kAllBackends) {
    for (std::uint16_t minor = 0; minor <= spec.minor; ++minor) {
      SCOPED_TRACE(std::string(BackendName(backend)) + " minor " + std::to_string(minor));
      Document doc(backend);
      ops.Write(sample.get(), form, doc.root());
      SetVersion(doc.root(), form, {spec.major, minor});
      const auto read = ops.Default();
      ops.Read(read.get(), form, *doc.Reloaded());
      const auto read_elements = ChildElements(TextOf(ops, read.get(), form));
      ASSERT_EQ(read_elements.size(), spec.keys.size() + 1);
      for (std::size_t k = 0; k < spec.keys.size(); ++k) {
        const bool taken = minor >= spec.keys[k].since;
        EXPECT_EQ(read_elements[k + 1].second,
                  taken ? sample_elements[k + 1].second : default_elements[k + 1].second)
            << ::testing::PrintToString(std::wstring(spec.keys[k].name))
            << (taken ? " should be read" : " should keep its default");
      }
    }
  }
}

void CheckMajorsRefused(const TableSpec& spec, const StructOps& ops) {
  for (Form form : FormsOf(spec.kind)) {
    if (form == Form::Effective) continue;
    for (std::uint16_t major : {std::uint16_t(spec.major - 1), std::uint16_t(spec.major + 1)}) {
      SCOPED_TRACE(std::string(FormName(form)) + " major " + std::to_string(major));
      Document doc(Backend::InMemory);
      ops.Write(ops.Sample().get(), form, doc.root());
      SetVersion(doc.root(), form, {major, spec.minor});
      const auto target = ops.Default();
      const std::string before = TextOf(ops, target.get(), form);
      EXPECT_THROW(ops.Read(target.get(), form, doc.root()), ser::IncompatibleVersionError);
      EXPECT_EQ(TextOf(ops, target.get(), form), before);
    }
  }
}

void CheckRoundTrips(const TableSpec& spec, const StructOps& ops) {
  const auto sample = ops.Sample();
  for (Backend backend : kAllBackends) {
    for (Form form : FormsOf(spec.kind)) {
      SCOPED_TRACE(std::string(BackendName(backend)) + " " + FormName(form));
      Document doc(backend);
      ops.Write(sample.get(), form, doc.root());
      const auto read = ops.Default();
      ops.Read(read.get(), form, *doc.Reloaded());
      // The effective form reads back as a structure whose full form is it.
      const Form compare = form == Form::Effective ? Form::Full : form;
      EXPECT_EQ(TextOf(ops, read.get(), compare), TextOf(ops, sample.get(), form));
    }
  }
}

void CheckCopiesAreIndependent(const TableSpec& spec, const StructOps& ops) {
  const auto source = ops.Sample();
  const Form form = StoredForm(spec.kind);
  const std::string before = TextOf(ops, source.get(), form);
  const auto copy = ops.Copy(source.get());
  ops.Perturb(copy.get());
  EXPECT_EQ(TextOf(ops, source.get(), form), before) << "copy construction shares data";
  EXPECT_NE(TextOf(ops, copy.get(), form), before);
  const auto assigned = ops.Default();
  ops.Assign(assigned.get(), source.get());
  ops.Perturb(assigned.get());
  EXPECT_EQ(TextOf(ops, source.get(), form), before) << "copy assignment shares data";
}

void RunAllChecks(const TableSpec& spec, const StructOps& ops) {
  {
    SCOPED_TRACE("writer");
    CheckWriter(spec, ops);
  }
  {
    SCOPED_TRACE("minor gates");
    CheckMinorGates(spec, ops);
  }
  {
    SCOPED_TRACE("majors");
    CheckMajorsRefused(spec, ops);
  }
  {
    SCOPED_TRACE("round trips");
    CheckRoundTrips(spec, ops);
  }
  {
    SCOPED_TRACE("copies");
    CheckCopiesAreIndependent(spec, ops);
  }
}

// ---- round trips through every back end ------------------------------------------------------

namespace {

std::vector<std::uint8_t> DomBytes(const Writer& write) {
  auto doc = platform::xml::Document::Create();
  auto root = doc->CreateElement(L"Section");
  doc->SetDocumentElement(root);
  write(*ser::Xml::CreateContainer(root));
  return doc->SaveBytes(true);
}

void ReadDom(const std::vector<std::uint8_t>& bytes, const Reader& read) {
  auto doc = platform::xml::Document::Create();
  ASSERT_TRUE(doc->LoadBytes(bytes.data(), bytes.size()));
  read(*ser::Xml::CreateContainer(*doc->DocumentElement()));
}

std::vector<std::uint8_t> LibxmlBytes(const Writer& write) {
  auto root = ser::Libxml::CreateContainer(L"Section", L"");
  write(*root);
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(ser::GetBinary(*root, bytes, false));
  return bytes;
}

void ReadLibxml(const std::vector<std::uint8_t>& bytes, const Reader& read) {
  read(*ser::Libxml::LoadContainer(bytes.data(), bytes.data() + bytes.size()));
}

}  // namespace

std::vector<Backend> CarryBackends(bool with_xml_cross) {
  std::vector<Backend> all{Backend::InMemory, Backend::InMemoryImage, Backend::XmlDom,
                           Backend::Libxml, Backend::Json};
  if (with_xml_cross) {
    all.push_back(Backend::DomToLibxml);
    all.push_back(Backend::LibxmlToDom);
  }
  return all;
}

void Carry(Backend backend, const Writer& write, const Reader& read) {
  switch (backend) {
    case Backend::InMemory: {
      auto c = ser::StlDTree::CreateContainer();
      write(*c);
      read(*c);
      return;
    }
    case Backend::InMemoryImage: {
      auto c = ser::StlDTree::CreateContainer();
      write(*c);
      std::vector<std::uint8_t> image;
      ASSERT_TRUE(ser::GetBinary(*c, image, false));
      read(*ser::StlDTree::CreateContainer(image));
      return;
    }
    case Backend::XmlDom:
      return ReadDom(DomBytes(write), read);
    case Backend::Libxml:
      return ReadLibxml(LibxmlBytes(write), read);
    case Backend::DomToLibxml:
      return ReadLibxml(DomBytes(write), read);
    case Backend::LibxmlToDom:
      return ReadDom(LibxmlBytes(write), read);
    case Backend::Json: {
      auto c = ser::Json::NewContainer();
      write(*c);
      std::vector<std::uint8_t> text;
      ASSERT_TRUE(ser::GetBinary(*c, text, false));
      read(*c);
      return;
    }
  }
}

std::vector<std::uint8_t> ImageOf(const Writer& write) {
  auto c = ser::StlDTree::CreateContainer();
  write(*c);
  std::vector<std::uint8_t> image;
  EXPECT_TRUE(ser::GetBinary(*c, image, false));
  return image;
}

std::shared_ptr<ser::IContainer> NewTree() {
  return ser::StlDTree::CreateContainer();
}

void CarryXmlRecord(const Writer& write, const Reader& read, std::string* text) {
  auto document = platform::xml::Document::Create();
  auto root = document->CreateElement(L"Record");
  document->SetDocumentElement(root);
  write(*ser::Xml::CreateContainer(root));
  const auto bytes = document->SaveBytes(true);
  if (text) text->assign(bytes.begin(), bytes.end());
  auto reread = platform::xml::Document::Create();
  EXPECT_TRUE(reread->LoadBytes(bytes.data(), bytes.size()));
  read(*ser::Xml::CreateContainer(*reread->DocumentElement()));
}

ser::VersionInfo StoredVersion(const ser::IContainer& c) {
  ser::VersionInfo v;
  c.GetVersion(ser::VersionInfoTag, v);
  return v;
}

// ---- described records -----------------------------------------------------------------------

std::string FieldPath(const std::string& path, const wchar_t* name) {
  return path + "." + platform::WideToUtf8(name);
}

::testing::AssertionResult NoDifferences(const std::vector<std::string>& diffs) {
  if (diffs.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure();
  for (const auto& d : diffs) failure << d << "\n";
  return failure;
}

std::wstring FilledText(std::uint32_t seed) {
  return L"w" + std::to_wstring(seed) + L" \u00e9\u042f\U0001F600";
}

}  // namespace VELTA::Settings::testing
