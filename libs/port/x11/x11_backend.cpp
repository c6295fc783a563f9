#include "libs/port/x11/x11_backend.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <fcntl.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/port/main_queue/main_queue.h"

namespace port::x11 {

namespace {

// The error code of the last X error on this thread (0: none since it was cleared).
// Every connection of the process shares one handler, so it never exits.
thread_local int t_last_error = 0;

int on_x_error(Display*, XErrorEvent* event) {
  t_last_error = event->error_code;
  return 0;
}

int on_io_error(Display*) { return 0; }

// Code given when the server is gone, or a call failed without an X error.
constexpr int kNoServerError = -1;

class Backend final : public Displays, public EventTaps, public SyntheticInput {
 public:
  std::vector<DisplayId> online() override {
    return on_queue([this] {
      std::vector<DisplayId> ids;
      for (const auto& crtc : current()) ids.push_back(crtc.id);
      return ids;
    });
  }

  std::string uuid(DisplayId display) override {
    return on_queue([&] {
      const Crtc* crtc = find(display);
      return crtc ? crtc->uuid : std::string();
    });
  }

  std::uint32_t gamma_capacity(DisplayId display) override {
    return on_queue([&] {
      const Crtc* crtc = find(display);
      return crtc ? crtc->gamma_size : 0u;
    });
  }

  int get_gamma(DisplayId display, std::uint32_t capacity, float* red, float* green, float* blue,
                std::uint32_t* count) override {
    return on_queue([&] {
      *count = 0;
      if (!connected()) return kNoServerError;
      t_last_error = 0;
      XRRCrtcGamma* gamma = XRRGetCrtcGamma(dpy_, display);
      const int error = t_last_error;
      after_calls();
      if (gamma == nullptr) return error != 0 ? error : kNoServerError;
      const auto n = std::min<std::uint32_t>(static_cast<std::uint32_t>(gamma->size), capacity);
      for (std::uint32_t i = 0; i < n; ++i) {
        red[i] = static_cast<float>(gamma->red[i]) / 65535.0f;
        green[i] = static_cast<float>(gamma->green[i]) / 65535.0f;
        blue[i] = static_cast<float>(gamma->blue[i]) / 65535.0f;
      }
      XRRFreeGamma(gamma);
      *count = n;
      return 0;
    });
  }

  int set_gamma(DisplayId display, std::uint32_t count, const float* red, const float* green,
                const float* blue) override {
    return on_queue([&] {
      if (!connected()) return kNoServerError;
      XRRCrtcGamma* gamma = XRRAllocGamma(static_cast<int>(count));
      if (gamma == nullptr) return kNoServerError;
      for (std::uint32_t i = 0; i < count; ++i) {
        gamma->red[i] = to_ramp(red[i]);
        gamma->green[i] = to_ramp(green[i]);
        gamma->blue[i] = to_ramp(blue[i]);
      }
      t_last_error = 0;
      XRRSetCrtcGamma(dpy_, display, gamma);
      XSync(dpy_, False);  // the round trip that reports the write's error
      XRRFreeGamma(gamma);
      const int error = lost_ ? kNoServerError : t_last_error;
      after_calls();
      return error;
    });
  }

  // The server keeps no tables of its own to go back to: a display whose ramp is
  // still all zero (dark, or never set) gets the identity ramp.
  void restore_color_sync() override {
    on_queue([this] {
      for (const auto& crtc : std::vector<Crtc>(current())) {
        if (!connected()) return;
        t_last_error = 0;
        XRRCrtcGamma* gamma = XRRGetCrtcGamma(dpy_, crtc.id);
        if (gamma == nullptr) continue;
        bool zero = true;
        for (int i = 0; i < gamma->size && zero; ++i)
          zero = gamma->red[i] == 0 && gamma->green[i] == 0 && gamma->blue[i] == 0;
        if (zero && gamma->size > 0) {
          const int n = gamma->size;
          for (int i = 0; i < n; ++i) {
            const auto v = static_cast<unsigned short>(
                n == 1 ? 65535 : std::lround(static_cast<double>(i) * 65535.0 / (n - 1)));
            gamma->red[i] = gamma->green[i] = gamma->blue[i] = v;
          }
          XRRSetCrtcGamma(dpy_, crtc.id, gamma);
          XSync(dpy_, False);
        }
        XRRFreeGamma(gamma);
      }
      after_calls();
    });
  }

