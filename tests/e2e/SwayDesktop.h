#pragma once
// A real Wayland desktop for a test: sway (wlroots) headless with its
// software renderer and one output, and a session bus of its own that
// starts only the services a test puts in its services folder, all run as
// an unprivileged user (sway refuses root) with a runtime folder of their
// own. The compositor and the bus each lead a session of their own, with
// what they start, so that the test ends all of it and nothing of a test
// beside it.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "e2e/E2ETest.h"

class SwayDesktop : public E2ETest {
 protected:
  static constexpr const char* kUser = "scr-desktop";

  // Starts the desktop: `config` is sway's, after the output's line
  // (WIDTHxHEIGHT); `programs` are copied from the build to home/bin, where
  // the desktop's user may run them (a folder under root's home is closed to
  // other users). A test writes its services into home/services first.
  void startDesktop(const std::string& config, std::initializer_list<std::string> programs) {
    const passwd* user = ::getpwnam(kUser);
    SCR_REQUIRE(::geteuid() == 0 && user, std::string("the desktop runs as the user ") + kUser +
                                              ", which scripts/test.sh creates; run the tests as root");
    const std::string missing = missingTool({"sway", "swaymsg", "dbus-daemon", "setpriv"});
    SCR_REQUIRE(missing.empty(), missing);
    // Sockets' paths are short: the runtime folder is not in the test's.
    runtime = fs::temp_directory_path() / ("scr-wl-" + std::to_string(::getpid()));
    fs::remove_all(runtime);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    for (const char* folder : {"config", "state", "cache", "services", "user", "bin"}) {
      fs::create_directories(home / folder);
    }
    for (const std::string& program : programs) {
      const fs::path built = fs::path(program).is_absolute() ? fs::path(program) : fs::path(kBin) / program;
      fs::copy_file(built, home / "bin" / built.filename(), fs::copy_options::overwrite_existing);
    }
    std::ofstream(home / "config/sway.conf") << "output HEADLESS-1 resolution " << kOutput << "\ndefault_border none\n"
                                             << config;
    writeBusConfig();
    ASSERT_EQ(runToEnd("chown -R " + std::string(kUser) + ": '" + home.string() + "' '" + runtime.string() + "'"), 0);

    compositor = start("setsid " + asUser("env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 "
                                          "WLR_HEADLESS_OUTPUTS=1 sway -c '" + (home / "config/sway.conf").string() + "'"),
                       "sway");
    ASSERT_TRUE(waitFor([&] { return !waylandDisplay().empty() && !inRuntime("sway-ipc.").empty(); }))
        << compositor->err();
    bus = start("setsid " + asUser("dbus-daemon --nofork --config-file='" + (home / "config/bus.conf").string() + "'"), "bus");
    ASSERT_TRUE(waitFor([&] { return fs::exists(runtime / "bus"); })) << bus->err();
  }
  void TearDown() override {
    for (auto* session : {&bus, &compositor}) {
      if (*session) runToEnd("pkill -KILL -s " + std::to_string((*session)->pid()));
    }
    bus.reset();
    compositor.reset();
    if (!runtime.empty()) fs::remove_all(runtime);
    E2ETest::TearDown();
  }

  // `command` as the desktop's user, in the desktop's session.
  std::string asUser(const std::string& command) {
    std::string environment = "HOME=" + (home / "user").string() + " PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8" +
                              " XDG_RUNTIME_DIR=" + runtime.string() + " XDG_DATA_HOME=" + home.string() +
                              " XDG_CONFIG_HOME=" + (home / "config").string() + " XDG_STATE_HOME=" +
                              (home / "state").string() + " XDG_CACHE_HOME=" + (home / "cache").string() +
                              " XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland XDG_DESKTOP_PORTAL_DIR=" +
                              (home / "portals").string() + " DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                              (runtime / "bus").string();
    if (std::string display = waylandDisplay(); !display.empty()) environment += " WAYLAND_DISPLAY=" + display;
    if (std::string socket = inRuntime("sway-ipc."); !socket.empty()) {
      environment += " SWAYSOCK=" + (runtime / socket).string();
    }
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment += std::string(" ") + name + "='" + value + "'";
    }
    // In a folder of its own: the test's may be closed to other users.
    return std::string("setpriv --reuid=") + kUser + " --regid=" + kUser + " --init-groups env -i -C '" +
           (home / "user").string() + "' " + environment + " " + command;
  }
  // The compositor's socket in the runtime folder, once it is there.
  std::string waylandDisplay() { return inRuntime("wayland-"); }
  // The name of the socket in the runtime folder that begins with `prefix`.
  std::string inRuntime(const std::string& prefix) {
    std::error_code missing;
    for (const auto& entry : fs::directory_iterator(runtime, missing)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && entry.path().extension() != ".lock") return name;
    }
    return "";
  }
  static bool waitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static constexpr const char* kOutput = "640x480";
  fs::path runtime;
  std::unique_ptr<Process> compositor, bus;

 private:
  // The bus starts the services in home/services, and nothing else.
  void writeBusConfig() {
    std::ofstream(home / "config/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><keep_umask/>\n"
           "<listen>unix:path=" << (runtime / "bus").string() << "</listen><auth>EXTERNAL</auth>\n"
        << "<servicedir>" << (home / "services").string() << "</servicedir>\n"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
};
