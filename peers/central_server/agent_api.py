"""The agent API family: connect and event posting, with the document checks.

Each route has a name (the key of forced answers), a matcher and a handler
answering (status, body, content type). Every violation of the document frame
is recorded in the state's "violations", the document itself in "documents".
"""
import base64
import email
import email.policy
import gzip
import json
import re
import urllib.parse

TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}00Z$")
HEX = re.compile(r"^[0-9a-f]*$")
AGENT_MEMBERS = {"hostName": str, "hostTimestamp": str, "version": str,
                 "selfDefenseState": bool, "osName": str, "osVersion": str}
AGENT_OPTIONAL = {"hostDn": str, "hostIp": str}
INT32 = (-2 ** 31, 2 ** 31 - 1)
UINT32 = (0, 2 ** 32 - 1)
INT64 = (-2 ** 63, 2 ** 63 - 1)
UINT64 = (0, 2 ** 64 - 1)
INT16 = (-2 ** 15, 2 ** 15 - 1)
BASE64 = re.compile(r"^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$")
ENDPOINT = re.compile(r"^(?:[0-9.]+|\[[0-9A-Fa-f:.%a-z]+\]):\d{1,5}$")


# A member's kind is a function giving the complaint about a value, or None.
def number(bounds, allowed=None):
    def check(value):
        if not isinstance(value, int) or isinstance(value, bool):
            return "is no integer"
        if not bounds[0] <= value <= bounds[1]:
            return "%d is out of range" % value
        if allowed is not None and value not in allowed:
            return "%d is none of %s" % (value, sorted(allowed))
        return None
    return check


def text(pattern=None, allowed=None, nonempty=False):
    def check(value):
        if not isinstance(value, str):
            return "is no string"
        if nonempty and value == "":
            return "is empty"
        if pattern is not None and not pattern.match(value):
            return "%r is not of its form" % value
        if allowed is not None and value not in allowed:
            return "%r is none of %s" % (value, sorted(allowed))
        return None
    return check


def identity(lengths=(32, 40, 64)):
    def check(value):
        if not isinstance(value, str) or len(value) not in lengths or not HEX.match(value):
            return "%r is no identity text" % (value,)
        return None
    return check


def boolean(value):
    return None if isinstance(value, bool) else "is no boolean"


def array_of(item):
    def check(value):
        if not isinstance(value, list):
            return "is no array"
        for index, element in enumerate(value):
            problem = item(element)
            if problem:
                return "[%d] %s" % (index, problem)
        return None
    return check


def object_of(required, optional=None):
    def check(value):
        problems = check_members(value, required, optional or {})
        return "; ".join(problems) if problems else None
    return check


def check_members(value, required, optional):
    if not isinstance(value, dict):
        return ["is no object"]
    out = []
    for name, kind in required.items():
        if name not in value:
            out.append("lacks %s" % name)
        else:
            problem = kind(value[name])
            if problem:
                out.append("%s %s" % (name, problem))
    for name, kind in optional.items():
        if name in value:
            problem = kind(value[name])
            if problem:
                out.append("%s %s" % (name, problem))
    for name in value:
        if name not in required and name not in optional and name not in HEADER:
            out.append("has the unknown member %s" % name)
    return out


I32, U32, I64, U64 = number(INT32), number(UINT32), number(INT64), number(UINT64)
STR, TS, ID, B64 = text(), text(TIMESTAMP), identity(), text(BASE64)
HEADER = {"messageTimestamp", "version", "messageType"}
PRIVILEGES = array_of(object_of({"luid": I64, "attributes": I32}))
PREVIOUS_PRIVILEGES = array_of(object_of({"luid": I64, "attributes": U32}))
PROCESS_INFO = {
    "uniqueProcessId": I64, "uniqueParentProcessId": I64, "systemProcessId": I32,
    "commandLine": STR, "logonSessionId": I64, "terminalSessionId": I32, "uniqueFileId": ID,
    "integrityLevel": U32, "tokenPrivileges": PRIVILEGES,
    "interpretedFileIdList": array_of(ID)}
ENDPOINTS = {"uniqueProcessId": I64, "local": text(ENDPOINT), "protocol": I32,
             "dynamicProcessState": I32, "remote": text(ENDPOINT)}
OBJECT_TYPES = {"File", "LogicalDrive", "PhysicalDisk", "SystemMemory", "MemoryProcess",
                "MemoryModule", "MailMsgRe", "MailMsgMime", "MailMsgBody", "MailMsgAttach",
                "StartUp", "Folder", "Script", "URL", "AmsiStream", "Unknown"}
PROCESSING_MODES = {"OnDemand", "OnAccess", "OnExecute", "OnDownload", "OnStartup", "OnMail",
                    "OnPostpone", "OnDisinfect", "OnVulnerability", "OnFirstLaunch",
                    "OnEngineLoad", "OnQuarantineRescan", "OnWebRequest", "OnAmsiScan",
                    "OnMsOfficeAvScan", "Default"}
