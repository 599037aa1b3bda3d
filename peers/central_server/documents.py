"""The documents the agent posts to the central analysis server, as the server
reads them: the connect body and the event document of one batch.

Each rule below is written from the wire tables of the telemetry protocol,
never from our own serializer, so that a fault of the writer shows here. A
violation is (path, rule, detail): the path names the member ("agent.osVersion",
"events[2].threatedObject.md5"), the rule is one of RULES.

The parser keeps repeated member names (a JSON reader on the server side takes
one of them silently), so every object is a `Members` dict that remembers them.
"""
import base64
import binascii
import calendar
import json
import re

RULES = {
    "not-json": "the body is no UTF-8 JSON text",
    "wrong-type": "a member of another JSON kind than its table says",
    "missing-member": "a member the table requires is absent",
    "unknown-member": "a member no table names",
    "duplicate-member": "a member name repeated inside one object",
    "member-order": "members out of the order the table fixes",
    "out-of-range": "a number outside its width or signedness, or a list too long",
    "not-one-of": "a value outside the closed set of its member",
    "bad-form": "a text not of its form (timestamp, endpoint, identity, base64, ...)",
    "impossible-time": "a timestamp text naming no instant (month 13, 29 February of a common year)",
    "empty-member": "a member written only when not empty, or never empty, is empty",
    "empty-events": "an event document without events (the agent sends none then)",
    "unknown-type": "a messageType no table names",
    "unknown-version": "a schema version the type is not written with",
    "inconsistent": "members that contradict each other or the type's presence rules",
    "dangling-reference": "an identity that names no object of the document",
}


class Members(dict):
    """A JSON object with the names that were repeated in it."""

    def __init__(self):
        super().__init__()
        self.repeated = []


def _members(pairs):
    result = Members()
    for name, value in pairs:
        if name in result:
            result.repeated.append(name)
        result[name] = value
    return result


def _no_constant(name):
    raise ValueError("%s is no JSON number" % name)


def parse(raw):
    """The JSON value of the UTF-8 bytes or text; ValueError when it is none."""
    if isinstance(raw, (bytes, bytearray)):
        raw = bytes(raw).decode("utf-8")
    return json.loads(raw, object_pairs_hook=_members, parse_constant=_no_constant)


def _say(out, path, rule, detail):
    out.append((path, rule, detail))


def _join(path, name):
    return "%s.%s" % (path, name) if path else name


# A kind checks one value at a path and appends what is wrong with it.
def integer(low, high, allowed=None):
    def check(value, path, out):
        if not isinstance(value, int) or isinstance(value, bool):
            _say(out, path, "wrong-type", "%s is no integer" % json.dumps(value))
        elif not low <= value <= high:
            _say(out, path, "out-of-range", "%d is outside [%d, %d]" % (value, low, high))
        elif allowed is not None and value not in allowed:
            _say(out, path, "not-one-of", "%d is none of %s" % (value, sorted(allowed)))
    return check


I16 = integer(-2 ** 15, 2 ** 15 - 1)
I32 = integer(-2 ** 31, 2 ** 31 - 1)
U32 = integer(0, 2 ** 32 - 1)
I64 = integer(-2 ** 63, 2 ** 63 - 1)
U64 = integer(0, 2 ** 64 - 1)


def boolean(value, path, out):
    if not isinstance(value, bool):
        _say(out, path, "wrong-type", "%s is no boolean" % json.dumps(value))


def true_only(value, path, out):
    boolean(value, path, out)
    if value is False:
        _say(out, path, "not-one-of", "false is never written, the member is left out")


def text(form=None, allowed=None, nonempty=False):
    """A string; `form` gives the complaint about a text of the wrong form."""
    def check(value, path, out):
        if not isinstance(value, str):
            _say(out, path, "wrong-type", "%s is no string" % json.dumps(value))
        elif nonempty and value == "":
            _say(out, path, "empty-member", "is empty")
        elif allowed is not None and value not in allowed:
            _say(out, path, "not-one-of", "%r is none of %s" % (value, sorted(allowed)))
        elif form is not None:
            problem = form(value)
            if problem:
                rule, detail = problem if isinstance(problem, tuple) else ("bad-form", problem)
                _say(out, path, rule, "%r %s" % (value, detail))
    return check


