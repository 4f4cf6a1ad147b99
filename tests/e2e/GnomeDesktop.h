#pragma once
// A real GNOME desktop for tests: GNOME Shell headless with one virtual
// monitor (software rendering, no GPU), run as the unprivileged user the
// sway desktop uses, with a runtime folder, a session bus, PipeWire and
// WirePlumber of its own. The shell needs a system bus, which here is a
// private one with nothing on it. The session bus starts, when first
// called, only what a desktop session would: the portal frontend, the
// permission store, GNOME's portal backend (whose dialogs are GTK windows)
// and the accessibility bus, through which a test answers those dialogs.
//
// Starting the shell takes a few seconds, so a test binary starts one for
// all of its GNOME tests. Each process leads a session of its own with what
// it starts, so that the end takes all of it and nothing beside it.

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Process.h"

class GnomeDesktop {
 public:
  static constexpr const char* kUser = "scr-desktop";
  static constexpr int kWidth = 1280, kHeight = 720;

  // Starts the desktop in a folder of its own, with `programs` copied there
  // for its user (a folder under root's home is closed to other users);
  // null with `failure` saying what did not start.
  static std::unique_ptr<GnomeDesktop> start(const std::vector<std::filesystem::path>& programs, std::string& failure) {
    std::unique_ptr<GnomeDesktop> desktop(new GnomeDesktop());
    failure = desktop->begin(programs);
    if (!failure.empty()) return nullptr;
    return desktop;
  }
  ~GnomeDesktop() {
    for (auto* session : {&_pipewire, &_sessionManager, &_shell, &_bus, &_systemBus}) {
      if (*session) Process("pkill -KILL -s " + std::to_string((*session)->pid()), stem("kill")).wait();
      session->reset();
    }
    std::filesystem::remove_all(runtime);
    std::filesystem::remove_all(folder);
  }

