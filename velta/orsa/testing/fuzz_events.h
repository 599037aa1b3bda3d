// Events whose every field comes from fuzzer bytes: wide strings with
// surrogates and control characters, registry data of any length, random
// certificate chain texts, any operation codes; and the check every document
// made of them must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velta/orsa/serializer.h"

namespace VELTA::Messages::OrsaServer::testing {

EventBatch EventsFromBytes(const std::uint8_t* data, std::size_t size);
// "" when the document is empty or strict UTF-8 JSON without repeated names
// holding "agent" and an "events" array; else what is wrong.
std::string DocumentFault(const std::string& document);

}  // namespace VELTA::Messages::OrsaServer::testing