def pattern(expression, what):
    compiled = re.compile(expression, re.S)
    return lambda value: None if compiled.fullmatch(value) else "is no " + what


TIMESTAMP = re.compile(r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{9})Z")


def timestamp_form(value):
    """Timestamp text of a FILETIME: 1601 onwards, nine digits of nanoseconds
    of which the last two are 0 (a FILETIME counts 100 ns)."""
    found = TIMESTAMP.fullmatch(value)
    if not found:
        return "is no timestamp text"
    if not found.group(7).endswith("00"):
        return "has a fraction finer than 100 ns"
    year, month, day, hour, minute, second = (int(found.group(i)) for i in range(1, 7))
    if year < 1601 or not 1 <= month <= 12 or \
            not 1 <= day <= calendar.monthrange(year, month)[1] or \
            hour > 23 or minute > 59 or second > 59:
        return ("impossible-time", "names no instant")
    return None


def base64_form(value):
    try:
        if base64.b64encode(base64.b64decode(value, validate=True)).decode() != value:
            return "is no canonical base64 text"
    except (binascii.Error, ValueError):
        return "is no base64 text"
    return None


def ipv4_form(value):
    parts = value.split(".")
    if len(parts) != 4 or not all(re.fullmatch(r"\d{1,3}", p) and int(p) < 256 for p in parts):
        return "is no IPv4 address text"
    return None


INVALID_ADDRESS = "invalid ip address"  # what the agent writes for an address it cannot format


def endpoint_form(value):
    """An address text, in brackets for IPv6, ":" and the port (0-65535)."""
    found = re.fullmatch(r"(.*):(\d{1,5})", value, re.S)
    if not found or int(found.group(2)) > 65535:
        return "is no endpoint text (address:port, port 0-65535)"
    address = found.group(1)
    if address in (INVALID_ADDRESS, "[%s]" % INVALID_ADDRESS):
        return None
    if address.startswith("["):
        if not re.fullmatch(r"\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*(%[0-9A-Za-z]+)?\]", address):
            return "is no endpoint text (bracketed IPv6 address)"
        return None
    return None if ipv4_form(address) is None else "is no endpoint text (IPv4 address)"


def identity_form(length=None):
    def check(value):
        if not re.fullmatch(r"(?:[0-9a-f]{2})+", value):
            return "is no identity text (lower-case hexadecimal, two digits a byte)"
        if length is not None and len(value) != length:
            return "is no identity text of %d digits" % length
        return None
    return check


def os_version_form(value):
    """major.minor.build, the service-pack text or "N/A", " Build " and the
    build number again."""
    found = re.fullmatch(r"(\d+)\.(\d+)\.(\d+) (.+) Build (\d+)", value, re.S)
    if not found:
        return "is no OS version text (major.minor.build service-pack Build build)"
    if found.group(3) != found.group(5) or int(found.group(3)) > 65535:
        return "names two builds, or a build above 16 bits"
    return None


TS = text(timestamp_form)
STR = text()
NONEMPTY = text(nonempty=True)
ID = text(identity_form(), nonempty=True)
MD5 = text(identity_form(32), nonempty=True)
SHA256 = text(identity_form(64), nonempty=True)
B64 = text(base64_form)
ENDPOINT = text(endpoint_form, nonempty=True)


def array_of(item, at_most=None):
    def check(value, path, out):
        if not isinstance(value, list):
            _say(out, path, "wrong-type", "%s is no array" % json.dumps(value)[:60])
            return
        if at_most is not None and len(value) > at_most:
            _say(out, path, "out-of-range", "holds %d elements, at most %d" % (len(value), at_most))
        for index, element in enumerate(value):
            item(element, "%s[%d]" % (path, index), out)
    return check


REQUIRED, OPTIONAL = True, False


def object_of(members, ordered=False, cross=None, open_members=False):
    """An object of (name, kind, required) members; `ordered` when the table
    fixes their order, `cross` for the rules between members, `open_members`
    when members beyond the table are the sender's own."""
    names = [m[0] for m in members]

    def check(value, path, out):
        if not isinstance(value, dict):
            _say(out, path or "document", "wrong-type", "%s is no object" % json.dumps(value)[:60])
            return
        for name in getattr(value, "repeated", []):
            _say(out, _join(path, name), "duplicate-member", "is written more than once")
        for name, kind, required in members:
            if name in value:
                kind(value[name], _join(path, name), out)
            elif required:
                _say(out, _join(path, name), "missing-member", "is required")
        if not open_members:
            for name in value:
                if name not in names:
                    _say(out, _join(path, name), "unknown-member", "no table names it")
        if ordered:
            written = [name for name in value if name in names]
            if written != sorted(written, key=names.index):
                _say(out, path or "document", "member-order",
                     "%s, not %s" % (written, sorted(written, key=names.index)))
        if cross is not None:
            cross(value, path, out)
    return check


