"""The task family: task synchronisation and the files of scan tasks.

POST <apiPath>/tasks takes the agent's task list ({"agent", "tasks": [{"id",
"state", "settingsVersion"}]}), records it as the server read it (after
gunzip) and answers the next scripted reply ({"taskActions": {...}}), or
{"taskActions": {}} when none is left. GET <apiPath>/tasks/<task>/files/<file>
answers the scripted status and body of the file id, 404 for one not scripted;
every download is recorded with its decoded ids and headers.

Control: POST /taskActions appends one reply; POST /files scripts a file
{"id", "status" (200 unless given), "text" or "base64" or "size" (that many
bytes of "x")}.
"""
import base64
import json
import re
import urllib.parse

import agent_api
import documents

def check_task_list(body):
    return ["tasks: " + line for line in agent_api.check_tasks(body)]


class TaskSync:
    name = "tasks"
    takes_headers = True

    def match(self, path, state):
        return agent_api.below_api_path(path, state, "tasks")

    def handle(self, match, raw, state, headers):
        text = raw.decode("utf-8", "replace")
        try:
            violations = check_task_list(documents.parse(raw))
            body = json.loads(text)
        except ValueError as e:
            body, violations = None, ["tasks body is no JSON: %s" % e]
        with state.lock:
            state.records.setdefault("tasks", []).append({"text": text, "body": body})
            state.records["violations"] += violations
            replies = state.__dict__.setdefault("task_replies", [])
            reply = replies.pop(0) if replies else {"taskActions": {}}
        return 200, json.dumps(reply), "application/json"


class TaskFile:
    name = "file"
    method = "GET"
    takes_headers = True

    def match(self, path, state):
        return agent_api.below_api_path(path, state, "tasks/([^/]+)/files/([^/]+)")

    def handle(self, match, raw, state, headers):
        task = urllib.parse.unquote(match.group(2))
        file_id = urllib.parse.unquote(match.group(3))
        with state.lock:
            state.records.setdefault("downloads", []).append(
                {"task": task, "file": file_id, "headers": dict(headers.items())})
            scripted = state.__dict__.setdefault("files", {}).get(file_id)
        if scripted is None:
            return 404, "no such file", "text/plain"
        if "base64" in scripted:
            data = base64.b64decode(scripted["base64"])
        elif "size" in scripted:
            data = b"x" * scripted["size"]
        else:
            data = scripted.get("text", "").encode()
        return scripted.get("status", 200), data, "application/octet-stream"


def control(state, path, value):
    """Handles a control call of this family; False for another path."""
    if path == "/taskActions":
        state.__dict__.setdefault("task_replies", []).append(value)
    elif path == "/files":
        state.__dict__.setdefault("files", {})[value["id"]] = value
    elif path == "/reset":
        state.__dict__["task_replies"] = []
        state.__dict__["files"] = {}
        return False
    else:
        return False
    return True


ROUTES = [TaskSync(), TaskFile()]
