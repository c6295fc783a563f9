/*
 * Checks the socket wrappers against the real system: flags on new descriptors, a full connect and
 * accept inside one process, peer credentials, refused paths, and TCP and UDP sockets for both IP
 * families.
 */
#include "libs/port/socket/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace port {
namespace {

// The two flags live apart: F_GETFD gives descriptor flags, F_GETFL the file status flags.
bool close_on_exec_and_non_blocking(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) && (::fcntl(fd, F_GETFL) & O_NONBLOCK);
}

TEST(Socket, CreatedAndAcceptedCloseOnExec) {
  // mkdtemp() writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/vantorel-port-socket-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/s";
  auto listener = unix_stream_socket();
  ASSERT_TRUE(listener);
  EXPECT_TRUE(close_on_exec_and_non_blocking(listener->get()));
  ASSERT_TRUE(bind_unix(listener->get(), path));
  ASSERT_TRUE(listen_on(listener->get(), 4));
  // Nobody has connected yet, so a listener that blocked would hang the test here.
  EXPECT_EQ(accept_connection(listener->get()).error().kind(), qmz_common::ErrorKind::WouldBlock);

  auto client = unix_stream_socket();
  ASSERT_TRUE(client);
  // Completes before anyone accepts, because the backlog has room for it.
  EXPECT_EQ(connect_unix(client->get(), path), ConnectState::Connected);
  EXPECT_TRUE(pending_socket_error(client->get()));
  auto accepted = accept_connection(listener->get());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(close_on_exec_and_non_blocking(accepted->get()));

  // Both ends see this process as the peer.
  for (int fd : {accepted->get(), client->get()}) {
    const auto cred = peer_credentials(fd);
    // The client's view of its peer was recorded when the listener began listening, the accepted
    // end's when the client connected.
    EXPECT_EQ(cred.pid, ::getpid());
    EXPECT_EQ(cred.uid, ::geteuid());
  }
  std::filesystem::remove_all(dir);
}

TEST(Socket, PairAndUnusableAddresses) {
  auto pair = unix_stream_pair();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(close_on_exec_and_non_blocking((*pair)[0].get()));
  EXPECT_EQ(peer_credentials((*pair)[1].get()).pid, ::getpid());
  // An invalid descriptor makes the query fail, which leaves the uid empty.
  EXPECT_FALSE(peer_credentials(-1).uid);

  auto s = unix_stream_socket();
  const std::string longest(kMaxUnixSocketPath, 'a');
  // One byte over the limit: 103 + 1 = 104.
  EXPECT_EQ(bind_unix(s->get(), longest + "a").error().message(),
            "path must be shorter than SUN_LEN");
  // The explicit length keeps the embedded null: 6 bytes of "/tmp/a", the null and "b" make 8.
  EXPECT_EQ(connect_unix(s->get(), std::string("/tmp/a\0b", 8)).error().kind(),
            qmz_common::ErrorKind::InvalidInput);
}

TEST(Socket, TcpSocketsOfBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    auto s = tcp_stream_socket(family);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(close_on_exec_and_non_blocking(s->get()));
    int type = 0, domain = 0;
    socklen_t len = sizeof type;
    ::getsockopt(s->get(), SOL_SOCKET, SO_TYPE, &type, &len);
    // getsockopt() writes the length back, so it is set again before each query.
    len = sizeof domain;
    ::getsockopt(s->get(), SOL_SOCKET, SO_DOMAIN, &domain, &len);
    EXPECT_EQ(type, SOCK_STREAM);
    EXPECT_EQ(domain, family);
    allow_address_reuse(s->get());
    int reuse = 0;
    len = sizeof reuse;
    ::getsockopt(s->get(), SOL_SOCKET, SO_REUSEPORT, &reuse, &len);
    EXPECT_EQ(reuse, 1);
  }
  // No address family has the number -1, so socket() itself fails and the error comes back as a
  // result.
  EXPECT_FALSE(tcp_stream_socket(-1));
}

TEST(Socket, UdpSocketsOfBothFamilies) {
  for (int family : {AF_INET, AF_INET6}) {
    auto s = udp_socket(family);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(close_on_exec_and_non_blocking(s->get()));
    int type = 0;
    socklen_t len = sizeof type;
    ::getsockopt(s->get(), SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
  }
  EXPECT_FALSE(udp_socket(-1));
}

}  // namespace
}  // namespace port
