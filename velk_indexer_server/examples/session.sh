#!/usr/bin/env bash
# A first session with curl: health, ping, a new database, three documents,
# commit, reload, two searches and the database's figures.
set -eu
SOCK="${1:-${VELK_SOCKET_DIR:-$HOME/velk/var/sockets}/velk_indexer/rpc.sock}"
rpc() { curl -sS --unix-socket "$SOCK" -H 'Content-Type: application/json' -d "$1" http://localhost/rpc; echo; }

curl -sS --unix-socket "$SOCK" http://localhost/health; echo
rpc '{"jsonrpc":"2.0","method":"server.ping","id":1}'
rpc '{"jsonrpc":"2.0","method":"db.create","id":2,"params":{"name":"books","schema":{"fields":[
      {"name":"id","type":"str"},{"name":"title","type":"text"},{"name":"year","type":"u64"}]}}}'
rpc '{"jsonrpc":"2.0","method":"db.select","id":3,"params":{"name":"books"}}'
rpc '{"jsonrpc":"2.0","method":"doc.add_batch","id":4,"params":{"documents":[
      {"id":"1","title":"The quick brown fox","year":1999},
      {"id":"2","title":"A lazy brown dog sleeps all day","year":2005},
      {"id":"3","title":"Quick thinking","year":2012}]}}'
rpc '{"jsonrpc":"2.0","method":"index.commit","id":5}'
rpc '{"jsonrpc":"2.0","method":"index.reload","id":6}'
rpc '{"jsonrpc":"2.0","method":"search.query","id":7,
      "params":{"query":{"type":"match","field":"title","value":"brown fox"},"limit":5}}'
rpc '{"jsonrpc":"2.0","method":"search.query","id":8,
      "params":{"query":{"type":"phrase","field":"title","value":"quick brown"}}}'
rpc '{"jsonrpc":"2.0","method":"db.info","id":9}'
