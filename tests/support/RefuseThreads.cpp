// Loaded before a program (LD_PRELOAD), it makes pthread_create refuse
// (EAGAIN, as under a tight `ulimit -v` or a full thread table) every thread
// from the one numbered SCR_REFUSE_THREADS_FROM on, counting from 0.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {
std::atomic<long> started{0};

long refusedFrom() {
  static const long from = [] {
    const char* text = std::getenv("SCR_REFUSE_THREADS_FROM");
    return text ? std::atol(text) : -1;
  }();
  return from;
}
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  long number = started.fetch_add(1);
  if (refusedFrom() >= 0 && number >= refusedFrom()) return EAGAIN;
  return real(thread, attributes, body, argument);
}
