// Key injection on an X server: key_up of Layout('a') through the key injector, run
// on the main queue and confirmed by a round trip, beside the raw XTestFakeKeyEvent +
// XSync on a connection of its own (target: within 1.5x). The same call made from the
// benchmark's thread, one synchronous hop onto the main queue, is reported too
// (target: within 3x), and for information key_up and the confirmation called from
// the benchmark's thread one after the other (a hop each).
//
// The program enters private mount and network namespaces (it must run as root) with
// its own /tmp, starts Xvfb there, and stops it at the end; without root it only
// prints a note.
#include <cstdio>
#include <mutex>
#include <string>

#include "bench/bench_support.h"
#include "bench/xvfb_support.h"
#include "libs/ovrin/src/macos/macos_impl/macos_impl.h"
#include "libs/port/main_queue/main_queue.h"
#include "libs/port/synthetic_input/synthetic_input.h"

// Last: Xlib's macros (Bool, Status) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

namespace inj = ovrin::macos::macos_impl;

Display* g_raw = nullptr;  // the baseline's own connection
const auto kKey = inj::InputKey::make<"Layout">(U'a');

bool key_up_confirmed() {
  auto& injector = inj::KEY_INJECTOR();
  std::lock_guard lock(injector.lock);
  const auto posted = inj::key_up(injector.get(), kKey);
  port::synthetic_input().confirm();
  return posted && posted->keycode == 38u;
}

void BM_RawXTestKeyUp(benchmark::State& state) {
  for (auto _ : state) {
    XTestFakeKeyEvent(g_raw, 38, False, CurrentTime);
    XSync(g_raw, False);
  }
}

void BM_KeyUpOnMainQueue(benchmark::State& state) {
  bool ok = true;
  port::main_queue().sync([&] {
    for (auto _ : state) ok = key_up_confirmed() && ok;
  });
  if (!ok) state.SkipWithError("the key-up did not reach the server as keycode 38");
}

// One synchronous hop carries the call and its confirmation.
void BM_KeyUpFromAnotherThread(benchmark::State& state) {
  bool ok = true;
  for (auto _ : state) port::main_queue().sync([&] { ok = key_up_confirmed() && ok; });
  if (!ok) state.SkipWithError("the key-up did not reach the server as keycode 38");
}

// key_up and confirm() called from this thread: a hop each.
void BM_KeyUpThenConfirmFromAnotherThread(benchmark::State& state) {
  bool ok = true;
  for (auto _ : state) ok = key_up_confirmed() && ok;
  if (!ok) state.SkipWithError("the key-up did not reach the server as keycode 38");
}

BENCHMARK(BM_RawXTestKeyUp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyUpOnMainQueue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyUpFromAnotherThread)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyUpThenConfirmFromAnotherThread)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!bench::enter_namespaces(why) || !bench::start_xvfb(1, why) ||
      (g_raw = XOpenDisplay(nullptr)) == nullptr) {
    std::printf("key_injection_bench: skipped, no X server of its own (%s; needs root)\n", why.c_str());
    bench::stop_xvfb();
    return 0;
  }
  // The layout's map is built once, before anything is measured.
  if (!key_up_confirmed()) {
    std::printf("key_injection_bench: Layout('a') does not reach the server as keycode 38\n");
    bench::stop_xvfb();
    return 1;
  }
  const int status = bench::run_benchmarks(
      argc, argv,
      {{"key_up on the main queue / raw XTest + XSync", "BM_KeyUpOnMainQueue", "BM_RawXTestKeyUp",
        bench::Measure::RealTime, "target <= 1.50"},
       {"key_up from another thread / raw XTest + XSync", "BM_KeyUpFromAnotherThread",
        "BM_RawXTestKeyUp", bench::Measure::RealTime, "target <= 3.00"},
       {"key_up, then confirm, each from another thread / raw XTest + XSync",
        "BM_KeyUpThenConfirmFromAnotherThread", "BM_RawXTestKeyUp", bench::Measure::RealTime,
        "for information"}});
  XCloseDisplay(g_raw);
  bench::stop_xvfb();
  return status;
}
