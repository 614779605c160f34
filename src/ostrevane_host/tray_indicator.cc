// The desktop indicator of the tray: Ayatana AppIndicator on the GTK main loop. This is the only
// file that includes GTK's headers; the rest of the host sees `TrayIcon` and `LoopDriver`.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/log.h"
#include "ostrevane_host/tray.h"

namespace ostrevane_host::tray {
namespace {

namespace log = common::log;
constexpr std::string_view kIndicatorTarget = "ostrevane_host::tray";
constexpr int kSide = 32;
constexpr const char* kIconName = "ostrevane-tray";

// The built-in picture, 32 x 32 in RGBA order: a teal disc with a white ring, on transparency.
std::array<std::uint8_t, kSide * kSide * 4> icon_picture() {
  std::array<std::uint8_t, kSide * kSide * 4> rgba{};
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      int dx = 2 * x + 1 - kSide, dy = 2 * y + 1 - kSide;  // twice the distance from the centre
      int d2 = dx * dx + dy * dy;
      std::uint8_t* p = &rgba[static_cast<std::size_t>((y * kSide + x) * 4)];
      if (d2 > 30 * 30) continue;
      bool ring = d2 >= 12 * 12 && d2 <= 19 * 19;
      p[0] = ring ? 0xff : 0x1b;
      p[1] = ring ? 0xff : 0x8a;
      p[2] = ring ? 0xff : 0x7a;
      p[3] = 0xff;
    }
  }
  return rgba;
}

common::Error library_failure(std::string what, GError* error) {
  common::Error failure(std::move(what));
  if (error != nullptr) {
    failure = failure.caused_by(common::Error(error->message));
    g_error_free(error);
  }
  return failure;
}

struct MenuItem {
  const char* id;
  const char* label;
};
constexpr std::array<MenuItem, 3> kItems{{{"open", "Open Ostrevane"}, {"stop", "Stop VPN"}, {"quit", "Quit Ostrevane"}}};

class Indicator final : public TrayIcon, public LoopDriver {
 public:
  explicit Indicator(EventProxy proxy) : proxy_(std::move(proxy)) {
    // The main thread owns the main context while the indicator lives: a wake from another thread
    // then always queues an idle call for the loop instead of running it there.
    g_main_context_acquire(g_main_context_default());
  }

  ~Indicator() override {
    proxy_.drive_with(nullptr);
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    // Let the library send what it still has to (the item going away) before the loop stops.
    for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    g_main_context_release(g_main_context_default());
    if (!icon_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(icon_dir_, ignored);
    }
  }

  common::Result<void, common::Error> build() {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("ostrevane-tray-XXXXXX", &error);  // mode 0700
    if (dir == nullptr) return std::unexpected(library_failure("cannot write the Ostrevane tray picture", error));
    icon_dir_ = dir;
    g_free(dir);
    picture_ = icon_picture();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture_.data(), GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide, kSide * 4,
                                                 nullptr, nullptr);
    if (pixbuf == nullptr) return std::unexpected(common::Error("cannot make the Ostrevane tray picture"));
    auto png = (icon_dir_ / (std::string(kIconName) + ".png")).string();
    gboolean saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return std::unexpected(library_failure("cannot write the Ostrevane tray picture", error));

    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (std::size_t i = 0; i < kItems.size(); ++i) {
      items_[i] = gtk_menu_item_new_with_label(kItems[i].label);
      g_object_set_data(G_OBJECT(items_[i]), "ostrevane-id", const_cast<char*>(kItems[i].id));
      g_signal_connect(items_[i], "activate", G_CALLBACK(&Indicator::activated), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), items_[i]);
      gtk_widget_show(items_[i]);
    }
    indicator_ = app_indicator_new_with_path("ostrevane-home-host", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir_.c_str());
    if (indicator_ == nullptr) return std::unexpected(common::Error("the desktop indicator could not be created"));
    app_indicator_set_title(indicator_, std::string(kTitle).c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    proxy_.drive_with(this);
    return {};
  }

  void set_enabled(bool enabled) override {
    for (GtkWidget* item : items_) gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
  }

  void wait() override { g_main_context_iteration(nullptr, TRUE); }

  void wake() override {
    g_main_context_invoke(nullptr, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
  }

 private:
  static void activated(GtkMenuItem* item, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "ostrevane-id"));
    if (id != nullptr) static_cast<Indicator*>(self)->proxy_.post(TrayEvent::menu(id));
  }

  EventProxy proxy_;
  std::filesystem::path icon_dir_;
  std::array<std::uint8_t, kSide * kSide * 4> picture_{};
  GtkWidget* menu_ = nullptr;
  std::array<GtkWidget*, 3> items_{};
  AppIndicator* indicator_ = nullptr;
};

}  // namespace

bool indicator_host_present() {
  // Without a session bus to find (an SSH login with a forwarded display), GLib would start one
  // of its own through the display: that is no desktop with a tray.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  if ((address == nullptr || *address == '\0') &&
      (runtime == nullptr || *runtime == '\0' || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored))) {
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    log::debug(kIndicatorTarget, "no session bus for the Ostrevane tray",
               {{"error", error != nullptr ? error->message : "unknown"}});
    if (error != nullptr) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // The connection is the process's shared one, which the indicator library takes up next: it
  // is kept, so that the library never meets it half torn down.
  static GDBusConnection* kept = nullptr;
  if (kept == nullptr) {
    kept = bus;
  } else {
    g_object_unref(bus);
  }
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

common::Result<std::unique_ptr<TrayIcon>, common::Error> build_indicator(EventProxy proxy) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(common::Error("GTK cannot open the desktop's display"));
  auto indicator = std::make_unique<Indicator>(std::move(proxy));
  auto built = indicator->build();
  if (!built) return std::unexpected(built.error());
  return std::unique_ptr<TrayIcon>(std::move(indicator));
}

}  // namespace ostrevane_host::tray
