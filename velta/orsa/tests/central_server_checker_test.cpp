// The fake central server's document checker against documents written by
// hand from the wire tables: a document with an event of every type and
// version passes, and so do the valid variants the tables allow; each broken
// document gives exactly one violation, of the member and rule it breaks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The checker's lines for each document in `texts`, without the file name
// that starts them; "" for a document it finds nothing in; then the lines
// that name no document. One run of the checker for all of them: `connect`
// checks them as connect bodies instead of event documents.
std::vector<std::string> Violations(const std::vector<std::string>& texts, bool connect = false,
                                    const std::string& option = "") {
  // There is one more slot than there are texts: the extra last one collects output that names no
  // document. Two texts give three entries, so callers index results by document number and find
  // the checker's own messages at back().
  std::vector<std::string> paths, lines(texts.size() + 1);
  // CENTRAL_SERVER is a macro the build has to define as a path with a slash in it, because the
  // next line cuts at the last slash to find the directory.
  std::string command = "python3 " + std::string(CENTRAL_SERVER);
  // The checker script lies next to the server script: "python3 /a/b/server.py" is cut to "python3
  // /a/b", and "/agent_api.py" follows. The search runs over the whole command, which works
  // because "python3 " itself has no slash.
  command = command.substr(0, command.rfind('/')) + "/agent_api.py" + (connect ? " --connect" : "");
  // The option comes before the file paths and is joined in unquoted, so it has to be one word
  // that the shell passes on unchanged, as --tasks or --report= with a GUID are.
  if (!option.empty()) command += " " + option;
  for (const std::string& text : texts) {
    // mkstemp writes the chosen name over the six X characters, so this must be a writable array,
    // and it is declared inside the loop so that each document starts from a fresh template.
    char path[] = "/tmp/orsa_document_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return {"mkstemp failed"};
    ::close(fd);
    // Binary mode keeps the bytes as the test wrote them. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, well before the checker opens the file.
    std::ofstream(path, std::ios::binary) << text;
    paths.push_back(path);
    // Paths are added in the order of the texts, so one index serves texts, paths and lines alike;
    // the sorting of the output below depends on that.
    command += " " + paths.back();
  }
  std::string out;
  // Standard error is merged into the pipe so that a Python traceback is read as well. Its lines
  // start with no document path and therefore end up in the last slot, where they can be seen.
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    // A read may stop in the middle of a line, so the chunks are only joined here and split into
    // lines once the whole output is in.
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
  }
  // The files have to stay until the checker has read them; pclose has waited for its exit by this
  // point.
  for (const std::string& path : paths) std::remove(path.c_str());
  // Splits the output at newlines. Empty output skips the loop, which leaves "" for the documents,
  // the result that means no violation.
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    // A last line without a newline runs to the end of the output; at then becomes size() + 1 and
    // the loop stops.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    bool placed = false;
    // A line belongs to the document whose path and ": " it starts with. For the second path, a
    // line "<path>: events[0].version: unknown-version: ..." is stored in lines[1] as
    // "events[0].version: unknown-version: ...". The names from mkstemp are distinct and equally
    // long, so at most one can match.
    for (std::size_t i = 0; i < paths.size() && !placed; ++i)
      if (line.rfind(paths[i] + ": ", 0) == 0) {
        // The newline is put back on purpose: the tests tell a single violation from several by
        // checking that the first newline is the last character.
        lines[i] += line.substr(paths[i].size() + 2) + "\n";
        placed = true;
      }
    if (!placed) lines.back() += line + "\n";  // lines of no document: the checker's own
  }
  return lines;
}

// The form for a single document, which gives the first slot. The vector is built explicitly so
// that the call goes to the overload above and not back to this one.
std::string Violations(const std::string& text, bool connect = false) {
  return Violations(std::vector<std::string>{text}, connect)[0];
}

// A valid host object with its members in the order the connect body demands, and without the
// optional hostDn and hostIp. The timestamp has nine fraction digits of which the last two are
// zero; a case below that ends in 789 instead of 700 is rejected as bad-form.
constexpr char kAgent[] =
    R"({"hostName": "host.example", "hostTimestamp": "2026-12-19T10:00:00.123456700Z",
        "version": "3.12.1.399", "selfDefenseState": false, "osName": "Microsoft Windows 10",
        "osVersion": "10.0.19045 N/A Build 19045"})";

// The start of an event's members. It has no opening brace and ends in a comma, so the caller
// writes "{" before it and at least one more member after it.
constexpr char kHead[] = R"("messageTimestamp": "2026-12-19T10:00:00.000000000Z", )";

// A small complete event for documents whose fault or variation lies elsewhere, in the agent or in
// the frame, so that the event adds no violation of its own.
constexpr char kExit[] =
    R"({"messageTimestamp": "2026-12-19T10:00:00.000000000Z", "version": 1, "messageType": 4,
        "uniqueProcessId": 7})";

// Wraps events in a valid frame. The argument is pasted between the list brackets, so it may hold
// several objects joined by commas; the first is then events[0] in the checker's paths, the second
// events[1].
std::string Document(const std::string& event) {
  return std::string(R"({"agent": )") + kAgent + R"(, "events": [)" + event + "]}";
}

// The reverse of Document: the event is fixed and the agent object is the part under test.
std::string WithAgent(const std::string& agent) {
  return R"({"agent": )" + agent + R"(, "events": [)" + kExit + "]}";
}

// A connect body in its required order, agent first. The version list has to be complete: a case
// below that leaves out "v1.1" gives not-one-of.
std::string Connect(const std::string& agent) {
  return R"({"agent": )" + agent + R"(, "apiVersions": ["v1", "v1.1", "v1.2"]})";
}

using Members = std::vector<std::pair<std::string, std::string>>;

