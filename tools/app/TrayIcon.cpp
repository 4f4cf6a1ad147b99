/*
 * Puts a status icon and its menu on D-Bus as two objects that panels read and call. GDBus enters
 * through two callback tables that carry `this` as user data and lead to the call and property
 * methods. show() stores the new picture, words and menu and signals what differs; panels then
 * read the values back, so replies are built from the stored state. Menu ids tie the calls
 * together: 0 is the root, and _menu[i] has id i + 1. A click comes back as such an id and ends in
 * choose().
 */
#include "tools/app/TrayIcon.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// The watcher is given a bus name and no path, so the item has to sit at this path, where hosts
// look for it.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks calls against this text before the callbacks run and refuses undeclared methods and
// wrong argument types. The format strings in callMenu and the types of returned properties have
// to match these signatures.
constexpr const char* kInterfaces = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
 </interface>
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

// The picture at `size` pixels square, as the item's pixmaps carry it:
// ARGB, each pixel's bytes in that order. Drawn here rather than taken from
// an icon theme, which the host may not share with us: a red ring when
// ready, a red disc while recording, two orange bars while paused.
GVariant* pixmap(TrayIcon::Picture picture, int size) {
  std::string argb(static_cast<size_t>(size * size * 4), '\0');
  // At size 22 the centre is 10.5, between the two middle pixels, the outer radius is 9.24 and the
  // ring is 2.64 thick, so its inner edge lies at 6.6.
  const double centre = (size - 1) / 2.0, outer = size * 0.42, ring = size * 0.12;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double distance = std::hypot(x - centre, y - centre);
      // How much of the pixel the shape covers, softened over one pixel.
      auto inside = [](double edge) { return std::clamp(edge + 0.5, 0.0, 1.0); };
      double cover = 0;
      uint8_t red = 0xd0, green = 0x20, blue = 0x20;
      switch (picture) {
        case TrayIcon::Picture::Ready:
          // The smaller cover wins: inside the outer edge and outside the inner one. At size 22 a
          // pixel 9.0 from the centre is 0.24 inside the outer edge, so its cover is 0.74 and its
          // alpha 189.
          cover = std::min(inside(outer - distance), inside(distance - (outer - ring)));
          break;
        case TrayIcon::Picture::Recording:
          cover = inside(outer - distance);
          break;
        case TrayIcon::Picture::Paused: {
          green = 0x90;
          // The two absolute values fold both bars onto one and give the distance to the middle
          // line of the nearer bar. At size 22 those lines lie 3.96 either side of the centre, and
          // a bar reaches 2.2 to each side of its line.
          const double bar = std::abs(std::abs(x - centre) - size * 0.18);
          cover = std::min(inside(size * 0.1 - bar), inside(outer - std::abs(y - centre)));
          break;
        }
      }
      // Single bytes keep the order the same on any machine, where a 32-bit word would follow its
      // byte order. Only alpha carries the cover; the colours are not multiplied by it.
      uint8_t* pixel = reinterpret_cast<uint8_t*>(&argb[static_cast<size_t>((y * size + x) * 4)]);
      pixel[0] = static_cast<uint8_t>(std::lround(cover * 255));
      pixel[1] = red;
      pixel[2] = green;
      pixel[3] = blue;
    }
  }
  // The variant copies the bytes, so argb may end with this function.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  return g_variant_new("(ii@ay)", size, size, bytes);
}

GVariant* pixmaps(TrayIcon::Picture picture) {
  GVariantBuilder sizes;
  g_variant_builder_init(&sizes, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {22, 32, 48}) g_variant_builder_add_value(&sizes, pixmap(picture, size));
  return g_variant_builder_end(&sizes);
}

// An empty array has no child to take its type from, so the type is named.
GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Compares what a panel can show. The callbacks are left out, as std::function has no equality
// between two functions; order counts, since ids are positions.
bool sameMenu(const std::vector<TrayIcon::MenuItem>& a, const std::vector<TrayIcon::MenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].label != b[i].label || a[i].enabled != b[i].enabled || a[i].visible != b[i].visible) return false;
  }
  return true;
}

}  // namespace

