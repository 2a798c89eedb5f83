"""A stand-in notification service on the session bus, for the tests.

It records every Notify call and answers it with a new id. Its own test interface gives the
records back as JSON ("Shown") and clicks a notification as a user would ("Click": the
activation token first when one is given, then the "default" action, then the close).
Runs on the system's Python, which has GLib's bindings.
"""

import json

from gi.repository import Gio, GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
      <arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="test.Notifications">
    <method name="Shown"><arg type="s" direction="out"/></method>
    <method name="Click"><arg type="u"/><arg type="s"/></method>
  </interface>
</node>"""

shown = []


def emit(bus, member, signature, *values):
    bus.emit_signal(None, PATH, NAME, member, GLib.Variant(signature, values))


def on_call(bus, sender, path, interface, method, params, invocation):
    args = params.unpack()
    if method == "Notify":
        app_name, replaces, icon, summary, body, actions, hints, timeout = args
        shown.append({"app_name": app_name, "app_icon": icon, "summary": summary, "body": body,
                      "actions": actions, "hints": hints, "sender": sender})
        invocation.return_value(GLib.Variant("(u)", (len(shown),)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "morva tests", "1", "1.2")))
    elif method == "CloseNotification":
        emit(bus, "NotificationClosed", "(uu)", args[0], 3)
        invocation.return_value(None)
    elif method == "Shown":
        invocation.return_value(GLib.Variant("(s)", (json.dumps(shown),)))
    elif method == "Click":
        note, token = args
        if token:
            emit(bus, "ActivationToken", "(us)", note, token)
        emit(bus, "ActionInvoked", "(us)", note, "default")
        emit(bus, "NotificationClosed", "(uu)", note, 2)
        invocation.return_value(None)


def on_bus(bus, _name):
    for interface in Gio.DBusNodeInfo.new_for_xml(XML).interfaces:
        bus.register_object(PATH, interface, on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, None, lambda *_: loop.quit())
loop = GLib.MainLoop()
loop.run()
