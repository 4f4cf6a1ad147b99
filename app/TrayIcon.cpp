/*
 * Puts an icon in the desktop's panel over D-Bus, using the StatusNotifierItem protocol. The
 * constructor exports the item object and watches for the watcher; when that appears the item
 * registers itself, then asks whether a panel is there to show it. The answers end in hosted,
 * which tells the owner through _shown when the icon becomes visible or stops being so. In the
 * other direction, show stores the picture and words and sends signals, after which panels read
 * them back through itemProperty. The D-Bus callbacks get `this` as a raw pointer, so the
 * destructor has to end each of them.
 */
#include "app/TrayIcon.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/StatusNotifierItem/Menu";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// itemProperty must answer each property listed here with a value of the type given, and the
// signals sent by emit must carry no arguments, as NewIcon and NewToolTip are declared.
constexpr const char* kIntrospection = R"xml(<node>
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
</node>)xml";

// The picture at `size` pixels square, as the item's pixmaps carry it:
// ARGB, each pixel's bytes in that order. Drawn here rather than taken from
// an icon theme, which the host may not share with us: a red ring when
// ready, a red disc while recording, two orange bars while paused.
GVariant* pixmap(TrayIcon::Picture picture, int size) {
  // Four bytes a pixel, row after row with no padding: a 22 pixel picture takes 22 * 22 * 4 = 1936
  // bytes.
  std::string argb(static_cast<size_t>(size * size * 4), '\0');
  // The shapes scale with the size. At 22 pixels the centre is 10.5, the outer radius 9.24 and the
  // ring 2.64 thick, so the ring runs from a radius of 6.6 to 9.24.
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
          // The smaller of two covers is where both hold: inside the outer circle and outside the
          // inner one.
          cover = std::min(inside(outer - distance), inside(distance - (outer - ring)));
          break;
        case TrayIcon::Picture::Recording:
          cover = inside(outer - distance);
          break;
        case TrayIcon::Picture::Paused: {
          green = 0x90;
          // The distance to the middle line of the nearer bar; the inner abs folds left onto
          // right, so one formula draws both. At 22 pixels the bars are centred 3.96 from the
          // middle and reach 2.2 to each side, leaving a gap between them.
          const double bar = std::abs(std::abs(x - centre) - size * 0.18);
          cover = std::min(inside(size * 0.1 - bar), inside(outer - std::abs(y - centre)));
          break;
        }
      }
      uint8_t* pixel = reinterpret_cast<uint8_t*>(&argb[static_cast<size_t>((y * size + x) * 4)]);
      // The cover goes into alpha alone; the colour bytes stay at full strength even where the
      // pixel is transparent.
      pixel[0] = static_cast<uint8_t>(std::lround(cover * 255));
      pixel[1] = red;
      pixel[2] = green;
      pixel[3] = blue;
    }
  }
  // GLib copies the bytes, so the string may go when this returns. The new variant is floating,
  // and the "@ay" below takes it over.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  return g_variant_new("(ii@ay)", size, size, bytes);
}

// Offers three sizes so that a panel can pick the one nearest its own.
GVariant* pixmaps(TrayIcon::Picture picture) {
  GVariantBuilder sizes;
  g_variant_builder_init(&sizes, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {22, 32, 48}) g_variant_builder_add_value(&sizes, pixmap(picture, size));
  return g_variant_builder_end(&sizes);
}

// The element type has to be given, since an empty array has no element to take it from.
GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

TrayIcon::TrayIcon(GDBusConnection* bus, std::string title, std::function<void()> activate,
                   std::function<void(bool)> shown)
    : _bus(G_DBUS_CONNECTION(g_object_ref(bus))),
      _title(std::move(title)),
      _activate(std::move(activate)),
      _shown(std::move(shown)),
      _calls(g_cancellable_new()),
      _menu(bus, kMenuPath) {
  _interface = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // These are plain C callbacks and can capture nothing; `this` is handed over at registration and
  // comes back as their last argument.
  static const GDBusInterfaceVTable item = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
         GDBusMethodInvocation* invocation, gpointer self) { static_cast<TrayIcon*>(self)->call(method, invocation); },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**, gpointer self) {
        return static_cast<TrayIcon*>(self)->itemProperty(name);
      },
      nullptr, {}};
  // Exported before the watch below starts, so the object is there when a watcher learns of it and
  // reads its properties. The id is 0 if it fails, which the destructor checks.
  _object = g_dbus_connection_register_object(
      _bus, kItemPath, g_dbus_node_info_lookup_interface(_interface, kItemInterface), &item, this, nullptr, nullptr);
  // A watcher that comes later (the panel started after us, or started
  // again) learns of us then.
  _watch = g_bus_watch_name_on_connection(
      _bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, gpointer self) { static_cast<TrayIcon*>(self)->registerWithWatcher(); },
      [](GDBusConnection*, const char*, gpointer self) { static_cast<TrayIcon*>(self)->hosted(false); }, this, nullptr);
  // A panel that comes after the watcher shows us from then on.
  _hostCame = g_dbus_connection_signal_subscribe(
      _bus, kWatcher, kWatcher, "StatusNotifierHostRegistered", "/StatusNotifierWatcher", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer self) {
        static_cast<TrayIcon*>(self)->askWhetherHosted();
      },
      this, nullptr);
}

