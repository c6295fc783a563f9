// The verified download of an update image: download_update_file of a 256 MiB file
// from nginx over TLS on loopback (streamed to a tmpfs destination, then hashed in a
// second pass) beside `curl -o` of the same file in the same run (target: at least
// 0.5 of curl's throughput). The hash pass alone, OpenSSL's SHA-256 (what the download
// uses) beside libsodium's, shows which library the second pass should use.
//
// Runs as root in private mount and network namespaces (only loopback up, a tmpfs
// over /tmp); where they cannot be made the benchmark says so and skips.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "bench/bench_support.h"
#include "libs/port/command/command.h"
#include "src/update_hash/update_hash.h"
#include "src/updater/download/download.h"

// Builds a private HTTPS server around one random file and measures four ways of handling that
// file: curl, the updater's download, and two hash passes. make_fixture has to come first, since
// it creates the file, its expected digest in g_sha256, the certificates, SSL_CERT_FILE and the
// nginx process that the benchmarks depend on. Both download benchmarks fetch the same URL, while
// the hash benchmarks read the served file straight from disk. The reporter then forms ratios from
// the byte rates, and stop_nginx ends the server.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 268,435,456 bytes. It is a multiple of 8, so the fill loop in make_fixture, which writes 8 bytes
// at a time, leaves no tail of zeros.
constexpr std::size_t kBytes = 256u << 20;
const std::string kRoot = "/tmp/bench-download";
const std::string kWww = kRoot + "/www";
const std::string kOut = kRoot + "/out";
// The path after the host must equal the path of kFile below kWww, because nginx serves kWww as
// its root. Change the two together.
const std::string kUrl = "https://localhost/vantorel/vantorel/releases/download/v1.0.0/Vantorel.dmg";
const std::string kFile = kWww + "/vantorel/vantorel/releases/download/v1.0.0/Vantorel.dmg";
std::string g_sha256;
// Positive only while a server is running. Code that signals it tests for that first, since kill
// with -1 would address every process it may signal.
pid_t g_nginx = -1;

// Kills nginx before leaving, because a spawned child would otherwise outlive this process.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "download_bench: %s\n", what.c_str());
  if (g_nginx > 0) ::kill(g_nginx, SIGKILL);
  std::exit(1);
}

void run_or_die(const std::vector<std::string>& argv) {
  auto r = port::run_captured(argv);
  // An empty r means the command could not be run and carries its own error; otherwise the exit
  // status failed and the command's error output is shown.
  if (!r || !r->status.success()) die(argv[0] + " failed: " + (r ? r->err : r.error().message()));
}

