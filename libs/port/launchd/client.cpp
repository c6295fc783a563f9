/*
 * Runs the launchctl command line. asuser is handled in this process, which switches to the given
 * user and executes the command without contacting the supervisor. Any other command is encoded as
 * a single line and sent over a Unix socket; the answer is a line with the exit status followed by
 * text, copied out until the supervisor closes the connection. encode_request and decode_request
 * are the two ends of that line format and have to change together.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "libs/port/launchd/launchd.h"
#include "libs/port/socket/socket.h"

namespace port::launchd {

namespace {

int fail_line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Becomes the user (groups included) and sets the job environment; false when the
// user database has no entry or a change fails.
bool become_user(uid_t uid, std::string& why) {
  const passwd* pw = ::getpwuid(uid);
  if (!pw) {
    why = "no user database entry for uid " + std::to_string(uid);
    return false;
  }
  // Copied out because getpwuid returns static storage that later user database calls may
  // overwrite.
  const std::string name = pw->pw_name, home = pw->pw_dir;
  const gid_t gid = pw->pw_gid;
  // The user id is changed last: once privilege is given up, the groups could no longer be set.
  if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    why = std::string("cannot become uid ") + std::to_string(uid) + ": " + std::strerror(errno);
    return false;
  }
  ::clearenv();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("USER", name.c_str(), 1);
  ::setenv("LOGNAME", name.c_str(), 1);
  ::setenv("PATH", "/usr/bin:/bin:/usr/sbin:/sbin", 1);
  return true;
}

// asuser UID CMD...: CMD runs as UID. "open -a BUNDLE" starts the bundle's executable
// in a session of its own and returns; any other CMD is run by absolute path.
int asuser(const std::vector<std::string>& a) {
  if (a.size() < 3) return fail_line("usage: launchctl asuser UID CMD...");
  char* end = nullptr;
  const unsigned long uid = std::strtoul(a[1].c_str(), &end, 10);
  // Trailing characters such as in "12x" are refused. The largest id accepted is one below
  // 0xFFFFFFFF, which equals (uid_t)-1 and is not a usable user id.
  if (a[1].empty() || *end != '\0' || uid > 0xFFFFFFFEul) return fail_line("asuser: bad user id " + a[1]);
  std::vector<std::string> cmd(a.begin() + 2, a.end());
  const bool open = (cmd[0] == "open" || cmd[0] == "/usr/bin/open");
  if (open) {
    if (cmd.size() < 3 || cmd[1] != "-a") return fail_line("asuser: only \"open -a BUNDLE\" is known");
    std::filesystem::path bundle = cmd[2];
    if (bundle.is_relative()) bundle = std::filesystem::path("/Applications") / bundle;
    if (bundle.extension() != ".app") bundle += ".app";
    // "open -a Foo" thus resolves to /Applications/Foo.app/Contents/MacOS/Foo: the executable is
    // expected to carry the bundle's name.
    const std::string exe = (bundle / "Contents" / "MacOS" / bundle.stem()).string();
    std::vector<std::string> rest(cmd.begin() + 3, cmd.end());
    if (!rest.empty() && rest[0] == "--args") rest.erase(rest.begin());
    cmd = {exe};
    cmd.insert(cmd.end(), rest.begin(), rest.end());
  }
  // execv does not search PATH, so a bare name could not be found.
  if (cmd[0].empty() || cmd[0][0] != '/') return fail_line("asuser: a command is run by its absolute path");
  // Checked with the caller's identity, before any fork, so that a missing program can still be
  // reported; the target user may have different access.
  if (::access(cmd[0].c_str(), X_OK) != 0) return fail_line("asuser: " + cmd[0] + ": " + std::strerror(errno));
  std::vector<char*> argv;
  // The pointers refer to the strings in cmd, which must not be changed or resized from here until
  // execv.
  for (auto& s : cmd) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::string why;
  if (open) {
    const pid_t pid = ::fork();
    if (pid < 0) return fail_line("asuser: fork failed");
    // The parent reports success as soon as the fork works. A later failure in the child shows
    // only in its own exit code, 126 for the user change and 127 for the exec.
    if (pid > 0) return 0;
    ::setsid();
    if (!become_user(static_cast<uid_t>(uid), why)) ::_exit(126);
    // The started application's output is its own, not the caller's.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Without "open" the command replaces this process, so its exit status goes directly to the
  // caller.
  if (!become_user(static_cast<uid_t>(uid), why)) return fail_line("asuser: " + why);
  ::execv(argv[0], argv.data());
  return fail_line("asuser: " + cmd[0] + ": " + std::strerror(errno));
}

}  // namespace

// Fields are separated by tabs and the line ends with a newline, so both are escaped inside a
// field. The backslash is escaped too, or a literal backslash followed by "t" would decode as a
// tab.
std::string encode_request(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '\t';
    for (char c : fields[i]) {
      if (c == '\\') line += "\\\\";
      else if (c == '\t') line += "\\t";
      else if (c == '\n') line += "\\n";
      else line += c;
    }
  }
  return line + "\n";
}

// Expects the line without its final newline. An unknown escape yields the character after the
// backslash, and a lone backslash at the end is kept.
std::vector<std::string> decode_request(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char e = line[++i];
      fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e;
    } else {
      fields.back() += c;
    }
  }
  // An empty line means no fields; a request of one empty field encodes the same way and also
  // decodes to none.
  if (fields.size() == 1 && fields[0].empty()) return {};
  return fields;
}

int run_client(const std::vector<std::string>& args) {
  if (args.empty()) return fail_line("usage: launchctl serve | bootstrap | bootout | load | unload | print | kickstart | session | asuser ...");
  if (args[0] == "asuser") return asuser(args);
  auto sock = unix_stream_socket();
  if (!sock) return fail_line("launchctl: " + sock.error().message());
  ::fcntl(sock->get(), F_SETFL, ::fcntl(sock->get(), F_GETFL) & ~O_NONBLOCK);
  const std::string path(kSocketPath);
  if (auto c = connect_unix(sock->get(), path); !c)
    return fail_line("launchctl: cannot reach the supervisor at " + path + ": " + c.error().message());
  const std::string request = encode_request(args);
  // MSG_NOSIGNAL turns a closed connection into an error return where SIGPIPE would end the
  // process.
  if (::send(sock->get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return fail_line("launchctl: the supervisor went away");
  // The status line, then the text to show, until the supervisor closes.
  std::string head;
  char c = 0;
  while (::recv(sock->get(), &c, 1, 0) == 1 && c != '\n') head += c;
  if (head.empty()) return fail_line("launchctl: no answer from the supervisor");
  const int status = std::atoi(head.c_str());
  // Text that comes with a nonzero status goes to stderr, keeping stdout for successful output.
  FILE* out = status == 0 ? stdout : stderr;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(sock->get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::fwrite(buf, 1, static_cast<std::size_t>(n), out);
    std::fflush(out);
  }
  return status;
}

}  // namespace port::launchd
