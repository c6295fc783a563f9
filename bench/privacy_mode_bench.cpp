// Privacy mode on an 8-screen X server: one turn-on and turn-off through
// MacSetPrivacyMode, called from the benchmark's thread (so every call hops onto the
// main queue), beside the raw RandR work on the same ramps on a second connection of
// our own: read each ramp and write it black, then write each back and read it again
// (what the turn-off's reset check reads), every write checked by a round trip as the
// back-end checks its writes (target: within 3x). A second baseline with unchecked
// writes and one round trip per phase is reported for information.
//
// The program enters private mount and network namespaces (it must run as root) with
// its own /tmp, starts Xvfb there, and stops it at the end; without root it only
// prints a note.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/xvfb_support.h"
#include "libs/port/fake_desktop/seams.h"
#include "libs/port/system_log/system_log.h"
#include "platform/macos/privacy_mode/privacy_mode.h"

namespace {

constexpr int kScreens = 8;
Display* g_raw = nullptr;  // the second connection
std::vector<RRCrtc> g_crtcs;

// The second connection; every online CRTC gets the identity ramp.
bool open_raw(std::string& why) {
  g_raw = XOpenDisplay(nullptr);
  if (g_raw == nullptr) {
    why = "cannot open the display";
    return false;
  }
  for (int s = 0; s < ScreenCount(g_raw); ++s) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(g_raw, RootWindow(g_raw, s));
    for (int c = 0; res != nullptr && c < res->ncrtc; ++c) {
      XRRCrtcInfo* info = XRRGetCrtcInfo(g_raw, res, res->crtcs[c]);
      if (info != nullptr && info->mode != None && info->noutput > 0) {
        const RRCrtc crtc = res->crtcs[c];
        g_crtcs.push_back(crtc);
        const int n = XRRGetCrtcGammaSize(g_raw, crtc);
        XRRCrtcGamma* g = XRRAllocGamma(n);
        for (int i = 0; i < n; ++i)
          g->red[i] = g->green[i] = g->blue[i] =
              static_cast<unsigned short>(std::lround(i * 65535.0 / (n - 1)));
        XRRSetCrtcGamma(g_raw, crtc, g);
        XRRFreeGamma(g);
      }
      if (info != nullptr) XRRFreeCrtcInfo(info);
    }
    if (res != nullptr) XRRFreeScreenResources(res);
  }
  XSync(g_raw, False);
  return g_crtcs.size() == kScreens;
}

bool all_dark() {
  bool dark = true;
  for (RRCrtc crtc : g_crtcs) {
    XRRCrtcGamma* g = XRRGetCrtcGamma(g_raw, crtc);
    for (int i = 0; g != nullptr && i < g->size; ++i) dark = dark && g->red[i] == 0 && g->green[i] == 0 && g->blue[i] == 0;
    if (g != nullptr) XRRFreeGamma(g);
  }
  return dark;
}

void BM_PrivacyOnOff(benchmark::State& state) {
  if (!MacSetPrivacyMode(true) || !all_dark() || !MacSetPrivacyMode(false) || all_dark()) {
    state.SkipWithError("privacy mode did not darken and restore the screens");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(MacSetPrivacyMode(true));
    benchmark::DoNotOptimize(MacSetPrivacyMode(false));
  }
}

void raw_pass(bool checked) {
  std::vector<XRRCrtcGamma*> saved;
  for (RRCrtc crtc : g_crtcs) {
    XRRCrtcGamma* g = XRRGetCrtcGamma(g_raw, crtc);
    saved.push_back(g);
    XRRCrtcGamma* zero = XRRAllocGamma(g->size);
    XRRSetCrtcGamma(g_raw, crtc, zero);
    XRRFreeGamma(zero);
    if (checked) XSync(g_raw, False);
  }
  if (!checked) XSync(g_raw, False);
  for (std::size_t i = 0; i < g_crtcs.size(); ++i) {
    XRRSetCrtcGamma(g_raw, g_crtcs[i], saved[i]);
    if (checked) XSync(g_raw, False);
    XRRFreeGamma(saved[i]);
  }
  if (!checked) XSync(g_raw, False);
  if (checked)
    for (RRCrtc crtc : g_crtcs) XRRFreeGamma(XRRGetCrtcGamma(g_raw, crtc));
}

void BM_RawRandRChecked(benchmark::State& state) {
  for (auto _ : state) raw_pass(true);
}

void BM_RawRandRUnchecked(benchmark::State& state) {
  for (auto _ : state) raw_pass(false);
}

BENCHMARK(BM_RawRandRChecked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawRandRUnchecked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrivacyOnOff)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!bench::enter_namespaces(why) || !bench::start_xvfb(kScreens, why) || !open_raw(why)) {
    std::printf("privacy_mode_bench: skipped, no X server of its own (%s; needs root)\n", why.c_str());
    bench::stop_xvfb();
    return 0;
  }
  port::set_system_log_sink([](std::string_view line) {
    std::fprintf(stderr, "syslog: %.*s\n", static_cast<int>(line.size()), line.data());
  });
  const int status = bench::run_benchmarks(
      argc, argv,
      {{"privacy on+off / raw RandR, checked writes", "BM_PrivacyOnOff", "BM_RawRandRChecked",
        bench::Measure::RealTime, "target <= 3.00"},
       {"privacy on+off / raw RandR, unchecked writes", "BM_PrivacyOnOff", "BM_RawRandRUnchecked",
        bench::Measure::RealTime, "for information"}});
  XCloseDisplay(g_raw);
  bench::stop_xvfb();
  return status;
}
