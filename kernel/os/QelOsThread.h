// SPDX-License-Identifier: GPL-2.0-or-later
// Detached threads of the operating system, with a stack size of the
// caller's choice. No thread is ever joined.
#pragma once

#include <cstddef>
#include <string>

// Starts `routine(argument)` on a new detached thread with a stack of
// `stackSize` bytes. Throws IException naming the failed call.
void osStartDetachedThread(void (*routine)(void*), void* argument, std::size_t stackSize);

// Lowers the calling thread's scheduling priority by `steps` nice steps
// (each thread has its own here): for work in the background that must
// yield the CPU to the threads that answer and to the one it feeds. Returns
// "" or the failed call with its reason (the thread then goes on as it was).
std::string osLowerCurrentThreadPriority(int steps);

// Makes the next `count` thread starts fail as a system out of threads
// would (EAGAIN). Tests only.
void failThreadStartsForTesting(int count);