  void register_reconfiguration(DisplayReconfigurationCallback callback, void* user_data) override {
    on_queue([&] {
      if (callbacks_.empty()) notified_ = current();  // changes count from here on
      callbacks_.emplace_back(callback, user_data);
    });
  }

  void remove_reconfiguration(DisplayReconfigurationCallback callback, void* user_data) override {
    on_queue([&] {
      std::erase(callbacks_, std::pair{callback, user_data});
    });
  }

  EventTap create(std::uint64_t mask, EventTapCallback callback, void* user_data) override {
    return on_queue([&]() -> EventTap {
      if (!connected() || !xi_ok_) return kNoEventTap;
      if (!grabbed_ && !grab_all()) return kNoEventTap;
      const EventTap tap = next_tap_++;
      taps_[tap] = Tap{mask, callback, user_data, true};
      return tap;
    });
  }

  void enable(EventTap tap, bool on) override {
    on_queue([&] {
      const auto it = taps_.find(tap);
      if (it == taps_.end()) return;
      it->second.enabled = on;
      sync_grabs();
    });
  }

  void release(EventTap tap) override {
    on_queue([&] {
      taps_.erase(tap);
      sync_grabs();
    });
  }

  // --- synthetic input: XTEST on this connection, layouts through xkbcommon ---
  bool event_source() override {
    return on_queue([this] { return input_connected(); });
  }

  std::optional<SyntheticEvent> create_key_event(std::uint16_t code, bool down) override {
    return on_queue([&]() -> std::optional<SyntheticEvent> {
      if (!input_connected()) return std::nullopt;
      SyntheticEvent event;
      event.code = code;
      event.down = down;
      return event;
    });
  }

  std::optional<std::pair<double, double>> pointer_position() override {
    return on_queue([this]() -> std::optional<std::pair<double, double>> {
      if (!input_connected()) return std::nullopt;
      Window root = None, child = None;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      const Bool ok = XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx,
                                    &wy, &mask);
      after_calls();
      if (!ok || lost_) return std::nullopt;
      return std::pair<double, double>(rx, ry);
    });
  }

  // X has no tap locations: every event enters where the hardware's do.
  PostResult post(const SyntheticEvent& event, TapLocation) override {
    return on_queue([&]() -> PostResult {
      if (!input_connected()) return {};
      PostResult result;
      switch (event.kind) {
        case SyntheticEvent::Kind::Key: {
          result.keycode = platform_keycode(event.code);
          if (!result.keycode) return result;  // no key of that code: nothing goes out
          XTestFakeKeyEvent(dpy_, *result.keycode, event.down ? True : False, CurrentTime);
          break;
        }
        case SyntheticEvent::Kind::Mouse:
          switch (event.type) {
            case kEventLeftMouseDown: XTestFakeButtonEvent(dpy_, 1, True, CurrentTime); break;
            case kEventLeftMouseUp: XTestFakeButtonEvent(dpy_, 1, False, CurrentTime); break;
            case kEventRightMouseDown: XTestFakeButtonEvent(dpy_, 3, True, CurrentTime); break;
            case kEventRightMouseUp: XTestFakeButtonEvent(dpy_, 3, False, CurrentTime); break;
            case kEventMouseMoved:
              XTestFakeMotionEvent(dpy_, -1, static_cast<int>(std::lround(event.x)),
                                   static_cast<int>(std::lround(event.y)), CurrentTime);
              break;
            default: return result;
          }
          break;
        case SyntheticEvent::Kind::Scroll: {
          // One click per axis that moves: 4 up, 5 down, 6 left, 7 right.
          auto click = [&](unsigned button) {
            XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
            XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
          };
          if (event.wheel1 != 0) click(event.wheel1 > 0 ? 4 : 5);
          if (event.wheel2 != 0) click(event.wheel2 > 0 ? 6 : 7);
          break;
        }
      }
      result.sent = !lost_;
      flush_soon();
      return result;
    });
  }

