/*
 * Checks the codec record's text forms, the cache with its stored file, and the probe's handling
 * of its child process. The cache tests run on a fresh codec state over a test configuration
 * store, with probe steps that end before spawning. The probe tests call run_codec_probe_child
 * directly with a shell script as the executable, then compare the requested sleeps and the
 * captured log lines. The recorded sleeps show which path was taken: one 1000 for each poll, and a
 * 30 only when the probe got past the polling loop.
 */
#include "libs/skrel/src/common/hwcodec/hwcodec.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "libs/port/child_process/child_process.h"

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/toml_file.h"
#include "libs/qmz_common/src/log/capture_sink.h"
#include "libs/skrel/src/common/hwcodec/hwcodec_seams.h"

#include <unistd.h>

#include <fstream>

namespace skrel::common::hwcodec {
namespace {

// Covers the awkward values at once: a negative priority, quotes inside a name, mc_name both
// present and absent, and an empty list.
const HwCodecConfig kTwoEncoders{
    7,
    {{"h264_videotoolbox", "mc", CodecFormatKind::H264, -1, HwDeviceKind::AV_HWDEVICE_TYPE_VIDEOTOOLBOX},
     {"hevc \"x\"", std::nullopt, CodecFormatKind::H265, 2, HwDeviceKind::AV_HWDEVICE_TYPE_VULKAN}},
    {}};

TEST(HwCodecJson, CompactAndPrettyForms) {
  EXPECT_EQ(codec_config_to_json(HwCodecConfig{}), R"({"signature":0,"ram_encode":[],"ram_decode":[]})");
  EXPECT_EQ(codec_config_to_json(kTwoEncoders),
            R"({"signature":7,"ram_encode":[{"name":"h264_videotoolbox","format":"H264","priority":-1,)"
            R"("hwdevice":"AV_HWDEVICE_TYPE_VIDEOTOOLBOX"},{"name":"hevc \"x\"","format":"H265",)"
            R"("priority":2,"hwdevice":"AV_HWDEVICE_TYPE_VULKAN"}],"ram_decode":[]})");
  EXPECT_EQ(codec_config_to_pretty_json(kTwoEncoders),
            "{\n"
            "  \"signature\": 7,\n"
            "  \"ram_encode\": [\n"
            "    {\n"
            "      \"name\": \"h264_videotoolbox\",\n"
            "      \"format\": \"H264\",\n"
            "      \"priority\": -1,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VIDEOTOOLBOX\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"hevc \\\"x\\\"\",\n"
            "      \"format\": \"H265\",\n"
            "      \"priority\": 2,\n"
            "      \"hwdevice\": \"AV_HWDEVICE_TYPE_VULKAN\"\n"
            "    }\n"
            "  ],\n"
            "  \"ram_decode\": []\n"
            "}");
}

TEST(HwCodecJson, ReadsEitherLayoutAndLeavesMcNameOut) {
  HwCodecConfig without_mc = kTwoEncoders;
  // JSON does not carry mc_name, so the round trip loses it and the expected record must drop it
  // too.
  without_mc.ram_encode[0].mc_name.reset();
  EXPECT_EQ(codec_config_from_json(codec_config_to_pretty_json(kTwoEncoders)), without_mc);
  // Members in any order, unknown and "mc_name" members skipped, arrays of values.
  auto read = codec_config_from_json(
      R"({"ram_decode":[["d","AV1",3,"AV_HWDEVICE_TYPE_CUDA"]],"x":1,"ram_encode":[)"
      R"({"hwdevice":"AV_HWDEVICE_TYPE_NONE","mc_name":"m","priority":0,"format":"VP9","name":"e"}],)"
      R"("signature":18446744073709551615})");
  ASSERT_TRUE(read) << read.error().message();
  // 18446744073709551615 is 2^64 - 1, the largest signature the field can hold.
  EXPECT_EQ(read->signature, 18446744073709551615u);
  EXPECT_EQ(read->ram_encode[0], (CodecInfo{"e", std::nullopt, CodecFormatKind::VP9, 0,
                                            HwDeviceKind::AV_HWDEVICE_TYPE_NONE}));
  EXPECT_EQ(read->ram_decode[0], (CodecInfo{"d", std::nullopt, CodecFormatKind::AV1, 3,
                                            HwDeviceKind::AV_HWDEVICE_TYPE_CUDA}));

  // In order: no JSON at all, a missing member, a duplicate member, a format in the wrong case, an
  // array one value short, and a negative number for the unsigned signature.
  for (const char* bad : {
           "not json",
           R"({"signature":0,"ram_encode":[]})",
           R"({"signature":0,"ram_encode":[],"ram_decode":[],"ram_decode":[]})",
           R"({"signature":0,"ram_encode":[{"name":"e","format":"h264","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}],"ram_decode":[]})",
           R"({"signature":0,"ram_encode":[["e","H264",0]],"ram_decode":[]})",
           R"({"signature":-1,"ram_encode":[],"ram_decode":[]})",
       })
    EXPECT_FALSE(codec_config_from_json(bad)) << bad;
  EXPECT_EQ(codec_config_from_json(R"({"signature":0,"ram_encode":[["e","H264",0]],"ram_decode":[]})")
                .error()
                .message(),
            "invalid length 3, expected struct CodecInfo with 4 elements");
}

