// Detached threads of the operating system, with a stack size of the
// caller's choice. No thread is ever joined.
#pragma once

#include <cstddef>

// Starts `routine(argument)` on a new detached thread with a stack of
// `stackSize` bytes. Throws IException naming the failed call.
void osStartDetachedThread(void (*routine)(void*), void* argument, std::size_t stackSize);

// Makes the next `count` thread starts fail as a system out of threads
// would (EAGAIN). Tests only.
void failThreadStartsForTesting(int count);
