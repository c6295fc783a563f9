/*
 * Checks the JSON form of Data from both sides: values must survive writing and reading, and
 * chosen messages must have an exact text. Most tests go through two helpers, one giving the
 * written text and one reading that text back. The exceptions to the round trip have tests of
 * their own: block bytes that stay in the process, floats JSON cannot express, and code points
 * that are no character. The variant order is pinned too, since logs show the index.
 */
#include "src/ipc/data/data.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace libvantorel::ipc {
namespace {

std::string written(const Data& d) {
  std::string out;
  write_data(d, out);
  return out;
}

Data read_back(const Data& d) {
  auto r = read_data(written(d));
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(r) << written(d) << ": " << r.error().message();
  // A failed read has already been recorded; the default value lets the caller go on to its
  // comparison instead of dereferencing an error.
  return r ? *r : Data{};
}

// One value of every variant with content, filled with edge values; each must be
// written and read back to an equal value.
std::vector<Data> samples() {
  using qmz_common::config::Config2;
  Login login;
  login.id = -1;
  // A quote and a backslash, which both need escaping in JSON.
  login.peer_id = "p\"\\";
  login.authorized = login.from_switch = true;
  // Sets the optional parts as well, so that the nested configuration record is tested with
  // content; another sample uses an empty Config2.
  Config2 c2;
  c2.rendezvous_server = "rs:1";
  c2.nat_type = 2;
  c2.serial = -3;
  c2.unlock_pin = "1234";
  c2.trusted_devices = "legacy";
  c2.trusted_devices_v2 = qmz_common::TomlValue::string("00grants");
  c2.socks = Socks5Server{"socks5://h:1", "u", "p\n"};
  c2.options = {{"a", "Y"}, {"b", ""}};
  // UINT64_MAX is above the signed 64-bit range and above 2^53, so a reader going through a signed
  // integer or a double would change it.
  fs::NewWrite nw{"path", -7, 1, {{"a", 0}, {"b", UINT64_MAX}}, true, UINT64_MAX, 3};
  TrustedDeviceRecordId rid{};
  // Only the last byte is set, so a record id that is cut short or reversed would not compare
  // equal.
  rid[31] = 255;
  // 0.5 is exact in binary but -1e-7 is not: the writer must give enough digits for the reader to
  // arrive at the same float.
  Cursor cursor{0.5f, -1e-7f, UINT32_MAX, INT32_MIN, "t"};
  return {
      Data::make<"Login">(login),
      Data::make<"ChatMessage">(ChatMessage{""}),
      Data::make<"SwitchPermission">(SwitchPermission{"x", true}),
      Data::make<"SystemInfo">("info"),
      Data::make<"ClickTime">(std::numeric_limits<std::int64_t>::min()),
      Data::make<"MouseMoveTime">(std::numeric_limits<std::int64_t>::max()),
      Data::make<"UserSid">(UINT32_MAX),
      Data::make<"OnlineStatus">(std::pair<std::int64_t, bool>{7, true}),
      Data::make<"Config">(std::pair<std::string, std::optional<std::string>>{"k", "v"}),
      Data::make<"Options">(OptionMap{{"x", "1"}, {"y", "2"}}),
      Data::make<"Options">(OptionMap{}),
      Data::make<"NatType">(-1),
      Data::make<"ConfirmedKey">(std::pair<ByteList, ByteList>{{0, 255}, {}}),
      Data::make<"RawMessage">(ByteList{1, 2, 3}),
      Data::make<"Socks">(Socks5Server{"h", "", ""}),
      Data::make<"FS">(FS::make<"NewWrite">(nw)),
      Data::make<"FS">(FS::make<"SendConfirm">(ByteList{})),
      Data::make<"FS">(FS::make<"WriteBlock">(fs::WriteBlock{1, 2, {0, 10, 255}, true})),
      Data::make<"SyncConfig">(SyncConfigPayload{{}, c2}),
      Data::make<"SyncConfig">(SyncConfigPayload{{}, Config2{}}),
      Data::make<"ClipboardFileEnabled">(true),
      Data::make<"PrivacyModeState">(std::tuple<std::int32_t, PrivacyModeState, std::string>{
          3, PrivacyModeState::make<"OffUnknown">(), "s"}),
      Data::make<"Keyboard">(DataKeyboard::make<"KeyDown">(InputKey::make<"Layout">(U'€'))),
      Data::make<"Keyboard">(DataKeyboard::make<"KeyUp">(InputKey::make<"Raw">(std::uint16_t{65535}))),
      Data::make<"Keyboard">(DataKeyboard::make<"KeyClick">(InputKey::make<"RightAlt">())),
      Data::make<"KeyboardResponse">(DataKeyboardResponse::make<"GetKeyState">(false)),
      Data::make<"Mouse">(DataMouse::make<"MoveRelative">(INT32_MIN, INT32_MAX)),
      Data::make<"Mouse">(DataMouse::make<"Up">(InputButton::make<"ScrollLeft">())),
      Data::make<"Mouse">(DataMouse::make<"Refresh">()),
      Data::make<"Control">(DataControl::make<"Resolution">(Resolution{-1, 2, -3, 4})),
      Data::make<"Theme">("dark"),
      Data::make<"DataPortableService">(DataPortableService::make<"Mouse">(
          ByteList{1}, -2, "s", UINT32_MAX, true, false)),
      Data::make<"DataPortableService">(DataPortableService::make<"ConnCount">(std::nullopt)),
      Data::make<"SwitchSidesUuid">("a", "b", SwitchSidesUuidAction::make<"Consume">(), std::nullopt),
      Data::make<"FileTransferLog">(StringPair{"a", "b"}),
      Data::make<"ReadJobInitResult">(ReadJobInitResult{1, 2, true, 3, ByteList{9}}),
      Data::make<"AllFilesResult">(AllFilesResult{1, 2, "p", std::unexpected("no")}),
      Data::make<"FileDigestFromCM">(FileDigestFromCM{1, 2, UINT64_MAX, 0, true, -3}),
      Data::make<"FileReadError">(FileReadError{1, 2, "e", 3}),
      Data::make<"VideoConnCount">(UINT64_MAX),
      Data::make<"HwCodecConfig">(std::nullopt),
      Data::make<"TrustedDeviceManagement">(
          TrustedDeviceCommand::make<"Renew">(std::vector<TrustedDeviceRecordId>{rid, rid})),
      Data::make<"TrustedDeviceResponse">(std::expected<TrustedDeviceReply, std::string>(
          TrustedDeviceReply::make<"Devices">("[]"))),
      Data::make<"TrustedDeviceResponse">(
          std::expected<TrustedDeviceReply, std::string>(std::unexpected("bad"))),
      Data::make<"InstallOption">(StringPair{"k", "v"}),
      Data::make<"ControllingSessionCount">(std::uint64_t{0}),
      Data::make<"SocksWs">(std::pair<std::optional<Socks5Server>, std::string>{std::nullopt, "Y"}),
      Data::make<"HasNoActiveConns">(false),
      Data::make<"Whiteboard">(std::pair<std::string, CustomEvent>{
          "w", CustomEvent::make<"Cursor">(cursor)}),
      Data::make<"ControlPermissionsRemoteModify">(std::nullopt),
  };
}

// Runs in two parts: the samples cover variants with content, and the loop over all indices finds
// the ones without content by itself, so a new unit variant is tested with no change here.
TEST(IpcData, EveryVariantReadsBackEqual) {
  for (const Data& d : samples()) EXPECT_EQ(read_back(d), d) << written(d);
  for (std::size_t i = 0; i < Data::count; ++i) {
    // Unit variants: the index says which; the payload is empty.
    Data d;
    bool unit = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == i ? (unit = !json::EnumCases<Data>::has_content<I>(),
                  unit ? (void)d.template emplace<I>() : (void)0)
               : (void)0),
       ...);
    }(std::make_index_sequence<Data::count>{});
    // Variants with content are left to the samples above.
    if (!unit) continue;
    // Doubled braces are fmt's escape for a single one: index 7 expects {"t":"Close"}, with no "c"
    // member at all.
    EXPECT_EQ(written(d), fmt::format("{{\"t\":\"{}\"}}", Data::names[i]));
    EXPECT_EQ(read_back(d), d);
  }
}

