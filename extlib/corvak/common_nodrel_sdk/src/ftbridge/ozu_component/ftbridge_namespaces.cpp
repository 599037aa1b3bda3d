#include "ftbSoapH.h"

// The envelope's prefixes (the gSOAP runtime links against this name): SOAP
// 1.1 and the 1999 schema namespaces, and two
// that no bridge element uses.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope",
     nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding",
     nullptr},
    {"xsi", "http://www.w3.org/1999/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance",
     nullptr},
    {"xsd", "http://www.w3.org/1999/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns", "urn:person", nullptr, nullptr},
    {"param", "urn:qvftbridge:param", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};