// An object of `members` (names and raw JSON values), with `changed` giving
// members other values, or adding them at the end.
std::string Object(Members members, const Members& changed, const std::string& head = "") {
  // A known name gets its new value in place, so the order of members stays valid; an unknown one
  // goes to the end. Host with a hostIp therefore puts it after osVersion. The list was taken by
  // value, so the caller's stays as it was. A name given twice in changed is overwritten, not
  // repeated, which is why documents with duplicate members are written out by hand.
  for (const auto& [name, value] : changed) {
    // Compares by name alone; a linear search is enough for lists of about twenty members, and
    // unlike a map the vector keeps their order.
    auto found = std::find_if(members.begin(), members.end(),
                              [&](const auto& member) { return member.first == name; });
    if (found == members.end())
      members.emplace_back(name, value);
    else
      found->second = value;
  }
  // The head is copied as it stands, so it must bring its own trailing comma, as kHead does, and
  // members must not be empty when there is a head.
  std::string out = "{" + head;
  // Values go in raw and only names are quoted: {"a", "1"} and {"b", "\"x\""} give "a": 1, "b":
  // "x". A value meant as a JSON string has to carry its own quotes, which lets a test put a
  // number where a string belongs.
  for (std::size_t i = 0; i < members.size(); ++i)
    out += (i ? ", \"" : "\"") + members[i].first + "\": " + members[i].second;
  return out + "}";
}

// The host object of the tests, changed.
std::string Host(const Members& changed) {
  // Valid unless changed. In osVersion the third number and the build number agree, 1 and 1 here;
  // a case below with 10.0.2 and Build 3 is a violation, so changing one means changing the other.
  return Object({{"hostName", R"("h")"},
                 {"hostTimestamp", R"("2026-12-19T10:00:00.123456700Z")"},
                 {"version", R"("1")"},
                 {"selfDefenseState", "false"},
                 {"osName", R"("W")"},
                 {"osVersion", R"("10.0.1 N/A Build 1")"}},
                changed);
}

// A file event, changed.
std::string FileEvent(const std::string& id, const Members& changed = {}) {
  // The id is given bare and quoted here, while the values in changed are raw JSON.
  // originalFileName is left out of the base because it is optional; a case that gives it gets it
  // appended after transferZoneId.
  return Object(
      {{"version", "1"},
       {"messageType", "1"},
       {"uniqueFileId", "\"" + id + "\""},
       {"fileType", "1"},
       {"imagePath", R"("C:\\s.ps1")"},
       {"fileSize", "1"},
       {"fileAttributes", "32"},
       {"creationTime", R"("2026-01-01T00:00:00.000000000Z")"},
       {"lastWriteTime", R"("2026-01-01T00:00:00.000000000Z")"},
       {"productName", R"("")"},
       {"productVersion", R"("0.0.0.0")"},
       {"productVendor", R"("")"},
       {"fileDescription", R"("")"},
       {"fileVersion", R"("0.0.0.0")"},
       {"md5", R"("00000000000000000000000000000000")"},
       {"sha256", R"("0000000000000000000000000000000000000000000000000000000000000000")"},
       {"signatureCheckResult", "false"},
       {"signatureTimestamp", R"("1601-01-01T00:00:00.000000000Z")"},
       {"certificateChains", "[]"},
       {"transferZoneId", "0"}},
      changed, kHead);
}

// The argument is the inside of the interpreted file list: quoted ids with commas between them.
// Those ids need a file event earlier in the document. The process's own uniqueFileId does not:
// 0a0b has no file event in the valid case that uses this function, and that document passes.
std::string ProcessEvent(const std::string& interpreted) {
  return std::string("{") + kHead + R"("version": 1, "messageType": 3, "uniqueProcessId": 7,
        "uniqueParentProcessId": 4, "systemProcessId": 70, "commandLine": "p.exe",
        "logonSessionId": 999, "terminalSessionId": 1, "uniqueFileId": "0a0b",
        "integrityLevel": 8192, "tokenPrivileges": [], "processState": 1,
        "interpretedFileIdList": [)" +
         interpreted + "]}";
}

TEST(CentralServerChecker, ADocumentOfEveryTypeAndVersionPasses) {
  std::ifstream in(std::string(CHECKER_DATA) + "/every_type.json");
  // Reads the whole file through stream iterators; the empty braces stand for the end iterator. A
  // file that could not be opened also yields an empty string.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // ASSERT stops the test here when the data file is missing or empty, so the failure points at
  // CHECKER_DATA and not at whatever the checker says about an empty document.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(Violations(text), "");
}

// A document that must pass. The flag connect decides which of the two checker runs it joins, and
// what is printed when the checker finds something in it.
struct Valid {
  const char* what;
  std::string document;
  bool connect;
};

