// Parameter containers as JSON documents of the host's own form, the way the
// console and the host hand them to each other:
//
//   container: {"NAME": VALUE, ...}   (members in the container's order)
//   VALUE:     {"str": "text"}  {"bool": true}  {"int": -5}  {"long": 5000000000}
//              {"time": seconds since 1970}  {"date": "text"}  {"bin": "hex digits"}
//              {"float": 1.5}  {"double": 1.5}  {"params": container or null}
//              {"array": [VALUE, ...]}  {"empty": null}
//
// A decoded document is outside input: names are 1-512 bytes, texts carry no
// NUL, numbers must fit their type; any other form is refused whole.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/mgmtsdk/host/json_document.h"
#include "platform/mgmtsdk/qvpar.h"
#include "platform/mgmtsdk/qvstd.h"

namespace nodrel::host {

// A document that does not have the form of a container or value.
class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaxNameBytes = 512;

// Null for a null container.
Json EncodeParams(const QVPAR::Params* params);
Json EncodeValue(const QVPAR::Value* value);

// JSON null gives a null container. Raises DocumentError.
QVSTD::AutoPtr<QVPAR::Params> DecodeParams(const Json& document);
QVSTD::AutoPtr<QVPAR::Value> DecodeValue(const Json& document);

// A text member as wide text; raises DocumentError for another kind, a NUL or
// a text longer than `max_bytes`.
std::wstring WideText(const Json& text, const char* what, std::size_t max_bytes = 64 * 1024);

// SDK wide text as UTF-8; null is the empty text.
std::string Utf8Text(const wchar_t* text);

std::string ToHex(const void* data, std::size_t size);

}  // namespace nodrel::host
