// The unbounded channel of texts that carries local ICE candidates (Asio's
// concurrent channel with no buffer limit). Senders are copied freely; when the last
// one is gone the channel ends, and texts already sent stay readable before the end.
// Once the receiver is gone, sends are dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "libs/qmz_common/src/helpers/async.h"

namespace qmz_common::webrtc {

namespace detail {
struct TextChannelCore {
  explicit TextChannelCore(const asio::any_io_executor& executor);
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
};
// Ends the channel when the last sender lets go of it.
struct TextChannelEnd {
  std::shared_ptr<TextChannelCore> core;
  ~TextChannelEnd();
};
}  // namespace detail

class TextSender {
 public:
  // Without a receiver the text is dropped.
  void send(std::string text) const;

 private:
  friend std::pair<TextSender, class TextReceiver> make_text_channel(const asio::any_io_executor&);
  std::shared_ptr<detail::TextChannelCore> core_;
  std::shared_ptr<detail::TextChannelEnd> end_;
};

class TextReceiver {
 public:
  TextReceiver() = default;
  TextReceiver(TextReceiver&&) noexcept = default;
  TextReceiver& operator=(TextReceiver&&) noexcept;
  ~TextReceiver();

  // The next text, or nothing once the channel has ended.
  Task<std::optional<std::string>> recv();

 private:
  friend std::pair<TextSender, TextReceiver> make_text_channel(const asio::any_io_executor&);
  std::shared_ptr<detail::TextChannelCore> core_;
  bool ended_ = false;
};

std::pair<TextSender, TextReceiver> make_text_channel(const asio::any_io_executor& executor);

}  // namespace qmz_common::webrtc
