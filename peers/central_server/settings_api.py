"""The settings family of the agent API: the settings synchronisation.

The agent posts its settings states ({"agent", "settings": [{"settingsType",
"settingsVersion", "state"}]}) to <api path>/settings; each body is recorded
under "settings" as the server read it (inflated when it came gzipped), with
its Content-Length and Content-Encoding. The answers are scripted through the
control listener: each POST /settingsActions queues its body as one whole
reply document, answered one per request in order; with none queued the
answer is {"settingsActions": {}}. /reset drops the queued replies.
"""
import json

import agent_api
import documents

def queued_replies(state):
    return state.__dict__.setdefault("settings_replies", [])


def control(state, path, value):
    """Handles a control call of this family (state locked); False for another path."""
    if path == "/settingsActions":
        queued_replies(state).append(value)
        return True
    if path == "/reset":
        state.__dict__["settings_replies"] = []
    return False


class Settings:
    name = "settings"
    takes_headers = True

    def match(self, path, state):
        return agent_api.below_api_path(path, state, "settings")

    def handle(self, match, raw, state, headers):
        violations = []
        try:
            violations += ["settings: " + line for line in agent_api.check_settings(documents.parse(raw))]
            body = json.loads(raw.decode("utf-8"))
        except ValueError as e:
            body = None
            violations.append("settings: not-json: %s" % e)
        with state.lock:
            state.records.setdefault("settings", []).append({
                "text": raw.decode("utf-8", "replace"), "body": body,
                "contentLength": headers.get("Content-Length"),
                "contentEncoding": headers.get("Content-Encoding"),
                "contentType": headers.get("Content-Type")})
            state.records["violations"] += violations
            replies = queued_replies(state)
            reply = replies.pop(0) if replies else {"settingsActions": {}}
        return 200, json.dumps(reply), "application/json"


ROUTES = [Settings()]