  void confirm() override {
    on_queue([this] {
      if (!input_connected()) return;
      XSync(dpy_, False);  // flushes what was posted, in the same write
      after_calls();
    });
  }

  std::optional<std::string> layout_id() override {
    return on_queue([this]() -> std::optional<std::string> {
      if (!keymap_ready()) return std::nullopt;
      const xkb_layout_index_t group = xkb_state_serialize_layout(xkb_state_, XKB_STATE_LAYOUT_EFFECTIVE);
      if (rules_names_.size() >= 4) {
        const auto layouts = split(rules_names_[2]);
        const auto variants = split(rules_names_[3]);
        if (group < layouts.size() && !layouts[group].empty()) {
          std::string id = layouts[group];
          if (group < variants.size() && !variants[group].empty()) id += "(" + variants[group] + ")";
          return id;
        }
      }
      const char* name = xkb_keymap_layout_get_name(xkb_keymap_, group);
      if (name == nullptr) return std::nullopt;
      return std::string(name);
    });
  }

  std::optional<char32_t> layout_output(std::uint16_t code) override {
    return on_queue([&]() -> std::optional<char32_t> {
      const auto keycode = platform_keycode(code);
      if (!keycode || !keymap_ready()) return std::nullopt;
      const xkb_layout_index_t group = xkb_state_key_get_layout(xkb_state_, *keycode);
      if (group == XKB_LAYOUT_INVALID) return std::nullopt;
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(xkb_keymap_, *keycode, group, 0, &syms) < 1)
        return std::nullopt;
      if (syms[0] >= 0xfe50 && syms[0] <= 0xfe93) return std::nullopt;  // dead keys
      const std::uint32_t c = xkb_keysym_to_utf32(syms[0]);
      if (c == 0) return std::nullopt;
      return static_cast<char32_t>(c);
    });
  }

 private:
  // Runs `f` on the main queue (directly when already there) and gives its result.
  // Every operation starts here: after a lost server the display is opened again
  // first, so a new server at $DISPLAY serves the next call.
  template <class F>
  auto on_queue(F f) -> decltype(f()) {
    auto& queue = main_queue();
    auto run = [&]() -> decltype(f()) {
      if (lost_ || reopen_) reconnect();
      return f();
    };
    if (queue.is_main()) return run();
    if constexpr (std::is_void_v<decltype(f())>) {
      queue.sync([&] { run(); });
    } else {
      decltype(f()) result{};
      queue.sync([&] { result = run(); });
      return result;
    }
  }

  struct Crtc {
    DisplayId id;
    std::string uuid;
    RRMode mode;
    std::uint32_t gamma_size;
  };
  struct Tap {
    std::uint64_t mask;
    EventTapCallback callback;
    void* user_data;
    bool enabled;
  };

  // Posted requests go out in one write after the current task (or with the round
  // trip of a confirm() in it), not one write each.
  void flush_soon() {
    if (flush_posted_) return;
    flush_posted_ = true;
    main_queue().async([this] {
      flush_posted_ = false;
      if (dpy_ == nullptr || lost_) return;
      XFlush(dpy_);
      after_calls();
    });
  }

  bool input_connected() {
    connected();
    return dpy_ != nullptr && !lost_ && xtest_ok_;
  }

