#!/usr/bin/env python3
"""A scripted stand-in of the bridge service on 127.0.0.1: plain SOAP 1.1
envelopes on a kept TCP connection, no HTTP framing on requests.

  ftbridge_peer.py SCRIPT [PORT] [--quiet]

Prints "port N" once it listens (PORT 0 or none: the system's choice), then a
JSON line per request: {"connection", "op", "fields", "order", "header",
"prefixes", "encodingStyle", "bodyTypes"}; "fields" maps each child of the
request element to its text, "order" lists them, "header" maps each messDesc
field to [text, xsi:type], "prefixes" the envelope's namespace declarations;
the last two say whether an encodingStyle or a body xsi:type was written.

(--quiet: no request lines, for long scripts nobody reads back.)

SCRIPT is a JSON list of answers given in turn, one per request:
  {"body": XML}         the response element, inside an envelope
  {"raw": TEXT}         these bytes as they are (an envelope of the test's own)
  {"fault": 11 | 12}    a SOAP 1.1 or 1.2 fault in place of the answer
  "http": true          an HTTP status line and headers in front
  "close": true         the connection is closed after the answer
  "silent": true        no answer; the connection is closed
"""
import json
import re
import socket
import sys
import xml.etree.ElementTree as ET

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/1999/XMLSchema-instance"
END = b"</SOAP-ENV:Envelope>"

FAULT11 = ('<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>'
           '<faultstring>bridge refused</faultstring><detail>d11</detail></SOAP-ENV:Fault>')
FAULT12 = ('<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>'
           '</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang="en">bridge refused 1.2'
           '</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>')


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" '
            'xmlns:xsi="http://www.w3.org/1999/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/1999/XMLSchema">'
            '<SOAP-ENV:Header><messDesc><RequestFlag>0</RequestFlag><MessageId>0</MessageId>'
            '</messDesc></SOAP-ENV:Header>'
            '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>' % (ENV, body))


def describe(data, connection):
    root = ET.fromstring(data)
    header = {}
    for desc in root.iter("messDesc"):
        for field in desc:
            header[field.tag] = [field.text, field.get("{%s}type" % XSI)]
    body = root.find("{%s}Body" % ENV)
    request = list(body)[0]
    fields = {child.tag: child.text or "" for child in request}
    order = [child.tag for child in request]
    prefixes = dict(re.findall(r'xmlns:([\w-]+)="([^"]*)"', data))
    return {"connection": connection, "op": request.tag, "fields": fields, "order": order,
            "header": header, "prefixes": prefixes,
            "encodingStyle": "encodingStyle" in data, "bodyTypes": "xsi:type" in
            data[data.index("<SOAP-ENV:Body"):]}


def answer_bytes(step):
    if "raw" in step:
        text = step["raw"]
    elif "fault" in step:
        text = envelope(FAULT11 if step["fault"] == 11 else FAULT12)
    else:
        text = envelope(step["body"])
    data = text.encode()
    if step.get("http"):
        data = (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n"
                b"Content-Length: %d\r\n\r\n" % len(data)) + data
    return data


def main():
    with open(sys.argv[1]) as f:
        script = json.load(f)
    args = [a for a in sys.argv[2:] if a != "--quiet"]
    quiet = "--quiet" in sys.argv[2:]
    port = int(args[0]) if args else 0
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    print("port %d" % listener.getsockname()[1], flush=True)
    steps = iter(script)
    connection = 0
    while True:
        conn, _ = listener.accept()
        connection += 1
        data = b""
        while True:
            while END not in data:
                piece = conn.recv(65536)
                if not piece:
                    break
                data += piece
            if END not in data:
                break
            at = data.index(END) + len(END)
            request, data = data[:at].strip(), data[at:]
            if not quiet:
                print(json.dumps(describe(request.decode(), connection)), flush=True)
            step = next(steps, {"silent": True})
            if step.get("silent"):
                break
            conn.sendall(answer_bytes(step))
            if step.get("close"):
                break
        conn.close()


if __name__ == "__main__":
    main()