// What the tables allow beyond the one document of every type.
TEST(CentralServerChecker, TheVariantsTheWireTablesAllowPass) {
  // Stops before the endpoints and ends in a comma; the two cases that use it add local, remote
  // and the closing brace.
  const std::string connection = std::string(kHead) +
                                 R"("version": 1, "messageType": 8, "uniqueProcessId": 7,
        "protocol": 17, "dynamicProcessState": 16, "direction": "outbound", )";
  // Several cases sit on the edge of a rule whose other side is in the broken table. 2024-02-29 is
  // a real day and passes, while 2025-02-29 does not; port 65535 passes and 65536 does not. The
  // agent's members may come in another order in an event document, but in a connect body the same
  // freedom is a member-order violation. "invalid ip address:80" is accepted as a remote or local
  // text, "invalid address:80" is not.
  const Valid cases[] = {
      {"a connect body", Connect(kAgent), true},
      {"a connect body with DN and address",
       Connect(R"({"hostName": "h", "hostDn": "CN=h,DC=w", "hostTimestamp":
        "2024-02-29T23:59:59.999999900Z", "version": "3.12.1.399", "selfDefenseState": true,
        "osName": "W", "osVersion": "6.1.7601 Service Pack 1 Build 7601", "hostIp": "10.0.0.5"})"),
       true},
      {"the agent's members in another order",
       WithAgent(R"({"osVersion": "10.0.1 N/A Build 1", "osName": "W", "version": "1",
        "hostTimestamp": "1601-01-01T00:00:00.000000000Z", "hostName": "h",
        "selfDefenseState": true})"),
       false},
      {"an endpoint the agent could not format",
       Document("{" + connection + R"("local": "invalid ip address:80", "remote": "[::1]:0"})"),
       false},
      {"IPv6 endpoints with a zone",
       Document("{" + connection +
                R"("local": "[fe80::1%12]:65535", "remote": "[::ffff:10.0.0.1]:53"})"),
       false},
      {"interpreted files described before their process",
       Document(FileEvent("0a0b0c") + ", " + FileEvent("0d0e") + ", " +
                ProcessEvent(R"("0a0b0c", "0d0e")")),
       false},
      {"a file whose record has its certificate chains and original name",
       Document(FileEvent("0a", {{"certificateChains", R"([{"chainType": 2, "subject": "CN=x"}])"},
                                 {"originalFileName", R"("s.ps1")"}})),
       false},
      {"a silent detection that leaves out what it has not",
       Document(std::string("{") + kHead + R"("version": 2, "messageType": 40,
        "threatInfo": {"verdictName": "V", "processingMode": "OnAmsiScan", "recordId": 3},
        "threatedObject": {"objectType": "AmsiStream", "objectName": "o", "md5": "m",
                           "downloadUrl": "http://x/", "objectContent": "", "objectContentType": 1},
        "isSilent": true})"),
       false},
      {"string, binary, big-endian and empty registry values",
       Document(std::string("{") + kHead + R"("version": 2, "messageType": 21,
        "uniqueProcessId": 7, "keyName": "K", "valueName": "", "valueType": 7,
        "valueData": "a\u0000b\u0000\u0000", "operationType": 0, "prevValueType": 3,
        "prevValueData": "AAE="}, {)" +
                kHead + R"("version": 2, "messageType": 21,
        "uniqueProcessId": 7, "keyName": "K", "valueName": "V", "valueType": 5,
        "valueData": "0x1000000", "operationType": 2, "prevValueType": 12, "prevValueData": ""})"),
       false},
      {"a move to delete at reboot without its flag, a driver without a service",
       Document(std::string("{") + kHead + R"("version": 2, "messageType": 23,
        "uniqueProcessId": 7, "uniqueFileId": "0a", "operationType": 5}, {)" +
                kHead + R"("version": 2, "messageType": 19, "uniqueFileId": "0a"})"),
       false},
      {"AMSI content as text, console input of an unknown kind",
       Document(std::string("{") + kHead + R"("version": 1, "messageType": 1000,
        "uniqueProcessId": -1, "objectContent": "Write-Host", "objectContentType": 1}, {)" +
                kHead + R"("version": 2, "messageType": 42, "uniqueProcessId": 7,
        "inputType": "Unknown", "interactiveInputText": ""})"),
       false},
  };
  // The --connect switch holds for a whole command line, so documents of the two kinds cannot
  // share a run; there are two runs, each with the cases of its kind.
  for (const bool connect : {false, true}) {
    // Kept in step with texts, so that found[i] can be traced back to the case it came from. The
    // pointers stay good because cases outlives the loop.
    std::vector<const Valid*> chosen;
    std::vector<std::string> texts;
    for (const Valid& c : cases)
      if (c.connect == connect) chosen.push_back(&c), texts.push_back(c.document);
    const std::vector<std::string> found = Violations(texts, connect);
    // Runs to chosen.size() and not found.size(), since found has the extra slot for lines of no
    // document.
    for (std::size_t i = 0; i < chosen.size(); ++i) EXPECT_EQ(found[i], "") << chosen[i]->what;
  }
}

// A document with one fault. Where a fault could set off a second rule, the document has to be
// written so that it does not, because the test also fails on an additional line.
struct Broken {
  std::string document;
  // The path is "document" for a fault of the body as a whole, otherwise the member with its
  // indexes, such as "events[0].tokenPrivileges[0].attributes". The checker's explanation after
  // the rule name is left out here and is not compared.
  const char* violation;  // "path: rule", the start of the one line expected
  bool connect;
};

// An event document of one event of these members (with their closing brace).
std::string Event(const std::string& members) {
  // The timestamp is fixed by the head, so cases that break or omit messageTimestamp call Document
  // with the event written in full.
  return Document("{" + std::string(kHead) + members);
}

