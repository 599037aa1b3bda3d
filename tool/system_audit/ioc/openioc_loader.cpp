/*
 * Turns indicator documents into searches that can be run. A document is validated, its root
 * element selects the namespace and queries, its Indicator tree becomes an expression, and
 * network_builder makes a rete network from the rewritten expression. The hunt made from that
 * network then receives the document's script, whose file problems are logged without losing the
 * hunt. One loader keeps a schema cache and a predicate store for all its documents, while the
 * path maps belong to a single document. Loading a folder goes through the single-file load and
 * passes over documents that fail.
 */
#include "tool/system_audit/ioc/openioc_loader.h"

#include <optional>
#include <stdexcept>

#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "rete/network.h"
#include "tool/system/codepage.h"
#include "tool/system/error.h"
#include "tool/system/path_pattern.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc {
namespace {

constexpr char kSource[] = "tool\\system_audit\\openioc_loader";

using platform::xml::Element;
using platform::xml::NodeType;

bool equal_no_case(const std::wstring& a, const wchar_t* b) { return same_path(a, b); }

// What sets one document format apart: the root's tag name, its namespace and the queries for its
// parts. A format with null description queries takes its name from elsewhere in load().
struct document_kind {
  const wchar_t* root;
  const wchar_t* ns;
  const wchar_t* indicator;
  const wchar_t* description;
  const wchar_t* short_description;
};

// The "ns" prefix in these queries means nothing until load() binds it to the namespace of the
// chosen row, so no query may run before that.
const document_kind kKinds[] = {
    {L"ioc", kOpenIoc10Namespace, L"//ns:ioc/ns:definition/ns:Indicator", L"//ns:ioc/ns:description",
     L"//ns:ioc/ns:short_description"},
    {L"OpenIOC", kOpenIoc11Namespace, L"//ns:OpenIOC/ns:criteria/ns:Indicator",
     L"//ns:OpenIOC/ns:metadata/ns:description", L"//ns:OpenIOC/ns:metadata/ns:short_description"},
    {L"Hunt", kHuntNamespace, L"//ns:Hunt/ns:Criteria/ns:Indicator", nullptr, nullptr},
};

std::optional<Element> select_single(const platform::xml::Document& doc, const wchar_t* xpath) {
  // A null query counts as one without a match.
  if (!xpath) return std::nullopt;
  auto nodes = doc.SelectNodesXPath(xpath);
  if (nodes.empty()) return std::nullopt;
  return nodes.front();
}

// "x:Context" gives "Context"; a name without a colon comes back whole.
std::wstring local_name(const std::wstring& qualified) {
  const auto colon = qualified.find(L':');
  return colon == std::wstring::npos ? qualified : qualified.substr(colon + 1);
}

// The first child element of that local name in the document kind's
// namespace (the schema has put it first). An element of the same local name
// in another namespace is someone else's extension, never the indicator's own.
std::optional<Element> child(const Element& node, const wchar_t* name, const wchar_t* ns) {
  for (const auto& c : node.ChildNodes())
    if (c.element && local_name(c.name) == name && c.element->NamespaceUri() == ns)
      return c.element;
  return std::nullopt;
}

// Parses the Indicator tree. Siblings become a balanced chain of their
// operator, so a list of thousands of items is a shallow tree; nesting of
// Indicator elements is bounded.
class indicator_parser {
 public:
  // The namespace is kept as a pointer, so the string must outlive the parser.
  explicit indicator_parser(const wchar_t* ns) : ns_(ns) {}

