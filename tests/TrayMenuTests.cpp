// The tray's menu as a status notifier host sees it: called over the test's
// session bus, as a panel calls it, on one connection that calls its own
// objects (the answer comes back through the bus).

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_group/SCRAppGroupKeys.h"
#include "support/Requirement.h"
#include "app/TrayItems.h"
#include "app/TrayMenu.h"

namespace {

constexpr const char* kPath = "/StatusNotifierItem/Menu";
const gchar* const kAllProperties[] = {nullptr};

class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SCR_REQUIRE_SESSION_BUS();
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    ASSERT_NE(bus, nullptr);
    menu = std::make_unique<TrayMenu>(bus, kPath);
  }
  void TearDown() override {
    menu.reset();
    if (bus) g_object_unref(bus);
  }

  // Calls `method` and runs the loop (where the menu answers) until the answer.
  GVariant* call(const char* method, GVariant* parameters, std::string* error = nullptr) {
    struct Answer {
      bool done = false;
      GVariant* value = nullptr;
      std::string error;
    } answer;
    g_dbus_connection_call(
        bus, g_dbus_connection_get_unique_name(bus), kPath, "com.canonical.dbusmenu", method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* answer = static_cast<Answer*>(data);
          GError* failure = nullptr;
          answer->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
          if (failure) answer->error = failure->message, g_error_free(failure);
          answer->done = true;
        },
        &answer);
    while (!answer.done) g_main_context_iteration(nullptr, TRUE);
    if (error) *error = answer.error;
    EXPECT_TRUE(error || answer.error.empty()) << method << ": " << answer.error;
    return answer.value;
  }
  // The revision and, for each item under the root, "label enabled visible".
  std::pair<unsigned, std::vector<std::string>> layout() {
    GVariant* answer = call("GetLayout", g_variant_new("(ii^as)", 0, -1, kAllProperties));
    unsigned revision = 0;
    GVariant* root = nullptr;
    g_variant_get(answer, "(u@(ia{sv}av))", &revision, &root);
    GVariantIter* children = nullptr;
    g_variant_get(root, "(i@a{sv}av)", nullptr, nullptr, &children);
    std::vector<std::string> items;
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
      GVariant* properties = nullptr;
      g_variant_get(child, "(i@a{sv}av)", nullptr, &properties, nullptr);
      const char* label = "-";
      gboolean enabled = FALSE, visible = FALSE;
      g_variant_lookup(properties, "label", "&s", &label);
      g_variant_lookup(properties, "enabled", "b", &enabled);
      g_variant_lookup(properties, "visible", "b", &visible);
      items.push_back(std::string(label) + (enabled ? " enabled" : " disabled") + (visible ? " shown" : " hidden"));
      g_variant_unref(properties);
      g_variant_unref(child);
    }
    g_variant_iter_free(children);
    g_variant_unref(root);
    g_variant_unref(answer);
    return {revision, items};
  }
  void click(int id) {
    if (GVariant* answer = call("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u))) {
      g_variant_unref(answer);
    }
  }

  GDBusConnection* bus = nullptr;
  std::unique_ptr<TrayMenu> menu;
};

TEST_F(TrayMenuTest, TheLayoutShowsEachItemAndAChangeIsANewRevision) {
  menu->show({{"Record", true, true, {}}, {"", true, true, {}}, {"Stop", false, true, {}}, {"Resume", true, false, {}}});
  auto [revision, items] = layout();
  EXPECT_EQ(items, (std::vector<std::string>{"Record enabled shown", "- enabled shown", "Stop disabled shown",
                                             "Resume enabled hidden"}));
  // The same items again: nothing for the host to fetch.
  menu->show({{"Record", true, true, {}}, {"", true, true, {}}, {"Stop", false, true, {}}, {"Resume", true, false, {}}});
  EXPECT_EQ(layout().first, revision);
  menu->show({{"Record", false, true, {}}, {"", true, true, {}}, {"Stop", true, true, {}}, {"Resume", true, false, {}}});
  auto [next, changed] = layout();
  EXPECT_GT(next, revision);
  EXPECT_EQ(changed[2], "Stop enabled shown");

  std::string error;
  EXPECT_EQ(call("GetLayout", g_variant_new("(ii^as)", 9, -1, kAllProperties), &error), nullptr);
  EXPECT_NE(error.find("UnknownId"), std::string::npos) << error;
}