  static std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out(1);
    for (char c : list) {
      if (c == ',')
        out.emplace_back();
      else
        out.back().push_back(c);
    }
    return out;
  }

  // The core keyboard's keymap and state, rebuilt after the XKB notices and the
  // property change that a new layout brings.
  bool keymap_ready() {
    if (!input_connected() || !xkb_ok_) return false;
    if (XPending(dpy_) > 0) drain();  // notices of a change made meanwhile
    if (lost_) return false;
    if (names_dirty_) {
      names_dirty_ = false;
      rules_names_ = read_rules_names();
    }
    if (keymap_dirty_ || xkb_keymap_ == nullptr) {
      keymap_dirty_ = false;
      if (xkb_state_ != nullptr) xkb_state_unref(xkb_state_);
      if (xkb_keymap_ != nullptr) xkb_keymap_unref(xkb_keymap_);
      xkb_state_ = nullptr;
      xkb_keymap_ = nullptr;
      xcb_connection_t* conn = XGetXCBConnection(dpy_);
      const std::int32_t device = xkb_x11_get_core_keyboard_device_id(conn);
      if (device >= 0) xkb_keymap_ = xkb_x11_keymap_new_from_device(xkb_context_, conn, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (xkb_keymap_ != nullptr) xkb_state_ = xkb_x11_state_new_from_device(xkb_keymap_, conn, device);
      after_calls();
    }
    return xkb_state_ != nullptr && !lost_;
  }

  std::vector<std::string> read_rules_names() {
    std::vector<std::string> names;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), rules_atom_, 0, 1024, False, XA_STRING,
                           &type, &format, &items, &after, &data) == Success &&
        data != nullptr && format == 8) {
      std::string all(reinterpret_cast<const char*>(data), items);
      std::size_t start = 0;
      for (std::size_t i = 0; i <= all.size(); ++i)
        if (i == all.size() || all[i] == '\0') {
          names.push_back(all.substr(start, i - start));
          start = i + 1;
        }
    }
    if (data != nullptr) XFree(data);
    return names;
  }

  void open_input() {
    int event = 0, error = 0, major = 2, minor = 2;
    xtest_ok_ = XTestQueryExtension(dpy_, &event, &error, &major, &minor);
    int opcode = 0;
    major = XkbMajorVersion;
    minor = XkbMinorVersion;
    xkb_ok_ = XkbQueryExtension(dpy_, &opcode, &xkb_event_base_, &error, &major, &minor);
    if (xkb_ok_) {
      xcb_connection_t* conn = XGetXCBConnection(dpy_);
      xkb_ok_ = xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                            XKB_X11_MIN_MINOR_XKB_VERSION,
                                            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                            nullptr, nullptr) == 1;
      xkb_context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
      xkb_ok_ = xkb_ok_ && xkb_context_ != nullptr;
    }
    if (xkb_ok_) {
      const unsigned mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbStateNotifyMask;
      XkbSelectEvents(dpy_, XkbUseCoreKbd, mask, mask);
      XkbSelectEventDetails(dpy_, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                            XkbGroupStateMask);
      rules_atom_ = XInternAtom(dpy_, "_XKB_RULES_NAMES", False);
      XSelectInput(dpy_, DefaultRootWindow(dpy_), PropertyChangeMask);
    }
  }

  static unsigned short to_ramp(float f) {
    const double v = std::clamp(static_cast<double>(f), 0.0, 1.0);
    return static_cast<unsigned short>(std::lround(v * 65535.0));
  }

  static void on_io_exit(Display*, void* self) {
    // Called inside the failing Xlib call: only mark the connection dead here.
    static_cast<Backend*>(self)->lost_ = true;
  }

  void open() {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return;
    ::fcntl(ConnectionNumber(dpy_), F_SETFD, FD_CLOEXEC);
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(dpy_, on_io_exit, this);
    int major = 1, minor = 2;
    rr_ok_ = XRRQueryExtension(dpy_, &rr_event_base_, &rr_error_base_) &&
             XRRQueryVersion(dpy_, &major, &minor) &&
             (major > 1 || (major == 1 && minor >= 2));
    int event = 0, error = 0;
    major = 2;
    minor = 2;
    xi_ok_ = XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &error) &&
             XIQueryVersion(dpy_, &major, &minor) == Success &&
             (major > 2 || (major == 2 && minor >= 2));
    if (rr_ok_) {
      for (int s = 0; s < ScreenCount(dpy_); ++s)
        XRRSelectInput(dpy_, RootWindow(dpy_, s),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    if (xi_ok_) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_HierarchyChanged);
      XIEventMask mask{XIAllDevices, sizeof bits, bits};
      XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
    }
    open_input();
    XSync(dpy_, False);
    watch_ = main_queue().watch_fd(ConnectionNumber(dpy_), [this] { drain(); });
    after_calls();
  }

  // Opened on first use, on the queue (every operation passes here first).
  bool connected() {
    if (!opened_) {
      opened_ = true;
      open();
    }
    return dpy_ != nullptr && !lost_ && rr_ok_;
  }

  // After a lost server: stop watching its descriptor and tell the reconfiguration
  // callbacks, once. Xlib sends nothing on the dead display any more.
  void forget() {
    if (watch_ != 0) main_queue().unwatch_fd(watch_);
    watch_ = 0;
    cache_.clear();
    grabbed_ = false;
    grabbed_devices_.clear();
    devices_.reset();
    if (lost_ && !lost_told_) {
      lost_told_ = true;
      main_queue().async([this] { tell_lost(); });
    }
  }

  void tell_lost() {
    const auto callbacks = callbacks_;
    for (const auto& [callback, user] : callbacks) callback(0, kDisplaySystemLostFlag, user);
  }

  // The next call after a lost server: the dead display is closed (that sends nothing)
  // and $DISPLAY opened again, with nothing kept from the old server.
  void reconnect() {
    forget();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    lost_ = false;
    lost_told_ = false;
    rr_ok_ = xi_ok_ = xtest_ok_ = xkb_ok_ = false;
    if (xkb_state_ != nullptr) xkb_state_unref(xkb_state_);
    if (xkb_keymap_ != nullptr) xkb_keymap_unref(xkb_keymap_);
    if (xkb_context_ != nullptr) xkb_context_unref(xkb_context_);
    xkb_state_ = nullptr;
    xkb_keymap_ = nullptr;
    xkb_context_ = nullptr;
    keymap_dirty_ = names_dirty_ = true;
    rules_names_.clear();
    dirty_ = true;
    open();
    reopen_ = dpy_ == nullptr;  // no server yet: the next call tries again
    // Changes count from the new server's displays on.
    notified_ = connected() ? current() : std::vector<Crtc>();
  }

  // After calls that waited for replies: events read from the socket meanwhile would
  // not wake the descriptor watch, so they get a drain of their own.
  void after_calls() {
    if (lost_) {
      forget();
      return;
    }
    if (dpy_ == nullptr) return;  // no server to ask
    if (!drain_posted_ && XEventsQueued(dpy_, QueuedAfterReading) > 0 && !lost_) {
      drain_posted_ = true;
      main_queue().async([this] {
        drain_posted_ = false;
        drain();
      });
    }
  }

  void drain() {
    if (dpy_ == nullptr || lost_) return forget();
    bool changed = false;
    while (!lost_ && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (rr_ok_ && (ev.type == rr_event_base_ + RRScreenChangeNotify ||
                     ev.type == rr_event_base_ + RRNotify)) {
        XRRUpdateConfiguration(&ev);
        changed = true;
      } else if (xkb_ok_ && ev.type == xkb_event_base_) {
        keymap_dirty_ = true;
      } else if (ev.type == PropertyNotify && ev.xproperty.atom == rules_atom_) {
        names_dirty_ = true;
        keymap_dirty_ = true;
      } else if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ &&
                 XGetEventData(dpy_, &ev.xcookie)) {
        on_input(ev.xcookie);
        XFreeEventData(dpy_, &ev.xcookie);
      }
    }
    if (lost_) return forget();
    if (changed) {
      dirty_ = true;
      if (!notify_posted_) {
        notify_posted_ = true;
        main_queue().async([this] {
          notify_posted_ = false;
          notify_changes();
        });
      }
    }
  }

  const std::vector<Crtc>& current() {
    if (!connected()) {
      cache_.clear();
      return cache_;
    }
    // Events Xlib already read are handled now; those still in the socket wake the
    // descriptor watch after this task (their notices are queued either way).
    if (XQLength(dpy_) > 0) drain();
    if (dirty_ && connected()) enumerate();
    return cache_;
  }

  const Crtc* find(DisplayId id) {
    for (const auto& crtc : current())
      if (crtc.id == id) return &crtc;
    return nullptr;
  }

  void enumerate() {
    cache_.clear();
    for (int s = 0; s < ScreenCount(dpy_) && !lost_; ++s) {
      XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, RootWindow(dpy_, s));
      if (res == nullptr) continue;
      for (int c = 0; c < res->ncrtc && !lost_; ++c) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(dpy_, res, res->crtcs[c]);
        if (info == nullptr) continue;
        if (info->mode != None && info->noutput > 0) {
          std::string name;
          if (XRROutputInfo* out = XRRGetOutputInfo(dpy_, res, info->outputs[0])) {
            name.assign(out->name, static_cast<std::size_t>(out->nameLen));
            XRRFreeOutputInfo(out);
          }
          const int size = XRRGetCrtcGammaSize(dpy_, res->crtcs[c]);
          if (!name.empty())
            cache_.push_back(Crtc{static_cast<DisplayId>(res->crtcs[c]),
                                  std::to_string(s) + "-" + name, info->mode,
                                  static_cast<std::uint32_t>(std::max(size, 0))});
        }
        XRRFreeCrtcInfo(info);
      }
      XRRFreeScreenResources(res);
    }
    dirty_ = lost_;
    if (lost_) cache_.clear();
    after_calls();
  }

  // After a batch of RandR notices: the difference to the set last reported.
  void notify_changes() {
    const std::vector<Crtc> now = current();
    const std::vector<Crtc> before = std::exchange(notified_, now);
    if (callbacks_.empty()) return;
    auto in = [](const std::vector<Crtc>& set, DisplayId id) -> const Crtc* {
      for (const auto& c : set)
        if (c.id == id) return &c;
      return nullptr;
    };
    std::vector<DisplayId> added, removed, moded;
    for (const auto& c : now) {
      const Crtc* old = in(before, c.id);
      if (old == nullptr)
        added.push_back(c.id);
      else if (old->mode != c.mode)
        moded.push_back(c.id);
    }
    for (const auto& c : before)
      if (in(now, c.id) == nullptr) removed.push_back(c.id);
    const auto callbacks = callbacks_;
    auto tell = [&](const std::vector<DisplayId>& ids, std::uint32_t flags) {
      for (DisplayId id : ids)
        for (const auto& [callback, user] : callbacks) callback(id, flags, user);
    };
    tell(added, kDisplayBeginConfigurationFlag);
    tell(removed, kDisplayBeginConfigurationFlag);
    tell(moded, kDisplayBeginConfigurationFlag);
    tell(added, kDisplayAddFlag);
    tell(removed, kDisplayRemoveFlag);
    tell(moded, kDisplaySetModeFlag);
  }

  // The XTEST devices are told by what no client can change: the server gives each
  // master one XTEST slave named after it ("Virtual core XTEST keyboard" for "Virtual
  // core keyboard") and attached to it for good (it can be neither moved nor floated).
  // The "XTEST Device" property proves nothing: any client can set it on any device.
  // A name that two slaves of one master claim marks neither. Every other enabled
  // slave, attached or floating, is hardware. Kept until the device hierarchy changes.
  struct Devices {
    std::vector<int> hardware;
    std::vector<int> xtest;
  };

  const Devices& devices() {
    if (devices_) return *devices_;
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
    std::map<int, std::string> xtest_name;  // master -> the name of its XTEST slave
    for (int i = 0; info != nullptr && i < n; ++i) {
      const std::string name = info[i].name != nullptr ? info[i].name : "";
      for (const auto& [use, kind] : {std::pair{XIMasterPointer, std::string(" pointer")},
                                      std::pair{XIMasterKeyboard, std::string(" keyboard")}})
        if (info[i].use == use && name.ends_with(kind))
          xtest_name[info[i].deviceid] = name.substr(0, name.size() - kind.size()) + " XTEST" + kind;
    }
    std::map<int, std::vector<int>> claims;  // master -> its slaves of that name
    for (int i = 0; info != nullptr && i < n; ++i) {
      const auto& d = info[i];
      if (d.use != XISlavePointer && d.use != XISlaveKeyboard) continue;
      const auto it = xtest_name.find(d.attachment);
      if (it != xtest_name.end() && d.name != nullptr && it->second == d.name)
        claims[d.attachment].push_back(d.deviceid);
    }
    Devices out;
    for (const auto& [master, ids] : claims)
      if (ids.size() == 1) out.xtest.push_back(ids[0]);
    for (int i = 0; info != nullptr && i < n; ++i) {
      const auto& d = info[i];
      if ((d.use == XISlavePointer || d.use == XISlaveKeyboard || d.use == XIFloatingSlave) &&
          d.enabled && std::ranges::find(out.xtest, d.deviceid) == out.xtest.end())
        out.hardware.push_back(d.deviceid);
    }
    if (info != nullptr) XIFreeDeviceInfo(info);
    devices_ = std::move(out);
    return *devices_;
  }

  bool is_hardware(int device) { return std::ranges::find(devices().hardware, device) != devices().hardware.end(); }

  bool grab(int device) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int e : {XI_KeyPress, XI_KeyRelease, XI_ButtonPress, XI_ButtonRelease, XI_Motion})
      XISetMask(bits, e);
    XIEventMask mask{device, sizeof bits, bits};
    t_last_error = 0;
    const Status status = XIGrabDevice(dpy_, device, DefaultRootWindow(dpy_), CurrentTime, None,
                                       XIGrabModeAsync, XIGrabModeAsync, False, &mask);
    if (status != Success || t_last_error != 0 || lost_) return false;
    if (std::ranges::find(grabbed_devices_, device) == grabbed_devices_.end())
      grabbed_devices_.push_back(device);
    return true;
  }

  // Every hardware device, or none. A list older than a change not yet seen gets a
  // second chance with a fresh one.
  bool grab_all() {
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok && !lost_; ++attempt) {
      if (attempt == 1) devices_.reset();
      ok = true;
      const std::vector<int> hardware = devices().hardware;
      for (int device : hardware)
        if (ok) ok = grab(device);
      if (!ok) ungrab_all();
    }
    grabbed_ = ok;
    after_calls();
    return ok;
  }

  void ungrab_all() {
    if (!lost_) {
      for (int device : grabbed_devices_) XIUngrabDevice(dpy_, device, CurrentTime);
      XFlush(dpy_);
    }
    grabbed_devices_.clear();
    grabbed_ = false;
  }

  void sync_grabs() {
    if (!connected()) return;
    const bool want = std::ranges::any_of(taps_, [](const auto& t) { return t.second.enabled; });
    if (want && !grabbed_)
      grab_all();
    else if (!want && grabbed_)
      ungrab_all();
    after_calls();
  }

  void on_input(XGenericEventCookie& cookie) {
    if (cookie.evtype == XI_HierarchyChanged) {
      auto* ev = static_cast<XIHierarchyEvent*>(cookie.data);
      devices_.reset();
      for (int i = 0; i < ev->num_info; ++i) {
        const auto& info = ev->info[i];
        if ((info.flags & (XISlaveRemoved | XIDeviceDisabled)) != 0)
          std::erase(grabbed_devices_, info.deviceid);
        const bool slave = info.use == XISlavePointer || info.use == XISlaveKeyboard ||
                           info.use == XIFloatingSlave;
        if (!grabbed_ || !slave || !info.enabled) continue;
        const bool held =
            std::ranges::find(grabbed_devices_, info.deviceid) != grabbed_devices_.end();
        // A grabbed device that another client attached to a master again sends its
        // events there too, grab or not: grabbing it again floats it again.
        const bool attached = (info.flags & XISlaveAttached) != 0;
        const bool arrived = (info.flags & (XISlaveAdded | XIDeviceEnabled)) != 0 && !held;
        if ((attached || arrived) && !lost_ && is_hardware(info.deviceid)) grab(info.deviceid);
      }
      return;
    }
    auto* ev = static_cast<XIDeviceEvent*>(cookie.data);
    std::uint32_t type = 0;
    switch (cookie.evtype) {
      case XI_KeyPress: type = kEventKeyDown; break;
      case XI_KeyRelease: type = kEventKeyUp; break;
      case XI_ButtonPress:
      case XI_ButtonRelease: {
        const bool down = cookie.evtype == XI_ButtonPress;
        if (ev->detail >= 4 && ev->detail <= 7) {
          if (!down) return;  // one scroll event per wheel step
          type = kEventScrollWheel;
        } else if (ev->detail == 1) {
          type = down ? kEventLeftMouseDown : kEventLeftMouseUp;
        } else if (ev->detail == 3) {
          type = down ? kEventRightMouseDown : kEventRightMouseUp;
        } else {
          type = down ? kEventOtherMouseDown : kEventOtherMouseUp;
        }
        break;
      }
      case XI_Motion: {
        auto held = [&](int button) {
          return ev->buttons.mask_len * 8 > button && XIMaskIsSet(ev->buttons.mask, button);
        };
        type = held(1)   ? kEventLeftMouseDragged
               : held(3) ? kEventRightMouseDragged
               : held(2) ? kEventOtherMouseDragged
                         : kEventMouseMoved;
        break;
      }
      default: return;
    }
    // Grabbed events are ours alone: whatever the taps answer, they go no further.
    const InputEvent event{type, 0, kEventSourceStateHIDSystemState};
    for (const auto& [id, tap] : taps_) {
      if (!tap.enabled || (tap.mask & (std::uint64_t{1} << type)) == 0) continue;
      main_queue().async([event, callback = tap.callback, user = tap.user_data] {
        (void)callback(event, user);
      });
    }
  }

  bool opened_ = false;
  Display* dpy_ = nullptr;
  bool lost_ = false;
  bool rr_ok_ = false;
  bool xi_ok_ = false;
  int rr_event_base_ = 0, rr_error_base_ = 0, xi_opcode_ = 0;
  bool xtest_ok_ = false;
  bool flush_posted_ = false;
  bool xkb_ok_ = false;
  int xkb_event_base_ = 0;
  Atom rules_atom_ = None;
  xkb_context* xkb_context_ = nullptr;
  xkb_keymap* xkb_keymap_ = nullptr;
  xkb_state* xkb_state_ = nullptr;
  bool keymap_dirty_ = true;
  bool names_dirty_ = true;
  std::vector<std::string> rules_names_;
  int watch_ = 0;
  bool drain_posted_ = false;

  std::vector<Crtc> cache_;
  bool dirty_ = true;
  std::vector<Crtc> notified_;
  bool notify_posted_ = false;
  std::vector<std::pair<DisplayReconfigurationCallback, void*>> callbacks_;

  std::map<EventTap, Tap> taps_;
  EventTap next_tap_ = 1;
  bool grabbed_ = false;
  std::vector<int> grabbed_devices_;
  std::optional<Devices> devices_;
  bool lost_told_ = false;
  bool reopen_ = false;
};

Backend& backend() {
  // Leaked: exit hooks may still use it.
  static auto& b = *new Backend();
  return b;
}

}  // namespace

Displays& displays() { return backend(); }
EventTaps& event_taps() { return backend(); }
SyntheticInput& synthetic_input() { return backend(); }

}  // namespace port::x11
