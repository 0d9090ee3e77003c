"""HTTPS stand-in of the load balancer's node-address interface. Usage: lb_standin.py PORT
CERT KEY USER PASSWORD SCRIPT LOG. SCRIPT is a Python literal dict: method name -> list of
answers used in turn (the last one repeats): 200, 401, 500 (status only), ("count", N),
("count", None) (no current-connection statistic), ("low", "") (empty low word). It is read
again for every request, and a changed script starts its lists from the top. Every request
is appended to LOG as one JSON line: its arrival time, its headers, its body, and the values parsed from it."""

import ast
import base64
import http.server
import json
import ssl
import sys
import time
import xml.etree.ElementTree as ET

port, cert, key, user, password, script_path, log_path = sys.argv[1:8]
state = {"text": None, "turns": {}}

STATS = ('<?xml version="1.0" encoding="UTF-8"?>'
         '<E:Envelope xmlns:E="http://schemas.xmlsoap.org/soap/envelope/"><E:Body>'
         '<m:get_statisticsResponse xmlns:m="urn:iControl:LocalLB/NodeAddress"><return>'
         '<statistics><item><node_address>n</node_address><statistics>'
         '<item><type>STATISTIC_SERVER_SIDE_BYTES_IN</type><value><high>0</high><low>77</low></value></item>'
         '{current}</statistics></item></statistics><time_stamp/></return>'
         '</m:get_statisticsResponse></E:Body></E:Envelope>')


def answer(method):
    with open(script_path) as f:
        text = f.read()
    if text != state["text"]:
        state["text"], state["turns"] = text, {}
    steps = ast.literal_eval(text).get(method, [200])
    turn = state["turns"].get(method, 0)
    state["turns"][method] = turn + 1
    return steps[min(turn, len(steps) - 1)]


def parse(body):
    values = {}
    root = ET.fromstring(body)
    for el in root.iter():
        tag = el.tag.split("}")[-1]
        if tag in ("node_addresses", "states", "ratios"):
            items = [i.text for i in el if i.tag.split("}")[-1] == "item"]
            values[tag] = items
        elif tag == "Body" and len(el):
            values["method"] = el[0].tag.split("}")[-1]
    return values


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        try:
            values = parse(body)
        except ET.ParseError as e:
            values = {"error": str(e)}
        with open(log_path, "a") as f:
            f.write(json.dumps({"time": time.time(), "path": self.path, "headers": dict(self.headers.items()),
                                "body": body, **values}) + "\n")
        want = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        step = answer(values.get("method", "")) if self.headers.get("Authorization") == want else 401
        if isinstance(step, int):
            self.send_response(step)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if step[0] == "count":
            current = "" if step[1] is None else (
                '<item><type>STATISTIC_SERVER_SIDE_CURRENT_CONNECTIONS</type>'
                f'<value><high>0</high><low>{step[1]}</low></value></item>')
        else:
            current = ('<item><type>STATISTIC_SERVER_SIDE_CURRENT_CONNECTIONS</type>'
                       f'<value><high>0</high><low>{step[1]}</low></value></item>')
        data = STATS.format(current=current).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("listening", flush=True)
server.serve_forever()
