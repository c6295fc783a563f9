// Test tool of the system tests: looks at the X server at $DISPLAY from outside the
// product, on a connection of its own.
//   ramps                    one line per online CRTC: "NAME SIZE r,.. g,.. b,.."
//   identity                 writes the identity ramp to every online CRTC
//   listen MS                prints "ready", then every key, button and motion event
//                            of the master devices with the slave device it came from
//                            ("KeyPress detail=38 source=Xvfb keyboard"), for MS ms
//   key DEVICE KEYCODE       presses and releases a key: DEVICE "xtest" injects
//                            through the XTEST device, any other is a slave device's
//                            name, whose own events are faked
//   button DEVICE BUTTON     the same for a pointer button
//   grab DEVICE MS           grabs a slave device, prints "ready", holds it MS ms
//   grab-server MS           grabs the server, prints "ready", holds it MS ms
//   devices                  one line per slave device: "NAME: MASTER" (the name of
//                            the master it is attached to) or "NAME: floating"
//   keys-down                for each line on standard input, one line with the
//                            keycodes the core keyboard holds down ("67 133"; empty
//                            when none)
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

Display* open_display() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "x11-witness: cannot open display\n");
    std::exit(1);
  }
  return dpy;
}

template <class F>
void each_crtc(Display* dpy, F f) {
  for (int s = 0; s < ScreenCount(dpy); ++s) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, RootWindow(dpy, s));
    for (int c = 0; res != nullptr && c < res->ncrtc; ++c) {
      XRRCrtcInfo* info = XRRGetCrtcInfo(dpy, res, res->crtcs[c]);
      if (info != nullptr && info->mode != None && info->noutput > 0) {
        XRROutputInfo* out = XRRGetOutputInfo(dpy, res, info->outputs[0]);
        f(std::to_string(s) + "-" + out->name, res->crtcs[c]);
        XRRFreeOutputInfo(out);
      }
      if (info != nullptr) XRRFreeCrtcInfo(info);
    }
    if (res != nullptr) XRRFreeScreenResources(res);
  }
}

int ramps() {
  Display* dpy = open_display();
  each_crtc(dpy, [&](const std::string& name, RRCrtc crtc) {
    XRRCrtcGamma* g = XRRGetCrtcGamma(dpy, crtc);
    std::printf("%s %d", name.c_str(), g->size);
    for (unsigned short* channel : {g->red, g->green, g->blue}) {
      std::printf(" ");
      for (int i = 0; i < g->size; ++i) std::printf(i ? ",%u" : "%u", channel[i]);
    }
    std::printf("\n");
    XRRFreeGamma(g);
  });
  XCloseDisplay(dpy);
  return 0;
}

int identity() {
  Display* dpy = open_display();
  each_crtc(dpy, [&](const std::string&, RRCrtc crtc) {
    const int n = XRRGetCrtcGammaSize(dpy, crtc);
    XRRCrtcGamma* g = XRRAllocGamma(n);
    for (int i = 0; i < n; ++i)
      g->red[i] = g->green[i] = g->blue[i] =
          static_cast<unsigned short>(n == 1 ? 65535 : std::lround(i * 65535.0 / (n - 1)));
    XRRSetCrtcGamma(dpy, crtc, g);
    XRRFreeGamma(g);
  });
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

std::map<int, std::string> device_names(Display* dpy) {
  std::map<int, std::string> names;
  int n = 0;
  XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; i < n; ++i) names[devices[i].deviceid] = devices[i].name;
  XIFreeDeviceInfo(devices);
  return names;
}

int listen(long ms) {
  Display* dpy = open_display();
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) return 1;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int e : {XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion}) XISetMask(bits, e);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  for (int s = 0; s < ScreenCount(dpy); ++s) XISelectEvents(dpy, RootWindow(dpy, s), &mask, 1);
  XSync(dpy, False);
  const auto names = device_names(dpy);
  std::printf("ready\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != GenericEvent || ev.xcookie.extension != opcode || !XGetEventData(dpy, &ev.xcookie))
        continue;
      auto* de = static_cast<XIDeviceEvent*>(ev.xcookie.data);
      const char* type = ev.xcookie.evtype == XI_KeyPress       ? "KeyPress"
                         : ev.xcookie.evtype == XI_KeyRelease   ? "KeyRelease"
                         : ev.xcookie.evtype == XI_ButtonPress  ? "ButtonPress"
                         : ev.xcookie.evtype == XI_ButtonRelease ? "ButtonRelease"
                                                                 : "Motion";
      const auto it = names.find(de->sourceid);
      std::printf("%s detail=%d source=%s\n", type, de->detail,
                  it == names.end() ? "?" : it->second.c_str());
      std::fflush(stdout);
      XFreeEventData(dpy, &ev.xcookie);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  XCloseDisplay(dpy);
  return 0;
}