TEST(CentralServerChecker, EachBrokenRuleGivesItsOneViolation) {
  // Ends in a comma and leaves value type and data to the cases. Since operationType is already
  // set, the case for a wrong operationType writes its event from scratch; appending a second one
  // would give duplicate-member instead of not-one-of.
  const std::string registry = R"("version": 2, "messageType": 21, "uniqueProcessId": 7,
        "keyName": "K", "valueName": "V", "operationType": 1, )";
  // Everything but remote is valid and in place, so a case adds just the remote endpoint and any
  // violation must come from it.
  const std::string connection = R"("version": 1, "messageType": 8, "uniqueProcessId": 7,
        "protocol": 6, "dynamicProcessState": 0, "direction": "inbound", "local": "10.0.0.1:5", )";
  // Has a complete threatInfo, for cases that vary threatedObject or isSilent. Cases about
  // threatInfo itself spell the event out.
  const std::string threat = R"("version": 2, "messageType": 40,
        "threatInfo": {"verdictName": "V", "processingMode": "OnAccess"}, )";
  // The cases add operationType and the members that depend on it. Operation 3 needs
  // previousUniqueFileId and operation 1 must not have it. deleteAfterReboot is refused with
  // operation 1; with operation 5 it may be absent, but the value false is refused, so a flag that
  // does not apply is left out and not sent as false.
  const std::string file_change = R"("version": 2, "messageType": 23, "uniqueProcessId": 7,
        "uniqueFileId": "0a", )";
  // Many values lie one step outside a limit: 9223372036854775808 is 2^63, 2147483648 is 2^31,
  // port 65536 and address byte 256 follow the last valid ones. Text that lacks the right shape
  // gives bad-form, while a well-shaped date that does not exist, such as 2026-02-30, gives
  // impossible-time. A quoted number or 7.0 in place of 7 is wrong-type, not out-of-range. A new
  // rule in the checker needs a row here, or the comparison of rule sets below fails.
  const Broken cases[] = {
      // The frame of the document and the connect body.
      {R"({"agent": )" + std::string(kAgent) + R"(, "events": [)" + kExit + "]",
       "document: not-json", false},
      {R"({"agent": )" + std::string(kAgent) + R"(, "events": []})", "events: empty-events", false},
      {R"({"agent": )" + std::string(kAgent) + R"(, "events": [)" + kExit + R"(], "batch": 1})",
       "batch: unknown-member", false},
      {R"({"agent": )" + std::string(kAgent) + R"(, "events": [)" + kExit + R"(], "events": [)" +
           kExit + "]}",
       "events: duplicate-member", false},
      {R"({"events": [)" + std::string(kExit) + "]}", "agent: missing-member", false},
      {R"({"agent": )" + std::string(kAgent) + R"(, "events": {}})", "events: wrong-type", false},
      {R"({"apiVersions": ["v1", "v1.1", "v1.2"], "agent": )" + std::string(kAgent) + "}",
       "document: member-order", true},
      {R"({"agent": )" + std::string(kAgent) + R"(, "apiVersions": ["v1", "v1.2"]})",
       "apiVersions: not-one-of", true},
      {R"({"agent": )" + std::string(kAgent) + R"(, "apiVersions": ["v1", "v1.1", "v1.2"],
        "sensorId": "s"})",
       "sensorId: unknown-member", true},
      // The host object.
      {Connect(R"({"hostTimestamp": "2026-12-19T10:00:00.123456700Z", "hostName": "h",
        "version": "1", "selfDefenseState": false, "osName": "W",
        "osVersion": "10.0.1 N/A Build 1"})"),
       "agent: member-order", true},
      {Connect(R"({"hostName": "h", "hostTimestamp": "2026-12-19T10:00:00.123456700Z",
        "version": "1", "selfDefenseState": false, "osName": "W", "osVersion": "10.0.1 N/A Build 1",
        "hostIp": "10.0.0.5", "hostDn": "CN=h"})"),
       "agent: member-order", true},
      {WithAgent(Host({{"osVersion", R"("10")"}})), "agent.osVersion: bad-form", false},
      {WithAgent(Host({{"osVersion", R"("10.0.2 N/A Build 3")"}})), "agent.osVersion: bad-form",
       false},
      {WithAgent(Host({{"hostName", R"("")"}})), "agent.hostName: empty-member", false},
      {WithAgent(
           R"({"hostName": "h", "hostDn": "", "hostTimestamp": "2026-12-19T10:00:00.123456700Z",
        "version": "1", "selfDefenseState": false, "osName": "W",
        "osVersion": "10.0.1 N/A Build 1"})"),
       "agent.hostDn: empty-member", false},
      {WithAgent(Host({{"hostTimestamp", R"("2025-02-29T10:00:00.123456700Z")"}})),
       "agent.hostTimestamp: impossible-time", false},
      {WithAgent(Host({{"hostTimestamp", R"("2026-12-19T10:00:00.123456789Z")"}})),
       "agent.hostTimestamp: bad-form", false},
      {WithAgent(Host({{"selfDefenseState", R"(0)"}})), "agent.selfDefenseState: wrong-type",
       false},
      {WithAgent(Host({{"hostIp", R"("10.0.0.256")"}})), "agent.hostIp: bad-form", false},
      {WithAgent(Host({{"sensorId", R"("s")"}})), "agent.sensorId: unknown-member", false},
      {WithAgent(
           R"({"hostName": "h", "hostName": "g", "hostTimestamp": "2026-12-19T10:00:00.123456700Z",
        "version": "1", "selfDefenseState": false, "osName": "W",
        "osVersion": "10.0.1 N/A Build 1"})"),
       "agent.hostName: duplicate-member", false},
      // The event header.
      {Event(R"("version": 1, "messageType": 5})"), "events[0].messageType: unknown-type", false},
      {Event(R"("version": 1, "messageType": 37})"), "events[0].messageType: unknown-type", false},
      {Event(R"("version": 2, "messageType": 4, "uniqueProcessId": 7})"),
       "events[0].version: unknown-version", false},
      {Event(R"("version": 1, "messageType": "4", "uniqueProcessId": 7})"),
       "events[0].messageType: wrong-type", false},
      {Document(R"({"messageTimestamp": "2026-13-01T00:00:00.000000000Z", "version": 1,
        "messageType": 4, "uniqueProcessId": 7})"),
       "events[0].messageTimestamp: impossible-time", false},
      {Document(R"({"version": 1, "messageType": 4, "uniqueProcessId": 7})"),
       "events[0].messageTimestamp: missing-member", false},
      // Members of the types: presence, kind, range, closed sets, forms.
      {Event(R"("version": 1, "messageType": 4})"), "events[0].uniqueProcessId: missing-member",
       false},
      {Event(R"("version": 1, "messageType": 4, "uniqueProcessId": "7"})"),
       "events[0].uniqueProcessId: wrong-type", false},
      {Event(R"("version": 1, "messageType": 4, "uniqueProcessId": 7.0})"),
       "events[0].uniqueProcessId: wrong-type", false},
      {Event(R"("version": 1, "messageType": 4, "uniqueProcessId": 9223372036854775808})"),
       "events[0].uniqueProcessId: out-of-range", false},
      {Event(R"("version": 1, "messageType": 4, "uniqueProcessId": 7, "uniqueProcessId": 8})"),
       "events[0].uniqueProcessId: duplicate-member", false},
      {Event(R"("version": 1, "messageType": 4, "uniqueProcessId": 7, "extra": 1})"),
       "events[0].extra: unknown-member", false},
      {Event(R"("version": 1, "messageType": 29, "uniqueProcessId": 7, "uniqueFileId": "ABCD"})"),
       "events[0].uniqueFileId: bad-form", false},
      {Event(R"("version": 1, "messageType": 29, "uniqueProcessId": 7, "uniqueFileId": ""})"),
       "events[0].uniqueFileId: empty-member", false},
      {Document(FileEvent("0a", {{"md5", R"("0123")"}})), "events[0].md5: bad-form", false},
      {Document(FileEvent("0a", {{"fileVersion", R"("")"}})), "events[0].fileVersion: empty-member",
       false},
      {Document(FileEvent("0a", {{"fileType", R"(3)"}})), "events[0].fileType: not-one-of", false},
      {Document(FileEvent("0a", {{"fileSize", R"(-1)"}})), "events[0].fileSize: out-of-range",
       false},
      {Document(FileEvent("0a", {{"originalFileName", R"("")"}})),
       "events[0].originalFileName: empty-member", false},
      {Document(FileEvent("0a", {{"certificateChains", R"([{"chainType": "1"}])"}})),
       "events[0].certificateChains[0].chainType: wrong-type", false},
      {Document(FileEvent("0a", {{"creationTime", R"("2026-01-01 00:00:00")"}})),
       "events[0].creationTime: bad-form", false},
      {Document(ProcessEvent(R"("0c0d")")),
       "events[0].interpretedFileIdList[0]: dangling-reference", false},
      {Event(R"("version": 1, "messageType": 14, "uniqueProcessId": 7, "logonSessionId": 1,
        "integrityLevel": 0, "tokenPrivileges": [], "previousLogonSessionId": 1,
        "previousIntegrityLevel": 0, "previousTokenPrivileges": [{"luid": 1, "attributes": -1}]})"),
       "events[0].previousTokenPrivileges[0].attributes: out-of-range", false},
      {Event(R"("version": 1, "messageType": 14, "uniqueProcessId": 7, "logonSessionId": 1,
        "integrityLevel": 0, "tokenPrivileges": [{"luid": 1, "attributes": 2147483648}],
        "previousLogonSessionId": 1, "previousIntegrityLevel": 0, "previousTokenPrivileges": []})"),
       "events[0].tokenPrivileges[0].attributes: out-of-range", false},
      {Event(R"("version": 1, "messageType": 16, "processInfo": {"uniqueProcessId": 7,
        "uniqueParentProcessId": 4, "systemProcessId": 70, "commandLine": "", "logonSessionId": 1,
        "terminalSessionId": 1, "uniqueFileId": "0a", "integrityLevel": 0, "tokenPrivileges": [],
        "interpretedFileIdList": [], "processState": 1}})"),
       "events[0].processInfo.processState: out-of-range", false},
      {Event(R"("version": 1, "messageType": 16, "processInfo": {"uniqueProcessId": 7,
        "uniqueParentProcessId": 4, "systemProcessId": 70, "commandLine": "", "logonSessionId": 1,
        "terminalSessionId": 1, "uniqueFileId": "0a", "integrityLevel": 0, "tokenPrivileges": [],
        "interpretedFileIdList": ["0a", "0b"], "processState": 0}})"),
       "events[0].processInfo.interpretedFileIdList: out-of-range", false},
      {Event(R"("version": 2, "messageType": 19, "uniqueFileId": "0a",
        "serviceName": "drv", "serviceDisplayName": "D"})"),
       "events[0]: inconsistent", false},
      {Event(R"("version": 2, "messageType": 19, "uniqueFileId": "0a", "serviceName": "drv",
        "keyName": "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\other",
        "serviceDisplayName": "D"})"),
       "events[0].keyName: inconsistent", false},
      {Event(R"("version": 2, "messageType": 7, "uniqueFileId": "0a"})"),
       "events[0].uniqueProcessId: missing-member", false},
      {Event(file_change + R"("operationType": 3})"),
       "events[0].previousUniqueFileId: inconsistent", false},
      {Event(file_change + R"("operationType": 1, "previousUniqueFileId": "0b"})"),
       "events[0].previousUniqueFileId: inconsistent", false},
      {Event(file_change + R"("operationType": 1, "deleteAfterReboot": true})"),
       "events[0].deleteAfterReboot: inconsistent", false},
      {Event(file_change + R"("operationType": 5, "deleteAfterReboot": false})"),
       "events[0].deleteAfterReboot: not-one-of", false},
      {Event(file_change + R"("operationType": 7})"), "events[0].operationType: not-one-of", false},
      {Event(connection + R"("remote": "fe80::1:53"})"), "events[0].remote: bad-form", false},
      {Event(connection + R"("remote": "10.0.0.1:65536"})"), "events[0].remote: bad-form", false},
      {Event(connection + R"("remote": "10.0.0.1"})"), "events[0].remote: bad-form", false},
      {Event(connection + R"("remote": "invalid address:80"})"), "events[0].remote: bad-form",
       false},
      {Event(R"("version": 2, "messageType": 8, "uniqueProcessId": 7, "protocol": 6,
        "dynamicProcessState": 0, "local": "10.0.0.1:5", "remote": "10.0.0.2:80",
        "direction": "inbound",
        "http": {"method": "GET", "path": "/", "host": "h", "headers": []}})"),
       "events[0].direction: not-one-of", false},
      {Event(R"("version": 2, "messageType": 8, "uniqueProcessId": 7, "protocol": 6,
        "dynamicProcessState": 0, "local": "10.0.0.1:5", "remote": "10.0.0.2:80",
        "direction": "outbound", "http": {"method": "GET", "path": "/", "host": "h",
        "headers": [{"name": "A"}]}})"),
       "events[0].http.headers[0].value: missing-member", false},
      {Event(R"("version": 1, "messageType": 20, "uniqueProcessId": 7, "local": "0.0.0.0:1",
        "protocol": 17, "dynamicProcessState": 0})"),
       "events[0].protocol: not-one-of", false},
      {Event(registry + R"("valueType": 4, "valueData": "0x00ff"})"),
       "events[0].valueData: bad-form", false},
      {Event(registry + R"("valueType": 4, "valueData": "0xFF"})"), "events[0].valueData: bad-form",
       false},
      {Event(registry + R"("valueType": 1, "valueData": "abc"})"), "events[0].valueData: bad-form",
       false},
      {Event(registry + R"("valueType": 3, "valueData": "AAE"})"), "events[0].valueData: bad-form",
       false},
      {Event(registry + R"("valueType": 0, "valueData": "x"})"), "events[0].valueData: bad-form",
       false},
      {Event(registry + R"("valueType": 4, "valueData": "0x1", "prevValueType": 4})"),
       "events[0]: inconsistent", false},
      {Event(registry + R"("valueType": 4, "valueData": "0x1", "prevValueType": 11,
        "prevValueData": "1"})"),
       "events[0].prevValueData: bad-form", false},
      {Event(R"("version": 2, "messageType": 21, "uniqueProcessId": 7, "keyName": "K",
        "valueName": "V", "valueType": 4, "valueData": "0x1", "operationType": 4})"),
       "events[0].operationType: not-one-of", false},
      {Event(R"("version": 1, "messageType": 6, "logonSessionId": 1, "terminalSessionId": 0,
        "userName": "User", "accountType": 1, "logonType": 2})"),
       "events[0].userName: bad-form", false},
      {Event(R"("version": 1, "messageType": 6, "logonSessionId": 1, "terminalSessionId": 0,
        "userName": "D\\User", "accountType": 0, "logonType": 2})"),
       "events[0].accountType: not-one-of", false},
      {Event(R"("version": 1, "messageType": 28, "eventId": 40000, "data": ""})"),
       "events[0].eventId: out-of-range", false},
      {Event(R"("version": 1, "messageType": 28, "eventId": 1, "data": "a b"})"),
       "events[0].data: bad-form", false},
      {Event(R"("version": 2, "messageType": 42, "uniqueProcessId": 7, "inputType": "Keyboard",
        "interactiveInputText": ""})"),
       "events[0].inputType: not-one-of", false},
      {Event(R"("version": 1, "messageType": 1000, "uniqueProcessId": 7, "objectContent": "x!",
        "objectContentType": 3})"),
       "events[0].objectContent: bad-form", false},
      {Event(R"("version": 1, "messageType": 1000, "uniqueProcessId": 7, "objectContent": "x",
        "objectContentType": 2})"),
       "events[0].objectContentType: not-one-of", false},
      {Event(R"("version": 1, "messageType": 1000, "uniqueProcessId": 7, "objectContentType": 1})"),
       "events[0].objectContent: missing-member", false},
      // Threats: the closed texts and the presence rules of the optional members.
      {Event(threat + R"("threatedObject": {"objectType": "File", "objectName": "o", "md5": ""},
        "isSilent": true})"),
       "events[0].threatedObject.md5: inconsistent", false},
      {Event(threat + R"("threatedObject": {"objectType": "File", "objectName": "o",
        "nativePid": 0}, "isSilent": true})"),
       "events[0].threatedObject.nativePid: inconsistent", false},
      {Event(R"("version": 2, "messageType": 40,
        "threatInfo": {"verdictName": "V", "processingMode": "OnAccess", "recordId": 0},
        "threatedObject": {"objectType": "File", "objectName": "o"}, "isSilent": true})"),
       "events[0].threatInfo.recordId: inconsistent", false},
      {Event(threat + R"("threatedObject": {"objectType": "File", "objectName": "o",
        "networkProtocol": 0}, "isSilent": false})"),
       "events[0].threatedObject.networkProtocol: inconsistent", false},
      {Event(threat + R"("threatedObject": {"objectType": "File", "objectName": "o",
        "downloadUrl": ""}, "isSilent": false})"),
       "events[0].threatedObject.downloadUrl: empty-member", false},
      {Event(threat + R"("threatedObject": {"objectType": "Disk", "objectName": "o"},
        "isSilent": false})"),
       "events[0].threatedObject.objectType: not-one-of", false},
      {Event(threat + R"("threatedObject": {"objectType": "File", "objectName": "o",
        "objectContent": "x"}, "isSilent": false})"),
       "events[0].threatedObject: inconsistent", false},
      {Event(threat + R"("threatedObject": {"objectType": "File", "objectName": "o"}})"),
       "events[0].isSilent: missing-member", false},
      {Event(R"("version": 2, "messageType": 40,
        "threatInfo": {"verdictName": "V", "processingMode": "OnAccess",
                       "databaseTimestamp": "2026-02-30T00:00:00.000000000Z"},
        "threatedObject": {"objectType": "File", "objectName": "o"}, "isSilent": false})"),
       "events[0].threatInfo.databaseTimestamp: impossible-time", false},
      {Event(R"("version": 1, "messageType": 41,
        "threatInfo": {"verdictName": "V", "processingMode": "Sometimes"},
        "threatedObject": {"objectType": "File", "objectName": "o"},
        "threatStatus": "Unknown", "untreatedReason": "None"})"),
       "events[0].threatInfo.processingMode: not-one-of", false},
      {Event(R"("version": 1, "messageType": 41,
        "threatInfo": {"verdictName": "V", "processingMode": "Default"},
        "threatedObject": {"objectType": "File", "objectName": "o"},
        "threatStatus": "Cured", "untreatedReason": "None"})"),
       "events[0].threatStatus: not-one-of", false},
      {Event(R"("version": 1, "messageType": 41,
        "threatInfo": {"verdictName": "V", "processingMode": "Default"},
        "threatedObject": {"objectType": "File", "objectName": "o"},
        "threatStatus": "Unknown", "untreatedReason": "Busy"})"),
       "events[0].untreatedReason: not-one-of", false},
      {Event(R"("version": 1, "messageType": 41,
        "threatInfo": {"verdictName": "V", "processingMode": "Default"},
        "threatedObject": {"objectType": "File", "objectName": "o", "objectContent": "x"},
        "threatStatus": "Unknown", "untreatedReason": "None"})"),
       "events[0].threatedObject.objectContent: unknown-member", false},
  };
  // Every rule the checker knows has its broken document here.
  std::set<std::string> rules, covered;
  // Collects the rule names the table uses; a set, because many rows share a rule.
  for (const Broken& c : cases) {
    const std::string violation = c.violation;
    // Takes what follows the last ": ", so "events[0].md5: bad-form" yields "bad-form". The
    // separator must be present in each row's violation, and the rule name must be the end of the
    // text.
    covered.insert(violation.substr(violation.rfind(": ") + 2));
  }
  // Asks the checker for its own rules, one per line. With no documents the result has a single
  // slot, and the whole listing lands there.
  const std::string listed = Violations(std::vector<std::string>{}, false, "--rules").back();
  // Walks the lines by their newlines. No tail can be lost, since Violations ends each stored line
  // with one, even if the checker's last line had none.
  for (std::size_t at = 0, end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1)
    rules.insert(listed.substr(at, end - at));
  // Tells a run that printed nothing apart from a table that has fallen behind the checker.
  EXPECT_FALSE(rules.empty());
  // Holds in both directions: a rule without a broken document fails, and so does a rule name in
  // the table that the checker does not list. If the script breaks, its error lines show up here
  // as unknown rules, because standard error is part of the listing.
  EXPECT_EQ(rules, covered);
  // Runs the connect bodies apart from the event documents, as the test of valid variants does.
  for (const bool connect : {false, true}) {
    std::vector<const Broken*> chosen;
    std::vector<std::string> texts;
    for (const Broken& c : cases)
      if (c.connect == connect) chosen.push_back(&c), texts.push_back(c.document);
    const std::vector<std::string> found = Violations(texts, connect);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const std::string& out = found[i];
      // The added colon makes the rule name match to its end, so that a longer name with the same
      // beginning is not taken for it.
      const std::string expected = std::string(chosen[i]->violation) + ":";
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix. Both texts are printed on failure, which identifies the row, as Broken has no name
      // for it.
      EXPECT_EQ(out.rfind(expected, 0), 0u) << expected << "\n" << out;
      // The first newline must also be the last character, which means exactly one line. For empty
      // output find gives npos and size() - 1 wraps round to the same value, so this check passes
      // then; the prefix check before it is the one that catches a document with no violation.
      EXPECT_EQ(out.find('\n'), out.size() - 1) << expected << " alone, not\n" << out;
    }
  }
}