# Host information, in the order of its table: the "agent" of every document.
AGENT = [("hostName", NONEMPTY, REQUIRED), ("hostDn", NONEMPTY, OPTIONAL),
         ("hostTimestamp", TS, REQUIRED), ("version", NONEMPTY, REQUIRED),
         ("selfDefenseState", boolean, REQUIRED), ("osName", NONEMPTY, REQUIRED),
         ("osVersion", text(os_version_form), REQUIRED),
         ("hostIp", text(ipv4_form, nonempty=True), OPTIONAL)]
API_VERSIONS = ["v1", "v1.1", "v1.2"]


def api_versions(value, path, out):
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        _say(out, path, "wrong-type", "%s is no array of strings" % json.dumps(value)[:60])
    elif value != API_VERSIONS:
        _say(out, path, "not-one-of", "%s is not %s" % (value, API_VERSIONS))


# The connect body and its host object are written in the order of their tables.
CONNECT = object_of([("agent", object_of(AGENT, ordered=True), REQUIRED),
                     ("apiVersions", api_versions, REQUIRED)], ordered=True)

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
INPUT_TYPES = {"Console", "Pipe", "Amsi", "Unknown"}
SERVICES_KEY = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\"


def registry_value_form(value_type, data):
    """The complaint about `data` as the value text of `value_type`, or None."""
    if not isinstance(value_type, int) or isinstance(value_type, bool) or not isinstance(data, str):
        return None
    if value_type < 1 or value_type > 11:
        return None if data == "" else "is not empty, as the text of type %d is" % value_type
    if value_type in (3, 8, 9, 10):
        return base64_form(data)
    if value_type in (4, 5):
        return None if re.fullmatch(r"0x(?:0|[1-9a-f][0-9a-f]{0,7})", data) else \
            "is no 32-bit value text (0x, lower-case hexadecimal without leading zeros)"
    if value_type == 11:
        return None if re.fullmatch(r"0x(?:0|[1-9a-f][0-9a-f]{0,15})", data) else \
            "is no 64-bit value text (0x, lower-case hexadecimal without leading zeros)"
    return None if data == "" or data.endswith("\0") else \
        "is no string value text (it ends with its zero character)"


def registry_cross(event, path, out):
    for type_name, data_name in (("valueType", "valueData"), ("prevValueType", "prevValueData")):
        problem = registry_value_form(event.get(type_name), event.get(data_name))
        if problem:
            _say(out, _join(path, data_name), "bad-form",
                 "%r %s" % (event.get(data_name)[:40], problem))
    if ("prevValueType" in event) != ("prevValueData" in event):
        _say(out, path, "inconsistent", "prevValueType and prevValueData are written together")


def file_change_cross(event, path, out):
    operation = event.get("operationType")
    if (operation == 3) != ("previousUniqueFileId" in event):
        _say(out, _join(path, "previousUniqueFileId"), "inconsistent",
             "goes with operationType 3 and only with it")
    if "deleteAfterReboot" in event and operation != 5:
        _say(out, _join(path, "deleteAfterReboot"), "inconsistent",
             "goes only with operationType 5")


def driver_cross(event, path, out):
    service = [name for name in ("keyName", "serviceName", "serviceDisplayName") if name in event]
    if service and len(service) != 3:
        _say(out, path, "inconsistent",
             "keyName, serviceName and serviceDisplayName are written together, not %s" % service)
    elif service and isinstance(event["serviceName"], str) and \
            event["keyName"] != SERVICES_KEY + event["serviceName"]:
        _say(out, _join(path, "keyName"), "inconsistent",
             "is not the Services key of serviceName %r" % event["serviceName"])