int fake(const char* device, int code, bool key) {
  Display* dpy = open_display();
  if (std::strcmp(device, "xtest") == 0) {
    for (Bool down : {True, False}) {
      if (key)
        XTestFakeKeyEvent(dpy, static_cast<unsigned>(code), down, CurrentTime);
      else
        XTestFakeButtonEvent(dpy, static_cast<unsigned>(code), down, CurrentTime);
    }
  } else {
    int id = -1;
    for (const auto& [i, name] : device_names(dpy))
      if (name == device) id = i;
    XDevice* dev = id < 0 ? nullptr : XOpenDevice(dpy, static_cast<XID>(id));
    if (dev == nullptr) {
      std::fprintf(stderr, "x11-witness: no device %s\n", device);
      return 1;
    }
    for (Bool down : {True, False}) {
      if (key)
        XTestFakeDeviceKeyEvent(dpy, dev, static_cast<unsigned>(code), down, nullptr, 0, CurrentTime);
      else
        XTestFakeDeviceButtonEvent(dpy, dev, static_cast<unsigned>(code), down, nullptr, 0, CurrentTime);
    }
    XCloseDevice(dpy, dev);
  }
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

int grab(const char* device, long ms) {
  Display* dpy = open_display();
  int id = -1;
  for (const auto& [i, name] : device_names(dpy))
    if (name == device) id = i;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask{id, sizeof bits, bits};
  if (id < 0 || XIGrabDevice(dpy, id, DefaultRootWindow(dpy), CurrentTime, None, XIGrabModeAsync,
                             XIGrabModeAsync, False, &mask) != Success) {
    std::fprintf(stderr, "x11-witness: cannot grab %s\n", device);
    return 1;
  }
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);
  ::poll(nullptr, 0, static_cast<int>(ms));
  XCloseDisplay(dpy);
  return 0;
}

int grab_server(long ms) {
  Display* dpy = open_display();
  XGrabServer(dpy);
  XSync(dpy, False);
  std::printf("ready\n");
  std::fflush(stdout);
  ::poll(nullptr, 0, static_cast<int>(ms));
  XUngrabServer(dpy);
  XCloseDisplay(dpy);
  return 0;
}

int devices() {
  Display* dpy = open_display();
  const auto names = device_names(dpy);
  int n = 0;
  XIDeviceInfo* devices = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; i < n; ++i) {
    const auto& d = devices[i];
    if (d.use == XIFloatingSlave)
      std::printf("%s: floating\n", d.name);
    else if (d.use == XISlavePointer || d.use == XISlaveKeyboard)
      std::printf("%s: %s\n", d.name, names.at(d.attachment).c_str());
  }
  XIFreeDeviceInfo(devices);
  XCloseDisplay(dpy);
  return 0;
}

int keys_down() {
  Display* dpy = open_display();
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    char keys[32];
    XQueryKeymap(dpy, keys);
    std::string out;
    for (int code = 0; code < 256; ++code)
      if (keys[code / 8] & (1 << (code % 8))) out += (out.empty() ? "" : " ") + std::to_string(code);
    std::printf("%s\n", out.c_str());
    std::fflush(stdout);
  }
  XCloseDisplay(dpy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "ramps" && argc == 2) return ramps();
  if (cmd == "identity" && argc == 2) return identity();
  if (cmd == "listen" && argc == 3) return listen(std::atol(argv[2]));
  if (cmd == "grab" && argc == 4) return grab(argv[2], std::atol(argv[3]));
  if (cmd == "grab-server" && argc == 3) return grab_server(std::atol(argv[2]));
  if (cmd == "devices" && argc == 2) return devices();
  if (cmd == "keys-down" && argc == 2) return keys_down();
  if ((cmd == "key" || cmd == "button") && argc == 4) return fake(argv[2], std::atoi(argv[3]), cmd == "key");
  std::fprintf(stderr, "usage: x11-witness ramps | identity | listen MS | key DEVICE CODE | button DEVICE N | "
               "grab DEVICE MS | grab-server MS | devices | keys-down\n");
  return 2;
}
