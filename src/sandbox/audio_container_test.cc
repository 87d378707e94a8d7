// Sound passthrough for real: a PulseAudio server of the test's own (its
// runtime directory, its cookie), and Debian's clients in a container set up
// as the browser's is for sound (the browser filter, the preload stub, no
// network, only their libraries) reaching it through the passed-in socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/chan.h"
#include "core/fsutil.h"
#include "dynlib/dynlib.h"
#include "sandbox/audio.h"
#include "sandbox/rivara.h"
#include "sandbox/seccomp.h"
#include "sandbox/testdata/capture_sink.h"

namespace cloistra::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kServer = "/usr/bin/pulseaudio";
constexpr const char* kPactl = "/usr/bin/pactl";
constexpr const char* kPaplay = "/usr/bin/paplay";

// Runs `argv` with exactly `env`; returns its exit status and what it wrote.
std::pair<int, std::string> runHost(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                    const std::string& outPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, a[0].c_str(), &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {-1, strerror(rc)};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, ReadFile(outPath).value_or("")};
}

// A one-second 440 Hz tone, 16-bit mono at 44100 Hz, as a WAV file.
std::string toneWav() {
  constexpr int rate = 44100, samples = rate;
  std::string pcm;
  for (int i = 0; i < samples; i++) {
    auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    pcm.push_back(char(v & 0xff));
    pcm.push_back(char((v >> 8) & 0xff));
  }
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  return "RIFF" + le32(36 + pcm.size()) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(rate) +
         le32(rate * 2) + le16(2) + le16(16) + "data" + le32(pcm.size()) + pcm;
}

