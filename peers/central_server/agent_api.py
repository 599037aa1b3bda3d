"""The agent API family: connect and event posting, with the document checks.

Each route has a name (the key of forced answers), a matcher and a handler
answering (status, body, content type). Every violation of the document frame
is recorded in the state's "violations", the document itself in "documents".
"""
import json
import re

# Type code -> schema versions the wire tables allow.
TYPE_VERSIONS = {1: {1}, 3: {1}, 4: {1}, 6: {1}, 7: {2}, 8: {1, 2}, 14: {1}, 16: {1},
                 19: {2}, 20: {1}, 21: {2}, 23: {2}, 28: {1}, 29: {1}, 40: {2}, 41: {1},
                 42: {2}, 1000: {1}}
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}00Z$")
HEX = re.compile(r"^[0-9a-f]*$")
AGENT_MEMBERS = {"hostName": str, "hostTimestamp": str, "version": str,
                 "selfDefenseState": bool, "osName": str, "osVersion": str}
AGENT_OPTIONAL = {"hostDn": str, "hostIp": str}
# Members every event of the type must carry, with their JSON kinds.
REQUIRED = {
    1: {"uniqueFileId": str, "fileType": int, "imagePath": str, "fileSize": int,
        "fileAttributes": int, "creationTime": str, "lastWriteTime": str, "md5": str,
        "sha256": str},
    3: {"uniqueProcessId": int, "processId": int, "uniqueFileId": str},
}
IDENTITY_LENGTHS = {"uniqueFileId": {32, 40, 64}, "md5": {32}, "sha256": {64}}
INT32 = (-2 ** 31, 2 ** 31 - 1)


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
    for name, kind in REQUIRED.get(code, {}).items():
        if name not in event:
            out.append("%s: type %d lacks %s" % (where, code, name))
        elif not is_kind(event[name], kind):
            out.append("%s: %s is no %s" % (where, name, kind.__name__))
    for name, lengths in IDENTITY_LENGTHS.items():
        value = event.get(name)
        if isinstance(value, str) and (len(value) not in lengths or not HEX.match(value)):
            out.append("%s: %s %r is no identity text" % (where, name, value))
    for name in ("processId", "fileType", "fileAttributes"):
        value = event.get(name)
        if is_kind(value, int) and not INT32[0] <= value <= INT32[1]:
            out.append("%s: %s %d is out of the signed 32-bit range" % (where, name, value))
    for name in ("creationTime", "lastWriteTime"):
        value = event.get(name)
        if isinstance(value, str) and not TIMESTAMP.match(value):
            out.append("%s: %s %r is no timestamp text" % (where, name, value))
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
            answer = server_answer(state)
        return 200, answer, "application/json"


ROUTES = [Connect(), Event()]
