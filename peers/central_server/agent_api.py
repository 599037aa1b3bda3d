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

import documents

# The frame of the "agent" object and the member kinds for the families that
# post one beside their own members (task lists, task reports, settings); the
# connect body and the event documents get the full rules of documents.py.
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{7}00Z$")
AGENT_MEMBERS = {"hostName": str, "hostTimestamp": str, "version": str,
                 "selfDefenseState": bool, "osName": str, "osVersion": str}
AGENT_OPTIONAL = {"hostDn": str, "hostIp": str}


INT32 = (-2 ** 31, 2 ** 31 - 1)
UINT32 = (0, 2 ** 32 - 1)
INT64 = (-2 ** 63, 2 ** 63 - 1)
UINT64 = (0, 2 ** 64 - 1)
HEX = re.compile(r"^[0-9a-f]*$")
HEADER = {"messageTimestamp", "version", "messageType"}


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


def check_document(document):
    """The violations of an event document, each "path: rule: detail"."""
    return documents.lines(documents.check_document(document))


def check_connect(body):
    """The violations of a connect body, each "path: rule: detail"."""
    return documents.lines(documents.check_connect(body))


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
            body = documents.parse(raw)
        except ValueError as e:
            with state.lock:
                state.records["violations"].append("connect: not-json: %s" % e)
            return 400, "bad body", "text/plain"
        violations = ["connect: " + line for line in check_connect(body)]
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
            document = documents.parse(raw)
            violations = ["event: " + line for line in check_document(document)]
        except ValueError as e:
            document, violations = None, ["event: not-json: %s" % e]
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


def main(arguments):
    """Prints the violations of each document file, one a line, as
    "FILE: path: rule: detail"; exit status 1 when there is any. The files are
    event documents, or connect bodies after --connect; --rules prints the
    names of the rules."""
    check = check_document
    found = False
    for argument in arguments:
        if argument == "--rules":  # the names of the rules, one a line
            print("\n".join(sorted(documents.RULES)))
            continue
        if argument == "--connect":
            check = check_connect
            continue
        with open(argument, "rb") as f:
            raw = f.read()
        try:
            problems = check(documents.parse(raw))
        except ValueError as e:
            problems = ["document: not-json: %s" % e]
        for problem in problems:
            print("%s: %s" % (argument, problem))
            found = True
    return 1 if found else 0


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv[1:]))
