#pragma once
// The GLib owning pointers live with the GTK-free services; the desktop backend uses the same.

#include "platform/linux/gobject_ptr.h"

namespace morva::gtk {

using linux_desktop::adopt;
using linux_desktop::ErrorSlot;
using linux_desktop::GCharPtr;
using linux_desktop::GFree;
using linux_desktop::GObjectPtr;
using linux_desktop::GObjectUnref;
using linux_desktop::GVariantPtr;
using linux_desktop::GVariantUnref;
using linux_desktop::retain;

}  // namespace morva::gtk
