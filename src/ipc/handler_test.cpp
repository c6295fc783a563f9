/*
 * Feeds single messages to handle_ipc_message and checks the replies, the process-wide config and
 * server state left behind, and the captured log. handle gives the list of replies a message
 * caused, and answer gives a single one. Many replies are compared as JSON text, where "t" is the
 * variant's name and "c" its payload. Steps inside a test build on the state left by the steps
 * before them, and log counts add up until the log is cleared, so their order matters.
 */
#include "src/ipc/handler.h"

#include <set>

#include "libs/qmz_common/src/config/config.h"
#include "libs/qmz_common/src/config/config2.h"
#include "libs/qmz_common/src/config/key_pair.h"
#include "libs/qmz_common/src/config/local_config.h"
#include "libs/qmz_common/src/config/options.h"
#include "libs/qmz_common/src/config/rendezvous.h"
#include "libs/qmz_common/src/config/socks.h"
#include "libs/skrel/src/common/hwcodec/hwcodec.h"
#include "src/common/username.h"
#include "src/ipc/handler_test_support.h"
#include "src/server/connection_state.h"
#include "src/server/restart_options.h"

namespace libvantorel::ipc {
namespace {

namespace config = qmz_common::config;
using config::Socks5Server;

class Handler : public testing::HandlerTest {};

// Every variant in its default form (Close aside: it ends the process): exactly the
// branches that answer do, each with its own kind, and nothing else is sent.
TEST_F(Handler, OnlyTheAnsweringBranchesReply) {
  // A variant that is not listed must stay silent, so a new branch that answers the default form
  // has to be added here. WaylandScreencastRestoreToken is left out because its default form
  // carries neither "get" nor "clear" as the command.
  const std::set<std::string_view> answering = {
      "SystemInfo", "ClickTime", "MouseMoveTime", "OnlineStatus", "Config", "Options", "NatType",
      "ConfirmedKey", "Socks", "SyncConfig", "SwitchSidesRequest", "SwitchSidesUuid",
      "VideoConnCount", "HwCodecConfig", "SocksWs", "HasNoActiveConns",
      "ControlPermissionsRemoteModify", "TrustedDeviceManagement"};
  for (Data& data : testing::every_variant()) {
    if (data.is<"Close">()) continue;
    // The name is copied into a string first, because the message is moved into handle two lines
    // further down and the name is still needed afterwards.
    const std::string name(data.name());
    SCOPED_TRACE(name);
    const auto replies = handle(std::move(data));
    if (!answering.contains(name)) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    // The trusted-device request is the one kind whose reply goes under another name.
    EXPECT_EQ(replies[0].name(), name == "TrustedDeviceManagement" ? "TrustedDeviceResponse" : name);
  }
}

// Silent does not mean without effect. Some entries carry a value where a question would be empty,
// "Get" misses the command by its capital letter, and the Socks, ControllingSessionCount and
// HwCodecConfig entries are writes that send no confirmation.
TEST_F(Handler, PayloadFormsWithoutABranchAreSilent) {
  const std::vector<Data> silent = {
      Data::make<"SocksWs">(std::pair(std::optional<Socks5Server>(), std::string("Y"))),
      Data::make<"ConfirmedKey">(std::pair(ByteList{1}, ByteList{2})),
      Data::make<"HasNoActiveConns">(true),
      Data::make<"VideoConnCount">(std::uint64_t{3}),
      Data::make<"SwitchSidesUuid">("x", "id", SwitchSidesUuidAction::make<"Check">(), true),
      Data::make<"WaylandScreencastRestoreToken">("k", "Get"),
      Data::make<"Socks">(Socks5Server{"", "", ""}),
      Data::make<"ControllingSessionCount">(std::uint64_t{1}),
      Data::make<"HwCodecConfig">(std::string("{}")),
  };
  for (const Data& d : silent) EXPECT_TRUE(handle(d).empty()) << json(d);
  // These are answered whatever payload they carry.
  EXPECT_EQ(answer(Data::make<"NatType">(7)).name(), "NatType");
  // The values sent, a latency of 1 and a confirmed key, do not turn the message into a write; the
  // reply has the same kind as for an empty question.
  EXPECT_EQ(answer(Data::make<"OnlineStatus">(std::pair(std::int64_t{1}, true))).name(), "OnlineStatus");
  EXPECT_EQ(answer(Data::make<"SystemInfo">(std::string("x"))).name(), "SystemInfo");
}

TEST_F(Handler, QueriesAnswerWithTheStoredValues) {
  ASSERT_TRUE(config::set_nat_type(2));
  EXPECT_EQ(json(answer(Data::make<"NatType">(std::nullopt))), R"({"t":"NatType","c":2})");

  // With no latency recorded and no key confirmed the answer is 0 and false, not null.
  EXPECT_EQ(json(answer(Data::make<"OnlineStatus">(std::nullopt))), R"({"t":"OnlineStatus","c":[0,false]})");
  // The reply takes the largest latency in the table: of 1200 and -1 it reports 1200.
  config::RENDEZVOUS_LATENCIES().table = {{"a", 1200}, {"b", -1}};
  config::set_key_confirmed(true);
  EXPECT_EQ(json(answer(Data::make<"OnlineStatus">(std::nullopt))), R"({"t":"OnlineStatus","c":[1200,true]})");

  EXPECT_EQ(json(answer(Data::make<"Socks">(std::nullopt))), R"({"t":"Socks","c":null})");
  // A missing proxy is null, but an unset websocket option is an empty string.
  EXPECT_EQ(json(answer(Data::make<"SocksWs">(std::nullopt))), R"({"t":"SocksWs","c":[null,""]})");
  ASSERT_TRUE(config::set_socks(Socks5Server{"socks5://p:1080", "u", "pw"}));
  ASSERT_TRUE(config::set_option("allow-websocket", "Y"));
  EXPECT_EQ(json(answer(Data::make<"SocksWs">(std::nullopt))),
            R"({"t":"SocksWs","c":[{"proxy":"socks5://p:1080","username":"u","password":"pw"},"Y"]})");

  // This key is placed in the default settings and not among the stored options, so finding it in
  // the reply shows that defaults are merged in.
  put(config::DEFAULT_SETTINGS, "from-default", "d");
  auto options = answer(Data::make<"Options">(std::nullopt));
  // Checks the variant and then the optional inside it, because the double dereference below is
  // valid just when both hold.
  ASSERT_TRUE(options.get_if<"Options">() && *options.get_if<"Options">());
  EXPECT_EQ(**options.get_if<"Options">(), config::get_options());
  EXPECT_EQ((**options.get_if<"Options">()).at("from-default"), "d");

  EXPECT_EQ(*answer(Data::make<"SystemInfo">(std::nullopt)).get_if<"SystemInfo">(),
            fmt::format("log_path: {}, config: {}, username: {}", config::log_path().string(),
                        config::config_file_path("").string(), common::current_username()));
}

TEST_F(Handler, ConfirmedKeyOnlyOnceTheKeyIsConfirmed) {
  // Before confirmation there is still a reply, with null in place of the keys.
  EXPECT_EQ(json(answer(Data::make<"ConfirmedKey">(std::nullopt))), R"({"t":"ConfirmedKey","c":null})");
  config::set_key_confirmed(true);
  const auto pair = config::get_key_pair();
  auto reply = answer(Data::make<"ConfirmedKey">(std::nullopt));
  ASSERT_TRUE(*reply.get_if<"ConfirmedKey">());
  // The secret key is the first member of the pair. Two swapped byte lists would still compile, so
  // the order is checked against the key pair itself.
  EXPECT_EQ((*reply.get_if<"ConfirmedKey">())->first, pair.secret_key);
  EXPECT_EQ((*reply.get_if<"ConfirmedKey">())->second, pair.public_key);
}

TEST_F(Handler, OptionsAreAppliedAndComparedAfterTheReply) {
  // "stop-service" is an option whose change leads to a restart, which the log count below relies
  // on.
  OptionMap map{{"stop-service", "Y"}, {"privacy-mode-impl-key", "any"}};
  EXPECT_EQ(json(answer(Data::make<"Options">(map))), R"({"t":"Options","c":null})");
  EXPECT_EQ(config::CONFIG2().get().options, map);
  EXPECT_EQ(sink_->count("INFO libvantorel::rendezvous_mediator server restart"), 1u);

  // An option that decides no restart is compared all the same, silently.
  clear_log();
  // The map still holds "stop-service" with the same value, so "other" is the sole difference from
  // the stored options and no restart may follow.
  map["other"] = "x";
  EXPECT_EQ(json(answer(Data::make<"Options">(map))), R"({"t":"Options","c":null})");
  EXPECT_EQ(sink_->count("server restart"), 0u);
}

// With saving blocked the change has to fail as a whole: the reply is the security error, and
// neither the options in memory nor the mediator is affected.
TEST_F(Handler, AFailedOptionChangeIsASecurityErrorAndStillCompared) {
  block_saves();
  // Read before the message is sent, so the last check compares with the real starting value and
  // not with an assumed default.
  const std::string before = config::get_option("disable-udp");
  auto reply = answer(Data::make<"Options">(OptionMap{{"api-server-x", "1"}, {"disable-udp", "Y"}}));
  ASSERT_TRUE(reply.is<"SecurityConfigError">());
  EXPECT_NE(reply.get_if<"SecurityConfigError">()->find("skipping save"), std::string::npos)
      << *reply.get_if<"SecurityConfigError">();
  // Memory keeps the options the file holds: nothing changed, nothing restarts.
  EXPECT_EQ(sink_->count("server restart"), 0u);
  EXPECT_EQ(config::get_option("disable-udp"), before);
}

TEST_F(Handler, AReplyThatCannotBeSentIsLoggedAndTheBranchGoesOn) {
  // The second argument makes sending the reply fail, which is why the list of replies is empty
  // although this message is normally answered.
  EXPECT_TRUE(handle(Data::make<"Options">(OptionMap{{"stop-service", "Y"}}), true).empty());
  EXPECT_EQ(config::get_option("stop-service"), "Y");
  // The restart comparison comes after the reply in the handler, so this count shows that a failed
  // send does not cut the branch short.
  EXPECT_EQ(sink_->count("server restart"), 1u);
  EXPECT_EQ(sink_->count(", libvantorel::ipc:src/ipc/reply.cpp:"), 1u);
  EXPECT_EQ(sink_->count("DEBUG libvantorel::ipc "), 1u);

  EXPECT_TRUE(handle(Data::make<"SyncConfig">(SyncConfigPayload{}), true).empty());
  // The log was not cleared in between: one failed send from the Options message and one from this
  // message make 2.
  EXPECT_EQ(sink_->count(", libvantorel::ipc:src/ipc/reply.cpp:"), 2u);
}

// Both forms of the write are covered: a full setting is stored, and one without an address clears
// what the first stored.
TEST_F(Handler, SocksStoresOrClearsTheProxyWithoutAnswer) {
  EXPECT_TRUE(handle(Data::make<"Socks">(Socks5Server{"http://proxy:3128", "u", "p"})).empty());
  EXPECT_EQ(config::get_socks(), (Socks5Server{"http://proxy:3128", "u", "p"}));
  EXPECT_EQ(sink_->count("INFO libvantorel::ipc socks updated"), 1u);
  EXPECT_EQ(sink_->count("INFO libvantorel::rendezvous_mediator server restart"), 1u);

  // The user name and password are given on purpose; the empty address outweighs them and the
  // stored proxy goes away.
  EXPECT_TRUE(handle(Data::make<"Socks">(Socks5Server{"", "u", "p"})).empty());
  EXPECT_EQ(config::CONFIG2().get().socks, std::nullopt);
  // One line from each of the two messages, since clearing the proxy is logged like storing it.
  EXPECT_EQ(sink_->count("socks updated"), 2u);
}

TEST_F(Handler, DeployedRequestsAMediatorRestart) {
  // Set to true first, so the false seen below must come from the handler.
  server::DEPLOY_FLAG().store(true);
  EXPECT_TRUE(handle(Data::make<"Deployed">()).empty());
  EXPECT_FALSE(server::DEPLOY_FLAG().load());
  // A restart request raises both flags, so checking one of them would miss half of its effect.
  EXPECT_TRUE(server::MEDIATOR_RESTART_FLAGS()[0].load() && server::MEDIATOR_RESTART_FLAGS()[1].load());
  EXPECT_EQ(sink_->count("server restart"), 1u);
}

TEST_F(Handler, RestoreTokenCommandsMatchExactly) {
  ASSERT_TRUE(config::set_local_option("token", "abc"));
  EXPECT_EQ(json(answer(Data::make<"WaylandScreencastRestoreToken">("token", "get"))),
            R"({"t":"WaylandScreencastRestoreToken","c":["token","abc"]})");
  // Commands are compared with their exact case: "CLEAR" gets no reply and, as the next line
  // shows, leaves the token in place.
  EXPECT_TRUE(handle(Data::make<"WaylandScreencastRestoreToken">("token", "CLEAR")).empty());
  EXPECT_EQ(config::get_local_option("token"), "abc");
  // The confirmation repeats the key with an empty value, so it has the same shape as the answer
  // to "get".
  EXPECT_EQ(json(answer(Data::make<"WaylandScreencastRestoreToken">("token", "clear"))),
            R"({"t":"WaylandScreencastRestoreToken","c":["token",""]})");
  EXPECT_EQ(config::get_local_option("token"), "");
}

TEST_F(Handler, TrustedDeviceManagementAnswersTheReplyOrTheError) {
  // The device list is itself JSON carried inside a string, which is where the escaped quotes come
  // from. "Ok" and "Err" tell a result from a refusal.
  EXPECT_EQ(json(answer(Data::make<"TrustedDeviceManagement">(TrustedDeviceCommand::make<"List">()))),
            R"({"t":"TrustedDeviceResponse","c":{"Ok":{"Devices":"{\"devices\":[]}"}}})");
  // Renewing with an empty list of ids is refused, and the reason reaches the peer as plain text
  // under "Err".
  EXPECT_EQ(json(answer(Data::make<"TrustedDeviceManagement">(
                TrustedDeviceCommand::make<"Renew">(std::vector<TrustedDeviceRecordId>{})))),
            R"({"t":"TrustedDeviceResponse","c":{"Err":"Select at least one trusted device"}})");
}

TEST_F(Handler, CodecConfigIsAppliedAndReadBack) {
  // Null means that nothing is cached yet. The last step of the test must differ from this.
  EXPECT_EQ(json(answer(Data::make<"HwCodecConfig">(std::nullopt))), R"({"t":"HwCodecConfig","c":null})");
  // Text that is not JSON is accepted without a reply, and what it leaves in the cache is a
  // configuration with signature 0 and empty lists, not null.
  EXPECT_TRUE(handle(Data::make<"HwCodecConfig">(std::string("not json"))).empty());
  EXPECT_EQ(json(answer(Data::make<"HwCodecConfig">(std::nullopt))),
            R"({"t":"HwCodecConfig","c":"{\"signature\":0,\"ram_encode\":[],\"ram_decode\":[]}"})");
}

TEST_F(Handler, ConnectionCountsAndQueries) {
  // The 5 sent along is ignored: the reply holds the stored time, which is still 0, and the
  // message does not set it.
  EXPECT_EQ(json(answer(Data::make<"ClickTime">(std::int64_t{5}))), R"({"t":"ClickTime","c":0})");
  EXPECT_EQ(json(answer(Data::make<"MouseMoveTime">(std::int64_t{0}))), R"({"t":"MouseMoveTime","c":0})");
  EXPECT_EQ(json(answer(Data::make<"VideoConnCount">(std::nullopt))), R"({"t":"VideoConnCount","c":0})");
  // No permission is recorded in this state, so the payload is null although the request carried
  // true.
  EXPECT_EQ(json(answer(Data::make<"ControlPermissionsRemoteModify">(true))),
            R"({"t":"ControlPermissionsRemoteModify","c":null})");

  // One question is asked three times around the two count changes, so the differing replies can
  // come just from the stored count.
  const Data ask = Data::make<"HasNoActiveConns">(std::nullopt);
  EXPECT_EQ(json(answer(ask)), R"({"t":"HasNoActiveConns","c":true})");
  // A count of 2 sessions is enough to make the answer false. The 0 sent later replaces it, which
  // would not work if counts were added up.
  EXPECT_TRUE(handle(Data::make<"ControllingSessionCount">(std::uint64_t{2})).empty());
  EXPECT_EQ(json(answer(ask)), R"({"t":"HasNoActiveConns","c":false})");
  EXPECT_TRUE(handle(Data::make<"ControllingSessionCount">(std::uint64_t{0})).empty());
  EXPECT_EQ(json(answer(ask)), R"({"t":"HasNoActiveConns","c":true})");
}

// Asking twice for the same peer gives two different ids, and the table keeps the later one.
TEST_F(Handler, SwitchSidesRequestHandsOutAFreshUuid) {
  const auto first = answer(Data::make<"SwitchSidesRequest">(std::string("peer")));
  const auto second = answer(Data::make<"SwitchSidesRequest">(std::string("peer")));
  const std::string a = *first.get_if<"SwitchSidesRequest">(), b = *second.get_if<"SwitchSidesRequest">();
  // The text form of a UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // Compares the parsed form, since the table stores the id as a value and the reply carries it as
  // text. Matching b and not a shows that the second request replaced the first.
  EXPECT_EQ(server::SWITCH_SIDES_REQUESTS().read([](const auto& t) noexcept { return t.at("peer").uuid; }),
            server::parse_uuid(b));
}

TEST_F(Handler, SwitchSidesUuidRepeatsTheRequestWithTheResult) {
  const server::Uuid uuid = server::new_uuid();
  server::SWITCH_SIDES_UUIDS().write([&](auto& t) noexcept {
    // The confirmation is stamped with the current time, so it is fresh when the handler looks it
    // up.
    t.emplace("peer", server::SwitchSidesConfirmation{std::chrono::steady_clock::now(), uuid});
  });
  const std::string text = server::uuid_text(uuid);
  const auto consume = SwitchSidesUuidAction::make<"Consume">();
  // "Consume" uses the entry up: the first request finds it and answers true, and the identical
  // second one answers false.
  EXPECT_EQ(json(answer(Data::make<"SwitchSidesUuid">(text, "peer", consume, std::nullopt))),
            R"({"t":"SwitchSidesUuid","c":[")" + text + R"(","peer","Consume",true]})");
  EXPECT_EQ(json(answer(Data::make<"SwitchSidesUuid">(text, "peer", consume, std::nullopt))),
            R"({"t":"SwitchSidesUuid","c":[")" + text + R"(","peer","Consume",false]})");
  // Text that cannot be read as a UUID is not an error. The request comes back unchanged, with
  // false as its result.
  EXPECT_EQ(json(answer(Data::make<"SwitchSidesUuid">("not a uuid", "peer",
                                                      SwitchSidesUuidAction::make<"Check">(), std::nullopt))),
            R"({"t":"SwitchSidesUuid","c":["not a uuid","peer","Check",false]})");
}

}  // namespace
}  // namespace libvantorel::ipc
