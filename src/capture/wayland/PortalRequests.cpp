/*
 * Carries one portal request at a time over a bus connection and turns each outcome into an
 * Answer. Requests::request subscribes to the Response signal first, then call sends the method,
 * then waitFor pumps the bus until keepFirst has stored the signal, the user stops or time runs
 * out. The stored message goes to the caller's check or to answerOf, which tests its signature
 * before reading. refusal finally turns an Answer into the user's message.
 */
#include "capture/wayland/PortalRequests.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "capture/SourceError.h"
#include "capture/wayland/PortalAdvice.h"

namespace portal {

namespace {

// Reads one a{sv} of results, handing each key to `read` positioned at its
// variant; `read` reads or skips it, and says what was wrong ("" when
// nothing). What was wrong, or "".
std::string readResults(sd_bus_message* m, const ResultReader& read) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return "its results are not a dictionary (a{sv})";
  int r;
  // Entering gives 0 at the end of the array and a negative number on bad data; the check after
  // the loop tells the two apart.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) <= 0 || !key) return "a result has no name";
    std::string wrong = read(key, m);
    if (!wrong.empty()) return wrong;
    // Leaving an entry fails while something in it is unread, so a reader that neither reads nor
    // skips its variant is reported here.
    if (sd_bus_message_exit_container(m) < 0) return "the result '" + std::string(key) + "' is malformed";
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0) return "its results are malformed";
  return "";
}

template <typename Duration>
uint64_t microseconds(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Keeps the first Response on the request's object; later ones are not the
// portal's to send.
int keepFirst(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* response = static_cast<Message*>(userdata);
  // The bus drops its own reference once the handler returns; the one taken here keeps the message
  // for request to read.
  if (!*response) response->reset(sd_bus_message_ref(m));
  return 0;
}

}  // namespace

std::string skipResult(const std::string& key, sd_bus_message* m) {
  return sd_bus_message_skip(m, "v") < 0 ? "'" + key + "' is malformed" : "";
}

std::string busErrorText(const sd_bus_error& failure, int r) {
  // Tested first, so that a timeout reads the same whatever text the bus attached. After it come
  // the message, the error name and last the errno, which sd-bus returns negated.
  if (r == -ETIMEDOUT) return "no answer in time";
  if (failure.message && *failure.message) return failure.message;
  if (failure.name) return failure.name;
  return std::strerror(-r);
}

std::string variantType(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  // Peeking does not move the read position, so the caller can still read or skip the variant.
  if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) return "";
  return contents;
}

bool readText(sd_bus_message* m, std::string& text) {
  std::string type = variantType(m);
  // The skip moves past a variant of another type, such as "u", so that readResults can leave the
  // entry and go on to the next.
  if (type != "s" && type != "o") return sd_bus_message_skip(m, "v"), false;
  const char* value = nullptr;
  if (sd_bus_message_read(m, "v", type.c_str(), &value) <= 0 || !value) return false;
  // `value` points into the message, so the text is copied to outlive it.
  text = value;
  return true;
}

Answer Answer::failed(std::string why) {
  Answer answer;
  answer.why = std::move(why);
  return answer;
}

NSErrorRef refusal(const Answer& answer, const std::string& step, const std::string& ended) {
  // Meant for an answer that is not 0: a 0 would land in the default case and be called unknown.
  switch (answer.code) {
    case 1:
      return sourceError("Screen sharing was cancelled in the desktop's dialog; nothing was recorded");
    case 2: {
      // The installed backends are read from disk only when the caller has no reason of its own to
      // give.
      std::string why = ended.empty() ? screenCastBackendNote(currentDesktop(), installedPortals()) : ended;
      return sourceError("The desktop portal could not " + step + " the screen cast (the desktop ended it; " +
                         (why.empty() ? "its portal backend's log says why" : why) + ")");
    }
    case Answer::kFailed:
      return sourceError("The desktop portal " + answer.why);
    default:
      return sourceError("The desktop portal answered '" + step + "' with the unknown response code " +
                         std::to_string(answer.code));
  }
}

Answer answerOf(sd_bus_message* response, const std::string& step, const ResultReader& read) {
  auto malformed = [&](const std::string& what) {
    return Answer::failed("answered '" + step + "' with a malformed response: " + what);
  };
  // Goes back to the start of the whole message, so a response that was already partly read can be
  // judged again.
  sd_bus_message_rewind(response, 1);
  const char* signature = sd_bus_message_get_signature(response, 1);
  // Checking the full signature up front lets the reads below rely on a code followed by a
  // dictionary.
  if (!signature || std::strcmp(signature, "ua{sv}") != 0) {
    return malformed("its arguments are (" + std::string(signature ? signature : "") +
                     "), not a response code and results (ua{sv})");
  }
  uint32_t code = 0;
  if (sd_bus_message_read(response, "u", &code) <= 0) return malformed("its response code cannot be read");
  Answer answer;
  answer.code = static_cast<int>(code);
  if (answer.code != 0) return answer;
  std::string wrong = readResults(response, read ? read : skipResult);
  return wrong.empty() ? answer : malformed(wrong);
}