  // `command` as the desktop's user in its session, with `dataHome` for
  // XDG_DATA_HOME (where the recorder keeps its files).
  std::string asUser(const std::string& command, const std::filesystem::path& dataHome) const {
    std::string environment = "HOME=" + (folder / "user").string() + " PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8" +
                              " XDG_RUNTIME_DIR=" + runtime.string() + " XDG_DATA_HOME=" + dataHome.string() +
                              " XDG_CONFIG_HOME=" + (folder / "config").string() + " XDG_STATE_HOME=" +
                              (folder / "state").string() + " XDG_CACHE_HOME=" + (folder / "cache").string() +
                              " XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_DESKTOP_PORTAL_DIR=" +
                              (folder / "portals").string() + " DBUS_SESSION_BUS_ADDRESS=unix:path=" +
                              (runtime / "bus").string() + " DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
                              (runtime / "system_bus").string() +
                              // The shell's socket in a runtime folder of its own.
                              " WAYLAND_DISPLAY=wayland-0 GSETTINGS_BACKEND=memory GSK_RENDERER=cairo";
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment += std::string(" ") + name + "='" + value + "'";
    }
    return std::string("setpriv --reuid=") + kUser + " --regid=" + kUser + " --init-groups env -i -C '" +
           (folder / "user").string() + "' " + environment + " " + command;
  }
  std::string asUser(const std::string& command) const { return asUser(command, folder / "data"); }
  // A program copied in by start().
  std::string program(const std::string& name) const { return (folder / "bin" / name).string(); }
  // What the session bus and the services it started wrote (the portal's,
  // its backend's).
  std::string busLog() const { return _bus ? _bus->err() : ""; }
  std::string shellLog() const { return _shell ? _shell->err() : ""; }

  // Runs `command` as the user to its end; its exit status and output.
  int run(const std::string& command, std::string* out = nullptr) const {
    Process process(asUser(command), stem("run"));
    int status = process.wait(std::chrono::seconds(60));
    if (out) *out = process.out() + process.err();
    return status;
  }
  // A window showing the four quadrants (support/show_picture.py), titled
  // `title`, `size` "fullscreen" or WIDTHxHEIGHT; once it is on the screen.
  std::unique_ptr<Process> showPicture(const std::string& title, const std::string& size) const {
    auto window = std::make_unique<Process>(asUser("/usr/bin/python3 " + program("show_picture.py") + " " + title + " " + size),
                                            stem("window-" + title));
    waitFor([&] { return window->out().find("shown") != std::string::npos; });
    // Drawn, and the shell's animation of a new window over.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return window;
  }
  // Acts on the backend's dialog through the accessibility tree
  // (support/drive_window.py); the exit status, and what it printed.
  int dialog(const std::string& arguments, std::string* out = nullptr) const {
    return run("/usr/bin/python3 " + program("drive_window.py") + " xdg-desktop-portal-gnome " + arguments, out);
  }

  static bool waitFor(const std::function<bool()>& condition, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::filesystem::path folder, runtime;

 private:
  GnomeDesktop() = default;

  std::string stem(const std::string& name) const { return (folder / name).string(); }
  std::unique_ptr<Process> launch(const std::string& command, const std::string& name) {
    return std::make_unique<Process>("setsid " + asUser(command), stem(name));
  }

  // What did not start, or "".
  std::string begin(const std::vector<std::filesystem::path>& programs) {
    namespace fs = std::filesystem;
    const std::string id = std::to_string(::getpid());
    folder = fs::temp_directory_path() / ("scr-gnome-" + id);
    // Sockets' paths are short: the runtime folder is not in the folder.
    runtime = fs::temp_directory_path() / ("scr-gn-" + id);
    for (const fs::path& path : {folder, runtime}) fs::remove_all(path);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    for (const char* name : {"config", "state", "cache", "services", "user", "bin", "data", "portals"}) {
      fs::create_directories(folder / name);
    }
    for (const fs::path& built : programs) {
      fs::copy_file(built, folder / "bin" / built.filename(), fs::copy_options::overwrite_existing);
    }
    fs::copy_file("/usr/share/xdg-desktop-portal/portals/gnome.portal", folder / "portals/gnome.portal");
    const std::pair<const char*, const char*> services[] = {
        {"org.freedesktop.portal.Desktop", "/usr/libexec/xdg-desktop-portal"},
        {"org.freedesktop.impl.portal.PermissionStore", "/usr/libexec/xdg-permission-store"},
        {"org.freedesktop.impl.portal.desktop.gnome", "/usr/libexec/xdg-desktop-portal-gnome"},
        {"org.a11y.Bus", "/usr/libexec/at-spi-bus-launcher"},
    };
    for (const auto& [name, command] : services) {
      std::ofstream(folder / "services" / (std::string(name) + ".service"))
          << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
    }
    writeBusConfig("system", "system_bus", false);
    writeBusConfig("session", "bus", true);
    if (Process("chown -R " + std::string(kUser) + ": '" + folder.string() + "' '" + runtime.string() + "'", stem("chown"))
            .wait() != 0) {
      return "cannot give the desktop's folders to " + std::string(kUser);
    }

    _systemBus = launch("dbus-daemon --nofork --config-file='" + (folder / "config/system.conf").string() + "'", "system-bus");
    _bus = launch("dbus-daemon --nofork --config-file='" + (folder / "config/session.conf").string() + "'", "bus");
    if (!waitFor([&] { return fs::exists(runtime / "bus") && fs::exists(runtime / "system_bus"); })) {
      return "the desktop's buses did not start: " + _bus->err() + _systemBus->err();
    }
    _pipewire = launch("pipewire", "pipewire");
    _shell = launch("gnome-shell --headless --wayland --no-x11 --virtual-monitor " + std::to_string(kWidth) + "x" +
                        std::to_string(kHeight),
                    "shell");
    if (!waitFor([&] { return fs::exists(runtime / "pipewire-0"); })) return "PipeWire did not start: " + _pipewire->err();
    _sessionManager = launch("wireplumber", "wireplumber");
    // The shell ends its start by showing the overview; the desktop's
    // windows are seen once it is closed.
    const std::string overview =
        "gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell --method "
        "org.freedesktop.DBus.Properties.";
    std::string state;
    auto overviewShown = [&] {
      return run(overview + "Get org.gnome.Shell OverviewActive", &state) == 0 && state.find("true") != std::string::npos;
    };
    if (!waitFor(overviewShown, 600)) return "GNOME Shell did not start (" + state + "): " + _shell->err();
    if (!waitFor([&] { return run(overview + "Set org.gnome.Shell OverviewActive '<false>'") == 0 && !overviewShown(); })) {
      return "GNOME Shell kept its overview (" + state + "): " + _shell->err();
    }
    return "";
  }

  // A bus that takes only the desktop's user, and starts the services in
  // the services folder (the session's) or none (the system's).
  void writeBusConfig(const std::string& type, const std::string& socket, bool services) {
    std::ofstream file(folder / "config" / (type + ".conf"));
    file << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>" << type << "</type><keep_umask/>\n"
         << "<listen>unix:path=" << (runtime / socket).string() << "</listen><auth>EXTERNAL</auth>\n";
    if (services) file << "<servicedir>" << (folder / "services").string() << "</servicedir>\n";
    file << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }

  std::unique_ptr<Process> _systemBus, _bus, _pipewire, _sessionManager, _shell;
};
