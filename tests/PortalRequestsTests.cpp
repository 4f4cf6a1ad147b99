// What the recorder makes of each Response the desktop portal may send to a
// step of the screen cast: a code it knows or not, arguments of the wrong
// types, a result that is missing or of the wrong type. Each Response is a
// real signal message, built on a connection to the test's bus and sealed as
// a received one is.

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capture/wayland/PortalRequests.h"
#include "capture/wayland/ScreenCastSteps.h"

namespace {

using Fill = std::function<void(sd_bus_message*)>;

// One result of a Response: its key and what its variant holds.
struct Result {
  std::string key;
  Fill variant;
};

Result text(std::string key, const char* type, std::string value) {
  return {std::move(key), [type, value](sd_bus_message* m) { sd_bus_message_append(m, "v", type, value.c_str()); }};
}

Result number(std::string key, uint32_t value) {
  return {std::move(key), [value](sd_bus_message* m) { sd_bus_message_append(m, "v", "u", value); }};
}

// The streams as a portal gives them: each node with its properties.
Result streams(std::vector<uint32_t> nodes) {
  return {"streams", [nodes](sd_bus_message* m) {
            sd_bus_message_open_container(m, 'v', "a(ua{sv})");
            sd_bus_message_open_container(m, 'a', "(ua{sv})");
            for (uint32_t node : nodes) {
              sd_bus_message_append(m, "(ua{sv})", node, 1, "size", "(ii)", 320, 240);
            }
            sd_bus_message_close_container(m);
            sd_bus_message_close_container(m);
          }};
}

// A Response's arguments as the portal should send them: the code and the results.
Fill reply(uint32_t code, std::vector<Result> results = {}) {
  return [code, results](sd_bus_message* m) {
    sd_bus_message_append(m, "u", code);
    sd_bus_message_open_container(m, 'a', "{sv}");
    for (const Result& result : results) {
      sd_bus_message_open_container(m, 'e', "sv");
      sd_bus_message_append(m, "s", result.key.c_str());
      result.variant(m);
      sd_bus_message_close_container(m);
    }
    sd_bus_message_close_container(m);
  };
}

enum class Step { kCreate, kSelect, kStart };

const char* stepName(Step step) {
  switch (step) {
    case Step::kCreate: return portal::kCreate;
    case Step::kSelect: return portal::kSelect;
    case Step::kStart: return portal::kStart;
  }
  return "";
}

// What the recorder makes of `response` to `step`: the error the user is
// told, or what the step gave.
std::string outcome(Step step, sd_bus_message* response) {
  portal::Answer answer;
  std::string gave;
  if (step == Step::kCreate) {
    std::string handle;
    answer = portal::sessionCreated(response, handle);
    gave = "handle " + handle;
  } else if (step == Step::kSelect) {
    answer = portal::answerOf(response, portal::kSelect, nullptr);
    gave = "selected";
  } else {
    portal::StartedCast started;
    answer = portal::castStarted(response, started);
    gave = "node " + (started.node ? std::to_string(*started.node) : "none") +
           (started.restoreToken ? ", token " + *started.restoreToken : ", no token");
  }
  if (answer.code != 0) return portal::refusal(answer, stepName(step))->localizedDescription();
  return gave;
}

constexpr const char* kSession = "/org/freedesktop/portal/desktop/session/1_42/scr7";
constexpr const char* kToken = "0f8e3c52-4bd6-4e41-9a57-3d1c2b0a9e77";

TEST(PortalRequestsTest, EachResponseGivesItsOutcome) {
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_open_user(&bus), 0) << "the test's own session bus";
  struct Case {
    const char* name;
    Step step;
    Fill arguments;
    std::string outcome;  // what the step gave, or a part of the error told
  };
  const Case cases[] = {
      // Any step: the code, and arguments that are not a code and results.
      {"arguments of other types", Step::kCreate, [](sd_bus_message* m) { sd_bus_message_append(m, "s", "done"); },
       "The desktop portal answered 'create' with a malformed response: its arguments are (s), not a response "
       "code and results (ua{sv})"},
      {"no arguments", Step::kStart, [](sd_bus_message*) {}, "its arguments are (), not a response code"},
      {"a code alone", Step::kSelect, [](sd_bus_message* m) { sd_bus_message_append(m, "u", 0); },
       "its arguments are (u), not a response code"},
      {"cancelled", Step::kSelect, reply(1),
       "Screen sharing was cancelled in the desktop's dialog; nothing was recorded"},
      {"ended by the desktop", Step::kSelect, reply(2),
       "The desktop portal could not select the source of the screen cast (the desktop ended it"},
      {"an unknown code", Step::kStart, reply(77), "The desktop portal answered 'start' with the unknown response code 77"},
      // The results of a refusal are not read.
      {"cancelled, with results of the wrong type", Step::kStart, reply(1, {number("streams", 3)}),
       "Screen sharing was cancelled"},
      {"selected", Step::kSelect, reply(0), "selected"},
      {"selected, with results of its own", Step::kSelect, reply(0, {number("extra", 1)}), "selected"},

      // CreateSession: the session's handle, as an object path or, from older portals, a string.
      {"a handle", Step::kCreate, reply(0, {text("session_handle", "o", kSession)}), std::string("handle ") + kSession},
      {"a handle as a string", Step::kCreate, reply(0, {number("extra", 1), text("session_handle", "s", kSession)}),
       std::string("handle ") + kSession},
      {"no handle", Step::kCreate, reply(0, {number("extra", 1)}),
       "The desktop portal answered 'create' without a session_handle"},
      {"a handle of the wrong type", Step::kCreate, reply(0, {number("session_handle", 5)}),
       "answered 'create' with a malformed response: its session_handle is not a string"},

      // Start: the first stream's node, and a kept choice when it is well formed.
      {"a stream and a token", Step::kStart, reply(0, {streams({42}), text("restore_token", "s", kToken)}),
       std::string("node 42, token ") + kToken},
      {"two streams", Step::kStart, reply(0, {streams({42, 43})}), "node 42, no token"},
      {"no streams", Step::kStart, reply(0, {text("restore_token", "s", kToken)}),
       "The desktop portal started the screen cast without a stream"},
      {"an empty list of streams", Step::kStart, reply(0, {streams({})}),
       "The desktop portal started the screen cast without a stream"},
      {"streams of the wrong type", Step::kStart, reply(0, {text("streams", "s", "42")}),
       "answered 'start' with a malformed response: its streams are not a list of (node, properties)"},
      {"a token of the wrong type", Step::kStart, reply(0, {streams({42}), number("restore_token", 9)}),
       "answered 'start' with a malformed response: its restore_token is not a string"},
      {"a token that is no UUID", Step::kStart, reply(0, {streams({42}), text("restore_token", "s", "../../kept")}),
       "node 42, no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sd_bus_message* m = nullptr;
    ASSERT_GE(sd_bus_message_new_signal(bus, &m, "/org/freedesktop/portal/desktop/request/1_42/scr7_1",
                                        "org.freedesktop.portal.Request", "Response"),
              0);
    portal::Message response(m);
    c.arguments(m);
    ASSERT_GE(sd_bus_message_seal(m, 1, 0), 0);
    std::string said = outcome(c.step, m);
    EXPECT_NE(said.find(c.outcome), std::string::npos) << said;
  }
  sd_bus_flush_close_unref(bus);
}

}  // namespace
