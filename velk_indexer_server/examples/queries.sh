#!/usr/bin/env bash
# One search of every query kind over a database "films" of four documents,
# then what adding a document with an "id" that exists does. Starts by
# deleting "films", so every run answers alike (a fresh server answers that
# first call with -32001).
set -eu
SOCK="${1:-${VELK_SOCKET_DIR:-$HOME/velk/var/sockets}/velk_indexer/rpc.sock}"
rpc() { curl -sS --unix-socket "$SOCK" -H 'Content-Type: application/json' -d "$1" http://localhost/rpc; echo; }

rpc '{"jsonrpc":"2.0","method":"db.delete","id":1,"params":{"name":"films"}}'
rpc '{"jsonrpc":"2.0","method":"db.create","id":2,"params":{"name":"films","schema":{"fields":[
      {"name":"id","type":"str"},{"name":"title","type":"text"},
      {"name":"year","type":"u64","fast":true},{"name":"genre","type":"str"}]}}}'
rpc '{"jsonrpc":"2.0","method":"db.select","id":3,"params":{"name":"films"}}'
rpc '{"jsonrpc":"2.0","method":"doc.add_batch","id":4,"params":{"documents":[
      {"id":"1","title":"The Running Man","year":1987,"genre":"action"},
      {"id":"2","title":"Man on the Moon","year":1999,"genre":"drama"},
      {"id":"3","title":"A Moonlit Night","year":2004,"genre":"drama"},
      {"id":"4","title":"Night Runners","year":2016,"genre":"action"}]}}'
rpc '{"jsonrpc":"2.0","method":"index.commit","id":5}'
rpc '{"jsonrpc":"2.0","method":"index.reload","id":6}'

# all: every document (here counted).
rpc '{"jsonrpc":"2.0","method":"search.count","id":7,"params":{"query":{"type":"all"}}}'
# match: the words of the value (split at blanks, lowercased); any of them matches.
rpc '{"jsonrpc":"2.0","method":"search.query","id":8,"params":{"query":
      {"type":"match","field":"title","value":"Moon night"}}}'
# term: one exact term, here of a "str" field.
rpc '{"jsonrpc":"2.0","method":"search.query","id":9,"params":{"query":
      {"type":"term","field":"genre","value":"drama"}}}'
# phrase: the words next to each other, in order ("slop" allows words between).
rpc '{"jsonrpc":"2.0","method":"search.query","id":10,"params":{"query":
      {"type":"phrase","field":"title","value":"man on the moon","slop":0}}}'
# fuzzy: terms within "distance" edits (0 to 2) of the value.
rpc '{"jsonrpc":"2.0","method":"search.query","id":11,"params":{"query":
      {"type":"fuzzy","field":"title","value":"moan","distance":1}}}'
# range: any of "gt", "gte", "lt", "lte" on a "u64", "i64" or "f64" field.
rpc '{"jsonrpc":"2.0","method":"search.query","id":12,"params":{"query":
      {"type":"range","field":"year","gte":1990,"lt":2010}}}'
# regex: terms that match the whole pattern.
rpc '{"jsonrpc":"2.0","method":"search.query","id":13,"params":{"query":
      {"type":"regex","field":"title","value":"moon.*"}}}'
# prefix: terms that begin with the value.
rpc '{"jsonrpc":"2.0","method":"search.query","id":14,"params":{"query":
      {"type":"prefix","field":"title","value":"run"}}}'
# boolean: "must" all match, "should" add to the score, "must_not" none matches.
rpc '{"jsonrpc":"2.0","method":"search.query","id":15,"params":{"query":{"type":"boolean",
      "must":[{"type":"term","field":"genre","value":"action"}],
      "must_not":[{"type":"range","field":"year","lt":2000}]}}}'
# boost: the inner query's scores times "boost".
rpc '{"jsonrpc":"2.0","method":"search.query","id":16,"params":{"limit":1,"query":
      {"type":"boost","boost":2.0,"query":{"type":"match","field":"title","value":"night"}}}}'

# An "id" is a field like any other: adding "1" again adds a second document.
rpc '{"jsonrpc":"2.0","method":"doc.add","id":17,"params":{"document":
      {"id":"1","title":"The Running Man (2025)","year":2025,"genre":"action"}}}'
rpc '{"jsonrpc":"2.0","method":"index.commit","id":18}'
rpc '{"jsonrpc":"2.0","method":"index.reload","id":19}'
rpc '{"jsonrpc":"2.0","method":"search.count","id":20,"params":{"query":{"type":"term","field":"id","value":"1"}}}'
# To replace a document, delete by its "id" first, then add, then commit.
rpc '{"jsonrpc":"2.0","method":"doc.delete","id":21,"params":{"field":"id","value":"1"}}'
rpc '{"jsonrpc":"2.0","method":"doc.add","id":22,"params":{"document":
      {"id":"1","title":"The Running Man","year":1987,"genre":"action"}}}'
rpc '{"jsonrpc":"2.0","method":"index.commit","id":23}'
rpc '{"jsonrpc":"2.0","method":"index.reload","id":24}'
rpc '{"jsonrpc":"2.0","method":"search.count","id":25,"params":{"query":{"type":"term","field":"id","value":"1"}}}'
