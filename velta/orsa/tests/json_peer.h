// Python's json module as the reader of the documents the tests produce.
#pragma once

#include <string>

namespace VELTA::Messages::OrsaServer::testing {

// "" when Python reads the text as strict UTF-8 JSON without repeated member
// names; else its complaint.
std::string PythonRefusal(const std::string& document);
// "" when the two texts parse to the same tree; else the first difference.
std::string PythonDifference(const std::string& document, const std::string& expected);
// "" when the document's "events" equal the list of the golden file under
// tests/data; else the first difference.
std::string GoldenDifference(const std::string& document, const std::string& golden_name);

}  // namespace VELTA::Messages::OrsaServer::testing