TrayIcon::~TrayIcon() {
  // Calls still under way finish later, when this object is gone. Cancelling makes them end with
  // G_IO_ERROR_CANCELLED, and their callbacks return on that before they touch `self`.
  g_cancellable_cancel(_calls);
  g_object_unref(_calls);
  g_dbus_connection_signal_unsubscribe(_bus, _hostCame);
  g_bus_unwatch_name(_watch);
  if (_object) g_dbus_connection_unregister_object(_bus, _object);
  g_dbus_node_info_unref(_interface);
  g_object_unref(_bus);
}

// Sends only the connection's unique name, so the item must sit at the protocol's usual path,
// kItemPath. It runs each time a watcher appears, since a restarted one knows nothing of earlier
// items.
void TrayIcon::registerWithWatcher() {
  // Nothing waits for the answer: a watcher that refuses us leaves the
  // window as it is, and one that takes us is asked whether a panel reads it.
  g_dbus_connection_call(
      _bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
      g_variant_new("(s)", g_dbus_connection_get_unique_name(_bus)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, _calls,
      [](GObject* bus, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (answer) g_variant_unref(answer);
        // Read before the error is freed, and acted on before `self` is used. After its unref
        // `answer` is only compared with null, to tell success from failure.
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        if (cancelled) return;
        if (answer) static_cast<TrayIcon*>(self)->askWhetherHosted();
        else static_cast<TrayIcon*>(self)->hosted(false);
      },
      this);
}

// A watcher can run with no panel to draw its items, so being registered does not yet mean being
// seen. A failed call or an odd answer counts as no panel.
void TrayIcon::askWhetherHosted() {
  g_dbus_connection_call(
      _bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, _calls,
      [](GObject* bus, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        if (cancelled) return;
        bool registered = false;
        if (answer) {
          GVariant* value = nullptr;
          // Unpacking "(v)" gives a reference of its own to the inner value, so both it and the
          // answer are released.
          g_variant_get(answer, "(v)", &value);
          // The type is checked first because the watcher may put anything in the variant, and
          // g_variant_get_boolean accepts only a boolean.
          registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(answer);
        }
        static_cast<TrayIcon*>(self)->hosted(registered);
      },
      this);
}

// Several paths end here, often with the same answer; _shown is called only when it changes.
void TrayIcon::hosted(bool shown) {
  if (shown == _hosted) return;
  _hosted = shown;
  if (_shown) _shown(shown);
}

void TrayIcon::show(Picture picture, const std::string& words, std::vector<MenuItem> menu) {
  if (picture != _picture) {
    // Stored before the signal goes out: NewIcon carries no picture, and a panel that hears it
    // asks itemProperty for the new one. The words below follow the same order.
    _picture = picture;
    emit("NewIcon");
  }
  if (words != _words) {
    _words = words;
    emit("NewToolTip");
  }
  // Passed on at each call, whether or not the picture or words changed.
  _menu.show(std::move(menu));
}

void TrayIcon::emit(const char* signal) {
  // With no destination named, the signal goes to whoever on the bus listens for it.
  g_dbus_connection_emit_signal(_bus, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
}

// Returns a new floating variant, which GDBus takes over. The names are tested in order, with
// general answers at the end.
GVariant* TrayIcon::itemProperty(const char* name) const {
  const std::string property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string("scr-recorder");
  if (property == "Title") return g_variant_new_string(_title.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconPixmap") return pixmaps(_picture);
  if (property == "ToolTip") {
    // The fields are an icon name, pixmaps, a title and the text; the first two are left empty.
    return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), _title.c_str(), _words.c_str());
  }
  // False tells panels that a plain click should call Activate rather than open the menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(false);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  // Must come after IconPixmap, which it would match too; it answers for the overlay and attention
  // pixmaps. What is left gets a string, so a new property of another type needs a line of its own
  // above.
  if (property.find("Pixmap") != std::string::npos) return noPixmaps();
  return g_variant_new_string("");  // the other icons' names: none
}

void TrayIcon::call(const char* method, GDBusMethodInvocation* invocation) {
  // Each invocation must be answered exactly once, and the answer uses it up. Replying first means
  // the panel does not wait while _activate runs; the other declared methods get this empty reply
  // and nothing more.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // A click on the icon itself; the hosts open the menu themselves.
  if (std::string(method) == "Activate" && _activate) _activate();
}
