// Validated loading reads rule files from disk: any bytes must be refused or
// loaded without reaching outside the document.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/xml/schema.h"

namespace {

// Built once, on the first input, and then shared, so later inputs don't pay for parsing the
// schema again.
std::shared_ptr<platform::xml::SchemaCollection> Schemas() {
  static std::shared_ptr<platform::xml::SchemaCollection> schemas = [] {
    auto collection = platform::xml::SchemaCollection::Create();
    auto schema = platform::xml::Document::Create();
    schema->LoadXml(
        L"<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
        L"<xs:element name='rules'><xs:complexType><xs:sequence>"
        L"<xs:element name='rule' maxOccurs='unbounded' type='xs:string'/>"
        L"</xs:sequence></xs:complexType></xs:element></xs:schema>");
    // Add accepts a schema only under the target namespace it declares, and this one declares
    // none.
    collection->Add(L"", *schema);
    return collection;
  }();
  return schemas;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = platform::xml::Document::Create();
  platform::xml::ValidationError error;
  // The parity of the size picks the white space mode, so 4 bytes keep blanks and 5 drop them. The
  // second call takes the path without schemas and reuses doc and error from the first.
  platform::xml::LoadValidatingBytes(*doc, data, size, Schemas().get(), size % 2 == 0, &error);
  platform::xml::LoadValidatingBytes(*doc, data, size, nullptr, false, &error);
  return 0;
}