def content_cross(holder, path, out, optional=True):
    present = [name for name in ("objectContent", "objectContentType") if name in holder]
    if len(present) == 1 and optional:
        _say(out, path, "inconsistent", "objectContent and objectContentType go together")
    elif len(present) == 2 and holder["objectContentType"] == 3 and isinstance(holder["objectContent"], str):
        problem = base64_form(holder["objectContent"])
        if problem:
            _say(out, _join(path, "objectContent"), "bad-form",
                 "%r %s, as content of type 3 is" % (holder["objectContent"][:40], problem))


def threat_cross(detection):
    """Presence rules of the optional threat members; a silent detection
    leaves out what it has no value for."""
    def check(event, path, out):
        threatened = event.get("threatedObject")
        info = event.get("threatInfo")
        if isinstance(threatened, dict):
            if detection:  # only a detection carries content
                content_cross(threatened, _join(path, "threatedObject"), out)
            if threatened.get("networkProtocol") == 0:
                _say(out, _join(path, "threatedObject.networkProtocol"), "inconsistent",
                     "0 is never written, the member is left out")
        if not (detection and event.get("isSilent") is True):
            return
        if isinstance(threatened, dict):
            for name in ("md5", "sha256", "commandLine"):
                if threatened.get(name) == "":
                    _say(out, _join(path, "threatedObject." + name), "inconsistent",
                         "a silent detection leaves out an empty text")
            for name in ("uniquePid", "nativePid"):
                if threatened.get(name) == 0:
                    _say(out, _join(path, "threatedObject." + name), "inconsistent",
                         "a silent detection leaves out 0")
        if isinstance(info, dict) and info.get("recordId") == 0:
            _say(out, _join(path, "threatInfo.recordId"), "inconsistent",
                 "a silent detection leaves out 0")
    return check


def http_direction(value, path, out):
    text(allowed={"outbound"})(value, path, out)


PRIVILEGES = array_of(object_of([("luid", I64, REQUIRED), ("attributes", I32, REQUIRED)]))
PREVIOUS_PRIVILEGES = array_of(object_of([("luid", I64, REQUIRED), ("attributes", U32, REQUIRED)]))
# certificateChains elements are the image record's own objects; only their
# chainType is the serializer's (a number).
CHAINS = array_of(object_of([("chainType", I32, REQUIRED)], open_members=True))
PROCESS = [("uniqueProcessId", I64, REQUIRED), ("uniqueParentProcessId", I64, REQUIRED),
           ("systemProcessId", I32, REQUIRED), ("commandLine", STR, REQUIRED),
           ("logonSessionId", I64, REQUIRED), ("terminalSessionId", I32, REQUIRED),
           ("uniqueFileId", ID, REQUIRED), ("integrityLevel", U32, REQUIRED),
           ("tokenPrivileges", PRIVILEGES, REQUIRED)]
CONNECTION = [("uniqueProcessId", I64, REQUIRED), ("local", ENDPOINT, REQUIRED),
              ("protocol", I32, REQUIRED), ("dynamicProcessState", I32, REQUIRED),
              ("remote", ENDPOINT, REQUIRED)]
THREAT_INFO = object_of([("verdictName", STR, REQUIRED),
                         ("processingMode", text(allowed=PROCESSING_MODES), REQUIRED),
                         ("recordId", I64, OPTIONAL), ("databaseTimestamp", TS, OPTIONAL)])
THREATENED = [("objectType", text(allowed=OBJECT_TYPES), REQUIRED), ("objectName", STR, REQUIRED),
              ("md5", STR, OPTIONAL), ("sha256", STR, OPTIONAL), ("uniquePid", I64, OPTIONAL),
              ("nativePid", I32, OPTIONAL), ("commandLine", STR, OPTIONAL),
              ("downloaderUniqueFileId", NONEMPTY, OPTIONAL), ("downloadUrl", NONEMPTY, OPTIONAL),
              ("attackerNetworkAddress", NONEMPTY, OPTIONAL),
              ("localNetworkAddress", NONEMPTY, OPTIONAL), ("networkProtocol", U32, OPTIONAL)]
CONTENT = [("objectContent", STR, OPTIONAL), ("objectContentType", integer(-2 ** 31, 2 ** 31 - 1,
                                                                           {1, 3}), OPTIONAL)]

