#!/usr/bin/env python3
"""A desktop for the tray's tests: a virtual screen (Xvfb), a StatusNotifierWatcher and an
indicator host on the session bus it runs in (started under dbus-run-session).

    indicator_host.py ARTIFACTS ZENITY_RECORD -- TRAY COMMAND...

It starts the tray command, waits for its item, and prints one line per finding:
  title <the item's title>
  items <JSON list of [label, enabled] in menu order>
  icon-pixels <count of the icon's teal pixels in the root window's picture>
  after-failed-quit <JSON as items>     (Quit chosen once; the error window recorded)
  tray-exit <status>                    (Quit chosen again)
The root window's picture is saved as ARTIFACTS/root.png.
"""
import json
import os
import struct
import subprocess
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
TEAL = (0x1B, 0x8A, 0x7A)


def fail(message):
    print("failed " + message, flush=True)
    sys.exit(1)


def start_screen():
    read, write = os.pipe()
    screen = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "320x240x24", "-nolisten", "tcp"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            fail("Xvfb did not start")
        number += chunk
    os.close(read)
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    return screen


screen = start_screen()

import gi  # noqa: E402  (after DISPLAY is set)
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk, GdkPixbuf  # noqa: E402

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
items = []


class Watcher(dbus.service.Object):
    def __init__(self):
        super().__init__(dbus.service.BusName(WATCHER, bus), "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        items.append((name, path))
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in items], signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


watcher = Watcher()


def spin_until(done, seconds, what):
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while not done():
        if time.monotonic() > deadline:
            fail(what)
        context.iteration(False)
        time.sleep(0.01)


def layout(menu):
    _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    found = []
    for child in children:
        ident, props, _ = child
        if props.get("type", "standard") == "separator" or not props.get("visible", True):
            continue
        found.append((int(ident), str(props.get("label", "")), bool(props.get("enabled", True))))
    return found


def click(menu, label):
    for ident, text, _ in layout(menu):
        if text == label:
            menu.Event(dbus.Int32(ident), "clicked", dbus.String("", variant_level=1), dbus.UInt32(int(time.time()) & 0xFFFFFFFF),
                       dbus_interface=MENU)
            return
    fail("no item " + label)


def root_picture(path):
    """xwd -root as a PNG; the count of the icon's teal pixels."""
    raw = subprocess.run(["xwd", "-root", "-silent"], check=True, capture_output=True).stdout
    header = struct.unpack(">25I", raw[:100])
    header_size, width, height = header[0], header[4], header[5]
    bits_per_pixel, bytes_per_line, ncolors = header[11], header[12], header[19]
    if bits_per_pixel not in (24, 32):
        fail("unexpected root window pixel size %d" % bits_per_pixel)
    step = bits_per_pixel // 8
    data = raw[header_size + 12 * ncolors:]
    byte_order = header[7]  # 0: LSB first
    rgb = bytearray()
    teal = 0
    for y in range(height):
        row = data[y * bytes_per_line:(y + 1) * bytes_per_line]
        for x in range(width):
            px = row[step * x:step * x + step]
            b, g, r = (px[0], px[1], px[2]) if byte_order == 0 else (px[-1], px[-2], px[-3])
            rgb += bytes((r, g, b))
            teal += (r, g, b) == TEAL
    GdkPixbuf.Pixbuf.new_from_data(bytes(rgb), GdkPixbuf.Colorspace.RGB, False, 8, width, height,
                                   width * 3).savev(path, "png", [], [])
    return teal


def main():
    artifacts, zenity_record = sys.argv[1], sys.argv[2]
    command = sys.argv[sys.argv.index("--") + 1:]
    tray = subprocess.Popen(command, stdout=sys.stderr)
    spin_until(lambda: items or tray.poll() is not None, 60, "the tray registered no item")
    if not items:
        fail("the tray ended with %s before showing its item" % tray.returncode)
    name, path = items[0]
    item = bus.get_object(name, path)
    props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
    print("title " + str(props.get("Title", "")), flush=True)
    menu = bus.get_object(name, str(props["Menu"]))
    print("items " + json.dumps([[t, e] for _, t, e in layout(menu)]), flush=True)

    # The host draws the item's picture where a panel would.
    icon = os.path.join(str(props.get("IconThemePath", "")), str(props.get("IconName", "")) + ".png")
    window = Gtk.Window(type=Gtk.WindowType.POPUP)
    window.add(Gtk.Image.new_from_pixbuf(GdkPixbuf.Pixbuf.new_from_file(icon)))
    window.move(8, 8)
    window.show_all()
    spin_until(lambda: window.get_window() is not None and window.get_window().is_viewable(), 10, "no icon window")
    for _ in range(50):
        GLib.MainContext.default().iteration(False)
        time.sleep(0.01)
    os.makedirs(artifacts, exist_ok=True)
    print("icon-pixels %d" % root_picture(os.path.join(artifacts, "root.png")), flush=True)

    click(menu, "Quit Ostrevane")
    spin_until(lambda: os.path.exists(zenity_record) or tray.poll() is not None, 60, "no error window")
    spin_until(lambda: all(e for _, _, e in layout(menu)) or tray.poll() is not None, 60, "the menu stayed disabled")
    print("after-failed-quit " + json.dumps([[t, e] for _, t, e in layout(menu)]), flush=True)
    click(menu, "Quit Ostrevane")
    try:
        status = tray.wait(60)
    except subprocess.TimeoutExpired:
        tray.kill()
        fail("the tray did not end on a good Quit")
    print("tray-exit %d" % status, flush=True)


try:
    main()
finally:
    screen.terminate()
    screen.wait()