THREAT_STATUSES = {"Untreated", "Untreatable", "NotFound", "Disinfected", "Deleted",
                   "Quarantined", "Reboot", "AddedByUser", "AddedToExclude", "Terminated",
                   "Clear", "FalseAlarm", "RolledBack", "Unknown"}
UNTREATED_REASONS = {"NonCurable", "Locked", "ReportOnly", "NoRights", "Cancelled",
                     "TaskStopped", "Postponed", "NonOverwritable", "CopyFailed", "WriteError",
                     "OutOfSpace", "ReadError", "DeviceNotReady", "ObjectNotFound",
                     "WriteNotSupported", "CannotBackup", "SystemCriticalObject",
                     "AlreadyProcessed", "WriteProtect", "None"}
THREAT_INFO = object_of({"verdictName": STR, "processingMode": text(allowed=PROCESSING_MODES)},
                        {"recordId": I64, "databaseTimestamp": TS})
THREATENED_OBJECT = {"objectType": text(allowed=OBJECT_TYPES), "objectName": STR}
THREATENED_OPTIONAL = {
    "md5": STR, "sha256": STR, "uniquePid": I64, "nativePid": I32, "commandLine": STR,
    "downloaderUniqueFileId": text(nonempty=True), "downloadUrl": text(nonempty=True),
    "attackerNetworkAddress": text(nonempty=True), "localNetworkAddress": text(nonempty=True),
    "networkProtocol": U32}
CONTENT = {"objectContent": STR, "objectContentType": number(INT32, {1, 3})}

