#!/usr/bin/env python3
"""The same session from Python, with the standard library only."""
import http.client, json, os, socket, sys

class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.socket_path)

sockets = os.environ.get("VELK_SOCKET_DIR", os.path.expanduser("~/velk/var/sockets"))
conn = UnixConnection(sys.argv[1] if len(sys.argv) > 1 else sockets + "/velk_indexer/rpc.sock")

def rpc(id, method, params=None):
    request = {"jsonrpc": "2.0", "method": method, "id": id}
    if params is not None:
        request["params"] = params
    conn.request("POST", "/rpc", json.dumps(request), {"Content-Type": "application/json"})
    return conn.getresponse().read().decode()

conn.request("GET", "/health")
print(conn.getresponse().read().decode())
print(rpc(1, "server.ping"))
print(rpc(2, "db.create", {"name": "books", "schema": {"fields": [
    {"name": "id", "type": "str"}, {"name": "title", "type": "text"},
    {"name": "year", "type": "u64"}]}}))
print(rpc(3, "db.select", {"name": "books"}))
print(rpc(4, "doc.add_batch", {"documents": [
    {"id": "1", "title": "The quick brown fox", "year": 1999},
    {"id": "2", "title": "A lazy brown dog sleeps all day", "year": 2005},
    {"id": "3", "title": "Quick thinking", "year": 2012}]}))
print(rpc(5, "index.commit"))
print(rpc(6, "index.reload"))
print(rpc(7, "search.query", {"query": {"type": "match", "field": "title", "value": "brown fox"},
                              "limit": 5}))
print(rpc(8, "search.query", {"query": {"type": "phrase", "field": "title", "value": "quick brown"}}))
print(rpc(9, "db.info"))
