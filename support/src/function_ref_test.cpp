/*
 * Checks that FunctionRef calls the original callable through a view, with counters that would
 * show a copy, and that a void view accepts a callable returning a value.
 */
#include "kx/function_ref.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx {
namespace {

int call_twice(FunctionRef<int(int)> f, int v) { return f(f(v)); }
void visit(FunctionRef<void(const std::string&)> f) {
  f("a");
  f("b");
}

TEST(FunctionRefTest, CallsTheCallableItViewsWithoutCopyingIt) {
  int calls = 0;
  auto add_one = [&calls](int v) {
    ++calls;
    return v + 1;
  };
  // Two nested calls: 5 becomes 6, then 7.
  EXPECT_EQ(call_twice(add_one, 5), 7);
  EXPECT_EQ(calls, 2);
  // A copy of the view still calls the same object.
  struct Counter {
    int n = 0;
    int operator()(int v) { return v + ++n; }
  } counter;
  FunctionRef<int(int)> view(counter);
  FunctionRef<int(int)> copy = view;
  // Both views raise the same n: 0 + 1, then 0 + 2. With a copied Counter, the second call would
  // return 1 again.
  EXPECT_EQ(view(0), 1);
  EXPECT_EQ(copy(0), 2);
  EXPECT_EQ(counter.n, 2);
  const auto constant = [](int v) { return 3 * v; };
  EXPECT_EQ(call_twice(constant, 1), 9);
}

TEST(FunctionRefTest, AVoidViewTakesCallablesThatReturnAValue) {
  std::vector<std::string> seen;
  // The view drops the size the lambda returns.
  visit([&](const std::string& s) {
    seen.push_back(s);
    return seen.size();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kx
