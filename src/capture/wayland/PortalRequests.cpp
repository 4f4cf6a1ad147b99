#include "capture/wayland/PortalRequests.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace portal;

// What a failed call says: the bus's or the portal's error, or the errno.
std::string busErrorText(const sd_bus_error& failure, int r) {
  if (r == -ETIMEDOUT) return "no answer in time";
  if (failure.message && *failure.message) return failure.message;
  if (failure.name) return failure.name;
  return std::strerror(-r);
}

namespace {

// Reads one a{sv} of results, handing each key to `read` positioned at its
// variant; `read` reads or skips it, and says what was wrong ("" when
// nothing). What was wrong, or "".
std::string readResults(sd_bus_message* m, const std::function<std::string(const std::string&)>& read) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return "its results are not a dictionary (a{sv})";
  int r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) <= 0 || !key) return "a result has no name";
    std::string wrong = read(key);
    if (!wrong.empty()) return wrong;
    if (sd_bus_message_exit_container(m) < 0) return "the result '" + std::string(key) + "' is malformed";
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0) return "its results are malformed";
  return "";
}

template <typename Duration>
uint64_t microseconds(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

std::string variantType(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) return "";
  return contents;
}

bool readText(sd_bus_message* m, std::string& text) {
  std::string type = variantType(m);
  if (type != "s" && type != "o") return sd_bus_message_skip(m, "v"), false;
  const char* value = nullptr;
  if (sd_bus_message_read(m, "v", type.c_str(), &value) <= 0 || !value) return false;
  text = value;
  return true;
}

Answer PortalRequests::request(const char* method, const std::string& step, std::chrono::seconds timeout,
               const std::function<void(Arguments&)>& append, const std::function<void(Arguments&)>& addOptions,
               const std::function<std::string(const std::string&, sd_bus_message*)>& read) {
  std::string token = "scr" + std::to_string(::getpid()) + "_" + std::to_string(++_requests);
  std::string path = std::string(kPath) + "/request/" + _sender + "/" + token;
  Response response;
  Answer answer;
  sd_bus_slot* slot = nullptr;
  // Only the portal's own answer counts.
  int r = sd_bus_match_signal(_bus, &slot, _owner.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                              "Response", &PortalRequests::onResponse, &response);
  if (r < 0) return failed("could not be listened to (" + step + "): " + std::strerror(-r));
  struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
  };
  std::unique_ptr<sd_bus_slot, SlotUnref> listening(slot);

  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_call(_bus, &raw, kName, kPath, kScreenCast, method);
  if (r < 0) return failed("could not be asked to " + step + " the screen cast: " + std::strerror(-r));
  Message call(raw);
  Arguments arguments(raw);
  if (append) append(arguments);
  arguments.open('a', "{sv}").add("{sv}", "handle_token", "s", token.c_str());
  if (addOptions) addOptions(arguments);
  arguments.close();
  if (arguments.rc() < 0) {
    return failed("could not be asked to " + step + " the screen cast: " + std::strerror(-arguments.rc()));
  }
  sd_bus_message* reply = nullptr;
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  r = sd_bus_call(_bus, call.get(), microseconds(std::chrono::seconds(30)), &failure, &reply);
  Message replied(reply);
  if (r < 0) {
    answer = failed("refused to " + step + " the screen cast: " + busErrorText(failure, r));
    answer.refused = true;
    sd_bus_error_free(&failure);
    return answer;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!response.answered) {
    if (_cancelled()) {
      answer = failed("was left: the recording was stopped while the desktop asked what to share");
      answer.stopped = true;
      return answer;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return failed("did not answer within " + std::to_string(timeout.count()) + " s (" + step + ")");
    }
    int processed = sd_bus_process(_bus, nullptr);
    if (processed < 0) return failed("could not be heard: the session bus connection broke");
    if (processed == 0) sd_bus_wait(_bus, std::min<uint64_t>(100'000, microseconds(deadline - now)));
  }
  if (!response.malformed.empty()) {
    return failed("answered '" + step + "' with a malformed response: " + response.malformed);
  }
  answer.code = static_cast<int>(response.code);
  if (answer.code == 0 && read) {
    std::string wrong = readResults(response.message.get(),
                                    [&](const std::string& key) { return read(key, response.message.get()); });
    if (!wrong.empty()) return failed("answered '" + step + "' with a malformed response: " + wrong);
  }
  return answer;
}
