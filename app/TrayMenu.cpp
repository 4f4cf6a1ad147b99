/*
 * Serves the tray's menu to the hosts that read it over D-Bus. show() replaces the items and
 * announces a new revision; hosts then ask for the layout or properties, and GDBus hands each
 * request to call(), which answers from _items. Layout and property answers share properties(), so
 * both describe an item alike, while clicks end in choose(). Items carry no ids of their own: id 0
 * is the root and id n is _items[n - 1], so an id has meaning only for the list held at that
 * moment.
 */
#include "app/TrayMenu.h"

#include <utility>

namespace {

constexpr const char* kInterface = "com.canonical.dbusmenu";

// GDBus checks incoming arguments against these signatures before call() sees them, so the
// g_variant_get formats below must match; change both together.
constexpr const char* kIntrospection = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow"><arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/></signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
 </interface>
</node>)xml";

// The choices are left out, since std::function objects cannot be compared; lists that differ only
// there count as the same.
bool sameItems(const std::vector<TrayMenu::Item>& a, const std::vector<TrayMenu::Item>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].label != b[i].label || a[i].enabled != b[i].enabled || a[i].visible != b[i].visible) return false;
  }
  return true;
}

// GDBus asks only for properties the XML declares, so the last return needs no test of the name. A
// property added to the XML needs its own line here, or it is answered with an empty string array.
GVariant* menuProperty(const std::string& name) {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);  // IconThemePath: none
}

}  // namespace

TrayMenu::TrayMenu(GDBusConnection* bus, const char* path)
    : _bus(G_DBUS_CONNECTION(g_object_ref(bus))), _path(path) {
  _interface = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable calls = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer self) { static_cast<TrayMenu*>(self)->call(method, parameters, invocation); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer) {
        return menuProperty(name);
      },
      nullptr, {}};
  // GDBus keeps `this` as a bare pointer. A failed registration returns 0, which the destructor
  // tests.
  _object = g_dbus_connection_register_object(_bus, path, g_dbus_node_info_lookup_interface(_interface, kInterface),
                                              &calls, this, nullptr, nullptr);
}

// Unregistering needs the connection, so the reference to it is dropped last.
TrayMenu::~TrayMenu() {
  if (_object) g_dbus_connection_unregister_object(_bus, _object);
  g_dbus_node_info_unref(_interface);
  g_object_unref(_bus);
}

void TrayMenu::show(std::vector<Item> items) {
  // Compared before the move overwrites the old list. The new list is stored even when it looks
  // the same, because its choices may differ.
  const bool changed = !sameItems(items, _items);
  _items = std::move(items);
  if (changed) {
    // _revision starts at 1, so the first change announces 2. Parent 0 tells hosts that the whole
    // menu is to be read again.
    g_dbus_connection_emit_signal(_bus, nullptr, _path.c_str(), kInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", ++_revision, 0), nullptr);
  }
}

// Returns a floating reference for the enclosing variant to take over; a caller that keeps it must
// sink it. An unknown id gives an empty dictionary.
GVariant* TrayMenu::properties(int id) const {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (known(id)) {
    const Item& item = _items[static_cast<size_t>(id - 1)];
    if (item.label.empty()) {
      g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(item.label.c_str()));
    }
    g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(item.visible));
  }
  return g_variant_builder_end(&properties);
}

// Depth -1 means no limit: it only moves further from 0, so the root lists its items. With two
// items, depth 0 gives the bare root and depth 1 gives the root with ids 1 and 2.
GVariant* TrayMenu::layout(int id, int depth) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // The menu is flat: only the root has items under it.
  if (id == 0 && depth != 0) {
    for (size_t i = 0; i < _items.size(); ++i) {
      g_variant_builder_add(&children, "v", layout(static_cast<int>(i + 1), depth - 1));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, properties(id), &children);
}

void TrayMenu::choose(int id) {
  // known(0) is true for the root, so ids below 1 need their own test, or id - 1 would point
  // before the first item.
  if (id < 1 || !known(id)) return;
  const Item& item = _items[static_cast<size_t>(id - 1)];
  // A host may still be showing an older menu, so the click is judged by the items as they are
  // now. Calling an empty std::function would throw.
  if (!item.enabled || !item.visible || !item.choose) return;
  // A copy: the choice may change the menu, and with it this item.
  const std::function<void()> run = item.choose;
  run();
}

// Each method in the XML has a branch that answers the invocation once. Answering gives the
// invocation up, so it must not be used afterwards.
void TrayMenu::call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  if (method == "GetLayout") {
    int parent = 0, depth = -1;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    if (!known(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId", "no such item");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", _revision, layout(parent, depth)));
  } else if (method == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai@as)", &ids, nullptr);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    int id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      // Unknown ids are left out instead of failing the call: with 8 items, asking for 2 and 9
      // returns only 2.
      if (known(id)) g_variant_builder_add(&found, "(i@a{sv})", id, properties(id));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
  } else if (method == "GetProperty") {
    answerProperty(parameters, invocation);
  } else if (method == "Event") {
    int id = 0;
    const char* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    // `event` points into the parameters, which the answer may release, so it is compared before
    // answering.
    const bool clicked = std::string(event) == "clicked";
    // Answered first: the choice may take a while, and the host waits.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked) choose(id);
  } else if (method == "EventGroup") {
    answerEvents(parameters, invocation);
  } else if (method == "AboutToShow") {
    // The items are always up to date.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (method == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
  }
}

void TrayMenu::answerProperty(GVariant* parameters, GDBusMethodInvocation* invocation) {
  int id = 0;
  const char* name = nullptr;
  g_variant_get(parameters, "(i&s)", &id, &name);
  // -1 is never known, so an unknown id gives an empty dictionary and ends in the same error as a
  // missing property.
  GVariant* all = g_variant_ref_sink(properties(known(id) ? id : -1));
  GVariant* value = g_variant_lookup_value(all, name, nullptr);
  g_variant_unref(all);
  if (!value) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty", name);
    return;
  }
  // The lookup gave us a reference of our own, and the answer takes another, so ours is released
  // after it.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  g_variant_unref(value);
}

void TrayMenu::answerEvents(GVariant* parameters, GDBusMethodInvocation* invocation) {
  GVariantIter* events = nullptr;
  g_variant_get(parameters, "(a(isvu))", &events);
  // Clicks are only gathered in the loop, so that every id is checked against the same list before
  // a choice can change it.
  std::vector<int> clicked;
  GVariantBuilder unknown;
  g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
  int id = 0;
  const char* event = nullptr;
  while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
    if (!known(id)) g_variant_builder_add(&unknown, "i", id);
    else if (std::string(event) == "clicked") clicked.push_back(id);
  }
  g_variant_iter_free(events);
  // Answered first, as a single event is: the host waits.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &unknown));
  // An earlier choice may have replaced the items, so choose() checks each id again.
  for (int chosen : clicked) choose(chosen);
}