// Pins exact texts, which a round trip cannot do: a writer and reader that changed together would
// still agree with each other but not with a peer using the earlier form.
TEST(IpcData, WrittenForms) {
  EXPECT_EQ(written(Data::make<"Close">()), R"({"t":"Close"})");
  EXPECT_EQ(written(Data::make<"SyncConfig">(std::nullopt)), R"({"t":"SyncConfig","c":null})");
  // An absent map is null and an empty one is {}, so the two stay distinct for the receiver.
  EXPECT_EQ(written(Data::make<"Options">(std::nullopt)), R"({"t":"Options","c":null})");
  EXPECT_EQ(written(Data::make<"Options">(OptionMap{})), R"({"t":"Options","c":{}})");
  EXPECT_EQ(written(Data::make<"HasNoActiveConns">(std::nullopt)),
            R"({"t":"HasNoActiveConns","c":null})");
  EXPECT_EQ(written(Data::make<"Theme">("a\nb\"c\x01")), R"({"t":"Theme","c":"a\nb\"c\u0001"})");
  // A variant with several values writes them as an array in order, and the absent optional keeps
  // its place as null.
  EXPECT_EQ(written(Data::make<"SwitchSidesUuid">("a", "b", SwitchSidesUuidAction::make<"Check">(),
                                                  std::nullopt)),
            R"({"t":"SwitchSidesUuid","c":["a","b","Check",null]})");
  EXPECT_EQ(written(Data::make<"SocksWs">(
                std::pair<std::optional<Socks5Server>, std::string>{std::nullopt, "Y"})),
            R"({"t":"SocksWs","c":[null,"Y"]})");
  // The expected type adds an "Ok" wrapper, and a reply without content inside it is a bare
  // string. The nested enums below are different: they repeat the {"t": ...} form.
  EXPECT_EQ(written(Data::make<"TrustedDeviceResponse">(
                std::expected<TrustedDeviceReply, std::string>(TrustedDeviceReply::make<"Done">()))),
            R"({"t":"TrustedDeviceResponse","c":{"Ok":"Done"}})");
  EXPECT_EQ(written(Data::make<"DataPortableService">(DataPortableService::make<"Ping">())),
            R"({"t":"DataPortableService","c":{"t":"Ping"}})");
  EXPECT_EQ(written(Data::make<"PrivacyModeState">(std::tuple<std::int32_t, PrivacyModeState, std::string>{
                7, PrivacyModeState::make<"OffByPeer">(), "s"})),
            R"({"t":"PrivacyModeState","c":[7,{"t":"OffByPeer"},"s"]})");
}

