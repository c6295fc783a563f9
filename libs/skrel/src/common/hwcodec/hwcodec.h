// The hardware-codec configuration: which hardware encoders and decoders this machine
// can use, as a record that peers hand over as JSON. The process keeps the last one
// applied (CODEC_CONFIG, with CODEC_CONFIG_SET once one was), stores it in the
// "_hwcodec" configuration file (pretty JSON as the TOML string "config") and hands
// out copies. A probe thread may be requested once per process.
//
// JSON: {"signature":n,"ram_encode":[info...],"ram_decode":[info...]}, each info
// {"name":s,"format":"H264"|"H265"|"VP8"|"VP9"|"AV1","priority":n,"hwdevice":
// "AV_HWDEVICE_TYPE_..."}; members in any order, unknown ones skipped, every one
// required; a record may also be an array of its values. `mc_name` never appears.
//
// The probe thread runs this executable with "--check-hwcodec-config" and logs how
// that child ended (this build's service exits at once there, with status 0).
// Errors: unreadable JSON applies the default record; a failed store is logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/qmz_common/src/error/error.h"

namespace skrel::common::hwcodec {

enum class CodecFormatKind : std::int32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

enum class HwDeviceKind : std::uint8_t {
  AV_HWDEVICE_TYPE_NONE,
  AV_HWDEVICE_TYPE_VDPAU,
  AV_HWDEVICE_TYPE_CUDA,
  AV_HWDEVICE_TYPE_VAAPI,
  AV_HWDEVICE_TYPE_DXVA2,
  AV_HWDEVICE_TYPE_QSV,
  AV_HWDEVICE_TYPE_VIDEOTOOLBOX,
  AV_HWDEVICE_TYPE_D3D11VA,
  AV_HWDEVICE_TYPE_DRM,
  AV_HWDEVICE_TYPE_OPENCL,
  AV_HWDEVICE_TYPE_MEDIACODEC,
  AV_HWDEVICE_TYPE_VULKAN,
};

struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;  // in memory only
  CodecFormatKind format = CodecFormatKind::H264;
  std::int32_t priority = 0;
  HwDeviceKind hwdevice = HwDeviceKind::AV_HWDEVICE_TYPE_NONE;
  friend bool operator==(const CodecInfo&, const CodecInfo&) = default;
};

struct HwCodecConfig {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;
  friend bool operator==(const HwCodecConfig&, const HwCodecConfig&) = default;
};

qmz_common::Result<HwCodecConfig> codec_config_from_json(std::string_view json);
// The compact form.
qmz_common::Result<std::string> codec_config_to_json(const HwCodecConfig& config);
// The stored form: one member a line, two spaces per level, ": " after keys.
std::string codec_config_to_pretty_json(const HwCodecConfig& config);
// "HwCodecConfig { signature: 0, ram_encode: [...], ram_decode: [] }".
std::string codec_config_debug(const HwCodecConfig& config);

// Reads (the default record when unreadable), stores, caches, marks as set.
void apply_codec_config_json(std::string json);
std::optional<HwCodecConfig> cached_codec_config();
bool codec_config_was_set();

// Starts the probe thread once per process, unless "enable-hwcodec" is "N" or a
// record was applied; true when this call started it.
bool request_codec_probe();
// Runs the own executable with "--check-hwcodec-config": up to 30 one-second waits
// for its exit, then SIGKILL, 30 ms, and the report lines (target
// skrel::common::hwcodec).
void run_codec_probe_child();

// The steps of a probe (tests give their own: hwcodec_seams.h).
struct CodecProbeSteps {
  std::function<qmz_common::Result<std::filesystem::path>()> own_executable;
  int attempts = 30;
  // Sleeps the whole duration (an interrupted sleep resumes for the rest).
  std::function<void(std::chrono::milliseconds)> sleep;
};
void run_codec_probe_child(const CodecProbeSteps& steps);

namespace detail {

CodecProbeSteps real_codec_probe_steps();

// The process-wide state: the applied record (CODEC_CONFIG and its set flag), the
// probe's once-per-process flag and the steps the probe thread runs.
struct CodecState {
  struct Cache {
    std::mutex record_lock;
    std::optional<HwCodecConfig> record;
    std::mutex set_lock;
    bool set = false;
  } cache;
  std::once_flag probe_once;
  std::mutex probe_steps_lock;
  CodecProbeSteps probe_steps = real_codec_probe_steps();
};
// One for the process in a release (codec_state.cpp); tests link hwcodec_seams.cpp
// instead, which can start it afresh.
CodecState& codec_state();

}  // namespace detail

}  // namespace skrel::common::hwcodec