// GDBus gets a bare `this`, so the object must stay at one address until the destructor ends the
// registrations. The callbacks run in the main context that is the thread's default during this
// call.
TrayIcon::TrayIcon(GDBusConnection* bus, std::string title, std::function<void()> activate)
    : _bus(G_DBUS_CONNECTION(g_object_ref(bus))), _title(std::move(title)), _activate(std::move(activate)) {
  _interfaces = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
  // The lambdas must stay without captures to convert to C function pointers; the object arrives
  // as user data.
  static const GDBusInterfaceVTable item = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer self) { static_cast<TrayIcon*>(self)->callItem(method, invocation); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer self) {
        return static_cast<TrayIcon*>(self)->itemProperty(name);
      },
      nullptr, {}};
  static const GDBusInterfaceVTable menu = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
         GDBusMethodInvocation* invocation,
         gpointer self) { static_cast<TrayIcon*>(self)->callMenu(method, parameters, invocation); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer self) {
        return static_cast<TrayIcon*>(self)->menuProperty(name);
      },
      nullptr, {}};
  _itemObject = g_dbus_connection_register_object(
      _bus, kItemPath, g_dbus_node_info_lookup_interface(_interfaces, kItemInterface), &item, this, nullptr, nullptr);
  _menuObject = g_dbus_connection_register_object(
      _bus, kMenuPath, g_dbus_node_info_lookup_interface(_interfaces, kMenuInterface), &menu, this, nullptr, nullptr);
  // A watcher that comes later (the panel started after us, or started
  // again) learns of us then.
  _watch = g_bus_watch_name_on_connection(
      _bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer self) { static_cast<TrayIcon*>(self)->registerWithWatcher(); },
      nullptr, this, nullptr);
}

// The watch ends first, so that no watcher appearing now starts another registration. The bus goes
// last, as the steps before it still use it. An object id of 0 means that its registration failed.
TrayIcon::~TrayIcon() {
  g_bus_unwatch_name(_watch);
  if (_menuObject) g_dbus_connection_unregister_object(_bus, _menuObject);
  if (_itemObject) g_dbus_connection_unregister_object(_bus, _itemObject);
  g_dbus_node_info_unref(_interfaces);
  g_object_unref(_bus);
}

// Runs whenever the watcher's name gains an owner, and also for a watcher that was there before
// the watch began. The connection's unique name is sent, so no well-known name has to be owned.
void TrayIcon::registerWithWatcher() {
  // No answer is awaited: a watcher that refuses us leaves the window as it is.
  g_dbus_connection_call(_bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(_bus)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}

// State is stored before its signal goes out, since NewIcon and NewToolTip carry no values and a
// panel answers them by reading the property again. Unchanged parts send nothing.
void TrayIcon::show(Picture picture, const std::string& words, std::vector<MenuItem> menu) {
  if (picture != _picture) {
    _picture = picture;
    emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  }
  if (words != _words) {
    _words = words;
    emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
  }
  // Compared before the move empties `menu`. The stored menu is replaced even when it looks the
  // same, so that new callbacks take effect.
  const bool changed = !sameMenu(menu, _menu);
  _menu = std::move(menu);
  // The revision rises before it is sent, so a later GetLayout reports at least this number.
  // Parent 0 means the whole menu is to be read again.
  if (changed) emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", ++_revision, 0));
}

void TrayIcon::emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(_bus, nullptr, path, interface, signal, parameters, nullptr);
}

GVariant* TrayIcon::itemProperty(const char* name) const {
  const std::string property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string("scr-recorder");
  if (property == "Title") return g_variant_new_string(_title.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconPixmap") return pixmaps(_picture);
  if (property == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), _title.c_str(), _words.c_str());
  }
  // False tells hosts that a primary click is an Activate call, not a request for the menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(false);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  // Has to follow the IconPixmap test, whose name it would match too. The overlay and attention
  // pixmaps end here, as the empty string below would not fit their array type.
  if (property.find("Pixmap") != std::string::npos) return noPixmaps();
  return g_variant_new_string("");  // the other icons' names: none
}