  // Parses one Indicator and, through child_node, everything below it. The top element has depth
  // 1, so exactly kMaxIndicatorNesting levels are accepted and the next one throws before its
  // children are read.
  ast::expression indicator(const Element& node, const std::wstring& op, int depth) {
    if (depth > kMaxIndicatorNesting) throw std::runtime_error("indicator nesting too deep");
    const auto children = node.ChildNodes();
    // An element with no children at all raises E_POINTER, while one that holds nothing but
    // comments raises the 1804 error below.
    if (children.empty()) msxml::throw_null_pointer();
    // These pointers lead into children, which must stay alive and unchanged until the operands
    // are parsed.
    std::vector<const platform::xml::Node*> operands;
    for (const auto& c : children)
      if (c.type != NodeType::Comment) operands.push_back(&c);
    if (operands.empty())
      throw error::win32exception(1804, kSource, __LINE__, "left node is null");
    const bool negate = equal_no_case(msxml::get_attribute(node, L"negate"), L"true");
    bool is_and = false;
    // The operator is required: a missing attribute arrives as an empty string and ends in the
    // exception.
    if (equal_no_case(op, L"AND"))
      is_and = true;
    else if (!equal_no_case(op, L"OR"))
      throw std::runtime_error("unknown type of operator");
    std::vector<ast::expression> parsed;
    // The extra slot is for the operand that a lone child is given: true for AND, false for OR.
    // Both x AND true and x OR false equal x.
    parsed.reserve(operands.size() + 1);
    for (const auto* c : operands) parsed.push_back(child_node(*c, depth));
    // One child: the operator's neutral operand beside it.
    if (parsed.size() == 1) parsed.emplace_back(is_and);
    ast::expression e = ast::make_chain(std::move(parsed), is_and);
    // The negation covers the whole chain: A and B under a negated AND give NOT (A AND B).
    return negate ? ast::make_not(std::move(e)) : e;
  }

 private:
  // Comments are already gone here, so a child without an element is something like text, and it
  // fails the document with E_POINTER. An element that is not an IndicatorItem is parsed as a
  // nested Indicator, one level deeper.
  ast::expression child_node(const platform::xml::Node& node, int depth) {
    if (!node.element) msxml::throw_null_pointer();
    if (node.name == L"IndicatorItem") return item(*node.element);
    return indicator(*node.element, msxml::get_attribute(*node.element, L"operator"), depth + 1);
  }

  // Makes a term of one IndicatorItem. The values are not checked here: network_builder rejects an
  // unknown condition, and converts the content by its type ("int", "date", "duration", otherwise
  // text), so a bad value shows up only when the network is built.
  ast::expression item(const Element& node) const {
    const auto context = child(node, L"Context", ns_);
    if (!context) throw std::runtime_error("unable to get Context: constent is nullptr");
    ast::term t;
    t.search = msxml::get_attribute(*context, L"search");
    t.document = msxml::get_attribute(*context, L"document");
    t.id = msxml::get_attribute(node, L"id");
    t.preserve_case = equal_no_case(msxml::get_attribute(node, L"preserve-case"), L"true");
    t.negate = equal_no_case(msxml::get_attribute(node, L"negate"), L"true");
    t.condition = msxml::get_attribute(node, L"condition");
    // The negation has to move into the expression, because network_builder gives "isnot" the same
    // predicate as "is", and "containsnot" the same as "contains". An "isnot" item with content
    // a.exe becomes NOT (is a.exe).
    if (equal_no_case(t.condition, L"isnot")) {
      t.condition = L"is";
      t.negate = true;
    } else if (equal_no_case(t.condition, L"containsnot")) {
      t.condition = L"contains";
      t.negate = true;
    }
    const auto content = child(node, L"Content", ns_);
    if (!content) throw std::runtime_error("unable to get Content: content is nullptr");
    t.content_type = msxml::get_attribute(*content, L"type");
    t.content = content->Text();
    // Copied out first, since t is moved into the expression on the next line.
    const bool negate = t.negate;
    ast::expression e(std::move(t));
    return negate ? ast::make_not(std::move(e)) : e;
  }

