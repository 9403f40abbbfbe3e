// The one way the service components include Boost.Asio. Boost 1.74's
// awaitable.hpp uses std::exchange without including <utility>, which g++ 12
// no longer pulls in on its own; including it first keeps every user building.
#pragma once

// clang-format off
#include <utility>
#include <boost/asio.hpp>
// clang-format on