// The block has bytes before writing, yet the text has no member for them.
TEST(IpcData, FileBlockBytesDoNotTravel) {
  FileBlockFromCM block{1, 2, true, 3, qmz_common::Bytes::copy_from(std::string_view("abc"))};
  const Data d = Data::make<"FileBlockFromCM">(block);
  EXPECT_EQ(written(d),
            R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})");
  auto back = read_back(d);
  ASSERT_TRUE(back.is<"FileBlockFromCM">());
  // Equality includes the bytes, so the original must drop its "abc" before it can match the block
  // read back, whose bytes are empty.
  block.data = {};
  EXPECT_EQ(*back.get_if<"FileBlockFromCM">(), block);
}

// JSON has no NaN or infinity. The writer puts null in their place, and the reader refuses null
// for a float, so such a message is written without complaint but lost at the receiver.
TEST(IpcData, NonFiniteCursorIsWrittenAsNullAndNotReadBack) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    const Data d = Data::make<"Whiteboard">(std::pair<std::string, CustomEvent>{
        "s", CustomEvent::make<"Cursor">(Cursor{bad, 1, 0, 0, ""})});
    // The finite y keeps its fraction and is written as 1.0, not 1.
    EXPECT_EQ(written(d),
              R"({"t":"Whiteboard","c":["s",{"t":"Cursor","c":{"t":"Cursor","x":null,"y":1.0,"argb":0,"btns":0,"text":""}}]})");
    auto r = read_data(written(d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: null, expected f32");
  }
}

TEST(IpcData, LayoutKeyThatIsNoCharacterIsWrittenAsReplacement) {
  // The first value is a surrogate and the second lies one past the last code point, 0x10FFFF.
  // Neither has a UTF-8 form, so both are written as U+FFFD, the bytes EF BF BD.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0x110000}}) {
    const Data d = Data::make<"Keyboard">(DataKeyboard::make<"KeyDown">(InputKey::make<"Layout">(bad)));
    EXPECT_EQ(written(d), "{\"t\":\"Keyboard\",\"c\":{\"t\":\"KeyDown\",\"c\":{\"Layout\":\"\xEF\xBF\xBD\"}}}");
    // Only readability is checked: the key comes back as U+FFFD, so it no longer equals the
    // original.
    EXPECT_TRUE(read_data(written(d)));
  }
}

// The number is the variant's position counted from 0, so the last of 61 is 60. Inserting or
// moving a variant shifts the ones behind it and breaks these checks.
TEST(IpcData, KindForLogs) {
  EXPECT_EQ(data_kind(Data::make<"Login">()), "Discriminant(0)");
  EXPECT_EQ(data_kind(Data::make<"SyncConfig">(std::nullopt)), "Discriminant(18)");
  EXPECT_EQ(data_kind(Data::make<"ControlPermissionsRemoteModify">(std::nullopt)),
            "Discriminant(60)");
  EXPECT_EQ(Data::index_of<"SecurityConfigError">, 54u);
  // The nested enums are pinned by size and by a few positions, so an added or removed case shows
  // up here.
  EXPECT_EQ(InputKey::count, 82u);
  EXPECT_EQ(InputKey::index_of<"Layout">, 80u);
  EXPECT_EQ(InputKey::index_of<"F2">, 13u);
  EXPECT_EQ(FS::count, 18u);
  EXPECT_EQ(DataPortableService::count, 11u);
}

TEST(IpcData, ErrorsAreInvalidData) {
  // In turn: no text, a cut object, a missing tag, an array whose tag is a number, and an unknown
  // variant. Syntax faults and content faults must give the same error kind, so callers need only
  // one check.
  for (std::string_view text : {"", "{", "{}", "[1]", "{\"t\":\"Nope\"}"}) {
    auto r = read_data(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), qmz_common::ErrorKind::InvalidData);
    EXPECT_FALSE(r.error().message().empty());
  }
}

}  // namespace
}  // namespace libvantorel::ipc
