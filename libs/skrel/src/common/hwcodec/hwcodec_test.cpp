#include "libs/skrel/src/common/hwcodec/hwcodec.h"

#include <gtest/gtest.h>

#include "libs/qmz_common/src/config/config_test_support.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/toml_file.h"

namespace skrel::common::hwcodec {
namespace {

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
  without_mc.ram_encode[0].mc_name.reset();
  EXPECT_EQ(codec_config_from_json(codec_config_to_pretty_json(kTwoEncoders)), without_mc);
  // Members in any order, unknown and "mc_name" members skipped, arrays of values.
  auto read = codec_config_from_json(
      R"({"ram_decode":[["d","AV1",3,"AV_HWDEVICE_TYPE_CUDA"]],"x":1,"ram_encode":[)"
      R"({"hwdevice":"AV_HWDEVICE_TYPE_NONE","mc_name":"m","priority":0,"format":"VP9","name":"e"}],)"
      R"("signature":18446744073709551615})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->signature, 18446744073709551615u);
  EXPECT_EQ(read->ram_encode[0], (CodecInfo{"e", std::nullopt, CodecFormatKind::VP9, 0,
                                            HwDeviceKind::AV_HWDEVICE_TYPE_NONE}));
  EXPECT_EQ(read->ram_decode[0], (CodecInfo{"d", std::nullopt, CodecFormatKind::AV1, 3,
                                            HwDeviceKind::AV_HWDEVICE_TYPE_CUDA}));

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
  EXPECT_EQ(codec_config_debug(kTwoEncoders),
            "HwCodecConfig { signature: 7, ram_encode: [CodecInfo { name: \"h264_videotoolbox\", "
            "mc_name: Some(\"mc\"), format: H264, priority: -1, hwdevice: "
            "AV_HWDEVICE_TYPE_VIDEOTOOLBOX }, CodecInfo { name: \"hevc \\\"x\\\"\", mc_name: None, "
            "format: H265, priority: 2, hwdevice: AV_HWDEVICE_TYPE_VULKAN }], ram_decode: [] }");
}

class HwCodecCache : public qmz_common::config::testing::ConfigStoreTest {};

TEST_F(HwCodecCache, AppliedRecordIsCachedAndStored) {
  EXPECT_EQ(cached_codec_config(), std::nullopt);
  apply_codec_config_json(*codec_config_to_json(kTwoEncoders));
  HwCodecConfig expected = kTwoEncoders;
  expected.ram_encode[0].mc_name.reset();
  EXPECT_EQ(cached_codec_config(), expected);
  EXPECT_EQ(read_file(qmz_common::config::config_file_path("_hwcodec")),
            "config = '''\n" + codec_config_to_pretty_json(expected) + "'''\n");
  EXPECT_EQ(sink_->count("INFO skrel::common::hwcodec set hwcodec config"), 1u);
  EXPECT_EQ(sink_->count("DEBUG skrel::common::hwcodec HwCodecConfig { signature: 7,"), 1u);

  // Unreadable text applies the default record.
  apply_codec_config_json("{");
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

TEST_F(HwCodecCache, ANameWithTripleQuotesIsStoredAsABasicString) {
  apply_codec_config_json(R"({"signature":0,"ram_encode":[{"name":"a'''b","format":"VP8","priority":0,"hwdevice":"AV_HWDEVICE_TYPE_DRM"}],"ram_decode":[]})");
  auto table = qmz_common::config::load_toml_table(qmz_common::config::config_file_path("_hwcodec"));
  ASSERT_TRUE(table);
  EXPECT_EQ(codec_config_from_json(*(*table)["config"].value<std::string>())->ram_encode[0].name, "a'''b");
}

TEST_F(HwCodecCache, ProbeStartsOnceAndNotWhenDisabledOrSet) {
  ASSERT_TRUE(qmz_common::config::set_option("enable-hwcodec", "N"));
  EXPECT_FALSE(request_codec_probe());
  ASSERT_TRUE(qmz_common::config::set_option("enable-hwcodec", "n"));
  EXPECT_TRUE(request_codec_probe());
  EXPECT_FALSE(request_codec_probe());
}

TEST_F(HwCodecCache, NoProbeOnceARecordWasApplied) {
  apply_codec_config_json("{}");
  EXPECT_FALSE(request_codec_probe());
}

}  // namespace
}  // namespace skrel::common::hwcodec
