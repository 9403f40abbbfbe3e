/*
 * Runs default_path against small made-up environments and compares the whole path, covering
 * precedence, empty values, trailing slashes and invalid UTF-8.
 */
#include "velk_proc_sdk/socket.h"

#include <gtest/gtest.h>

#include <map>

namespace velk_proc_sdk {
namespace {

TEST(DefaultPathTest, FollowsTheVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string path;
  };
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  const std::string bad = "\xff\xfe";
  // "/run/s/" and "/run/s" give the same path, as a slash is added only where none ends the base.
  // An empty directory gives a relative path, while an empty VELK_PROC_SOCKET is returned as it
  // is, even with HOME set.
  const Case cases[] = {
      {{{"HOME", "/home/ann"}}, "/home/ann/velk/var/sockets/velk_proc/rpc.sock"},
      {{}, "/tmp/velk/var/sockets/velk_proc/rpc.sock"},
      {{{"VELK_SOCKET_DIR", "/run/s/"}, {"HOME", "/home/ann"}}, "/run/s/velk_proc/rpc.sock"},
      {{{"VELK_SOCKET_DIR", "/run/s"}}, "/run/s/velk_proc/rpc.sock"},
      {{{"VELK_SOCKET_DIR", ""}}, "velk_proc/rpc.sock"},
      {{{"HOME", ""}}, "velk/var/sockets/velk_proc/rpc.sock"},
      {{{"HOME", "/"}}, "/velk/var/sockets/velk_proc/rpc.sock"},
      {{{"HOME", bad}}, "/tmp/velk/var/sockets/velk_proc/rpc.sock"},
      {{{"VELK_SOCKET_DIR", bad}, {"HOME", "/h"}}, "/h/velk/var/sockets/velk_proc/rpc.sock"},
      {{{"VELK_PROC_SOCKET", "rel/x.sock"}, {"VELK_SOCKET_DIR", "/run/s"}}, "rel/x.sock"},
      {{{"VELK_PROC_SOCKET", ""}, {"HOME", "/h"}}, ""},
      {{{"VELK_PROC_SOCKET", bad}, {"VELK_SOCKET_DIR", "/d"}}, "/d/velk_proc/rpc.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Reading from the map keeps the result independent of the real environment and tells an
    // absent variable from an empty one.
    EXPECT_EQ(default_path([&](const char* name) -> std::optional<std::string> {
                auto it = c.env.find(name);
                if (it == c.env.end()) return std::nullopt;
                return it->second;
              }),
              c.path);
  }
}

}  // namespace
}  // namespace velk_proc_sdk
