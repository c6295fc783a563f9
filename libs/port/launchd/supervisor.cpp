/*
 * Runs launchd-style jobs as process groups and answers requests about them. serve() claims the
 * socket, starts the reaper and monitor threads, then gives each accepted connection a thread in
 * which serve_connection reads a request and handle() or hold_session() carries it out. The
 * threads meet in state(), where one mutex guards domains and jobs and one condition variable
 * announces changes. start_job forks, reaper records the exit, monitor decides on a restart, and
 * stop_job waits until reaper has cleared the pid. That wait releases the mutex, so what a caller
 * knew about the job before it may no longer hold.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "libs/port/launchd/job.h"
#include "libs/port/launchd/launchd.h"
#include "libs/port/socket/socket.h"

namespace port::launchd {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStopGrace = 5s;
// Upper bound on each wait for a change: a process group can vanish without a notification, and a
// throttle can run out without one, so waiters look again at this interval.
constexpr auto kTick = 20ms;

struct Domain {
  std::string kind;  // the session kind jobs must allow
  uid_t uid = 0;     // jobs run as this user
};

// Guarded by State::m. A pid of 0 means the main process is not running, while pgid can still name
// a group in which its children live on.
struct Job {
  JobSpec definition;
  std::string domain;
  uid_t uid = 0;
  pid_t pid = 0;          // the running main process
  pid_t pgid = 0;         // its process group, kept until the group is stopped
  bool stopping = false;  // no restart while set
  bool removed = false;
  bool demand = false;    // start as soon as the throttle allows
  // Tells a job that ended from one that was loaded but not yet started, so the monitor does not
  // restart the latter.
  bool exited_since_start = false;
  bool last_exited = true;
  // The exit status if last_exited, else the signal number: exit(3) gives true and 3, death by
  // SIGTERM gives false and 15.
  int last_code = 0;
  std::optional<Clock::time_point> last_start;
};

struct State {
  std::mutex m;
  std::condition_variable changed;
  std::map<std::string, Domain> domains{{"system", {"System", 0}}, {"user/0", {"Background", 0}}};
  // A list, because callers keep a Job pointer across waits that release the mutex, and push_back
  // must not move the elements.
  std::list<Job> jobs;
  std::optional<std::string> login_asid;
  unsigned next_asid = 100001;
};

// Allocated once and not destroyed, since detached threads may use it until the process ends.
State& state() {
  static auto& s = *new State();
  return s;
}

void log_line(const std::string& text) { std::fprintf(stderr, "launchctl serve: %s\n", text.c_str()); }

// Everything a child needs, prepared before the fork: after it only
// async-signal-safe calls run.
struct Launch {
  // argv and envp point into these strings, so a Launch may be moved (the vectors keep their
  // buffers) but a copy would point into the original.
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  std::vector<gid_t> groups;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string wd, out, err;
};

// Looks up the job's user and builds the argument, environment and group lists. This allocates and
// reads the user database, which the child of a multithreaded process must not do between fork and
// exec. On failure it returns nothing and puts the reason in why.
std::optional<Launch> prepare(const Job& job, std::string& why) {
  Launch l;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw {};
  passwd* found = nullptr;
  if (::getpwuid_r(job.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    why = "no user database entry for uid " + std::to_string(job.uid);
    return std::nullopt;
  }
  l.uid = job.uid;
  l.gid = pw.pw_gid;
  int n = 64;
  l.groups.resize(static_cast<std::size_t>(n));
  // A negative result means the list was too small and n now holds the needed count: a user in 70
  // groups fails with 64, then succeeds with 70.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, l.groups.data(), &n) < 0) {
    l.groups.resize(static_cast<std::size_t>(n));
    ::getgrouplist(pw.pw_name, pw.pw_gid, l.groups.data(), &n);
  }
  l.groups.resize(static_cast<std::size_t>(n));
  l.args = job.definition.program_arguments;
  l.env = {std::string("HOME=") + pw.pw_dir, std::string("USER=") + pw.pw_name,
           std::string("LOGNAME=") + pw.pw_name, "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  // Taken only after args is complete, because a later push_back could move the strings these
  // pointers refer to.
  for (auto& a : l.args) l.argv.push_back(a.data());
  l.argv.push_back(nullptr);
  for (auto& e : l.env) l.envp.push_back(e.data());
  l.envp.push_back(nullptr);
  l.wd = job.definition.working_directory;
  l.out = job.definition.stdout_path.empty() ? "/dev/null" : job.definition.stdout_path;
  l.err = job.definition.stderr_path.empty() ? "/dev/null" : job.definition.stderr_path;
  return l;
}

// Runs in the child and does not return. Status 126 means that the identity or working directory
// could not be set, 127 that execve failed; the parent sees both as ordinary exits of the job.
[[noreturn]] void exec_child(const Launch& l) {
  ::setsid();
  // Groups and gid come before uid: once setuid has given up root, the other two calls would be
  // refused.
  if (::setgroups(l.groups.size(), l.groups.data()) != 0 || ::setgid(l.gid) != 0 || ::setuid(l.uid) != 0)
    ::_exit(126);
  if (!l.wd.empty() && ::chdir(l.wd.c_str()) != 0) ::_exit(126);
  const int in = ::open("/dev/null", O_RDONLY);
  // Opened after the change of user, so the job's own permissions decide whether its log can be
  // written. Output goes to /dev/null if it cannot.
  int out = ::open(l.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out < 0) out = ::open("/dev/null", O_WRONLY);
  int err = ::open(l.err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (err < 0) err = ::open("/dev/null", O_WRONLY);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  // A signal mask and ignored signals survive execve, and serve() ignores SIGPIPE, so both are put
  // back to the defaults for the job.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
  ::execve(l.argv[0], l.argv.data(), l.envp.data());
  ::_exit(127);
}

// Under the lock.
void start_job(Job& job) {
  job.stopping = false;
  job.demand = false;
  job.exited_since_start = false;
  // Set before anything can fail, so that the throttle also spaces out attempts that did not get
  // as far as a process.
  job.last_start = Clock::now();
  std::string why;
  auto launch = prepare(job, why);
  if (!launch) {
    log_line(job.definition.label + ": " + why);
    // Recorded like an exit with status 1, so the job's restart rule applies to a failed launch as
    // well.
    job.exited_since_start = true;
    job.last_exited = true;
    job.last_code = 1;
    return;
  }
  // Fork and the store to job.pid happen under one hold of the mutex. The reaper needs that mutex
  // to match a pid, so even a child that dies at once is found.
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(*launch);
  if (pid < 0) {
    log_line(job.definition.label + ": fork failed");
    job.exited_since_start = true;
    job.last_code = 1;
    return;
  }
  job.pid = pid;
  job.pgid = pid;  // the child's setsid makes it so
}

// Signal 0 only tests for existence, and EPERM means the group exists but may not be signalled.
// The check on pgid matters because kill with 0 would address the supervisor's own group.
bool group_alive(pid_t pgid) { return pgid > 0 && (::kill(-pgid, 0) == 0 || errno == EPERM); }

// Stops a job's process group and waits until it is gone (the lock held by `lock`).
void stop_job(Job& job, std::unique_lock<std::mutex>& lock) {
  // Stays set after the stop, which keeps the monitor from restarting the job; start_job clears
  // it.
  job.stopping = true;
  const pid_t pgid = job.pgid;
  if (pgid == 0) return;
  // The main process too: a child stopped before its setsid has no group yet.
  if (job.pid != 0) ::kill(job.pid, SIGTERM);
  if (group_alive(pgid)) ::kill(-pgid, SIGTERM);
  const auto deadline = Clock::now() + kStopGrace;
  bool killed = false;
  // Waits for both: the reaper must have collected the main process, and no other member of the
  // group may be left. With a grace of 5 s, a group that ignores TERM gets KILL at the first check
  // after that, once, and the loop goes on until the group is gone.
  while (job.pid != 0 || group_alive(pgid)) {
    state().changed.wait_for(lock, kTick);
    if (!killed && Clock::now() >= deadline) {
      if (job.pid != 0) ::kill(job.pid, SIGKILL);
      ::kill(-pgid, SIGKILL);
      killed = true;
    }
  }
  job.pgid = 0;
}

// The caller must hold the mutex. The pointer stays valid after release, as jobs are not erased
// from the list, but removed may be set by then.
Job* find_job(const std::string& domain, const std::string& label) {
  for (auto& j : state().jobs)
    if (!j.removed && j.domain == domain && j.definition.label == label) return &j;
  return nullptr;
}

// A removed job stays in the list (other requests may still wait on it), unseen.
void remove_job(Job& job, std::unique_lock<std::mutex>& lock) {
  // Set before the wait in stop_job, so that requests arriving meanwhile no longer find the job
  // and can load a new one with the same label.
  job.removed = true;
  stop_job(job, lock);
}

// Collects every child, including orphans handed to the supervisor as subreaper. Those match no
// job, but waking the waiters lets stop_job notice that a group has emptied.
void reaper() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    // Mostly the case of having no children at all, where waitpid returns at once; the pause
    // prevents a busy loop.
    if (pid < 0) {
      std::this_thread::sleep_for(kTick);
      continue;
    }
    std::lock_guard lock(state().m);
    for (auto& j : state().jobs) {
      if (j.pid != pid) continue;
      j.pid = 0;
      j.exited_since_start = true;
      j.last_exited = WIFEXITED(status);
      j.last_code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    }
    state().changed.notify_all();
  }
}

// Starts jobs that are due, at each change or tick. The mutex is held except during the wait, so a
// pass sees a consistent list.
void monitor() {
  std::unique_lock lock(state().m);
  for (;;) {
    state().changed.wait_for(lock, kTick);
    const auto now = Clock::now();
    for (auto& j : state().jobs) {
      if (j.removed || j.stopping || j.pid != 0) continue;
      const bool again = j.exited_since_start && j.definition.restarts_after(j.last_exited, j.last_code);
      if (!j.demand && !again) continue;
      // Counts from the last start, not from the exit: with an interval of 10, a job started at
      // 100 s that dies at 103 s starts again at about 110 s, and one that dies at 150 s starts on
      // the next pass.
      if (j.last_start && now - *j.last_start < std::chrono::seconds(j.definition.throttle_interval)) continue;
      start_job(j);
    }
  }
}

struct Reply {
  int status = 0;
  std::string text;
};

Reply failure(std::string line) { return {1, std::move(line) + "\n"}; }

// "gui/501/label" into domain and label.
std::pair<std::string, std::string> split_target(const std::string& target) {
  // Splits at the last slash because domain names contain one: "gui/501/label" gives "gui/501" and
  // "label", and "system/label" gives "system" and "label".
  const auto slash = target.rfind('/');
  if (slash == std::string::npos) return {target, ""};
  return {target.substr(0, slash), target.substr(slash + 1)};
}

// Serves bootstrap (strict) and load (not strict). Without strict, a missing domain, an unsuitable
// session or a job already loaded counts as success with nothing changed; an unreadable job file
// fails either way.
Reply add_job(const std::string& domain_name, const std::string& plist, bool strict) {
  // Read before the mutex is taken, so file access does not hold up the other threads.
  auto definition = read_job_file(plist);
  if (!definition) return failure(definition.error().message());
  std::unique_lock lock(state().m);
  auto domain = state().domains.find(domain_name);
  if (domain == state().domains.end()) {
    if (strict) return failure("Bootstrap failed: no such domain " + domain_name);
    return {};
  }
  if (!definition->allows_session(domain->second.kind)) {
    if (strict) return failure("Bootstrap failed: " + definition->label + " does not load in " + domain->second.kind + " sessions");
    return {};
  }
  if (find_job(domain_name, definition->label)) {
    if (strict) return failure("Bootstrap failed: " + definition->label + " is already loaded in " + domain_name);
    return {};
  }
  Job job;
  job.definition = *definition;
  job.domain = domain_name;
  job.uid = domain->second.uid;
  job.demand = definition->run_at_load || definition->keep_alive == KeepAlive::Always;
  state().jobs.push_back(std::move(job));
  if (state().jobs.back().demand) start_job(state().jobs.back());
  state().changed.notify_all();
  return {};
}

// Returns only after the job's process group is gone, which can take longer than the grace period.
// With strict unset, an unknown job is not an error.
Reply drop_job(const std::string& domain, const std::string& label, bool strict) {
  std::unique_lock lock(state().m);
  Job* job = find_job(domain, label);
  if (!job) {
    if (strict) return failure("Boot-out failed: no such service " + domain + "/" + label);
    return {};
  }
  remove_job(*job, lock);
  return {};
}

// load and unload: [-w] [-S KIND] PLIST...
Reply load_or_unload(const std::vector<std::string>& a, bool load) {
  std::string kind;
  std::vector<std::string> lists;
  for (std::size_t i = 1; i < a.size(); ++i) {
    // Accepted for compatibility with callers and otherwise without effect.
    if (a[i] == "-w" || a[i] == "-F") continue;
    if (a[i] == "-S" && i + 1 < a.size()) {
      kind = a[++i];
      continue;
    }
    lists.push_back(a[i]);
  }
  if (lists.empty()) return failure("usage: launchctl " + a[0] + " [-w] [-S LoginWindow] PLIST");
  std::string domain = "system";
  if (!kind.empty()) {
    if (kind != "LoginWindow") return failure(a[0] + ": unsupported session type " + kind);
    std::lock_guard lock(state().m);
    // No login-window session means there is no domain to change, which counts as success.
    if (!state().login_asid) return {};
    domain = "login/" + *state().login_asid;
  }
  for (const auto& plist : lists) {
    if (load) {
      // The first failure ends the request; job files loaded before it stay loaded.
      if (auto r = add_job(domain, plist, false); r.status != 0) return r;
    } else {
      auto definition = read_job_file(plist);
      if (!definition) return failure(definition.error().message());
      drop_job(domain, definition->label, false);
    }
  }
  return {};
}

Reply print(const std::string& target) {
  std::lock_guard lock(state().m);
  // The whole target is tried as a domain first, because "gui/501" would otherwise be split into a
  // domain "gui" and a label "501".
  if (state().domains.count(target)) {
    std::string text = target + " = {\n";
    if (target.starts_with("user/") && state().login_asid) text += "\tasid = " + *state().login_asid + "\n";
    text += "\tservices = {\n";
    for (const auto& j : state().jobs)
      if (!j.removed && j.domain == target)
        text += "\t\t" + (j.pid ? std::to_string(j.pid) : std::string("-")) + "\t" + j.definition.label + "\n";
    return {0, text + "\t}\n}\n"};
  }
  auto [domain, label] = split_target(target);
  if (!state().domains.count(domain)) return failure("Could not find domain " + domain);
  const Job* job = find_job(domain, label);
  if (!job) return failure("Could not find service \"" + label + "\" in domain " + domain);
  std::string text = target + " = {\n";
  text += job->pid ? "\tstate = running\n\tpid = " + std::to_string(job->pid) + "\n" : "\tstate = not running\n";
  return {0, text + "}\n"};
}

Reply kickstart(const std::vector<std::string>& a) {
  bool kill_first = false;
  std::string target;
  for (std::size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "-k") kill_first = true;
    else if (a[i] == "-p") continue;
    else target = a[i];
  }
  auto [domain, label] = split_target(target);
  std::unique_lock lock(state().m);
  Job* job = find_job(domain, label);
  if (!job) return failure("Could not find service \"" + label + "\" in domain " + domain);
  // Without -k a running job is left alone and the request succeeds.
  if (job->pid && !kill_first) return {};
  if (job->pid) stop_job(*job, lock);
  // stop_job released the mutex while waiting, so another request may have removed the job;
  // starting it now would leave a process no request can find.
  if (job->removed) return failure("Could not find service \"" + label + "\" in domain " + domain);
  start_job(*job);
  return {};
}

// Sends the whole text, since one send may take only part of it. MSG_NOSIGNAL turns a closed peer
// into an error return.
bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Holds a session's domains until the client's connection closes.
void hold_session(int fd, const std::vector<std::string>& a) {
  std::vector<std::string> names;
  std::string shown;
  {
    std::lock_guard lock(state().m);
    if (a.size() == 3 && a[1] == "gui") {
      char* end = nullptr;
      // The highest 32-bit value is refused because, as a uid_t, it is (uid_t)-1, which stands for
      // "no user".
      const unsigned long uid = std::strtoul(a[2].c_str(), &end, 10);
      if (a[2].empty() || *end != '\0' || uid > 0xFFFFFFFEul) {
        write_all(fd, "1\nsession: bad user id " + a[2] + "\n");
        return;
      }
      names = {"gui/" + a[2], "user/" + a[2]};
      if (state().domains.count(names[0])) {
        write_all(fd, "1\nsession: a session for " + names[0] + " already holds\n");
        return;
      }
      state().domains[names[0]] = {"Aqua", static_cast<uid_t>(uid)};
      state().domains[names[1]] = {"Background", static_cast<uid_t>(uid)};
    } else if (a.size() == 2 && a[1] == "loginwindow") {
      if (state().login_asid) {
        write_all(fd, "1\nsession: a login-window session already holds\n");
        return;
      }
      // The first session gets 100001 and thus the domain "login/100001"; numbers are not reused
      // while the supervisor runs.
      state().login_asid = std::to_string(state().next_asid++);
      names = {"login/" + *state().login_asid};
      state().domains[names[0]] = {"LoginWindow", 0};
      shown = *state().login_asid + "\n";
    } else {
      write_all(fd, "1\nusage: launchctl session gui UID | session loginwindow\n");
      return;
    }
  }
  // Sent while the connection stays open: the client learns that the session holds, and the hold
  // lasts until it disconnects.
  write_all(fd, "0\n" + shown);
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  std::unique_lock lock(state().m);
  for (const auto& name : names) {
    // Searches afresh after each removal, because remove_job releases the mutex and jobs may be
    // added meanwhile. The search keeps the last match, so the newest job stops first. The domain
    // is erased under the same hold that found no job left.
    for (;;) {
      Job* job = nullptr;
      for (auto& j : state().jobs)
        if (!j.removed && j.domain == name) job = &j;
      if (!job) break;
      remove_job(*job, lock);
    }
    state().domains.erase(name);
  }
  if (names[0].starts_with("login/")) state().login_asid.reset();
}

Reply handle(const std::vector<std::string>& a) {
  const std::string& verb = a[0];
  if (verb == "bootstrap" && a.size() == 3) return add_job(a[1], a[2], true);
  if (verb == "bootout" && a.size() == 2) {
    auto [domain, label] = split_target(a[1]);
    return drop_job(domain, label, true);
  }
  if (verb == "bootout" && a.size() == 3) {
    auto definition = read_job_file(a[2]);
    if (!definition) return failure(definition.error().message());
    return drop_job(a[1], definition->label, true);
  }
  if (verb == "load" || verb == "unload") return load_or_unload(a, verb == "load");
  if (verb == "print" && a.size() == 2) return print(a[1]);
  if (verb == "kickstart" && a.size() >= 2) return kickstart(a);
  return failure("launchctl: unknown or malformed request: " + verb);
}

// Owns the connection, which closes on return. The answer is the status on its own line, then the
// text; a peer that closes before its newline gets none.
void serve_connection(UniqueFd fd) {
  // One request line.
  std::string line;
  char c = 0;
  while (line.size() < 65536) {
    const ssize_t n = ::recv(fd.get(), &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (c == '\n') break;
    line += c;
  }
  auto args = decode_request(line);
  if (args.empty()) return;
  if (args[0] == "session") return hold_session(fd.get(), args);
  const Reply reply = handle(args);
  write_all(fd.get(), std::to_string(reply.status) + "\n" + reply.text);
}

}  // namespace

int serve() {
  ::signal(SIGPIPE, SIG_IGN);
  // Processes orphaned by a job are then reparented here, where the reaper's waitpid can collect
  // them.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) log_line("cannot become the subreaper of its jobs");
  const std::string path(kSocketPath);
  auto sock = unix_stream_socket();
  if (!sock) {
    log_line(sock.error().message());
    return 1;
  }
  // A live supervisor keeps its socket; a stale one is replaced.
  if (auto probe = unix_stream_socket(); probe) {
    auto c = connect_unix(probe->get(), path);
    if (c && *c == ConnectState::Connected) {
      log_line("another supervisor serves " + path);
      return 1;
    }
  }
  ::unlink(path.c_str());
  // Limits the socket's mode from the moment bind creates it, before chmod runs. The umask belongs
  // to the whole process, so this comes before any thread starts.
  const mode_t old = ::umask(0077);
  auto bound = bind_unix(sock->get(), path);
  ::umask(old);
  if (!bound || ::chmod(path.c_str(), 0600) != 0) {
    log_line("cannot bind " + path + (bound ? "" : ": " + bound.error().message()));
    return 1;
  }
  if (auto l = listen_on(sock->get(), 64); !l) {
    log_line(l.error().message());
    return 1;
  }
  ::fcntl(sock->get(), F_SETFL, ::fcntl(sock->get(), F_GETFL) & ~O_NONBLOCK);
  std::thread(reaper).detach();
  std::thread(monitor).detach();
  // Printed once the socket listens and flushed at once, so whoever reads the output can connect
  // from here on.
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    auto conn = accept_connection(sock->get());
    if (!conn) {
      // The pause keeps a lasting error, such as running out of descriptors, from becoming a busy
      // loop.
      if (conn.error().kind() != qmz_common::ErrorKind::Interrupted) std::this_thread::sleep_for(kTick);
      continue;
    }
    // Only root may drive the supervisor.
    if (peer_credentials(conn->get()).uid != std::optional<uid_t>(0)) continue;
    ::fcntl(conn->get(), F_SETFL, ::fcntl(conn->get(), F_GETFL) & ~O_NONBLOCK);
    // A thread for each connection, because a session blocks for its whole life and a stop can
    // take seconds.
    std::thread(serve_connection, std::move(*conn)).detach();
  }
}

}  // namespace port::launchd
