/*
 * Checks XML bytes for well-formedness and, when schemas are given, for validity, before a
 * Document takes them. A path is first read into bytes; the bytes are parsed into a private
 * libxml2 tree, the schema is looked up by the root element's namespace, and only bytes that pass
 * are handed to the Document, which parses them again itself. libxml2 errors flow through one
 * callback into a first-error record that is turned into the caller's ValidationError. A
 * per-thread flag makes the process-wide entity loader refuse external loads while this work runs.
 */
#include "platform/xml/schema.h"

#include <libxml/parser.h>
#include <libxml/schemasInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <cstring>
#include <map>
#include <new>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"

namespace platform::xml {

namespace {

// 64 MiB, that is 67,108,864 bytes, which also keeps the size within the int that
// xmlCtxtReadMemory takes.
constexpr std::size_t kMaxDocument = 64u << 20;
// Well-formedness only: no entity substitution, no external DTD, no network.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;

struct DocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct SchemaDeleter {
  void operator()(xmlSchema* schema) const { xmlSchemaFree(schema); }
};
struct ParserCtxtDeleter {
  void operator()(xmlSchemaParserCtxt* ctxt) const { xmlSchemaFreeParserCtxt(ctxt); }
};
struct ValidCtxtDeleter {
  void operator()(xmlSchemaValidCtxt* ctxt) const { xmlSchemaFreeValidCtxt(ctxt); }
};
struct XmlParserDeleter {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;
using SchemaPtr = std::unique_ptr<xmlSchema, SchemaDeleter>;

// Keeps the first error libxml2 reports.
struct FirstError {
  bool set = false;
  std::string message;
  long line = 0;
  long column = 0;
};

// Warnings are below XML_ERR_ERROR and are dropped. Later errors are ignored because they are
// often consequences of the first. libxml2 ends its messages with a newline, which is trimmed here
// since Fill appends its own line break. For parser errors int2 holds the column.
void Record(void* context, xmlErrorPtr error) {
  auto* first = static_cast<FirstError*>(context);
  if (first->set || error == nullptr || error->level < XML_ERR_ERROR) return;
  first->set = true;
  first->message = error->message ? error->message : "";
  while (!first->message.empty() &&
         (first->message.back() == '\n' || first->message.back() == ' ')) {
    first->message.pop_back();
  }
  first->line = error->line;
  first->column = error->int2;
}

// Must run while data is still alive, because the source line is copied out of it. With null data
// or a line of 0 srcText comes out empty, as for a document that is too large.
void Fill(ValidationError* out, HRESULT code, const FirstError& first, const std::uint8_t* data,
          std::size_t size) {
  if (out == nullptr) return;
  out->errorCode = code;
  out->reason = Utf8ToWide(first.message) + L"\r\n";
  out->line = first.line;
  out->linepos = first.column;
  out->srcText = SourceLine(data, size, first.line);
}

// Schema documents may name other files (xs:include, xs:import, xs:redefine).
// While a schema of ours is parsed or used, every such load is refused; other
// parses in the process keep the loader they had.
thread_local bool refuse_external_loads = false;
// Set once by InstallLoader and then read by RefusingLoader for loads that are not refused.
xmlExternalEntityLoader previous_loader = nullptr;

xmlParserInputPtr RefusingLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
  if (refuse_external_loads) return nullptr;
  return previous_loader ? previous_loader(url, id, ctxt) : nullptr;
}

// libxml2 has one loader per process, so it is replaced once. A second installation would store
// RefusingLoader as its own predecessor, and a forwarded load would then recurse without end.
void InstallLoader() {
  static const bool installed = [] {
    previous_loader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(RefusingLoader);
    return true;
  }();
  (void)installed;
}

// Scope guard for the flag of the current thread. The destructor puts back the earlier value
// instead of false, so an inner guard that ends does not lift the refusal of an outer one.
class RefuseLoads {
 public:
  RefuseLoads() : saved_(refuse_external_loads) {
    InstallLoader();
    refuse_external_loads = true;
  }
  ~RefuseLoads() { refuse_external_loads = saved_; }

