// The installer's road through an update image: attach a 64 MiB, 2,000-file bundle
// image read-only, copy the bundle out, detach, and walk the copy with
// check_bundle_tree; beside `cp -a` of the same tree from a plain directory (target:
// within 3x). Runs as root in a private mount namespace with its own /tmp; the image
// is a squashfs file system made with mksquashfs at the start.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "libs/port/command/command.h"
#include "libs/port/disk_image/disk_image.h"
#include "src/platform/macos/update_bundle.h"
#include "src/platform/macos/verified_dmg/verified_dmg.h"

namespace {

namespace fs = std::filesystem;
namespace macos = libvantorel::platform::macos;

constexpr int kFiles = 2000;
constexpr std::size_t kBytes = 64u << 20;
const std::string kRoot = "/tmp/bench-image";
const std::string kTree = kRoot + "/tree";  // holds Vantorel.app
const std::string kImage = kRoot + "/update.dmg";
const std::string kOut = kRoot + "/out";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "update_image_bench: %s\n", what.c_str());
  std::exit(1);
}

void run_or_die(const std::vector<std::string>& argv) {
  auto r = port::run_captured(argv);
  if (!r || !r->status.success()) die(argv[0] + " failed: " + (r ? r->err : r.error().message()));
}

void make_fixture() {
  if (::unshare(CLONE_NEWNS) != 0) die("unshare (the benchmark needs root)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount --make-rprivate");
  if (::mount("bench", "/tmp", "tmpfs", 0, "mode=1777") != 0) die("mount tmpfs /tmp");
  const fs::path app = fs::path(kTree) / "Vantorel.app" / "Contents";
  std::mt19937_64 rng(7);
  std::string data(kBytes / kFiles, '\0');
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = app / (i % 2 ? "Resources" : "Frameworks/X.framework/Versions/A") / std::to_string(i % 40);
    fs::create_directories(dir);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary).write(data.data(), data.size());
  }
  fs::create_symlink("A", app / "Frameworks/X.framework/Versions/Current");
  // 1 MiB blocks, the largest squashfs has: fewer, longer reads through the loop device.
  run_or_die({"/usr/bin/mksquashfs", kTree, kImage, "-all-root", "-b", "1M", "-noappend", "-quiet", "-no-progress"});
}

void remove_out() {
  std::error_code ec;
  fs::remove_all(kOut, ec);
}

void BM_AttachCopyDetachCheck(benchmark::State& state) {
  for (auto _ : state) {
    auto mount_dir = macos::mount_dmg(kImage);
    if (!mount_dir) die(mount_dir.error().message());
    auto copied = port::copy_tree(*mount_dir + "/Vantorel.app", kOut);
    if (!copied || !copied->status.success()) die("copy out failed");
    if (auto detached = macos::detach_dmg(*mount_dir); !detached) die(detached.error().message());
    if (auto checked = macos::check_bundle_tree(kOut); !checked) die(checked.error().message());
    state.PauseTiming();
    remove_out();
    state.ResumeTiming();
  }
}

void BM_CpA(benchmark::State& state) {
  for (auto _ : state) {
    run_or_die({"/usr/bin/cp", "-a", kTree + "/Vantorel.app", kOut});
    state.PauseTiming();
    remove_out();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_AttachCopyDetachCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpA)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  make_fixture();
  return bench::run_benchmarks(
      argc, argv, {{"image road / cp -a", "BM_AttachCopyDetachCheck/real_time", "BM_CpA/real_time", bench::Measure::RealTime, "target <= 3.00"}});
}
