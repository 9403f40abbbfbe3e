// A stand-in for a JSON-RPC peer in tests: an HTTP/1.1 server on a Unix
// socket at a path the test gives, one request per connection, that records
// every request (line, headers, body, in arrival order) and answers through a
// responder the test can swap: by default a `{"logid":n}` result, else an
// error object, any status and body, raw bytes, a close without answer or no
// answer at all. Runs on a thread of its own; the test thread waits on its
// events. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "openrpc/asio.h"

namespace openrpc::testutil {

struct RecordedRequest {
  std::string method;
  std::string target;
  unsigned version = 0;  // 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON (null when it is not JSON).
  nlohmann::json json() const;
  // The JSON-RPC id of the request (null when there is none).
  nlohmann::json id() const;
};

struct Reply {
  enum class Kind { Http, Raw, Close, Hang };
  Kind kind = Kind::Http;
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;  // or the raw bytes

  static Reply http(unsigned status, std::string body,
                    std::string content_type = "application/json");
  // A JSON-RPC answer built from members written as given (text of JSON).
  static Reply envelope(std::string json_text) { return http(200, std::move(json_text)); }
  static Reply result(const nlohmann::json& result, const nlohmann::json& id);
  static Reply error(std::int64_t code, std::string message, const nlohmann::json& id,
                     std::optional<nlohmann::json> data = std::nullopt);
  static Reply raw(std::string bytes);
  static Reply close();
  static Reply hang();
};

class RpcStandIn {
 public:
  // Called on the stand-in's thread for every request; `index` counts from 0.
  using Responder = std::function<Reply(const RecordedRequest& request, std::size_t index)>;

  // Listens at the path (a stale file there is removed) until destroyed.
  explicit RpcStandIn(std::filesystem::path socket_path);
  ~RpcStandIn();
  RpcStandIn(const RpcStandIn&) = delete;
  RpcStandIn& operator=(const RpcStandIn&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void respond_with(Responder responder);

  // The default answer: result {"logid": index + 1} with the request's id.
  static Reply logid_result(const RecordedRequest& request, std::size_t index);

  std::vector<RecordedRequest> requests() const;
  // Connections accepted so far, with or without a request on them.
  std::size_t connections() const;
  // Waits (bounded, for a failing test not to hang) until that many requests
  // have been recorded; false on time-out.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_for_connections(std::size_t count,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::local::stream_protocol::socket socket);

  std::filesystem::path path_;
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  // Connections left unanswered on purpose; touched only on the stand-in's thread.
  std::vector<std::unique_ptr<boost::asio::local::stream_protocol::socket>> held_;

  mutable std::mutex mutex_;  // guards the four fields below
  mutable std::condition_variable changed_;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
  std::size_t connections_ = 0;

  std::jthread thread_;
};

}  // namespace openrpc::testutil