// The bodies of the task and settings synchronisations and the meta document
// of a task report, written from their tables: valid ones pass, and each
// broken one gives its one violation. A report's payload parts are named by
// its state, each once, in the order the state names them.
struct OtherBody {
  // Names the case in the trace of a failure; it plays no part in the comparison.
  const char* what;
  // Also the key by which cases are grouped into runs. Text after --report= is the id of a payload
  // part sent with the report; nothing after it means a report without parts.
  const char* option;  // the checker's option for the body's kind
  std::string body;
  const char* violation;  // "path: rule"; "" for a valid body
};

// An empty argument gives an empty list, which is valid here, whereas an event document with an
// empty events list gives empty-events.
std::string Tasks(const std::string& entries) {
  return std::string(R"({"agent": )") + kAgent + R"(, "tasks": [)" + entries + "]}";
}

// The same frame as Tasks with the list under "settings"; entries are pasted in as raw JSON
// objects.
std::string SettingsBody(const std::string& entries) {
  return std::string(R"({"agent": )") + kAgent + R"(, "settings": [)" + entries + "]}";
}

// Writes the three members that come first in a report's task and then any others, with a comma
// only if there are some. The time has whole seconds, without the nine fraction digits of event
// timestamps. Cases with another time or settings version write the document by hand, because
// passing these members again would repeat them.
std::string Meta(const std::string& state, const std::string& members = "") {
  return std::string(R"({"agent": )") + kAgent + R"(, "task": {"state": ")" + state +
         R"(", "settingsVersion": 4, "resultDatetime": "1970-01-01T00:00:00Z")" +
         (members.empty() ? "" : ", " + members) + "}}";
}