// Tests only that a TCP connection is accepted; no TLS handshake takes place.
bool accepting(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string hex(const unsigned char* p, std::size_t n) {
  std::string out;
  // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and a 32-byte digest always gives
  // 64 characters.
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// False where the namespaces cannot be made (not root, no user namespaces, ...).
bool make_fixture() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  // Makes the mounts private before the tmpfs goes on, so that it does not spread back to the
  // parent namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("bench", "/tmp", "tmpfs", 0, "mode=1777") != 0) return false;
  run_or_die({"/usr/sbin/ip", "link", "set", "lo", "up"});
  fs::create_directories(fs::path(kFile).parent_path());
  fs::create_directories(kOut);
  for (const char* d : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(kRoot + "/nginx/" + d);

  // A test CA and a leaf for localhost, trusted through the system bundle's variable.
  const std::string ca = kRoot + "/ca.pem", ca_key = kRoot + "/ca.key";
  const std::string leaf = kRoot + "/leaf.pem", leaf_key = kRoot + "/leaf.key", csr = kRoot + "/leaf.csr";
  // With -x509 this yields a self-signed certificate, the CA. -nodes leaves the key unencrypted,
  // so no passphrase is asked for.
  run_or_die({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Bench CA"});
  run_or_die({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
              "-keyout", leaf_key, "-out", csr, "-subj", "/CN=localhost"});
  // The name must match the host in kUrl for the clients' certificate check. The temporary stream
  // closes at the end of the statement, so openssl finds the file complete.
  std::ofstream(kRoot + "/ext") << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
  run_or_die({"/usr/bin/openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
              "-out", leaf, "-days", "2", "-extfile", kRoot + "/ext"});
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

  {
    std::string data(kBytes, '\0');
    // The fixed seed gives the same bytes, and so the same digest, on every run.
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    std::ofstream(kFile, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    unsigned char md[32];
    unsigned int len = 0;
    // Hashes the bytes in memory rather than the file, so the expected digest does not depend on
    // reading it back.
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    g_sha256 = hex(md, 32);
  }

  const std::string conf = kRoot + "/nginx/nginx.conf";
  // With both the daemon and master modes off, nginx stays in the one spawned process, so g_nginx
  // is the process that serves and the one to signal.
  std::ofstream(conf) << "daemon off;\nmaster_process off;\npid " << kRoot << "/nginx/nginx.pid;\n"
                      << "error_log " << kRoot << "/nginx/error.log notice;\n"
                      << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
                      << "  client_body_temp_path " << kRoot << "/nginx/body;\n"
                      << "  proxy_temp_path " << kRoot << "/nginx/proxy;\n"
                      << "  fastcgi_temp_path " << kRoot << "/nginx/fastcgi;\n"
                      << "  uwsgi_temp_path " << kRoot << "/nginx/uwsgi;\n"
                      << "  scgi_temp_path " << kRoot << "/nginx/scgi;\n"
                      << "  default_type application/octet-stream;\n  sendfile on;\n"
                      << "  server {\n    listen 127.0.0.1:443 ssl http2;\n"
                      << "    ssl_certificate " << leaf << ";\n    ssl_certificate_key " << leaf_key << ";\n"
                      << "    root " << kWww << ";\n  }\n}\n";
  const std::string error_log = kRoot + "/nginx/error.log";
  std::vector<std::string> args{"/usr/sbin/nginx", "-c", conf, "-p", kRoot + "/nginx", "-e", error_log};
  std::vector<char*> argv;
  // argv points into the strings of args, which must therefore stay unchanged until the spawn; the
  // null pointer ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&g_nginx, argv[0], nullptr, nullptr, argv.data(), environ) != 0) die("cannot start nginx");
  // Waits up to about 5 seconds (500 tries, 10 ms apart) for the port to open, then the next line
  // decides with one last try.
  for (int i = 0; i < 500 && !accepting(443); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!accepting(443)) die("nginx does not accept on 127.0.0.1:443");
  return true;
}

void stop_nginx() {
  // Does nothing without a server. After the wait the pid is reset, so a later call or die cannot
  // signal a reused pid.
  if (g_nginx <= 0) return;
  ::kill(g_nginx, SIGTERM);
  int status = 0;
  ::waitpid(g_nginx, &status, 0);
  g_nginx = -1;
}

void BM_CurlToFile(benchmark::State& state) {
  const std::string out = kOut + "/curl.dmg";
  for (auto _ : state) {
    // Each iteration starts a new curl process, so its startup is part of the time. SSL_CERT_FILE
    // must already be set, as make_fixture does.
    run_or_die({"/usr/bin/curl", "--silent", "--show-error", "--fail", "--cacert", std::getenv("SSL_CERT_FILE"),
                "-o", out, kUrl});
    // Deleting the file is kept out of the time, and makes the next iteration write a new one.
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
// UseRealTime also bases the byte rate on elapsed time; by CPU time, curl's work in its own
// process would not count.
BENCHMARK(BM_CurlToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadUpdateFile(benchmark::State& state) {
  const fs::path dest = kOut + "/Vantorel.dmg";
  for (auto _ : state) {
    // The call gets the expected size and digest, so a successful iteration covers the check as
    // well as the transfer.
    auto done = libvantorel::updater::download_update_file(kUrl, dest, kBytes, g_sha256);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_DownloadUpdateFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The second pass alone: the update's own hash (OpenSSL) over the open file.
void BM_Sha256FileOpenssl(benchmark::State& state) {
  // Opened once and not rewound between iterations, so the loop relies on sha256_file covering the
  // whole file at every call.
  const int fd = ::open(kFile.c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto outcome = libvantorel::update_hash::sha256_file(fd, g_sha256);
    if (!outcome || outcome->kind != libvantorel::update_hash::Sha256Outcome::Kind::Match) {
      state.SkipWithError("sha256_file does not match");
      break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Sha256FileOpenssl)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass with libsodium's SHA-256, in the same 8192-byte reads.
void BM_Sha256FileSodium(benchmark::State& state) {
  // sodium_init returns 1 when the library is already initialised, so only negative values are
  // failures.
  if (sodium_init() < 0) {
    state.SkipWithError("sodium_init failed");
    return;
  }
  const int fd = ::open(kFile.c_str(), O_RDONLY | O_CLOEXEC);
  std::array<unsigned char, libvantorel::update_hash::kReadBufferSize> buf;
  for (auto _ : state) {
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    ::lseek(fd, 0, SEEK_SET);
    // Reading stops at the end of the file or on an error; an error leaves a digest of partial
    // data, which the comparison below rejects.
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) crypto_hash_sha256_update(&h, buf.data(), static_cast<unsigned long long>(n));
    unsigned char md[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&h, md);
    if (hex(md, sizeof md) != g_sha256) {
      state.SkipWithError("libsodium's digest differs");
      break;
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Sha256FileSodium)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Only the namespace and mount steps return false, which counts as a skip with status 0. Later
  // fixture failures go through die and exit with 1.
  if (!make_fixture()) {
    std::printf("download_bench: skipped: no private mount and network namespaces here (%s)\n",
                std::strerror(errno));
    return 0;
  }
  // The second ratio's text names no "target", so the reporter prints the figure without judging
  // it or adding it to the table file.
  const int rc = bench::run_benchmarks(
      argc, argv,
      {{"verified download / curl -o", "BM_DownloadUpdateFile/real_time", "BM_CurlToFile/real_time",
        bench::Measure::BytesPerSecond, "target >= 0.50"},
       {"libsodium SHA-256 / OpenSSL SHA-256", "BM_Sha256FileSodium/real_time", "BM_Sha256FileOpenssl/real_time",
        bench::Measure::BytesPerSecond, "throughput ratio"}});
  stop_nginx();
  return rc;
}