# (type code, version) -> (required members, optional members), beyond the header.
MEMBERS = {
    (1, 1): ({"uniqueFileId": ID, "fileType": number(INT32, {1, 2, 4, 5}), "imagePath": STR,
              "fileSize": U64, "fileAttributes": I32, "creationTime": TS, "lastWriteTime": TS,
              "productName": STR, "productVersion": STR, "productVendor": STR,
              "fileDescription": STR, "fileVersion": STR, "md5": identity((32,)),
              "sha256": identity((64,)), "signatureCheckResult": boolean,
              "signatureTimestamp": TS, "certificateChains": array_of(lambda v: None),
              "transferZoneId": U32},
             {"originalFileName": text(nonempty=True)}),
    (3, 1): (dict(PROCESS_INFO, processState=number(INT32, {0, 1})), {}),
    (4, 1): ({"uniqueProcessId": I64}, {}),
    (6, 1): ({"logonSessionId": I64, "terminalSessionId": I32,
              "userName": text(re.compile(r"^.*\\.*$", re.S)),
              "accountType": number(INT32, {1, 2}), "logonType": U32}, {}),
    (7, 2): ({"uniqueProcessId": I64, "uniqueFileId": ID}, {"hijackingPath": STR}),
    (8, 1): (dict(ENDPOINTS, direction=text(allowed={"inbound", "outbound"})), {}),
    (8, 2): (dict(ENDPOINTS, direction=text(allowed={"outbound"}),
                  http=object_of({"method": STR, "path": STR, "host": STR,
                                  "headers": array_of(object_of({"name": STR,
                                                                 "value": STR}))})), {}),
    (14, 1): ({"uniqueProcessId": I64, "logonSessionId": I64, "integrityLevel": U32,
               "tokenPrivileges": PRIVILEGES, "previousLogonSessionId": I64,
               "previousIntegrityLevel": U32, "previousTokenPrivileges": PREVIOUS_PRIVILEGES},
              {}),
    (16, 1): ({"processInfo": object_of(dict(PROCESS_INFO, processState=number(INT32, {0})))},
              {}),
    (19, 2): ({"uniqueFileId": ID},
              {"keyName": text(re.compile(
                  r"^HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\")),
               "serviceName": STR, "serviceDisplayName": STR, "hijackingPath": STR}),
    (20, 1): ({"uniqueProcessId": I64, "local": text(ENDPOINT),
               "protocol": number(INT32, {6}), "dynamicProcessState": I32}, {}),
    (21, 2): ({"uniqueProcessId": I64, "keyName": STR, "valueName": STR, "valueType": U32,
               "valueData": STR, "operationType": number(UINT32, {0, 1, 2, 3})},
              {"prevKeyName": STR, "prevValueType": U32, "prevValueData": STR}),
    (23, 2): ({"uniqueProcessId": I64, "uniqueFileId": ID,
               "operationType": number(UINT32, {1, 2, 3, 4, 5, 6})},
              {"previousUniqueFileId": ID, "deleteAfterReboot": boolean}),
    (28, 1): ({"eventId": number(INT16), "data": B64}, {}),
    (29, 1): ({"uniqueProcessId": I64, "uniqueFileId": ID}, {}),
    (40, 2): ({"threatInfo": THREAT_INFO,
               "threatedObject": object_of(THREATENED_OBJECT,
                                           dict(THREATENED_OPTIONAL, **CONTENT)),
               "isSilent": boolean}, {}),
    (41, 1): ({"threatInfo": THREAT_INFO,
               "threatedObject": object_of(THREATENED_OBJECT, THREATENED_OPTIONAL),
               "threatStatus": text(allowed=THREAT_STATUSES),
               "untreatedReason": text(allowed=UNTREATED_REASONS)}, {}),
    (42, 2): ({"uniqueProcessId": I64,
               "inputType": text(allowed={"Console", "Pipe", "Amsi", "Unknown"}),
               "interactiveInputText": STR}, {}),
    (1000, 1): (dict(CONTENT, uniqueProcessId=I64), {}),
}

# Type code -> schema versions the wire tables allow.
TYPE_VERSIONS = {}
for _code, _version in MEMBERS:
    TYPE_VERSIONS.setdefault(_code, set()).add(_version)


# The rules between members that a table of kinds cannot say.
def cross_checks(code, event):
    out = []
    if code == 23:
        renamed = event.get("operationType") == 3
        if renamed != ("previousUniqueFileId" in event):
            out.append("previousUniqueFileId goes with operationType 3 and only with it")
        if "deleteAfterReboot" in event and event["deleteAfterReboot"] is not True:
            out.append("deleteAfterReboot is written true or not at all")
    if code == 21 and ("prevValueType" in event) != ("prevValueData" in event):
        out.append("prevValueType and prevValueData go together")
    if code == 1000 and event.get("objectContentType") == 3 and \
            not BASE64.match(str(event.get("objectContent", ""))):
        out.append("objectContent of type 3 is no base64 text")
    if code == 40:
        threatened = event.get("threatedObject")
        silent = event.get("isSilent") is True
        if isinstance(threatened, dict) and silent:
            for name in ("md5", "sha256", "commandLine"):
                if threatened.get(name) == "":
                    out.append("a silent detection writes no empty %s" % name)
            for name in ("uniquePid", "nativePid"):
                if threatened.get(name) == 0:
                    out.append("a silent detection writes no %s 0" % name)
        info = event.get("threatInfo")
        if silent and isinstance(info, dict) and info.get("recordId") == 0:
            out.append("a silent detection writes no recordId 0")
    if code in (40, 41):
        threatened = event.get("threatedObject")
        if isinstance(threatened, dict) and threatened.get("networkProtocol") == 0:
            out.append("networkProtocol 0 is not written")
    return out


def is_kind(value, kind):
    if kind is int:
        return isinstance(value, int) and not isinstance(value, bool)
    return isinstance(value, kind)


def check_agent(agent, where):
    out = []
    if not isinstance(agent, dict):
        return ["%s: agent is no object" % where]
    for name, kind in AGENT_MEMBERS.items():
        if name not in agent:
            out.append("%s: agent lacks %s" % (where, name))
        elif not is_kind(agent[name], kind):
            out.append("%s: agent.%s is no %s" % (where, name, kind.__name__))
    for name, kind in AGENT_OPTIONAL.items():
        if name in agent and (not is_kind(agent[name], kind) or agent[name] == ""):
            out.append("%s: agent.%s is present but empty or no %s" % (where, name, kind.__name__))
    stamp = agent.get("hostTimestamp")
    if isinstance(stamp, str) and not TIMESTAMP.match(stamp):
        out.append("%s: agent.hostTimestamp %r is no timestamp text" % (where, stamp))
    return out


def check_event(event, index):
    where = "events[%d]" % index
    if not isinstance(event, dict):
        return ["%s is no object" % where]
    out = []
    code = event.get("messageType")
    if not is_kind(code, int) or code not in TYPE_VERSIONS:
        return ["%s: messageType %r is no known type code" % (where, code)]
    version = event.get("version")
    if not is_kind(version, int) or version not in TYPE_VERSIONS[code]:
        out.append("%s: version %r is not one of type %d" % (where, version, code))
    stamp = event.get("messageTimestamp")
    if not isinstance(stamp, str) or not TIMESTAMP.match(stamp):
        out.append("%s: messageTimestamp %r is no timestamp text" % (where, stamp))
    if out:
        return out
    required, optional = MEMBERS[(code, version)]
    out += ["%s: type %d %s" % (where, code, problem)
            for problem in check_members(event, required, optional)]
    out += ["%s: type %d: %s" % (where, code, problem) for problem in cross_checks(code, event)]
    return out


def check_document(document):
    if not isinstance(document, dict):
        return ["document is no object"]
    out = check_agent(document.get("agent"), "document")
    events = document.get("events")
    if not isinstance(events, list):
        return out + ["document.events is no array"]
    for index, event in enumerate(events):
        out += check_event(event, index)
    return out


def server_answer(state):
    server = dict(state.identity)
    server.update({k: v for k, v in state.api.items() if not k.startswith("_")})
    return json.dumps({"server": server})


def below_api_path(path, state, pattern):
    """The match of the pattern after the API path, None for another base."""
    with state.lock:
        prefix = state.api.get("apiPath")
    found = re.match(r"^/(.+?)/" + pattern + "$", path)
    if not found:
        return None
    base = found.group(1)
    if prefix is None:
        if not re.match(r"^orsa/agent/v1/sensors/[^/]+$", base):
            return None
    elif base != prefix.strip("/"):
        return None
    return found


class Connect:
    name = "connect"
    pattern = re.compile(r"^/orsa/agent/v1/sensors/([^/]+)/connect$")

    def match(self, path, state):
        return self.pattern.match(path)

    def handle(self, match, raw, state):
        try:
            body = json.loads(raw.decode("utf-8"))
        except ValueError as e:
            with state.lock:
                state.records["violations"].append("connect body is no JSON: %s" % e)
            return 400, "bad body", "text/plain"
        violations = check_agent(body.get("agent"), "connect")
        if body.get("apiVersions") != ["v1", "v1.1", "v1.2"]:
            violations.append("connect apiVersions %r" % (body.get("apiVersions"),))
        with state.lock:
            state.records["connects"].append({"sensor": match.group(1), "body": body})
            state.records["violations"] += violations
            answer = server_answer(state)
        return 200, answer, state.api.get("_contentType", "application/json")


class Event:
    name = "event"

    def match(self, path, state):
        with state.lock:
            prefix = state.api.get("apiPath")
        if not path.endswith("/event"):
            return None
        base = path[1:-len("/event")]
        if prefix is None:
            return re.match(r"^orsa/agent/v1/sensors/[^/]+$", base)
        return base if base == prefix.strip("/") else None

    def handle(self, match, raw, state):
        try:
            document = json.loads(raw.decode("utf-8"))
            violations = check_document(document)
        except ValueError as e:
            document, violations = None, ["event body is no JSON: %s" % e]
        with state.lock:
            state.records["documents"].append(document)
            state.records["violations"] += violations
            state.append_events(document)
            answer = server_answer(state)
        return 200, answer, "application/json"


class TaskResult:
    """A task report: multipart/form-data of a "meta" part (the agent and the
    task state) and one gzip part per payload, each recorded gunzipped."""
    name = "result"
    takes_headers = True

    def match(self, path, state):
        return below_api_path(path, state, "tasks/([^/]+)/result")

    def handle(self, match, raw, state, headers):
        violations = []
        ptid = urllib.parse.unquote(match.group(2))
        content_type = headers.get("Content-Type", "")
        report = {"ptid": ptid, "contentType": content_type,
                  "contentLength": headers.get("Content-Length"), "meta": None, "parts": []}
        message = email.message_from_bytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + raw,
            policy=email.policy.HTTP)
        if not message.is_multipart():
            violations.append("report of %s is no multipart body" % ptid)
        else:
            for index, part in enumerate(message.iter_parts()):
                name = part.get_param("name", header="content-disposition")
                data = part.get_payload(decode=True) or b""
                entry = {"name": name, "filename": part.get_filename(),
                         "contentType": part.get_content_type()}
                if index == 0:
                    if name != "meta" or entry["contentType"] != "application/json":
                        violations.append("report of %s: first part is no JSON meta" % ptid)
                    try:
                        report["meta"] = json.loads(data.decode("utf-8"))
                        violations += check_agent(report["meta"].get("agent"), "report")
                    except (ValueError, AttributeError) as e:
                        violations.append("report of %s: meta is no JSON object: %s" % (ptid, e))
                    continue
                if entry["contentType"] != "application/gzip":
                    violations.append("report of %s: part %s is no gzip part" % (ptid, name))
                try:
                    data = gzip.decompress(data)
                except OSError as e:
                    violations.append("report of %s: part %s does not inflate: %s" % (ptid, name, e))
                entry["data"] = base64.b64encode(data).decode()
                report["parts"].append(entry)
        with state.lock:
            state.records.setdefault("reports", []).append(report)
            state.records["violations"] += violations
        return 200, "", "application/json"


ROUTES = [Connect(), Event(), TaskResult()]


def main(paths):
    """Prints the violations of each document file, one a line; exit 1 if any."""
    found = False
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for problem in check_document(json.load(f)):
                print("%s: %s" % (path, problem))
                found = True
    return 1 if found else 0


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv[1:]))