  const wchar_t* ns_;
};

// A script file must lie beside its document: a bare file name.
bool bare_file_name(const std::wstring& name) {
  // Two dots are refused anywhere in the name: check.lua passes, while ..\check.lua and a..lua do
  // not.
  if (name.empty() || name == L"." || name.find(L"..") != std::wstring::npos) return false;
  // Separators would lead to another directory, and a colon to another drive or an NTFS stream.
  for (const wchar_t c : name)
    if (c == L'\\' || c == L'/' || c == L':' || c < 0x20 || c == 0x7F) return false;
  return true;
}

void log_script_failure(const std::string& path, HRESULT hr, const std::wstring& description) {
  if (log_enabled(200))
    logger().stream(200) << "unable load lua script from file: '" << path << "', hr=0x"
                         << msxml::hex_code(hr)
                         << (description.empty() ? std::wstring(L"NULL") : description);
}

// Adds the inline text first and then the file named by "source"; a document may have both. A file
// that is refused or cannot be read is logged and leaves the hunt as it is, with any inline text
// already added. DomError is handled the same way, but other exceptions leave this function and
// fail the load.
void add_script(hunt& h, const platform::xml::Document& doc, const std::wstring& path) {
  // Declared outside the try block so that the handler can log it; it is still empty if the error
  // came before the path was built.
  std::string script_path;
  try {
    const auto script = select_single(doc, L"//ns:Hunt/ns:Script");
    if (!script) return;
    const std::wstring text = script->Text();
    if (!text.empty()) h.add_script(conv_to_char(text));
    const std::wstring source = msxml::get_attribute(*script, L"source");
    if (source.empty()) return;
    std::wstring drive;
    std::wstring directory;
    tool::split_path(path, &drive, &directory, nullptr, nullptr);
    const std::wstring file = drive + L":" + directory + source;
    script_path = platform::WideToUtf8(file);
    // Checked after the path is put together, so that the log can show it, but before the file
    // system is asked about it.
    if (!bare_file_name(source)) {
      log_script_failure(script_path, E_INVALIDARG,
                         L", the script source must be a file name beside the document");
      return;
    }
    platform::fs::FileBasicInfo info;
    if (const DWORD error = platform::fs::GetFileAttributesEx(file, &info); error != ERROR_SUCCESS) {
      log_script_failure(script_path, HRESULT_FROM_WIN32(error), L"");
      return;
    }
    // Looking at the size first keeps an oversized file from being read into memory.
    if ((info.attributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) || info.size > kMaxScriptFile) {
      log_script_failure(script_path, E_INVALIDARG,
                         L", the script source must be a file of at most 1 MiB");
      return;
    }
    // Read through the file system of the host and run as text, as a script
    // file is run.
    std::vector<std::uint8_t> bytes;
    if (const DWORD error = platform::fs::ReadFileBytes(file, &bytes); error != ERROR_SUCCESS) {
      log_script_failure(script_path, HRESULT_FROM_WIN32(error), L"");
      return;
    }
    // The file may have grown since its attributes were read, so the limit is applied again to
    // what was actually read.
    if (bytes.size() > kMaxScriptFile) {
      log_script_failure(script_path, E_INVALIDARG,
                         L", the script source must be a file of at most 1 MiB");
      return;
    }
    // The bytes are handed over without any conversion, zeros included.
    h.add_script(std::string(bytes.begin(), bytes.end()));
  } catch (const platform::xml::DomError& e) {
    log_script_failure(script_path, e.code(), e.description());
  }
}

// Does the whole load of one document and logs no failure of the document itself; load_file does
// that. The order matters: the root selects the row of kKinds, the row's namespace is bound to
// "ns", and only then can the queries run.
std::shared_ptr<search> load(const msxml::schema_cache& cache, predicate_store& predicates,
                             const std::wstring& path) {
  const auto doc = msxml::attach_schema_collection(path, cache);
  const auto root = doc->DocumentElement();
  if (!root) msxml::throw_null_pointer();
  if (const HRESULT hr = doc->SetProperty(L"SelectionLanguage", L"XPath"); hr < 0)
    throw error::HresultException(hr, kSource, __LINE__, "Unable setup property 'SelectionLanguage'");
  const std::wstring uuid = msxml::get_attribute(*root, L"id");
  const std::wstring last_modified = msxml::get_attribute(*root, L"last-modified");
  const document_kind* kind = nullptr;
  // The tag name must match exactly, including case.
  for (const auto& k : kKinds)
    if (root->TagName() == k.root) kind = &k;
  if (!kind) throw std::runtime_error("unknown IOC version");
  if (const HRESULT hr = doc->SetSelectionNamespaces(L"xmlns:ns='" + std::wstring(kind->ns) + L"'");
      hr < 0)
    throw error::HresultException(hr, kSource, __LINE__, "Unable setup property 'SelectionNamespaces'");

  const auto top = select_single(*doc, kind->indicator);
  std::wstring name;
  if (std::wstring(kind->root) == L"Hunt") {
    if (const auto metadata = select_single(*doc, L"//ns:Hunt/ns:Metadata"))
      name = msxml::get_attribute(*metadata, L"name");
  } else {
    // The name is the first non-empty text of the description, the short description and finally
    // the id, so a document without either description is listed under its id.
    if (const auto description = select_single(*doc, kind->description))
      name = description->Text();
    if (name.empty())
      if (const auto short_description = select_single(*doc, kind->short_description))
        name = short_description->Text();
  }
  if (name.empty()) name = uuid;

  // A document without its Indicator stops here, since the parser needs an element to start from.
  if (!top) msxml::throw_null_pointer();
  const ast::expression parsed =
      indicator_parser(kind->ns).indicator(*top, msxml::get_attribute(*top, L"operator"), 1);
  // network_builder throws std::logic_error on an OR inside an AND, so it must be given the
  // rewritten tree and not the parsed one.
  const ast::expression rewritten = ast::rewrite(parsed);
  if (log_enabled(500)) logger().stream(500) << ast::to_string(rewritten);

  // Starts empty for each document and is filled by build(), so the hunt can be created only
  // afterwards. The predicates go to the loader's shared store, where a later document testing the
  // same path with the same kind of predicate and case flag finds them again.
  document_paths_group maps;
  auto network = network_builder(predicates, maps).build(rewritten);
  auto h = std::make_shared<hunt>(uuid, name, last_modified, std::move(network), maps);
  add_script(*h, *doc, path);
  return h;
}

}  // namespace