 private:
  bool saved_;
};

// The SAX error callback receives the parser context as its user data, so the FirstError travels
// in _private, which Parse sets before reading.
void Collect(void* ctx, xmlErrorPtr error) {
  Record(static_cast<xmlParserCtxtPtr>(ctx)->_private, error);
}

void IgnoreSchemaGenericError(void*, const char*, ...) {}

// Parses for well-formedness with the first error kept.
DocPtr Parse(const std::uint8_t* data, std::size_t size, bool preserve_whitespace,
             FirstError* first) {
  std::unique_ptr<xmlParserCtxt, XmlParserDeleter> ctxt(xmlNewParserCtxt());
  if (!ctxt) throw std::bad_alloc();
  ctxt->_private = first;
  ctxt->sax->serror = Collect;
  // The generic error handler is saved and put back around the parse so that a handler set by
  // other code survives. The setter takes the context first and the function second.
  const xmlGenericErrorFunc old_handler = xmlGenericError;
  void* const old_context = xmlGenericErrorContext;
  xmlSetGenericErrorFunc(nullptr, IgnoreSchemaGenericError);
  int options = kParseOptions | (preserve_whitespace ? 0 : XML_PARSE_NOBLANKS);
  DocPtr doc(xmlCtxtReadMemory(ctxt.get(), reinterpret_cast<const char*>(data),
                               static_cast<int>(size), nullptr, nullptr, options));
  xmlSetGenericErrorFunc(old_context, old_handler);
  // A tree without a root element counts as a failure too, so callers may use the root of a
  // returned document without a null check.
  if (doc && (!ctxt->wellFormed || !xmlDocGetRootElement(doc.get()))) doc.reset();
  // Gives callers a message even when libxml2 failed without reporting an error, for instance on
  // empty input.
  if (!doc && !first->set) {
    first->set = true;
    first->message = "the document is empty or not well-formed";
  }
  return doc;
}

}  // namespace

// Lives in this file so that the header needs no libxml2 types. The constructor and destructor are
// defined below it because unique_ptr needs the complete type to delete it.
struct SchemaCollection::State {
  std::map<std::wstring, SchemaPtr> schemas;  // by target namespace URI
};

SchemaCollection::SchemaCollection() : state_(std::make_unique<State>()) {}
SchemaCollection::~SchemaCollection() = default;

std::shared_ptr<SchemaCollection> SchemaCollection::Create() {
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<SchemaCollection>(new SchemaCollection());
}

std::size_t SchemaCollection::length() const {
  return state_->schemas.size();
}

// A duplicate namespace is turned away before any parsing and leaves *error untouched. The
// collection changes only at the very end, so a refused schema leaves it as it was.
HRESULT SchemaCollection::Add(std::wstring_view namespace_uri, const Document& schema,
                              ValidationError* error) {
  std::wstring key(namespace_uri);
  if (state_->schemas.count(key)) return E_INVALIDARG;
  // The schema is serialized and parsed anew, so line numbers in *error refer to this unindented
  // output and not to the text the caller loaded. The bytes must outlive ctxt, which reads them in
  // place.
  std::vector<std::uint8_t> bytes = schema.SaveBytes(false);
  FirstError first;
  RefuseLoads refuse;
  std::unique_ptr<xmlSchemaParserCtxt, ParserCtxtDeleter> ctxt(xmlSchemaNewMemParserCtxt(
      reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
  if (!ctxt) throw std::bad_alloc();
  xmlSchemaSetParserStructuredErrors(ctxt.get(), Record, &first);
  SchemaPtr parsed(xmlSchemaParse(ctxt.get()));
  if (!parsed) {
    if (!first.set) first.message = "the document is not a valid XML schema";
    Fill(error, XML_E_SCHEMA_UNUSABLE, first, bytes.data(), bytes.size());
    return XML_E_SCHEMA_UNUSABLE;
  }
  const xmlChar* target = parsed->targetNamespace;
  std::wstring declared =
      target ? Utf8ToWide(reinterpret_cast<const char*>(target)) : std::wstring();
  // Validation looks schemas up by the root's namespace, so a schema stored under another key
  // would be applied to documents it does not describe. A schema declared for urn:a but added
  // under urn:b is refused here.
  if (declared != key) {
    first.message = "the schema's target namespace is not the namespace it is added under";
    Fill(error, XML_E_SCHEMA_UNUSABLE, first, bytes.data(), bytes.size());
    return XML_E_SCHEMA_UNUSABLE;
  }
  state_->schemas.emplace(std::move(key), std::move(parsed));
  return S_OK;
}

bool LoadValidatingBytes(Document& doc, const std::uint8_t* data, std::size_t size,
                         const SchemaCollection* schemas, bool preserve_whitespace,
                         ValidationError* error) {
  FirstError first;
  if (size > kMaxDocument) {
    first.message = "document too large";
    Fill(error, XML_E_PARSE_FAILED, first, nullptr, 0);
    // Loading empty text fails and thereby empties doc. doc.parseError() then describes that empty
    // load, so the real cause is found only in *error.
    doc.LoadXml(L"");
    return false;
  }
  // Held until the function returns, so it covers validation as well as parsing:
  // xsi:schemaLocation hints in a document can make libxml2 try to load further schemas.
  RefuseLoads refuse;
  DocPtr parsed = Parse(data, size, preserve_whitespace, &first);
  if (!parsed) {
    Fill(error, XML_E_PARSE_FAILED, first, data, size);
    doc.LoadXml(L"");
    return false;
  }
  // With a null or empty collection the document only has to be well-formed.
  if (schemas != nullptr && schemas->length() > 0) {
    xmlNodePtr root = xmlDocGetRootElement(parsed.get());
    std::wstring ns = root->ns && root->ns->href
                          ? Utf8ToWide(reinterpret_cast<const char*>(root->ns->href))
                          : std::wstring();
    auto it = schemas->state_->schemas.find(ns);
    // Starts as a failure, so a root namespace without a schema is rejected and not passed
    // unchecked. Only a 0 from xmlSchemaValidateDoc clears it; positive values mean invalid and
    // negative ones an internal error.
    int result = 1;
    if (it == schemas->state_->schemas.end()) {
      first.set = true;
      first.message = "no schema in the collection for the namespace '" + WideToUtf8(ns) + "'";
      first.line = root->line;
    } else {
      std::unique_ptr<xmlSchemaValidCtxt, ValidCtxtDeleter> ctxt(
          xmlSchemaNewValidCtxt(it->second.get()));
      if (!ctxt) throw std::bad_alloc();
      xmlSchemaSetValidStructuredErrors(ctxt.get(), Record, &first);
      result = xmlSchemaValidateDoc(ctxt.get(), parsed.get());
      if (result != 0 && !first.set) {
        first.set = true;
        first.message = "the document is not valid against its schema";
      }
    }
    if (result != 0) {
      Fill(error, XML_E_SCHEMA_INVALID, first, data, size);
      doc.LoadXml(L"");
      return false;
    }
  }
  // Must come before LoadBytes, since the setting affects only later loads. It stays on doc
  // afterwards.
  doc.SetPreserveWhiteSpace(preserve_whitespace);
  // The second parse can still refuse what the first accepted; its error is then copied over in
  // the same shape, with the line break added to the reason.
  if (!doc.LoadBytes(data, size)) {
    const ParseError& dom_error = doc.parseError();
    if (error) {
      error->errorCode = dom_error.errorCode;
      error->reason = dom_error.reason + L"\r\n";
      error->line = dom_error.line;
      error->linepos = dom_error.linepos;
      error->srcText = SourceLine(data, size, dom_error.line);
    }
    return false;
  }
  if (error) *error = ValidationError();
  return true;
}

bool LoadValidating(Document& doc, std::wstring_view windows_path, const SchemaCollection* schemas,
                    bool preserve_whitespace, ValidationError* error) {
  std::vector<std::uint8_t> bytes;
  if (DWORD err = fs::ReadFileBytes(windows_path, &bytes); err != ERROR_SUCCESS) {
    // Starts from a fresh value so that the line and source text of an earlier failure don't
    // remain beside a file error, which has neither.
    if (error) {
      *error = ValidationError();
      error->errorCode = HRESULT_FROM_WIN32(err);
      error->reason = Win32MessageText(err) + L"\r\n";
    }
    doc.LoadXml(L"");
    return false;
  }
  return LoadValidatingBytes(doc, bytes.data(), bytes.size(), schemas, preserve_whitespace, error);
}

std::wstring SourceLine(const std::uint8_t* data, std::size_t size, long line) {
  if (data == nullptr || line < 1) return std::wstring();
  std::size_t start = 0;
  for (long current = 1; current < line; ++current) {
    const void* newline = std::memchr(data + start, '\n', size - start);
    if (newline == nullptr) return std::wstring();
    start = static_cast<std::size_t>(static_cast<const std::uint8_t*>(newline) - data) + 1;
  }
  std::size_t end = start;
  while (end < size && data[end] != '\n') ++end;
  if (end > start && data[end - 1] == '\r') --end;
  return Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data + start), end - start));
}

}  // namespace platform::xml
