// The fake central server's document checker against documents written by
// hand from the wire tables: a document with an event of every type and
// version passes; each broken member is reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The checker's lines for the document in `text`; "" when it finds nothing.
std::string Violations(const std::string& text) {
  char path[] = "/tmp/orsa_document_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  std::ofstream(path) << text;
  const std::string checker = std::string(CENTRAL_SERVER);
  const std::string folder = checker.substr(0, checker.rfind('/'));
  std::string out;
  if (FILE* pipe =
          ::popen(("python3 " + folder + "/agent_api.py " + path + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  std::remove(path);
  return out;
}

std::string Document(const std::string& event) {
  return R"({"agent": {"hostName": "h", "hostTimestamp": "2026-12-19T10:00:00.000000000Z",
             "version": "3.12.1.399", "selfDefenseState": false, "osName": "W",
             "osVersion": "10"}, "events": [)" +
         event + "]}";
}

TEST(CentralServerChecker, ADocumentOfEveryTypeAndVersionPasses) {
  std::ifstream in(std::string(CHECKER_DATA) + "/every_type.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(Violations(text), "");
}

struct BrokenEvent {
  const char* event;
  const char* reported;  // a part of the checker's line
};

constexpr char kHead[] = R"("messageTimestamp": "2026-12-19T10:00:00.000000000Z", )";

const BrokenEvent kBroken[] = {
    {R"("version": 1, "messageType": 4})", "type 4 lacks uniqueProcessId"},
    {R"("version": 1, "messageType": 4, "uniqueProcessId": "7"})", "uniqueProcessId is no integer"},
    {R"("version": 1, "messageType": 4, "uniqueProcessId": 9223372036854775808})", "out of range"},
    {R"("version": 1, "messageType": 4, "uniqueProcessId": 7, "extra": 1})",
     "unknown member extra"},
    {R"("version": 2, "messageType": 4, "uniqueProcessId": 7})", "version 2 is not one of type 4"},
    {R"("version": 1, "messageType": 5})", "messageType 5 is no known type code"},
    {R"("version": 1, "messageType": 29, "uniqueProcessId": 7, "uniqueFileId": "ABCD"})",
     "uniqueFileId 'ABCD' is no identity text"},
    {R"("version": 1, "messageType": 14, "uniqueProcessId": 7, "logonSessionId": 1,
        "integrityLevel": 0, "tokenPrivileges": [], "previousLogonSessionId": 1,
        "previousIntegrityLevel": 0,
        "previousTokenPrivileges": [{"luid": 1, "attributes": -2147483648}]})",
     "previousTokenPrivileges [0] attributes -2147483648 is out of range"},
    {R"("version": 1, "messageType": 14, "uniqueProcessId": 7, "logonSessionId": 1,
        "integrityLevel": 0, "tokenPrivileges": [{"luid": 1, "attributes": 2147483648}],
        "previousLogonSessionId": 1, "previousIntegrityLevel": 0, "previousTokenPrivileges": []})",
     "tokenPrivileges [0] attributes 2147483648 is out of range"},
    {R"("version": 1, "messageType": 16, "processInfo": {"uniqueProcessId": 7}})",
     "processInfo lacks uniqueParentProcessId"},
    {R"("version": 2, "messageType": 23, "uniqueProcessId": 7,
        "uniqueFileId": "0123456789abcdef0123456789abcdef", "operationType": 3})",
     "previousUniqueFileId goes with operationType 3"},
    {R"("version": 2, "messageType": 23, "uniqueProcessId": 7,
        "uniqueFileId": "0123456789abcdef0123456789abcdef", "operationType": 7})",
     "operationType 7 is none of"},
    {R"("version": 1, "messageType": 8, "uniqueProcessId": 7, "local": "fe80::1:53",
        "protocol": 6, "dynamicProcessState": 0, "remote": "10.0.0.1:80",
        "direction": "outbound"})",
     "local 'fe80::1:53' is not of its form"},
    {R"("version": 2, "messageType": 8, "uniqueProcessId": 7, "local": "10.0.0.1:1",
        "protocol": 6, "dynamicProcessState": 0, "remote": "10.0.0.1:80",
        "direction": "inbound", "http": {"method": "GET", "path": "/", "host": "h",
        "headers": []}})",
     "direction 'inbound' is none of"},
    {R"("version": 1, "messageType": 20, "uniqueProcessId": 7, "local": "0.0.0.0:1",
        "protocol": 17, "dynamicProcessState": 0})",
     "protocol 17 is none of"},
    {R"("version": 2, "messageType": 21, "uniqueProcessId": 7, "keyName": "K", "valueName": "V",
        "valueType": 4, "valueData": "0x1", "operationType": 4})",
     "operationType 4 is none of"},
    {R"("version": 2, "messageType": 21, "uniqueProcessId": 7, "keyName": "K", "valueName": "V",
        "valueType": 4, "valueData": "0x1", "operationType": 1, "prevValueType": 4})",
     "prevValueType and prevValueData go together"},
    {R"("version": 1, "messageType": 6, "logonSessionId": 1, "terminalSessionId": 0,
        "userName": "User", "accountType": 1, "logonType": 2})",
     "userName 'User' is not of its form"},
    {R"("version": 1, "messageType": 28, "eventId": 40000, "data": ""})",
     "eventId 40000 is out of range"},
    {R"("version": 1, "messageType": 28, "eventId": 1, "data": "a b"})",
     "data 'a b' is not of its form"},
    {R"("version": 2, "messageType": 42, "uniqueProcessId": 7, "inputType": "Keyboard",
        "interactiveInputText": ""})",
     "inputType 'Keyboard' is none of"},
    {R"("version": 1, "messageType": 1000, "uniqueProcessId": 7, "objectContent": "x!",
        "objectContentType": 3})",
     "objectContent of type 3 is no base64 text"},
    {R"("version": 2, "messageType": 40,
        "threatInfo": {"verdictName": "V", "processingMode": "OnAccess", "recordId": 0},
        "threatedObject": {"objectType": "File", "objectName": "o", "md5": ""},
        "isSilent": true})",
     "a silent detection writes no empty md5"},
    {R"("version": 1, "messageType": 41,
        "threatInfo": {"verdictName": "V", "processingMode": "Sometimes"},
        "threatedObject": {"objectType": "File", "objectName": "o"},
        "threatStatus": "Unknown", "untreatedReason": "None"})",
     "processingMode 'Sometimes' is none of"},
    {R"("version": 1, "messageType": 41,
        "threatInfo": {"verdictName": "V", "processingMode": "Default"},
        "threatedObject": {"objectType": "File", "objectName": "o", "objectContent": "x",
                           "objectContentType": 1},
        "threatStatus": "Unknown", "untreatedReason": "None"})",
     "unknown member objectContent"},
    {R"("version": 1, "messageType": 1, "uniqueFileId": "0123456789abcdef0123456789abcdef"})",
     "type 1 lacks fileType"},
};

TEST(CentralServerChecker, EveryBrokenMemberIsReported) {
  for (const BrokenEvent& c : kBroken) {
    const std::string out = Violations(Document("{" + std::string(kHead) + c.event));
    EXPECT_NE(out.find(c.reported), std::string::npos) << c.event << "\n" << out;
  }
}

}  // namespace