TEST(HwCodecJson, DebugRenderingNamesEveryField) {
  // Unlike the JSON, this form shows mc_name; names are quoted and escaped, while enum values
  // appear bare.
  EXPECT_EQ(codec_config_debug(kTwoEncoders),
            "HwCodecConfig { signature: 7, ram_encode: [CodecInfo { name: \"h264_videotoolbox\", "
            "mc_name: Some(\"mc\"), format: H264, priority: -1, hwdevice: "
            "AV_HWDEVICE_TYPE_VIDEOTOOLBOX }, CodecInfo { name: \"hevc \\\"x\\\"\", mc_name: None, "
            "format: H265, priority: 2, hwdevice: AV_HWDEVICE_TYPE_VULKAN }], ram_decode: [] }");
}

// Each case starts with the process's codec state afresh; a probe thread finds no
// executable and ends silently.
class HwCodecCache : public qmz_common::config::testing::ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    // The reset must come before the steps are set: they live in the current state, so in the
    // other order they would stay behind in the replaced one.
    reset_codec_state();
    set_codec_probe_steps({[]() -> qmz_common::Result<std::filesystem::path> { return std::filesystem::path("/"); },
                           30, [](std::chrono::milliseconds) {}});
  }
};

TEST_F(HwCodecCache, AppliedRecordIsCachedAndStored) {
  EXPECT_EQ(cached_codec_config(), std::nullopt);
  apply_codec_config_json(*codec_config_to_json(kTwoEncoders));
  HwCodecConfig expected = kTwoEncoders;
  expected.ram_encode[0].mc_name.reset();
  EXPECT_EQ(cached_codec_config(), expected);
  // Compares the whole file, so the layout of the pretty form and the literal string around it are
  // both fixed by this test.
  EXPECT_EQ(read_file(qmz_common::config::config_file_path("_hwcodec")),
            "config = '''\n" + codec_config_to_pretty_json(expected) + "'''\n");
  EXPECT_EQ(sink_->count("INFO skrel::common::hwcodec set hwcodec config"), 1u);
  EXPECT_EQ(sink_->count("DEBUG skrel::common::hwcodec HwCodecConfig { signature: 7,"), 1u);

  // Unreadable text applies the default record.
  apply_codec_config_json("{");
  // The default record replaces the earlier one and still counts as applied: the result is a
  // record with signature 0, not nullopt.
  EXPECT_EQ(cached_codec_config(), HwCodecConfig{});
  EXPECT_EQ(read_file(qmz_common::config::config_file_path("_hwcodec")),
            "config = '''\n{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}'''\n");
}

TEST_F(HwCodecCache, AFailedStoreIsLoggedAndTheCacheStillUpdated) {
  block_saves();
  apply_codec_config_json(R"({"signature":5,"ram_encode":[],"ram_decode":[]})");
  EXPECT_EQ(sink_->count("ERROR qmz_common::config Failed to store _hwcodec config: "), 1u);
  EXPECT_EQ(cached_codec_config()->signature, 5u);
}