// A host's menu may be out of date: what may not be chosen now is not run,
// whatever the host sends, and a choice may change the menu it came from.
TEST_F(TrayMenuTest, OnlyWhatMayBeChosenNowRuns) {
  std::vector<std::string> ran;
  menu->show({{"Record", true, true,
               [&] {
                 // As the window does: recording now, so Record is off.
                 menu->show({{"Record", false, true, [&] { ran.push_back("Record again"); }},
                             {"Stop", true, true, [&] { ran.push_back("Stop"); }},
                             {"Resume", true, false, [&] { ran.push_back("Resume"); }}});
                 ran.push_back("Record");
               }},
              {"Stop", false, true, [&] { ran.push_back("Stop too early"); }}});
  click(2);  // disabled
  click(1);
  click(1);  // disabled by the first choice
  click(3);  // hidden
  click(7);  // no such item
  if (GVariant* answer = call("Event", g_variant_new("(isvu)", 2, "hovered", g_variant_new_int32(0), 0u))) {
    g_variant_unref(answer);
  }
  EXPECT_EQ(ran, std::vector<std::string>{"Record"});

  // Several at once: the unknown ones are named back, the others run.
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  for (int id : {2, 42}) g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
  GVariant* answer = call("EventGroup", g_variant_new("(a(isvu))", &events));
  ASSERT_NE(answer, nullptr);
  GVariant* unknown = g_variant_get_child_value(answer, 0);
  ASSERT_EQ(g_variant_n_children(unknown), 1u);
  int32_t id = 0;
  g_variant_get_child(unknown, 0, "i", &id);
  EXPECT_EQ(id, 42);
  g_variant_unref(unknown);
  g_variant_unref(answer);
  EXPECT_EQ(ran, (std::vector<std::string>{"Record", "Stop"}));
}

// The window's items as a host shows them, for each state the window may
// be in: what may be chosen follows its buttons, and the save is there to
// choose only while a replay recording runs.
TEST_F(TrayMenuTest, TheWindowsItemsFollowItsButtons) {
  enum class Is { Ready, Recording, Paused, Stopping };
  // The window's panel, as the store leads it there.
  auto viewOf = [](Is is, bool replay) {
    RecorderPanel panel;
    if (is != Is::Ready) {
      panel.record(0, 10);
      panel.launched(true, 10);
      RecorderPanel::Reading reading{SCRRecordScreenStateRecording, is == Is::Paused, 11, 11, std::nullopt, true};
      reading.replay = replay;
      panel.read(reading, 12);
      if (is == Is::Stopping) panel.stopPressed();
    }
    return panel.view(12);
  };
  struct Case {
    const char* what;
    RecorderPanel::View view;
    std::vector<std::string> items;  // Record, Pause, Resume, Stop, Save
  };
  const std::vector<Case> cases = {
      {"ready", viewOf(Is::Ready, false),
       {"Record enabled shown", "Pause disabled shown", "Resume disabled hidden", "Stop disabled shown",
        "Save the last 30 s disabled shown"}},
      {"recording one file", viewOf(Is::Recording, false),
       {"Record disabled shown", "Pause enabled shown", "Resume disabled hidden", "Stop enabled shown",
        "Save the last 30 s disabled shown"}},
      {"recording a replay", viewOf(Is::Recording, true),
       {"Record disabled shown", "Pause enabled shown", "Resume disabled hidden", "Stop enabled shown",
        "Save the last 30 s enabled shown"}},
      {"a replay paused", viewOf(Is::Paused, true),
       {"Record disabled shown", "Pause disabled hidden", "Resume enabled shown", "Stop enabled shown",
        "Save the last 30 s enabled shown"}},
      {"a replay stopping", viewOf(Is::Stopping, true),
       {"Record disabled shown", "Pause disabled shown", "Resume disabled hidden", "Stop disabled shown",
        "Save the last 30 s disabled shown"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    menu->show(trayItems(each.view, {}));
    std::vector<std::string> items = layout().second;
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(items.begin(), items.begin() + 5), each.items);
    EXPECT_EQ(std::vector<std::string>(items.begin() + 5, items.end()),
              (std::vector<std::string>{"- enabled shown", "Show the window enabled shown", "Quit enabled shown"}));
  }

  // Choosing the save runs the window's save.
  int saves = 0;
  TrayActions actions;
  actions.saveReplay = [&] { ++saves; };
  menu->show(trayItems(viewOf(Is::Recording, true), actions));
  click(5);
  EXPECT_EQ(saves, 1);
}

}  // namespace