TEST(CentralServerChecker, SynchronisationBodiesAndTaskReports) {
  constexpr char kGuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // The same id with JSON quotes, to be pasted in as a value; the bare form is for the command
  // line.
  const std::string guid = std::string("\"") + kGuid + "\"";
  // Names the one part as sent. It must be a variable that outlives cases, because the rows keep
  // the pointer from its c_str().
  const std::string with_guid = std::string("--report=") + kGuid;
  // Parts and document have to agree both ways: a fileId without its part gives dangling-reference
  // at task.fileId, and a part u1 that nothing names gives it at parts[0]. The row with id "x"
  // declares a part x as well, so that the form of the id is its only fault. Limits differ by
  // member: fileSize passes at 18446744073709551615, which is 2^64 - 1, while a task's
  // settingsVersion stops at 2^63 - 1. A settingsVersion of -1 passes in a task list but not in a
  // report.
  const OtherBody cases[] = {
      {"an empty task list", "--tasks", Tasks(""), ""},
      {"task entries", "--tasks",
       Tasks(R"({"id": "t1", "state": "started", "settingsVersion": -1},
                {"id": "t2", "state": "inactive", "settingsVersion": 9223372036854775807})"),
       ""},
      {"task members sorted by name", "--tasks",
       Tasks(R"({"id": "t1", "settingsVersion": 1, "state": "started"})"), "tasks[0]: member-order"},
      {"an unknown task state", "--tasks", Tasks(R"({"id": "t1", "state": "running", "settingsVersion": 1})"),
       "tasks[0].state: not-one-of"},
      {"an empty task id", "--tasks", Tasks(R"({"id": "", "state": "started", "settingsVersion": 1})"),
       "tasks[0].id: empty-member"},
      {"a version past 64 bits", "--tasks",
       Tasks(R"({"id": "t", "state": "started", "settingsVersion": 9223372036854775808})"),
       "tasks[0].settingsVersion: out-of-range"},
      {"a task list after its agent", "--tasks",
       std::string(R"({"tasks": [], "agent": )") + kAgent + "}", "document: member-order"},
      {"a task list with another member", "--tasks",
       std::string(R"({"agent": )") + kAgent + R"(, "tasks": [], "more": 1})", "more: unknown-member"},
      {"a task list's agent with an empty host name", "--tasks",
       std::string(R"({"agent": {"hostName": "", "hostTimestamp": "2026-12-19T10:00:00.123456700Z",
        "version": "3.12.1.399", "selfDefenseState": false, "osName": "W",
        "osVersion": "10.0.19045 N/A Build 19045"}, "tasks": []})"),
       "agent.hostName: empty-member"},
      {"settings states", "--settings",
       SettingsBody(R"({"settingsType": 1, "settingsVersion": 0, "state": "enabled"},
                       {"settingsType": 3, "settingsVersion": 7, "state": "failed"})"),
       ""},
      {"a settings type the server never gives", "--settings",
       SettingsBody(R"({"settingsType": 4, "settingsVersion": 0, "state": "enabled"})"),
       "settings[0].settingsType: out-of-range"},
      {"a settings state out of order", "--settings",
       SettingsBody(R"({"settingsType": 1, "state": "enabled", "settingsVersion": 0})"),
       "settings[0]: member-order"},
      {"a settings state repeated", "--settings",
       SettingsBody(R"({"settingsType": 1, "settingsVersion": 0, "settingsVersion": 1, "state": "enabled"})"),
       "settings[0].settingsVersion: duplicate-member"},
      {"a completed removal", "--report=", Meta("completed", R"("deleteFileAfterReboot": false)"), ""},
      {"a failed scan", "--report=", Meta("failed"), ""},
      {"a failed task with its error", "--report=", Meta("failed", R"("systemErrorCode": 5)"), ""},
      {"a completed quarantine add", "--report=",
       Meta("completed", R"("deleteFileAfterReboot": true, "fileSize": 18446744073709551615,
        "filePath": "C:\\a\\b.exe", "quarantineFileId": "q1")"),
       ""},
      {"a completed termination", "--report=",
       Meta("completed", R"("systemErrorCode": 0, "processTerminationResult":
        [{"uniqueProcessId": 9, "systemProcessId": 4, "systemErrorCode": 0}])"),
       ""},
      {"service control while it runs", "--report=",
       Meta("started", R"("systemErrorCode": 0, "operationResult": [{"serviceName": "s", "systemErrorCode": 0},
        {"systemErrorCode": 1060}])"),
       ""},
      {"a command's output", with_guid.c_str(),
       Meta("completed", R"("exitCode": 0, "standardOutputFileId": )" + guid), ""},
      {"a scan's found items", with_guid.c_str(),
       Meta("stopped", R"("iocResults": [{"iocId": "i", "scanResult": 0, "foundItemsFileId": )" + guid +
                           R"(}, {"iocId": "j", "scanResult": 1168}])"),
       ""},
      {"forensic files", with_guid.c_str(),
       Meta("completed", R"("forensicFiles": [{"fileType": "processes", "fileId": )" + guid + "}]"), ""},
      {"a failed task with results", "--report=",
       Meta("failed", R"("iocResults": [])"), "task: inconsistent"},
      {"members of two task types", "--report=",
       Meta("completed", R"("exitCode": 1, "fileSize": 3)"), "task: inconsistent"},
      {"a report time with a fraction", "--report=",
       std::string(R"({"agent": )") + kAgent +
           R"(, "task": {"state": "completed", "settingsVersion": 4, "resultDatetime": "1970-01-01T00:00:00.5Z"}})",
       "task.resultDatetime: bad-form"},
      {"a report time of no day", "--report=",
       std::string(R"({"agent": )") + kAgent +
           R"(, "task": {"state": "completed", "settingsVersion": 4, "resultDatetime": "2025-02-29T00:00:00Z"}})",
       "task.resultDatetime: impossible-time"},
      {"a negative settings version", "--report=",
       std::string(R"({"agent": )") + kAgent +
           R"(, "task": {"state": "completed", "settingsVersion": -1, "resultDatetime": "1970-01-01T00:00:00Z"}})",
       "task.settingsVersion: out-of-range"},
      {"a found-items id of no GUID form", "--report=x",
       Meta("completed", R"("iocResults": [{"iocId": "i", "scanResult": 0, "foundItemsFileId": "x"}])"),
       "task.iocResults[0].foundItemsFileId: bad-form"},
      {"a named payload that was not sent", "--report=",
       Meta("completed", R"("filePath": "C:\\f", "fileId": "u1")"), "task.fileId: dangling-reference"},
      {"a payload nothing names", "--report=u1", Meta("completed", R"("deleteFileAfterReboot": true)"),
       "parts[0]: dangling-reference"},
      {"forensics that found nothing", "--report=",
       Meta("completed", R"("forensicFiles": [])"), ""},
      {"a termination entry without its error", "--report=",
       Meta("completed", R"("systemErrorCode": 0, "processTerminationResult":
        [{"uniqueProcessId": 9, "systemProcessId": 4}])"),
       "task.processTerminationResult[0].systemErrorCode: missing-member"},
  };
  // One run of the checker for the bodies of each option.
  std::set<std::string> options;
  // Strings, not the pointers, so equal options fall together whatever literal they come from. The
  // rows above give six: tasks, settings, and reports with no part, with the GUID, with x and with
  // u1.
  for (const OtherBody& c : cases) options.insert(c.option);
  // An option applies to all the files of a command, and for reports it even holds the part ids,
  // so bodies with different options need separate runs.
  for (const std::string& option : options) {
    std::vector<const OtherBody*> chosen;
    std::vector<std::string> texts;
    for (const OtherBody& c : cases)
      if (c.option == option) chosen.push_back(&c), texts.push_back(c.body);
    const std::vector<std::string> found = Violations(texts, false, option);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      // Adds the case's name to any failure reported in the rest of this pass through the loop,
      // which the bare comparisons below would not show.
      SCOPED_TRACE(chosen[i]->what);
      const std::string& out = found[i];
      // An empty violation marks a valid body. It has to be handled apart, because the expected
      // text built below would be just ":" and no output starts with that.
      if (std::string(chosen[i]->violation).empty()) {
        EXPECT_EQ(out, "");
        continue;
      }
      const std::string expected = std::string(chosen[i]->violation) + ":";
      // The same pair of checks as for event documents: the right violation first, and then
      // nothing after it.
      EXPECT_EQ(out.rfind(expected, 0), 0u) << expected << "\n" << out;
      EXPECT_EQ(out.find('\n'), out.size() - 1) << expected << " alone, not\n" << out;
    }
  }
}

// A file event after the process that lists it does not describe it.
TEST(CentralServerChecker, AnInterpretedFileIsDescribedBeforeItsProcess) {
  // The valid variants have the file events first and pass; here the file event for 0a0b is
  // present but comes second, as events[1]. The reference at events[0] is still reported as
  // dangling, so a description counts only if it stands before the process that lists it.
  EXPECT_EQ(Violations(Document(ProcessEvent(R"("0a0b")") + ", " + FileEvent("0a0b")))
                .rfind("events[0].interpretedFileIdList[0]: dangling-reference:", 0),
            0u);
}

}  // namespace
