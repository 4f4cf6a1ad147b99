// Loaded before a program (LD_PRELOAD), it makes each fsync and fdatasync
// take 1.5 s longer: a disk that another program keeps busy.

#include <dlfcn.h>
#include <unistd.h>

namespace {
template <typename Call>
int slowly(const char* name, int fd) {
  usleep(1'500'000);
  auto real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
  return real(fd);
}
}  // namespace

extern "C" int fsync(int fd) { return slowly<int (*)(int)>("fsync", fd); }
extern "C" int fdatasync(int fd) { return slowly<int (*)(int)>("fdatasync", fd); }
