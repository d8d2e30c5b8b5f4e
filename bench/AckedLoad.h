// SPDX-License-Identifier: GPL-2.0-or-later
// AckedLoad: the load of the comparison with Redis. C collectors that each
// send one record asking for an OK and wait for it before the next, all
// driven by one thread through epoll, as redis-benchmark drives its
// clients (-P 1), so that both servers meet the same kind of client. Used
// by the benchmark's main thread.
#pragma once

#include <cstdint>

// Sends `requests` records over `connections` connections to 127.0.0.1:`port`
// with ids from `nextId` on (which it advances), each asking for an OK and
// sent once the connection's previous OK came; returns records per second
// from the first send to the last OK. Exits the benchmark with a line when a
// connection fails.
double benchAckedLoad(int port, int connections, std::uint64_t requests, std::int32_t& nextId);