# (messageType, version) -> (members after the header, rules between them).
EVENTS = {
    (1, 1): ([("uniqueFileId", ID, REQUIRED),
              ("fileType", integer(-2 ** 31, 2 ** 31 - 1, {1, 2, 4, 5}), REQUIRED),
              ("imagePath", STR, REQUIRED), ("fileSize", U64, REQUIRED),
              ("fileAttributes", I32, REQUIRED), ("creationTime", TS, REQUIRED),
              ("lastWriteTime", TS, REQUIRED), ("productName", STR, REQUIRED),
              ("productVersion", NONEMPTY, REQUIRED), ("productVendor", STR, REQUIRED),
              ("fileDescription", STR, REQUIRED), ("fileVersion", NONEMPTY, REQUIRED),
              ("md5", MD5, REQUIRED), ("sha256", SHA256, REQUIRED),
              ("signatureCheckResult", boolean, REQUIRED), ("signatureTimestamp", TS, REQUIRED),
              ("certificateChains", CHAINS, REQUIRED), ("transferZoneId", U32, REQUIRED),
              ("originalFileName", NONEMPTY, OPTIONAL)], None),
    (3, 1): (PROCESS + [("processState", integer(-2 ** 31, 2 ** 31 - 1, {0, 1}), REQUIRED),
                        ("interpretedFileIdList", array_of(ID), REQUIRED)], None),
    (4, 1): ([("uniqueProcessId", I64, REQUIRED)], None),
    (6, 1): ([("logonSessionId", I64, REQUIRED), ("terminalSessionId", I32, REQUIRED),
              ("userName", text(pattern(r".*\\.*", "domain\\user text")), REQUIRED),
              ("accountType", integer(-2 ** 31, 2 ** 31 - 1, {1, 2}), REQUIRED),
              ("logonType", U32, REQUIRED)], None),
    (7, 2): ([("uniqueProcessId", I64, REQUIRED), ("uniqueFileId", ID, REQUIRED),
              ("hijackingPath", STR, OPTIONAL)], None),
    (8, 1): (CONNECTION + [("direction", text(allowed={"inbound", "outbound"}), REQUIRED)], None),
    (8, 2): (CONNECTION + [
        ("direction", http_direction, REQUIRED),
        ("http", object_of([("method", STR, REQUIRED), ("path", STR, REQUIRED),
                            ("host", STR, REQUIRED),
                            ("headers", array_of(object_of([("name", STR, REQUIRED),
                                                            ("value", STR, REQUIRED)])),
                             REQUIRED)]), REQUIRED)], None),
    (14, 1): ([("uniqueProcessId", I64, REQUIRED), ("logonSessionId", I64, REQUIRED),
               ("integrityLevel", U32, REQUIRED), ("tokenPrivileges", PRIVILEGES, REQUIRED),
               ("previousLogonSessionId", I64, REQUIRED),
               ("previousIntegrityLevel", U32, REQUIRED),
               ("previousTokenPrivileges", PREVIOUS_PRIVILEGES, REQUIRED)], None),
    (16, 1): ([("processInfo", object_of(
        PROCESS + [("interpretedFileIdList", array_of(ID, at_most=1), REQUIRED),
                   ("processState", integer(0, 0), REQUIRED)]), REQUIRED)], None),
    (19, 2): ([("uniqueFileId", ID, REQUIRED),
               ("keyName", text(pattern(re.escape(SERVICES_KEY) + r".+", "Services key")),
                OPTIONAL),
               ("serviceName", STR, OPTIONAL), ("serviceDisplayName", STR, OPTIONAL),
               ("hijackingPath", STR, OPTIONAL)], driver_cross),
    (20, 1): ([("uniqueProcessId", I64, REQUIRED), ("local", ENDPOINT, REQUIRED),
               ("protocol", integer(-2 ** 31, 2 ** 31 - 1, {6}), REQUIRED),
               ("dynamicProcessState", I32, REQUIRED)], None),
    (21, 2): ([("uniqueProcessId", I64, REQUIRED), ("keyName", STR, REQUIRED),
               ("valueName", STR, REQUIRED), ("valueType", U32, REQUIRED),
               ("valueData", STR, REQUIRED),
               ("operationType", integer(0, 2 ** 32 - 1, {0, 1, 2, 3}), REQUIRED),
               ("prevKeyName", STR, OPTIONAL), ("prevValueType", U32, OPTIONAL),
               ("prevValueData", STR, OPTIONAL)], registry_cross),
    (23, 2): ([("uniqueProcessId", I64, REQUIRED), ("uniqueFileId", ID, REQUIRED),
               ("operationType", integer(0, 2 ** 32 - 1, {1, 2, 3, 4, 5, 6}), REQUIRED),
               ("previousUniqueFileId", ID, OPTIONAL), ("deleteAfterReboot", true_only, OPTIONAL)],
              file_change_cross),
    (28, 1): ([("eventId", I16, REQUIRED), ("data", B64, REQUIRED)], None),
    (29, 1): ([("uniqueProcessId", I64, REQUIRED), ("uniqueFileId", ID, REQUIRED)], None),
    (40, 2): ([("threatInfo", THREAT_INFO, REQUIRED),
               ("threatedObject", object_of(THREATENED + CONTENT), REQUIRED),
               ("isSilent", boolean, REQUIRED)], threat_cross(True)),
    (41, 1): ([("threatInfo", THREAT_INFO, REQUIRED),
               ("threatedObject", object_of(THREATENED), REQUIRED),
               ("threatStatus", text(allowed=THREAT_STATUSES), REQUIRED),
               ("untreatedReason", text(allowed=UNTREATED_REASONS), REQUIRED)],
              threat_cross(False)),
    (42, 2): ([("uniqueProcessId", I64, REQUIRED),
               ("inputType", text(allowed=INPUT_TYPES), REQUIRED),
               ("interactiveInputText", STR, REQUIRED)], None),
    (1000, 1): ([("uniqueProcessId", I64, REQUIRED),
                 ("objectContent", STR, REQUIRED),
                 ("objectContentType", CONTENT[1][1], REQUIRED)],
                lambda event, path, out: content_cross(event, path, out, optional=False)),
}
HEADER = [("messageTimestamp", TS, REQUIRED), ("version", U32, REQUIRED),
          ("messageType", I32, REQUIRED)]
