// Every test process gets a session bus of its own, started from the tests'
// own configuration (no service activation), so that neither the user's bus
// nor anything installed on the machine takes part in a test, and tests in
// parallel processes never hear each other's signals.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    // Whatever bus the caller had is never used by a test.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    pid_t parent = ::getpid();
    // Made before the fork: the child only calls what is safe there.
    char config[4096];
    std::snprintf(config, sizeof config, "--config-file=%s", SCR_TEST_BUS_CONFIG);
    _pid = ::fork();
    if (_pid == 0) {
      // The bus ends with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      // The address is printed on descriptor 3, which must survive the exec.
      if (pipeFds[1] == 3) ::fcntl(3, F_SETFD, 0);
      else ::dup2(pipeFds[1], 3);
      // Its complaints about resource limits it may not raise are noise here;
      // a bus that does not start shows as a test without a bus.
      if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
      ::execlp("dbus-daemon", "dbus-daemon", config, "--nofork", "--nopidfile", "--print-address=3",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string address;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(pipeFds[0]);
    if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    if (_pid <= 0) return;
    ::kill(_pid, SIGTERM);
    ::waitpid(_pid, nullptr, 0);
  }

 private:
  pid_t _pid = -1;
};

const bool registered = (::testing::AddGlobalTestEnvironment(new PrivateBus), true);

}  // namespace
