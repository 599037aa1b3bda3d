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

def check_document(document):
    """The violations of an event document, each "path: rule: detail"."""
    return documents.lines(documents.check_document(document))


def check_connect(body):
    """The violations of a connect body, each "path: rule: detail"."""
    return documents.lines(documents.check_connect(body))


def check_tasks(body):
    """The violations of a task synchronisation body, each "path: rule: detail"."""
    return documents.lines(documents.check_tasks(body))


def check_settings(body):
    """The violations of a settings synchronisation body, each "path: rule: detail"."""
    return documents.lines(documents.check_settings(body))


def check_report(meta, parts):
    """The violations of a task report's meta document and payload names."""
    return documents.lines(documents.check_report(meta, parts))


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
        meta, names = None, []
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
                        meta = documents.parse(data)
                        report["meta"] = json.loads(data.decode("utf-8"))
                    except ValueError as e:
                        violations.append("report of %s: meta: not-json: %s" % (ptid, e))
                    continue
                names.append(name)
                if entry["contentType"] != "application/gzip":
                    violations.append("report of %s: part %s is no gzip part" % (ptid, name))
                try:
                    data = gzip.decompress(data)
                except OSError as e:
                    violations.append("report of %s: part %s does not inflate: %s" % (ptid, name, e))
                entry["data"] = base64.b64encode(data).decode()
                report["parts"].append(entry)
            if meta is not None:
                violations += ["report of %s: %s" % (ptid, line) for line in check_report(meta, names)]
        with state.lock:
            state.records.setdefault("reports", []).append(report)
            state.records["violations"] += violations
        return 200, "", "application/json"


ROUTES = [Connect(), Event(), TaskResult()]


def main(arguments):
    """Prints the violations of each document file, one a line, as
    "FILE: path: rule: detail"; exit status 1 when there is any. The files are
    event documents; after --connect, --tasks or --settings the bodies of
    those requests; after --report=NAME,NAME,... the meta documents of task
    reports whose payload parts have those names (none after --report=).
    --rules prints the names of the rules."""
    check = check_document
    found = False
    for argument in arguments:
        if argument == "--rules":  # the names of the rules, one a line
            print("\n".join(sorted(documents.RULES)))
            continue
        if argument in ("--connect", "--tasks", "--settings"):
            check = {"--connect": check_connect, "--tasks": check_tasks,
                     "--settings": check_settings}[argument]
            continue
        if argument.startswith("--report="):
            parts = [name for name in argument[len("--report="):].split(",") if name]
            check = lambda meta, parts=parts: check_report(meta, parts)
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