// The quotes in a'''b would end a literal string, so the text takes the other branch of
// stored_file_text. Reading it back through the TOML loader and the JSON reader shows that both
// layers of escaping undo each other.
TEST_F(HwCodecCache, ANameWithTripleQuotesIsStoredAsABasicString) {
  apply_codec_config_json(R"({"signature":0,"ram_encode":[{"name":"a'''b","format":"VP8","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_DRM"}],"ram_decode":[]})");
  auto table = qmz_common::config::load_toml_table(qmz_common::config::config_file_path("_hwcodec"));
  ASSERT_TRUE(table);
  EXPECT_EQ(codec_config_from_json(*(*table)["config"].value<std::string>())->ram_encode[0].name, "a'''b");
}

// The order matters: the refusal under "N" must not use up the once-per-process start, so the next
// call, under "n", still succeeds and only the third is refused by the once flag.
TEST_F(HwCodecCache, ProbeStartsOnceAndNotWhenDisabledOrSet) {
  ASSERT_TRUE(qmz_common::config::set_option("enable-hwcodec", "N"));
  EXPECT_FALSE(request_codec_probe());
  ASSERT_TRUE(qmz_common::config::set_option("enable-hwcodec", "n"));
  EXPECT_TRUE(request_codec_probe());
  EXPECT_FALSE(request_codec_probe());
}

TEST_F(HwCodecCache, NoProbeOnceARecordWasApplied) {
  // "{}" lacks the required members, so the default record is applied; that alone is enough to
  // block the probe.
  apply_codec_config_json("{}");
  EXPECT_FALSE(request_codec_probe());
}

// Probes of a script standing in for the executable, with a recorded sleep.
struct Probe {
  explicit Probe(const std::string& body, int attempts = 30) {
    // A writable array, because mkdtemp replaces the X's in place with the name of the directory
    // it creates.
    char dir[] = "/tmp/probe.XXXXXX";
    path = std::string(::mkdtemp(dir)) + "/child";
    // The stream is a temporary, closed at the end of this statement; a script still open for
    // writing could fail to execute with ETXTBSY.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    // Both lambdas hold this, so the steps must not be used after the Probe is gone or through a
    // copy of it.
    steps = {[this]() -> qmz_common::Result<std::filesystem::path> { return path; }, attempts,
             [this](std::chrono::milliseconds ms) {
               sleeps.push_back(ms.count());
               // Long enough for the script to run; the probe's own second is not needed.
               std::this_thread::sleep_for(std::chrono::milliseconds(ms.count() >= 1000 ? 200 : 1));
             }};
  }
  ~Probe() { std::filesystem::remove_all(path.parent_path()); }
  std::vector<std::string> lines() const { return log.sink->matching("Check hwcodec config"); }
  std::filesystem::path path;
  CodecProbeSteps steps;
  std::vector<long> sleeps;
  qmz_common::log::CaptureLog log;
};

TEST(CodecProbe, AChildThatExitsAtOnce) {
  // The script exits with 3 only when the flag is its sole argument and with 1 otherwise, so
  // status 3 in the log also proves the command line.
  Probe probe("[ \"$1\" = --check-hwcodec-config ] && [ $# = 1 ] && exit 3; exit 1");
  run_codec_probe_child(probe.steps);
  EXPECT_EQ(probe.sleeps, (std::vector<long>{1000, 30}));
  EXPECT_EQ(probe.lines(), std::vector<std::string>{"INFO skrel::common::hwcodec Check hwcodec config, exit with: exit status: 3"});
}

TEST(CodecProbe, AChildThatHangsIsKilledAfterTheLastAttempt) {
  // With exec the shell becomes the sleep itself, so SIGKILL hits the sleeping process and leaves
  // no orphan behind.
  Probe probe("exec sleep 100", 3);
  run_codec_probe_child(probe.steps);
  // Three polls use up the three attempts; the 30 follows the kill.
  EXPECT_EQ(probe.sleeps, (std::vector<long>{1000, 1000, 1000, 30}));
  const auto lines = probe.lines();
  ASSERT_FALSE(lines.empty());
  // Normally the kill is seen after 30 ms; otherwise the wait reports it.
  if (lines.size() == 1)
    EXPECT_EQ(lines[0], "INFO skrel::common::hwcodec Check hwcodec config, exit with: signal: 9 (SIGKILL)");
  else
    EXPECT_EQ(lines.back(), "INFO skrel::common::hwcodec Check hwcodec config, wait result: signal: 9 (SIGKILL)");
}

// Covers both early returns, a failed lookup of the path and a failed spawn. The empty list of
// sleeps shows that the polling loop was not entered.
TEST(CodecProbe, NoExecutableOrOneThatCannotStartEndsSilently) {
  Probe probe("exit 0");
  probe.steps.own_executable = []() -> qmz_common::Result<std::filesystem::path> {
    return qmz_common::fail("no executable");
  };
  run_codec_probe_child(probe.steps);
  probe.steps.own_executable = []() -> qmz_common::Result<std::filesystem::path> {
    return std::filesystem::path("/nonexistent/child");
  };
  run_codec_probe_child(probe.steps);
  EXPECT_TRUE(probe.sleeps.empty());
  EXPECT_TRUE(probe.lines().empty());
}

// With SIGCHLD ignored no exit status is kept, so polling the ended child fails with ECHILD, which
// must end the probe at once.
TEST(CodecProbe, AChildReapedElsewhereEndsTheProbeWithoutASignal) {
  std::signal(SIGCHLD, SIG_IGN);  // the system reaps every child itself
  // The child lives a moment, so that it is started and held before the system reaps it.
  Probe probe("sleep 0.05; exit 0");
  run_codec_probe_child(probe.steps);
  // The disposition holds for the whole process; left ignored, it would keep later tests from
  // reading their children's statuses.
  std::signal(SIGCHLD, SIG_DFL);
  // One wait per second until the child is gone (one, unless the machine is slow).
  ASSERT_FALSE(probe.sleeps.empty());
  // A 30 here would mean that the probe had gone on to the kill stage instead of returning from
  // the loop.
  for (long ms : probe.sleeps) EXPECT_EQ(ms, 1000);
  const auto lines = probe.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR skrel::common::hwcodec Check hwcodec config, error attempting to wait: "))
      << lines[0];
}

// A true first value selects the exit code text; otherwise the third value is the signal number,
// and a true last value adds the core dump note.
TEST(CodecProbe, StatusTexts) {
  EXPECT_EQ((port::ExitStatus{true, 0, 0, false}.text()), "exit status: 0");
  EXPECT_EQ((port::ExitStatus{false, 0, 15, false}.text()), "signal: 15 (SIGTERM)");
  EXPECT_EQ((port::ExitStatus{false, 0, 6, true}.text()), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace skrel::common::hwcodec
