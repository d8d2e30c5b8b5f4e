// SPDX-License-Identifier: GPL-2.0-or-later
// QelNamedEvent on POSIX named semaphores.
#include "kernel/os/QelNamedEvent.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>

#include "kernel/lang/QelException.h"

// Prefixes the event name with one slash to form the semaphore name, so "jobs" becomes "/jobs".
std::string qelEventSemaphoreName(const std::string& name) { return "/" + name; }

std::unique_ptr<QelNamedEvent> QelNamedEvent::open(const std::string& name) {
  // An open flag of 0 asks for an existing semaphore only, so a missing event yields SEM_FAILED
  // and a null result instead of creating it.
  sem_t* s = ::sem_open(qelEventSemaphoreName(name).c_str(), 0);
  if (s == SEM_FAILED) return nullptr;
  return std::unique_ptr<QelNamedEvent>(new QelNamedEvent(s));
}

void QelNamedEvent::create(const std::string& name) {
  // O_CREAT without O_EXCL opens an existing semaphore instead of failing, and a new one starts at
  // count 0 (not set). The handle is closed at once because the named semaphore persists until
  // removed.
  sem_t* s = ::sem_open(qelEventSemaphoreName(name).c_str(), O_CREAT, 0666, 0);
  if (s == SEM_FAILED)
    throw QelExcFatal("Event", kErrNamedEvent, systemError("sem_open", errno) + " (" + name + ")");
  ::sem_close(s);
}

void QelNamedEvent::set(const std::string& name) {
  sem_t* s = ::sem_open(qelEventSemaphoreName(name).c_str(), 0);
  if (s == SEM_FAILED)
    throw QelExcFatal("Event", kErrNamedEvent, systemError("sem_open", errno) + " (" + name + ")");
  int rc = ::sem_post(s);
  // errno is saved before sem_close, which may overwrite it, so the thrown message names the
  // sem_post failure.
  int err = errno;
  ::sem_close(s);
  if (rc != 0)
    throw QelExcFatal("Event", kErrNamedEvent, systemError("sem_post", err) + " (" + name + ")");
}

void QelNamedEvent::remove(const std::string& name) {
  if (::sem_unlink(qelEventSemaphoreName(name).c_str()) != 0)
    throw QelExcFatal("Event", kErrNamedEvent,
                      systemError("sem_unlink", errno) + " (" + name + ")");
}

// Releases only this process's handle; the named semaphore remains until remove unlinks it.
QelNamedEvent::~QelNamedEvent() { ::sem_close(static_cast<sem_t*>(semaphore_)); }

bool QelNamedEvent::wait() {
  for (;;) {
    if (::sem_wait(static_cast<sem_t*>(semaphore_)) == 0) return true;
    // An interruption by a signal (EINTR) restarts the wait; any other failure returns false.
    if (errno != EINTR) return false;
  }
}