Requests::Requests(sd_bus* bus, std::string owner, std::function<bool()> cancelled)
    : _bus(bus), _owner(std::move(owner)), _cancelled(std::move(cancelled)) {
  const char* unique = nullptr;
  sd_bus_get_unique_name(bus, &unique);
  // Drops the leading ':' and, in the loop below, turns dots into underscores, the form the portal
  // uses for the sender in a request's object path.
  _sender = unique ? unique + 1 : "";  // ":1.42" -> "1_42"
  for (char& c : _sender) c = c == '.' ? '_' : c;
}

Answer Requests::request(const char* method, const std::string& step, std::chrono::seconds timeout,
                         const std::function<void(Arguments&)>& append,
                         const std::function<void(Arguments&)>& addOptions, const Check& check) {
  // The counter gives each request its own token and so its own path. In process 900 with sender
  // "1_42", the first listens on /org/freedesktop/portal/desktop/request/1_42/scr900_1.
  std::string token = "scr" + std::to_string(::getpid()) + "_" + std::to_string(++_requests);
  std::string path = std::string(kPath) + "/request/" + _sender + "/" + token;
  Message response;
  sd_bus_slot* slot = nullptr;
  // Only the portal's own answer counts.
  int r = sd_bus_match_signal(_bus, &slot, _owner.c_str(), path.c_str(), "org.freedesktop.portal.Request",
                              "Response", keepFirst, &response);
  if (r < 0) return Answer::failed("could not be listened to (" + step + "): " + std::strerror(-r));
  struct SlotUnref {
    void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
  };
  // Declared after `response`, so it is destroyed before it on every return; keepFirst then never
  // writes to a message holder that is gone.
  std::unique_ptr<sd_bus_slot, SlotUnref> listening(slot);

  // A Response that arrives while the call still waits for its reply is queued by sd-bus and
  // reaches keepFirst in waitFor.
  if (auto failure = call(method, step, token, append, addOptions)) return *failure;
  if (auto failure = waitFor(response, step, timeout)) return *failure;
  return check ? check(response.get()) : answerOf(response.get(), step, nullptr);
}

std::optional<Answer> Requests::call(const char* method, const std::string& step, const std::string& token,
                                     const std::function<void(Arguments&)>& append,
                                     const std::function<void(Arguments&)>& addOptions) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(_bus, &raw, kName, kPath, kScreenCast, method);
  if (r < 0) return Answer::failed("could not be asked to " + step + " the screen cast: " + std::strerror(-r));
  Message call(raw);
  Arguments arguments(raw);
  if (append) append(arguments);
  // `append` has added the positional arguments by now. The options dictionary opens here, takes
  // the token the path was built from, and then whatever `addOptions` adds, so those must be
  // "{sv}" entries.
  arguments.open('a', "{sv}").add("{sv}", "handle_token", "s", token.c_str());
  if (addOptions) addOptions(arguments);
  arguments.close();
  // One check covers the whole chain, since Arguments keeps its first failure and skips the rest.
  if (arguments.rc() < 0) {
    return Answer::failed("could not be asked to " + step + " the screen cast: " + std::strerror(-arguments.rc()));
  }
  sd_bus_message* reply = nullptr;
  sd_bus_error failure = SD_BUS_ERROR_NULL;
  r = sd_bus_call(_bus, call.get(), microseconds(std::chrono::seconds(30)), &failure, &reply);
  Message replied(reply);
  // The reply is not read: the request's path is already known from the token.
  if (r >= 0) return std::nullopt;
  Answer answer = Answer::failed("refused to " + step + " the screen cast: " + busErrorText(failure, r));
  // Set only here, so callers can tell an error reply or failed call from a bad or late Response.
  answer.refused = true;
  sd_bus_error_free(&failure);
  return answer;
}

std::optional<Answer> Requests::waitFor(const Message& response, const std::string& step,
                                        std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!response) {
    // Called on each turn without a null check, so Requests must be given a callable `cancelled`.
    if (_cancelled()) {
      Answer answer = Answer::failed("was left: the recording was stopped while the desktop asked what to share");
      answer.stopped = true;
      return answer;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Answer::failed("did not answer within " + std::to_string(timeout.count()) + " s (" + step + ")");
    }
    int processed = sd_bus_process(_bus, nullptr);
    if (processed < 0) return Answer::failed("could not be heard: the session bus connection broke");
    // Reached only when nothing was left to process. The wait is at most 100 ms, so that a stop is
    // noticed soon, and shorter near the deadline: with 30 ms left it is 30 ms.
    if (processed == 0) sd_bus_wait(_bus, std::min<uint64_t>(100'000, microseconds(deadline - now)));
  }
  return std::nullopt;
}

}  // namespace portal