EVENT_CHECKS = {key: object_of(HEADER + members, cross=cross)
                for key, (members, cross) in EVENTS.items()}
VERSIONS = {}
for _code, _version in EVENTS:
    VERSIONS.setdefault(_code, set()).add(_version)


def check_event(event, path, out):
    if not isinstance(event, dict):
        _say(out, path, "wrong-type", "%s is no object" % json.dumps(event)[:60])
        return
    code, version = event.get("messageType"), event.get("version")
    known = code in VERSIONS and not isinstance(code, bool) and version in VERSIONS[code] and \
        not isinstance(version, bool)
    if not known:  # the members of the type are not judged, but repeated names show
        for name in getattr(event, "repeated", []):
            _say(out, _join(path, name), "duplicate-member", "is written more than once")
    if "messageType" not in event:
        _say(out, _join(path, "messageType"), "missing-member", "is required")
    elif code not in VERSIONS or isinstance(code, bool):
        # A number of no type, or no number: the members cannot be judged.
        before = len(out)
        I32(code, _join(path, "messageType"), out)
        if len(out) == before:
            _say(out, _join(path, "messageType"), "unknown-type", "%r names no event type" % code)
    elif version not in VERSIONS[code] or isinstance(version, bool):
        before = len(out)
        if "version" not in event:
            _say(out, _join(path, "version"), "missing-member", "is required")
        else:
            U32(version, _join(path, "version"), out)
        if len(out) == before:
            _say(out, _join(path, "version"), "unknown-version",
                 "type %d is written in version %s" % (code, sorted(VERSIONS[code])))
    else:
        EVENT_CHECKS[(code, version)](event, path, out)


def check_references(events, out):
    """A process event lists its interpreted files, each described by a file
    event before it in the same document (those are never reported once)."""
    described = set()
    for index, event in enumerate(events):
        if not isinstance(event, dict):
            continue
        if event.get("messageType") == 1 and isinstance(event.get("uniqueFileId"), str):
            described.add(event["uniqueFileId"])
        listed = event.get("interpretedFileIdList")
        if event.get("messageType") == 3 and isinstance(listed, list):
            for position, identity in enumerate(listed):
                if isinstance(identity, str) and identity not in described:
                    _say(out, "events[%d].interpretedFileIdList[%d]" % (index, position),
                         "dangling-reference", "%r is described by no file event before it"
                         % identity)


