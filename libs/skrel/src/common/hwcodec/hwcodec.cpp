/*
 * Converts codec records between JSON, log text and the stored file, keeps the applied one in a
 * cache, and runs the child process behind a probe. apply_codec_config_json parses, logs, stores
 * and then fills the cache, whose record and set flag have separate locks. Readers test the flag
 * first, so the record must be in place before the flag is raised. request_codec_probe refuses
 * once that flag is up, and otherwise starts a detached thread that copies its steps from the
 * shared state and works from the copy.
 */
#include "libs/skrel/src/common/hwcodec/hwcodec.h"

#include <time.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "libs/port/child_process/child_process.h"
#include "libs/port/process/process.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/toml_file.h"
#include "libs/qmz_common/src/json/codec.h"
#include "libs/qmz_common/src/log/log.h"

namespace skrel::common::hwcodec {

namespace json = qmz_common::json;

namespace {

constexpr std::string_view kTarget = "skrel::common::hwcodec";

// Indexed by enumerator value, so the order must match CodecFormatKind; the names are also the
// JSON spelling, and changing one makes stored records unreadable.
constexpr std::array<std::string_view, 5> kFormatNames = {"H264", "H265", "VP8", "VP9", "AV1"};
constexpr std::array<std::string_view, 12> kDeviceNames = {
    "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",   "AV_HWDEVICE_TYPE_CUDA",
    "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",   "AV_HWDEVICE_TYPE_QSV",
    "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA", "AV_HWDEVICE_TYPE_DRM",
    "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN"};

// The index is not range-checked: k must be a declared enumerator.
std::string_view name_of(CodecFormatKind k) { return kFormatNames[static_cast<std::size_t>(k)]; }
std::string_view name_of(HwDeviceKind k) { return kDeviceNames[static_cast<std::size_t>(k)]; }

// A unit-only enum written as its variant name.
template <class E, std::size_t N, const std::array<std::string_view, N>& Names>
struct NamedEnumCodec {
  static void write(std::string& out, E v) { json::write_string(out, Names[static_cast<std::size_t>(v)]); }
  // The position in Names becomes the enumerator, the inverse of write: "VP9" is found at index 3
  // and gives CodecFormatKind::VP9.
  static json::Status read(json::ValueRef in, E& out) {
    if (!in.is_string()) return json::invalid_type(in, "a variant name");
    auto index = json::find_variant(in.string(), Names);
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<E>(*index);
    return {};
  }
};
using FormatCodec = NamedEnumCodec<CodecFormatKind, 5, kFormatNames>;
using DeviceCodec = NamedEnumCodec<HwDeviceKind, 12, kDeviceNames>;

// Looked up on each call rather than kept in a static, so a state swapped in by a test is the one
// used.
detail::CodecState::Cache& CODEC_CONFIG() { return detail::codec_state().cache; }

void pretty_info(std::string& out, const CodecInfo& info) {
  out += "    {\n      \"name\": ";
  json::write_string(out, info.name);
  out += ",\n      \"format\": ";
  json::write_string(out, name_of(info.format));
  out += ",\n      \"priority\": ";
  json::write_int(out, info.priority);
  out += ",\n      \"hwdevice\": ";
  json::write_string(out, name_of(info.hwdevice));
  out += "\n    }";
}

// An empty list stays on one line as "[]"; otherwise each element ends its own line, with a comma
// after all but the last.
void pretty_list(std::string& out, std::string_view key, const std::vector<CodecInfo>& list) {
  out += fmt::format("  \"{}\": ", key);
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    pretty_info(out, list[i]);
    out += i + 1 < list.size() ? ",\n" : "\n";
  }
  out += "  ]";
}

std::string debug_list(const std::vector<CodecInfo>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = list[i];
    std::string name;
    json::write_string(name, c.name);
    std::string mc = "None";
    if (c.mc_name) {
      mc.clear();
      json::write_string(mc, *c.mc_name);
      mc = "Some(" + mc + ")";
    }
    out += fmt::format("{}CodecInfo {{ name: {}, mc_name: {}, format: {}, priority: {}, hwdevice: {} }}",
                       i ? ", " : "", name, mc, name_of(c.format), c.priority, name_of(c.hwdevice));
  }
  return out + "]";
}

// A multi-line literal string where the text allows one, else a basic string.
std::string stored_file_text(const std::string& pretty) {
  // Three single quotes inside the text would close the literal early. A literal keeps the JSON's
  // backslashes as they are, and TOML drops the newline right after the opening quotes, so the
  // value read back starts at "{".
  if (pretty.find("'''") == std::string::npos) return "config = '''\n" + pretty + "'''\n";
  qmz_common::config::TomlWriter w;
  w.string("config", pretty);
  return w.take();
}

}  // namespace

// The pointer only selects the overload by type. The field order is also the order of the array
// form, as in ["d","AV1",3,"AV_HWDEVICE_TYPE_CUDA"]; mc_name is not listed, so it is neither
// written nor read.
constexpr auto json_record(const CodecInfo*) {
  return json::record("CodecInfo", json::field("name", &CodecInfo::name),
                      json::field<FormatCodec>("format", &CodecInfo::format),
                      json::field("priority", &CodecInfo::priority),
                      json::field<DeviceCodec>("hwdevice", &CodecInfo::hwdevice));
}
constexpr auto json_record(const HwCodecConfig*) {
  return json::record("HwCodecConfig", json::field("signature", &HwCodecConfig::signature),
                      json::field("ram_encode", &HwCodecConfig::ram_encode),
                      json::field("ram_decode", &HwCodecConfig::ram_decode));
}

qmz_common::Result<HwCodecConfig> codec_config_from_json(std::string_view text) {
  return json::from_json<HwCodecConfig>(text);
}