// A sound server of the test's own: no configuration of the system's, the
// native protocol on a socket in its runtime directory with a cookie of its
// own, and a null sink to play into.
class PulseServer {
 public:
  explicit PulseServer(const std::string& root) : root_(root) {
    runtime = JoinPath(root, "run");
    configHome = JoinPath(root, "conf");
    socket = JoinPath(runtime, "pulse/native");
    cookie = JoinPath(configHome, "pulse/cookie");
    fs::create_directories(JoinPath(runtime, "pulse"));
    fs::create_directories(JoinPath(configHome, "pulse"));
    fs::create_directories(JoinPath(root, "home"));
    ::chmod(runtime.c_str(), 0700);
    std::string key(256, '\0');
    for (size_t i = 0; i < key.size(); i++) key[i] = char((i * 131 + ::getpid()) & 0xff);
    EXPECT_TRUE(WriteFileAtomic(cookie, key, 0600));
    env = {"PATH=/usr/bin:/bin", "HOME=" + JoinPath(root, "home"), "XDG_RUNTIME_DIR=" + runtime,
           "XDG_CONFIG_HOME=" + configHome};

    std::string log = JoinPath(root, "server.log");
    std::vector<std::string> argv = {kServer, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--realtime=no", "--high-priority=no", "--log-target=stderr",
                                     "-L", fmt::format("module-native-protocol-unix socket={} auth-cookie={}",
                                                       socket, cookie),
                                     "-L", "module-null-sink sink_name=cloistra"};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> av, ev;
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : env) ev.push_back(s.data());
    ev.push_back(nullptr);
    int rc = posix_spawn(&pid_, kServer, &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << strerror(rc);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st;
    while (std::chrono::steady_clock::now() < deadline && !(::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << "no server socket; its log:\n" << ReadFile(log).value_or("");
  }
  ~PulseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // pactl on the host, talking to this server.
  std::pair<int, std::string> Pactl(std::vector<std::string> args) {
    args.insert(args.begin(), kPactl);
    return runHost(args, env, JoinPath(root_, "pactl.out"));
  }

  std::string runtime, configHome, socket, cookie;
  std::vector<std::string> env;

 private:
  std::string root_;
  pid_t pid_ = 0;
};

class AudioContainer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {kServer, kPactl, kPaplay, kBwrapPath}) {
      if (!FileExists(p)) GTEST_SKIP() << "needs " << p;
    }
    std::string tmpl = (fs::temp_directory_path() / "audio-box-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    server = std::make_unique<PulseServer>(root);
    tone = JoinPath(root, "tone.wav");
    std::ofstream(tone) << toneWav();
    // The launcher finds the server the way a session gives it: the runtime
    // directory's socket and the configuration home's cookie.
    for (const char* v : {"PULSE_SERVER", "PULSE_COOKIE", "XDG_CONFIG_DIRS"}) ::unsetenv(v);
    ::setenv("XDG_RUNTIME_DIR", server->runtime.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", server->configHome.c_str(), 1);
  }
  void TearDown() override {
    server.reset();
    if (!root.empty()) fs::remove_all(root);
  }

  // A container for one sound client, built as the browser's is for sound.
  Result<std::shared_ptr<process::Process>> start(const std::string& program, std::vector<std::string> args,
                                                  std::shared_ptr<CaptureSink> out) {
    rivara r = TRY(newRivara());
    r.seccompFn = installVeskBrowserSeccompProfile;
    TRY(enablePulseAudio(r));
    auto cache = TRY(dynlib::LoadCache());
    auto libs = TRY(appendRestrictedPulseAudio(r, cache));
    TRY(r.appendLibraries(cache, {program}, libs.names, libs.hostSearchPath.substr(1), nullptr));
    r.setenv("LD_LIBRARY_PATH", "/usr/lib" + libs.containerSearchPath);
    r.assetFile("/home/amnesia/.vbb_stub.so", "vbb_stub.so");
    r.setenv("LD_PRELOAD", "/home/amnesia/.vbb_stub.so");
    r.setenv("VESK_STUB_SOCKS_SOCKET", JoinPath(r.runtimeDir, "socks"));
    r.setenv("VESK_STUB_CONTROL_SOCKET", JoinPath(r.runtimeDir, "control"));
    r.roBind(program, program);
    r.roBind(tone, "/home/amnesia/tone.wav");
    r.stdoutSink = r.stderrSink = out;
    r.cmd = program;
    r.cmdArgs = std::move(args);
    return r.run();
  }

  std::string root, tone;
  std::unique_ptr<PulseServer> server;
};

TEST_F(AudioContainer, ClientsReachTheServerThroughThePassedSocket) {
  auto out = std::make_shared<CaptureSink>();
  auto info = start(kPactl, {"info"}, out);
  ASSERT_TRUE(info) << info.error().What();
  (void)(*info)->Wait();
  std::string text = out->Text();
  EXPECT_THAT(text, HasSubstr("Server Name: pulseaudio")) << text;
  EXPECT_THAT(text, HasSubstr("Default Sink: cloistra")) << text;
  EXPECT_THAT(text, HasSubstr("Server String: unix:/run/user/")) << text;
  // The client in the container holds the server's cookie: pactl shows the
  // same fingerprint of it on both sides.
  auto [status, hostInfo] = server->Pactl({"info"});
  ASSERT_EQ(status, 0) << hostInfo;
  auto cookieLine = [](const std::string& t) {
    auto at = t.find("Cookie: ");
    return at == std::string::npos ? std::string() : t.substr(at, t.find('\n', at) - at);
  };
  EXPECT_NE(cookieLine(hostInfo), "");
  EXPECT_EQ(cookieLine(text), cookieLine(hostInfo));

  // The tone plays for a second; meanwhile the server lists the container's
  // stream under the name it was given.
  auto playOut = std::make_shared<CaptureSink>();
  auto play = start(kPaplay, {"--client-name=cloistra-box", "--stream-name=cloistra-tone", "/home/amnesia/tone.wav"},
                    playOut);
  ASSERT_TRUE(play) << play.error().What();
  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!seen && (*play)->Running() && std::chrono::steady_clock::now() < deadline) {
    auto [status, inputs] = server->Pactl({"list", "sink-inputs"});
    seen = status == 0 && inputs.find("media.name = \"cloistra-tone\"") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)(*play)->Wait();
  std::string played = playOut->Text();
  EXPECT_TRUE(seen) << "the server never listed the container's stream; paplay said:\n" << played;
  EXPECT_EQ(played, "");
}

}  // namespace
}  // namespace cloistra::sandbox