def events_array(value, path, out):
    if not isinstance(value, list):
        _say(out, path, "wrong-type", "%s is no array" % json.dumps(value)[:60])
        return
    if not value:
        _say(out, path, "empty-events", "a batch without wire events is not sent")
    for index, event in enumerate(value):
        check_event(event, "%s[%d]" % (path, index), out)
    check_references(value, out)


# Member order inside the event document carries no meaning.
DOCUMENT = object_of([("agent", object_of(AGENT), REQUIRED), ("events", events_array, REQUIRED)])


# The task list of a task synchronisation: one entry per persistent task, its
# members in the order of their table.
TASK_STATES = {"starting", "started", "stopped", "failed", "completed", "inactive"}
TASK_ENTRY = object_of([("id", NONEMPTY, REQUIRED), ("state", text(allowed=TASK_STATES), REQUIRED),
                        ("settingsVersion", I64, REQUIRED)], ordered=True)
TASKS = object_of([("agent", object_of(AGENT, ordered=True), REQUIRED),
                   ("tasks", array_of(TASK_ENTRY), REQUIRED)], ordered=True)

# The settings states of a settings synchronisation: the three kinds the
# server gives (prevention, network isolation, notifications).
SETTINGS_ENTRY = object_of([("settingsType", integer(1, 3), REQUIRED),
                            ("settingsVersion", I64, REQUIRED),
                            ("state", text(allowed={"enabled", "disabled", "failed"}), REQUIRED)],
                           ordered=True)
SETTINGS = object_of([("agent", object_of(AGENT, ordered=True), REQUIRED),
                      ("settings", array_of(SETTINGS_ENTRY), REQUIRED)], ordered=True)


def _report_time_form(value):
    found = re.fullmatch(r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z", value)
    if not found:
        return "is no report time text (YYYY-MM-DDTHH:MM:SSZ)"
    year, month, day, hour, minute, second = (int(g) for g in found.groups())
    if not 1 <= month <= 12 or not 1 <= day <= calendar.monthrange(year, month)[1] or \
            hour > 23 or minute > 59 or second > 59:
        return ("impossible-time", "names no instant")
    return None


GUID = text(pattern(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}",
                    "lower-case GUID text"), nonempty=True)
TERMINATED = object_of([("uniqueProcessId", U64, REQUIRED), ("systemProcessId", U32, REQUIRED),
                        ("systemErrorCode", U32, REQUIRED)], ordered=True)
SERVICE_RESULT = object_of([("serviceName", NONEMPTY, OPTIONAL), ("systemErrorCode", U32, REQUIRED)],
                           ordered=True)
IOC_RESULT = object_of([("iocId", STR, REQUIRED), ("scanResult", I32, REQUIRED),
                        ("foundItemsFileId", GUID, OPTIONAL)], ordered=True)
FORENSIC_TYPES = ["autoruns", "processes", "files"]
FORENSIC_FILE = object_of([("fileType", text(allowed=set(FORENSIC_TYPES)), REQUIRED),
                           ("fileId", GUID, REQUIRED)], ordered=True)


def forensic_files(value, path, out):
    array_of(FORENSIC_FILE, at_most=3)(value, path, out)
    if isinstance(value, list):
        kinds = [f.get("fileType") for f in value if isinstance(f, dict)]
        known = [k for k in kinds if k in FORENSIC_TYPES]
        if known != sorted(set(known), key=FORENSIC_TYPES.index):
            _say(out, path, "inconsistent", "file types %s repeat or leave the order %s"
                 % (kinds, FORENSIC_TYPES))


# Which members a task type writes beside the three of every state, by the
# state's name: the report names no type, so the members present must be
# what one type writes in that state. A failed task reports its error code
# at most; a stopped one its error code, a scan's results, or (as in every
# state but failed and completed) what forensics and service control give.
SEC = "systemErrorCode"
ANY_STATE_SHAPES = [set(), {"forensicFiles"}, {SEC, "operationResult"}]
REPORT_SHAPES = {
    "failed": [set(), {SEC}],
    "stopped": ANY_STATE_SHAPES + [{SEC}, {"iocResults"}],
    "completed": ANY_STATE_SHAPES + [
        {SEC}, {"deleteFileAfterReboot"},
        {"deleteFileAfterReboot", "fileSize", "filePath", "quarantineFileId"},
        {"exitCode"}, {"exitCode", "standardOutputFileId"}, {"exitCode", "standardErrorFileId"},
        {"exitCode", "standardOutputFileId", "standardErrorFileId"},
        {SEC, "processTerminationResult"}, {"iocResults"}, {"filePath", "fileId"}, {"fileId"}],
}
STATE_MEMBERS = {"state", "settingsVersion", "resultDatetime"}