// The schemas are read here, once, so a schema that does not load fails the construction and not
// the first document.
openioc_loader::openioc_loader(const std::vector<msxml::schema_location>& schemas)
    : cache_(msxml::create_schema_cache(schemas)) {}

// Logs DOM and win32 failures with the path. Other exceptions, such as the runtime_error for an
// unknown root, pass through without a log line here.
std::shared_ptr<search> openioc_loader::load_file(const std::wstring& path) {
  try {
    return load(cache_, predicates_, path);
  } catch (const platform::xml::DomError& e) {
    if (log_enabled(200))
      logger().stream(200) << "unable load ioc from file: '" << path << "', hr=0x"
                           << msxml::hex_code(e.code());
    // An exception thrown in a handler is not caught by the next handler of the same try, so this
    // failure is logged once.
    throw error::HresultException(
        e.code(), kSource, __LINE__,
        e.description().empty() ? std::string("NULL") : conv_to_char(e.description()));
  } catch (const error::win32exception& e) {
    if (log_enabled(200))
      logger().stream(200) << "unable load ioc from file: '" << path << "', e: " << e.what();
    throw;
  }
}

// Reads the folder itself and not its subfolders. Cancelling throws, so the documents loaded so
// far are dropped and not returned.
std::vector<std::shared_ptr<search>> openioc_loader::load_folder(const std::wstring& folder,
                                                                 const std::atomic<bool>& cancel) {
  std::vector<std::shared_ptr<search>> loaded;
  auto check = [&] {
    if (cancel.load()) throw std::logic_error("ioc loading procedure has been canceled");
  };
  for (winapi::find_file_iterator it(folder, L"*");; it.next()) {
    // Stands outside the try block below, which would otherwise swallow the cancellation as one
    // more failed document. Coming before the end test, it also notices a cancel made during the
    // last file.
    check();
    if (it.end()) break;
    if (it->dwFileAttributes & platform::fs::FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::wstring path = it.full_path();
    std::wstring extension;
    tool::split_path(path, nullptr, nullptr, nullptr, &extension);
    // The extension is compared without its dot and ignoring case: a.IOC and b.xml are loaded,
    // c.txt is passed over.
    if (platform::CompareNoCase(extension, L"ioc") != 0 && platform::CompareNoCase(extension, L"xml") != 0)
      continue;
    // One bad document must not cost the others, so its exception ends here with a log line and
    // the loop goes on.
    try {
      loaded.push_back(load_file(path));
      if (log_enabled(500)) logger().stream(500) << "ioc '" << path << "' was loaded successfully";
    } catch (const std::exception& e) {
      if (log_enabled(500))
        logger().stream(500) << "ioc '" << path << "' was not loaded: " << e.what();
    }
  }
  return loaded;
}

// For kind 1 the schemas are loaded during this call, so their errors reach the caller here.
std::shared_ptr<loader> create_loader(int kind, const std::vector<msxml::schema_location>& schemas) {
  if (kind == 1) return std::make_shared<openioc_loader>(schemas);
  if (kind == 2) throw std::runtime_error("hunt load not implemented");
  throw std::runtime_error("unknow type of ioc loader");
}

}  // namespace system_audit::ioc
