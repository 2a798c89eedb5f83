"""The keyring's prompter, played by gcr's own test prompter on the session bus of
DBUS_SESSION_BUS_ADDRESS (run on the system's Python: it loads libgcr-base-3). The daemon asks it
when it is started with GNOME_KEYRING_TEST_PROMPTER set to the bus name printed first.

Arguments, one per prompt expected, in order: "password:TEXT" answers a password prompt with
TEXT, "cancel" dismisses one. Runs until standard input closes, then prints "answered" when
every expected prompt came, else "still expecting"."""

import ctypes
import sys

gcr = ctypes.CDLL("libgcr-base-3.so.1")
gcr.gcr_mock_prompter_start.restype = ctypes.c_char_p
gcr.gcr_mock_prompter_is_expecting.restype = ctypes.c_int

name = gcr.gcr_mock_prompter_start()
for answer in sys.argv[1:]:
    if answer.startswith("password:"):
        gcr.gcr_mock_prompter_expect_password_ok(answer[len("password:"):].encode(), None)
    elif answer == "cancel":
        gcr.gcr_mock_prompter_expect_password_cancel()
    else:
        sys.exit("unknown answer " + answer)
print(name.decode(), flush=True)
sys.stdin.read()
print("still expecting" if gcr.gcr_mock_prompter_is_expecting() else "answered", flush=True)
gcr.gcr_mock_prompter_stop()
