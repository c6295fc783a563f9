/*
 * Carries texts from senders to one receiver through a shared core, where each queued message
 * pairs an error code with a string. After two sends and the release of the last sender, recv
 * gives both texts, then nullopt.
 */
#include "libs/qmz_common/src/webrtc/text_channel.h"

#include <limits>

#include <boost/asio/as_tuple.hpp>

namespace qmz_common::webrtc {

namespace detail {

TextChannelCore::TextChannelCore(const asio::any_io_executor& executor)
    : channel(executor, std::numeric_limits<std::size_t>::max()) {}

// The end travels as a message of its own: closing the channel would drop what is
// still buffered.
TextChannelEnd::~TextChannelEnd() { core->channel.try_send(asio::error::eof, std::string()); }

}  // namespace detail

void TextSender::send(std::string text) const {
  core_->channel.try_send(boost::system::error_code(), std::move(text));
}

TextReceiver& TextReceiver::operator=(TextReceiver&& o) noexcept {
  if (this != &o) {
    if (core_) core_->channel.close();
    core_ = std::move(o.core_);
    ended_ = std::exchange(o.ended_, false);
  }
  return *this;
}

TextReceiver::~TextReceiver() {
  // A moved-from receiver has a null core, so only the current holder closes the channel.
  if (core_) core_->channel.close();
}

Task<std::optional<std::string>> TextReceiver::recv() {
  if (!core_ || ended_) co_return std::nullopt;
  auto [ec, text] = co_await core_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The end is queued once; without this flag another recv would wait on an empty channel.
    ended_ = true;
    co_return std::nullopt;
  }
  co_return std::move(text);
}

std::pair<TextSender, TextReceiver> make_text_channel(const asio::any_io_executor& executor) {
  auto core = std::make_shared<detail::TextChannelCore>(executor);
  TextSender tx;
  tx.core_ = core;
  // Built in place, since destroying a temporary would queue the end early.
  tx.end_.reset(new detail::TextChannelEnd{core});
  TextReceiver rx;
  rx.core_ = std::move(core);
  return {std::move(tx), std::move(rx)};
}

}  // namespace qmz_common::webrtc