def report_cross(task, path, out):
    extra = {name for name in task if name not in STATE_MEMBERS}
    state = task.get("state")
    if state not in TASK_STATES:
        return
    if extra not in REPORT_SHAPES.get(state, ANY_STATE_SHAPES):
        _say(out, path, "inconsistent",
             "members %s are no task type's report of a %s task" % (sorted(extra), state))


TASK_REPORT = object_of([
    ("state", text(allowed=TASK_STATES), REQUIRED), ("settingsVersion", U64, REQUIRED),
    ("resultDatetime", text(_report_time_form), REQUIRED),
    ("systemErrorCode", U32, OPTIONAL), ("deleteFileAfterReboot", boolean, OPTIONAL),
    ("fileSize", U64, OPTIONAL), ("filePath", NONEMPTY, OPTIONAL), ("quarantineFileId", NONEMPTY, OPTIONAL),
    ("exitCode", U32, OPTIONAL), ("standardOutputFileId", NONEMPTY, OPTIONAL),
    ("standardErrorFileId", NONEMPTY, OPTIONAL),
    ("processTerminationResult", array_of(TERMINATED), OPTIONAL),
    ("operationResult", array_of(SERVICE_RESULT), OPTIONAL),
    ("iocResults", array_of(IOC_RESULT), OPTIONAL),
    ("fileId", NONEMPTY, OPTIONAL), ("forensicFiles", forensic_files, OPTIONAL)],
    cross=report_cross)
REPORT_META = object_of([("agent", object_of(AGENT, ordered=True), REQUIRED),
                         ("task", TASK_REPORT, REQUIRED)])


def report_file_ids(task):
    """(path, id) of every payload the task state names."""
    named = []
    if not isinstance(task, dict):
        return named
    for member in ("standardOutputFileId", "standardErrorFileId", "fileId"):
        if isinstance(task.get(member), str):
            named.append(("task." + member, task[member]))
    for list_name, member in (("iocResults", "foundItemsFileId"), ("forensicFiles", "fileId")):
        entries = task.get(list_name)
        if isinstance(entries, list):
            for index, entry in enumerate(entries):
                if isinstance(entry, dict) and isinstance(entry.get(member), str):
                    named.append(("task.%s[%d].%s" % (list_name, index, member), entry[member]))
    return named


def check_report(meta, parts):
    """The violations of a task report: its meta document (parsed with
    `parse`) and the names of the payload parts after it, in order. Every
    payload is named by the state and every name has its payload."""
    out = []
    REPORT_META(meta, "", out)
    named = report_file_ids(meta.get("task") if isinstance(meta, dict) else None)
    ids = [identity for _, identity in named]
    for where, identity in named:
        if identity not in parts:
            _say(out, where, "dangling-reference", "%r names no payload part" % identity)
    for index, name in enumerate(parts):
        if name not in ids:
            _say(out, "parts[%d]" % index, "dangling-reference", "payload %r is named by no member" % name)
        elif parts.index(name) != index:
            _say(out, "parts[%d]" % index, "duplicate-member", "payload %r is sent twice" % name)
    if [p for p in parts if p in ids] != [i for i in ids if i in parts]:
        _say(out, "parts", "member-order", "payloads %s, not in the order the state names them %s"
             % (parts, ids))
    return out


def check_tasks(body):
    """The violations of a task synchronisation body (parsed with `parse`)."""
    out = []
    TASKS(body, "", out)
    return out


def check_settings(body):
    """The violations of a settings synchronisation body (parsed with `parse`)."""
    out = []
    SETTINGS(body, "", out)
    return out


def check_document(document):
    """The violations of an event document (parsed with `parse`)."""
    out = []
    DOCUMENT(document, "", out)
    return out


def check_connect(body):
    """The violations of a connect body (parsed with `parse`)."""
    out = []
    CONNECT(body, "", out)
    return out


def lines(violations):
    return ["%s: %s: %s" % violation for violation in violations]