// The reply goes out first, so the caller does not wait for _activate; the invocation must not be
// used after it. The other declared methods end with that empty reply.
void TrayIcon::callItem(const char* method, GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // A click on the icon itself; the hosts open the menu themselves.
  if (std::string(method) == "Activate" && _activate) _activate();
}

GVariant* TrayIcon::menuProperty(const char* name) const {
  const std::string property = name;
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  return g_variant_new_strv(nullptr, 0);
}

// An id that matches no item gives an empty dictionary, which GetProperty relies on when it passes
// -1.
GVariant* TrayIcon::itemProperties(int id) const {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (id > 0 && static_cast<size_t>(id) <= _menu.size()) {
    const MenuItem& item = _menu[static_cast<size_t>(id - 1)];
    // An empty label is how a MenuItem asks for a separator.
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

// Depth counts the levels below this node: 0 gives the node alone, and -1 sets no limit, as
// counting down from it never meets 0. With two items, layout(0, -1) gives the root with children
// 1 and 2.
GVariant* TrayIcon::layout(int id, int depth) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // The menu is flat: only the root has items under it.
  if (id == 0 && depth != 0) {
    for (size_t i = 0; i < _menu.size(); ++i) {
      g_variant_builder_add(&children, "v", layout(static_cast<int>(i + 1), depth - 1));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, itemProperties(id), &children);
}

// True means that the id names an item, even a disabled or hidden one that runs nothing. False
// means there is no such item; the root counts as none.
bool TrayIcon::choose(int id) {
  if (id < 1 || static_cast<size_t>(id) > _menu.size()) return false;
  const MenuItem& item = _menu[static_cast<size_t>(id - 1)];
  if (!item.enabled || !item.visible || !item.choose) return true;
  // A copy: the choice may change the menu, and with it this item.
  const std::function<void()> run = item.choose;
  run();
  return true;
}

// Each branch answers the invocation exactly once, the error paths by returning early. Strings
// read with &s are borrowed from `parameters` and must not be freed.
void TrayIcon::callMenu(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const std::string name = method;
  // The root passes here, unlike in choose(): with 3 items, 0 to 3 are known and 4 is not.
  auto known = [this](int id) { return id >= 0 && static_cast<size_t>(id) <= _menu.size(); };
  if (name == "GetLayout") {
    int parent = 0, depth = -1;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    if (!known(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId", "no such item");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", _revision, layout(parent, depth)));
  } else if (name == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai@as)", &ids, nullptr);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    int id = 0;
    while (g_variant_iter_next(ids, "i", &id)) {
      if (known(id)) g_variant_builder_add(&found, "(i@a{sv})", id, itemProperties(id));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
  } else if (name == "GetProperty") {
    int id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    // The new dictionary is floating, and sinking it gives this branch a reference to release. An
    // unknown id yields an empty one and so ends in the same error as an unknown property.
    GVariant* properties = g_variant_ref_sink(itemProperties(known(id) ? id : -1));
    GVariant* value = g_variant_lookup_value(properties, property, nullptr);
    // `value` has a reference of its own and outlives the dictionary; the reply adds another, so
    // this one is released after it.
    g_variant_unref(properties);
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty", property);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event") {
    int id = 0;
    const char* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    // Worked out before the reply, which gives up the invocation that keeps `parameters`, and with
    // it `event`, alive.
    const bool clicked = std::string(event) == "clicked";
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked) choose(id);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    std::vector<int> clicked;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    int id = 0;
    const char* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (!known(id)) g_variant_builder_add(&errors, "i", id);
      else if (std::string(event) == "clicked") clicked.push_back(id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // Run after the reply, so the panel does not wait for the choices. One choice may shorten the
    // menu, so choose() tests each id again.
    for (int chosen : clicked) choose(chosen);
  } else if (name == "AboutToShow") {
    // show() signals layout changes itself, so nothing needs reading again here.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    // A null stands for an empty array, as the format gives the element type.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
  } else {
    // GDBus refuses undeclared methods itself, so this catches one declared in the XML without a
    // branch here.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}