qmz_common::Result<std::string> codec_config_to_json(const HwCodecConfig& config) {
  return json::to_json(config);
}

std::string codec_config_to_pretty_json(const HwCodecConfig& config) {
  std::string out = fmt::format("{{\n  \"signature\": {},\n", config.signature);
  pretty_list(out, "ram_encode", config.ram_encode);
  out += ",\n";
  pretty_list(out, "ram_decode", config.ram_decode);
  out += "\n}";
  return out;
}

std::string codec_config_debug(const HwCodecConfig& config) {
  return fmt::format("HwCodecConfig {{ signature: {}, ram_encode: {}, ram_decode: {} }}",
                     config.signature, debug_list(config.ram_encode), debug_list(config.ram_decode));
}

void apply_codec_config_json(std::string text) {
  HwCodecConfig config = codec_config_from_json(text).value_or(HwCodecConfig{});
  LOG_INFO(kTarget, "set hwcodec config");
  LOG_DEBUG(kTarget, "{}", codec_config_debug(config));
  // A failed store is logged by the configuration store; the cache is updated anyway.
  (void)qmz_common::config::store_config_file_text(
      "_hwcodec", stored_file_text(codec_config_to_pretty_json(config)));
  auto& cache = CODEC_CONFIG();
  {
    // The record goes in before the flag: raised first, the flag would let cached_codec_config
    // return an empty or outdated record as the applied one.
    std::lock_guard lock(cache.record_lock);
    cache.record = std::move(config);
  }
  std::lock_guard lock(cache.set_lock);
  cache.set = true;
}

bool codec_config_was_set() {
  auto& cache = CODEC_CONFIG();
  std::lock_guard lock(cache.set_lock);
  return cache.set;
}

// The two locks are taken one after the other, so an apply running in between may replace the
// record, and the newer one is returned. The copy is made while record_lock is still held.
std::optional<HwCodecConfig> cached_codec_config() {
  if (!codec_config_was_set()) return std::nullopt;
  auto& cache = CODEC_CONFIG();
  std::lock_guard lock(cache.record_lock);
  return cache.record;
}

bool request_codec_probe() {
  // Only the exact text "N" disables the probe; "n" does not. Returning here leaves probe_once
  // unused, so a later call can still start the probe.
  if (qmz_common::config::get_option("enable-hwcodec") == "N") return false;
  if (codec_config_was_set()) return false;
  bool started = false;
  std::call_once(detail::codec_state().probe_once, [&] {
    // Nothing joins this thread, and its lambda captures nothing, so it does not depend on this
    // call's frame.
    std::thread([] { run_codec_probe_child(); }).detach();
    started = true;
  });
  return started;
}

namespace {

constexpr const char* kProbeLog = "skrel::common::hwcodec";

void sleep_fully(std::chrono::milliseconds ms) {
  // Splits into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns. On EINTR
  // nanosleep leaves the unslept rest in left, which the next round uses.
  timespec left{static_cast<time_t>(ms.count() / 1000), static_cast<long>(ms.count() % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

CodecProbeSteps detail::real_codec_probe_steps() {
  return {[] { return port::current_executable(); }, 30, &sleep_fully};
}

void run_codec_probe_child() {
  CodecProbeSteps steps;
  {
    auto& state = detail::codec_state();
    std::lock_guard lock(state.probe_steps_lock);
    // Copied so that the lock is released before the probe, which can last over 30 seconds;
    // set_codec_probe_steps takes the same lock.
    steps = state.probe_steps;
  }
  run_codec_probe_child(steps);
}

void run_codec_probe_child(const CodecProbeSteps& steps) {
  const auto exe = steps.own_executable();
  // A path such as "/" has no file name and ends the probe before anything is spawned.
  if (!exe || !exe->has_filename()) return;
  auto child = port::ChildProcess::spawn(*exe, {"--check-hwcodec-config"});
  if (!child) return;
  std::optional<port::ExitStatus> status;
  for (int attempt = 0; attempt < steps.attempts && !status; ++attempt) {
    // The sleep comes before the poll, so even a child that exits at once is reported after a full
    // second.
    steps.sleep(std::chrono::seconds(1));
    auto polled = child->try_wait();
    if (polled) {
      // Any other polling error leaves status empty and is retried on the next attempt.
      status = *polled;
    } else if (polled.error().os_code() == ECHILD) {
      // No longer our child: nothing may be signalled or waited for under its pid.
      LOG_ERROR(kProbeLog, "Check hwcodec config, error attempting to wait: {}", polled.error().message());
      return;
    }
  }
  // Reached without a status when the attempts ran out. A child whose status was collected is not
  // signalled, since its pid may already belong to another process.
  if (!status) {
    if (auto killed = child->kill(); !killed) qmz_common::log::log_only(killed.error().message(), kProbeLog);
  }
  steps.sleep(std::chrono::milliseconds(30));
  if (status) {
    LOG_INFO(kProbeLog, "Check hwcodec config, exit with: {}", status->text());
    return;
  }
  // Collects the killed child; an empty result means that its end is not visible yet.
  auto polled = child->try_wait();
  if (!polled) {
    LOG_ERROR(kProbeLog, "Check hwcodec config, error attempting to wait: {}", polled.error().message());
    return;
  }
  if (*polled) {
    LOG_INFO(kProbeLog, "Check hwcodec config, exit with: {}", (*polled)->text());
    return;
  }
  LOG_INFO(kProbeLog, "Check hwcodec config, status not ready yet, let's really wait");
  // This wait has no time limit, so the thread stays here until the child has ended.
  const auto waited = child->wait();
  LOG_INFO(kProbeLog, "Check hwcodec config, wait result: {}",
           waited ? waited->text() : "error: " + waited.error().message());
}

}  // namespace skrel::common::hwcodec
