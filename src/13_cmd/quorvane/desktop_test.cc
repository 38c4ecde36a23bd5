// The desktop stand-ins: directories, the password prompt, the browser
// opener, the tray and the signals. The desktop itself (xdg-open, a tray
// host) is replaced by small fakes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "01_vocab/base/eventually.h"
#include "03_log/logutil/sinks.h"
#include "04_sql/dbutil/test_util.h"
#include "11_remote/remote/static/embedded.h"
#include "13_cmd/quorvane/browser.h"
#include "13_cmd/quorvane/password.h"
#include "13_cmd/quorvane/signals.h"
#include "13_cmd/quorvane/system_env.h"
#include "13_cmd/quorvane/tray.h"

namespace qv::quorvane {
namespace {

namespace fs = std::filesystem;
using dbutil::testing::TempDir;

// A made-up environment for NewSystemEnv. The lambdas hold copies of the map and the path, so they
// stay valid after this returns. A variable that is not in the map reads as an empty string.
SystemEnvSource Source(std::map<std::string, std::string> vars, std::string exe = "/opt/q/bin/q") {
  return {.getenv =
              [vars](const char* name) {
                auto it = vars.find(name);
                return it == vars.end() ? std::string() : it->second;
              },
          .executable = [exe]() -> Result<std::string> { return exe; }};
}

TEST(SystemEnv, FollowsXDGAndMakesOwnerOnlyDirectories) {
  TempDir dir;
  // Not created here: NewSystemEnv has to make it, and its mode is checked below.
  const std::string home = dir.File("home");
  buildinfo::BuildInfo prod = buildinfo::Info();
  prod.Env = "prod";
  // Absolute variables are taken; a relative one is ignored, as XDG says.
  auto env = NewSystemEnv(prod, Source({{"HOME", home},
                                        {"XDG_DATA_HOME", dir.File("d")},
                                        {"XDG_CACHE_HOME", "relative/cache"}}));
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(env->userDataDir, dir.File("d") + "/quorvane");
  EXPECT_EQ(env->appCacheDir, home + "/.cache/quorvane");
  EXPECT_EQ(env->appStateDir, home + "/.local/state/quorvane");
  EXPECT_EQ(env->logDir, home + "/.local/state/quorvane/logs");
  // Covers parents made on the way, such as home and .cache, and not only the final directories.
  for (const std::string& d : {home, home + "/.cache", env->logDir, env->userDataDir}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // An existing directory keeps its mode.
  fs::create_directories(dir.File("open"));
  fs::permissions(dir.File("open"), fs::perms(0755));
  ASSERT_TRUE(NewSystemEnv(prod, Source({{"HOME", dir.File("open")}})));
  EXPECT_EQ(fs::status(dir.File("open")).permissions(), fs::perms(0755));

  // A development build keeps everything beside its executable.
  buildinfo::BuildInfo dev = prod;
  dev.Env = "dev";
  // HOME is still set but must not matter: the paths derive from the executable's directory, so
  // bin/quorvane gives bin/dev/data.
  env = NewSystemEnv(dev, Source({{"HOME", home}}, dir.File("bin") + "/quorvane"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->userDataDir, dir.File("bin") + "/dev/data");
  EXPECT_EQ(env->logDir, dir.File("bin") + "/dev/logs");

  // A file in the way, and no home at all.
  std::ofstream(dir.File("file")) << "x";
  // HOME is a regular file, so no directory can be made below it and the system's own error text
  // must come through.
  auto blocked = NewSystemEnv(prod, Source({{"HOME", dir.File("file")}}));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Text().find("Not a directory"), std::string::npos);
}

// ReadPassword works on the slave side of a pseudo-terminal while a thread plays the user on the
// master side.
TEST(ReadPassword, ReadsWithoutEchoAndRestoresTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // A separate thread is needed because ReadPassword blocks until a line arrives.
  std::thread typist([&] {
    // Type only once echo is off, as a person would after the prompt.
    for (int i = 0; i < 2000; ++i) {
      termios t{};
      ::tcgetattr(master, &t);
      // On Linux the master reports the settings of the slave, so the typist can see echo being
      // switched off.
      if (!(t.c_lflag & ECHO)) break;
      // 2000 rounds of 5 ms make about ten seconds; after that the text is sent anyway, so the
      // test fails instead of hanging.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Nine characters and the newline. The newline ends the input and is not part of the password.
    [[maybe_unused]] ssize_t n = ::write(master, "s3cret pw\n", 10);
  });
  auto pw = ReadPassword(slave);
  // Joined before the assertion, since leaving the test with a joinable thread would terminate the
  // process.
  typist.join();
  ASSERT_TRUE(pw) << pw.error().Text();
  EXPECT_EQ(*pw, "s3cret pw");
  termios t{};
  ::tcgetattr(slave, &t);
  EXPECT_TRUE(t.c_lflag & ECHO);
  // Nothing was echoed back.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[64];
  // With O_NONBLOCK the read returns -1 when nothing is waiting; echoed characters would make it
  // positive.
  EXPECT_LE(::read(master, buf, sizeof buf), 0);
  ::close(master);
  ::close(slave);

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // A pipe is not a terminal, so the call must fail.
  EXPECT_FALSE(ReadPassword(pipefd[0]));
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

// A stand-in for xdg-open: records each call and fails the first n.
struct FakeOpener {
  // Declared first because program and log are paths inside it; it must exist before they are
  // initialized.
  TempDir dir;
  std::string program = dir.File("xdg-open");
  std::string log = dir.File("calls");
  explicit FakeOpener(int failures) {
    // The script appends its first argument to the log and counts the lines, and its last test
    // sets the exit status. With failures = 2 the first two calls exit with 1 and the third with
    // 0. The stream is a temporary, so the file is closed before anyone runs it.
    std::ofstream(program) << "#!/bin/sh\necho \"$1\" >> " << log << "\nn=$(wc -l < " << log
                           << ")\n[ \"$n\" -gt " << failures << " ]\n";
    fs::permissions(program, fs::perms(0755));
  }
  // If the program never ran there is no log file, and the result is an empty list.
  std::vector<std::string> Calls() const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// Keeps every record written.
class Records final : public logutil::Sink {
 public:
  // Records are joined into one text, which is enough for the searches below. The lock lets a
  // record arrive from another thread.
  Error Write(logutil::Level, std::string_view record) override {
    std::lock_guard lock(mu_);
    text_ += record;
    return Error();
  }
  // Returns a copy made under the lock, so the caller can search it while more is written.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(Opener, TriesThreeTimesAndLogsTheLastFailure) {
  // With no failures one call is enough. Two failures are made good by the third call and leave no
  // log entry. With five failures the opener gives up after three calls and logs.
  struct Case {
    int failures;
    std::size_t calls;
    bool logged;
  } cases[] = {{0, 1, false}, {2, 3, false}, {5, 3, true}};
  for (const Case& c : cases) {
    FakeOpener fake(c.failures);
    auto sink = std::make_shared<Records>();
    // The short pause keeps the retries quick, and the fixed has_desktop answer makes the result
    // independent of the machine.
    OpenerOptions opts{
        .program = fake.program, .pause = 10 * kMillisecond, .has_desktop = [] { return true; }};
    // Wait() returns once the attempts are over, so the counts below are final.
    Opener::Start("http://localhost:8985", logutil::Logger(sink), opts)->Wait();
    EXPECT_EQ(fake.Calls().size(), c.calls) << c.failures;
    EXPECT_EQ(fake.Calls()[0], "http://localhost:8985");
    EXPECT_EQ(sink->Text().find("cannot open the web dashboard") != std::string::npos, c.logged)
        << sink->Text();
    if (c.logged) {
      EXPECT_NE(sink->Text().find("exited with status 1"), std::string::npos);
    }
  }
  // Without a desktop nothing is run.
  FakeOpener fake(0);
  // The empty call list proves that the desktop check comes before the program is started.
  Error err = OpenURL("http://x", {.program = fake.program, .has_desktop = [] { return false; }});
  EXPECT_EQ(err.Text(), "no graphical desktop session");
  EXPECT_TRUE(fake.Calls().empty());
  // A program that cannot be started must report the system's reason.
  err = OpenURL("http://x",
                {.program = fake.dir.File("missing"), .has_desktop = [] { return true; }});
  EXPECT_NE(err.Text().find("No such file"), std::string::npos) << err.Text();
}

// A tray host whose clicks the test makes.
class FakeTray final : public TrayBackend {
 public:
  // Items use the tray's mutex and condition variable through a plain pointer, so the tray must
  // outlive any use of them.
  class Item final : public TrayItem {
   public:
    explicit Item(FakeTray* tray) : tray_(tray) {}
    bool AwaitClick(const Context& ctx) override {
      std::unique_lock lock(tray_->mu_);
      bool got = ctx.Wait(lock, tray_->cv_, [&] { return clicks_ > 0; });
      // Uses up one click. Clicks are counted rather than flagged, so two quick ones give two true
      // results.
      if (got) --clicks_;
      return got;
    }
    // Only records the state and wakes waiters; clicks are still counted afterwards, which the
    // test uses to show that nobody serves them.
    void Disable() override {
      std::lock_guard lock(tray_->mu_);
      disabled_ = true;
      tray_->cv_.notify_all();
    }
    void Click() {
      std::lock_guard lock(tray_->mu_);
      ++clicks_;
      tray_->cv_.notify_all();
    }
    bool disabled() {
      std::lock_guard lock(tray_->mu_);
      return disabled_;
    }

   private:
    FakeTray* tray_;
    int clicks_ = 0;
    bool disabled_ = false;
  };

  void Run(std::function<void()> ready, std::function<void()> exit) override {
    // Called without the lock, because the menu methods take mu_ themselves and the mutex is not
    // recursive.
    ready();
    std::unique_lock lock(mu_);
    // The condition is checked before sleeping, so a Quit() that came first is not lost.
    cv_.wait(lock, [&] { return quit_; });
    // Released so that the exit callback can use the tray.
    lock.unlock();
    exit();
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void SetIcon(std::string_view ico) override { icon = ico; }
  void SetTooltip(std::string_view text) override { tooltip = text; }
  std::shared_ptr<TrayItem> AddItem(std::string_view title, std::string_view tip) override {
    std::lock_guard lock(mu_);
    // Title and tip are joined into one string and a separator is "-", so the test can compare the
    // whole menu, order included, as one list.
    menu.push_back(std::string(title) + "|" + std::string(tip));
    items.push_back(std::make_shared<Item>(this));
    cv_.notify_all();
    return items.back();
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    menu.push_back("-");
  }
  // Blocks until item i has been added. Separators are not counted: index 1 is the dashboard entry
  // although it is third in the menu.
  std::shared_ptr<Item> WaitItem(std::size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return items.size() > i; });
    return items[i];
  }

  std::string icon, tooltip;
  std::vector<std::string> menu;
  std::vector<std::shared_ptr<Item>> items;

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool quit_ = false;
};

TEST(Tray, MenuOpensTheDashboardAndExitsSoftly) {
  auto tray = std::make_shared<FakeTray>();
  std::atomic<int> opened{0}, exits{0};
  auto quit = StartTray(
      tray, {.open_dashboard = [&] { ++opened; }, .exit = [&] { ++exits; }, .icon = "ICO"});
  // Item 0 is the title line, which is disabled; the entries that react are 1 and 2.
  auto open = tray->WaitItem(1);
  auto exit = tray->WaitItem(2);
  open->Click();
  open->Click();
  exit->Click();
  // Clicks are served asynchronously, so this polls for up to 2.5 seconds (500 times 5 ms) until
  // both openings and the disabling of the exit entry are visible.
  for (int i = 0; i < 500 && (opened < 2 || !exit->disabled()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(exit->disabled());
  exit->Click();  // disabled: nobody serves it any more
  quit();
  quit();  // once only
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(tray->icon, "ICO");
  EXPECT_EQ(tray->tooltip, "Vennisholt Quorvane");
  EXPECT_EQ(tray->menu,
            (std::vector<std::string>{"Vennisholt Quorvane|Vennisholt Quorvane", "-",
                                      "Open web dashboard|Open web dashboard in browser",
                                      "Exit application|Exit application"}));
  EXPECT_TRUE(tray->items[0]->disabled());

  // No desktop: the loop only waits to be quit.
  StartTray(HeadlessTray(),
            {.open_dashboard = [&] { ++opened; }, .exit = [&] { ++exits; }, .icon = ""})();
}

// An ICO file of the given images, each {width, height, bits, payload}.
struct IcoImage {
  uint32_t width, height, bits;
  // Either raw pixel rows with their mask, or PNG data recognised by its first byte.
  std::string payload;
};
// Lays out the file as a 6-byte header, one 16-byte directory entry for each image, then the image
// data in the same order. head and body grow side by side and are joined at the end.
std::string Ico(const std::vector<IcoImage>& images) {
  // Appends the low size bytes of v, lowest first: 5000 in four bytes is 88 13 00 00.
  auto le = [](std::string& out, uint32_t v, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string head, body;
  le(head, 0, 2);
  le(head, 1, 2);
  le(head, static_cast<uint32_t>(images.size()), 2);
  // Where the image data begins: 22 for one image, 54 for three.
  const std::size_t start = 6 + 16 * images.size();
  for (const IcoImage& img : images) {
    std::string data = img.payload;
    // PNG data goes in as it is; anything else gets a 40-byte bitmap header. The check for empty
    // comes first because data[0] would not be a payload byte.
    if (data.empty() || data[0] != '\x89') {
      std::string info;
      le(info, 40, 4);
      le(info, img.width, 4);
      // In an icon the bitmap height counts the colour rows and the mask rows, so a 2x2 image says
      // 4.
      le(info, img.height * 2, 4);
      le(info, 1, 2);
      le(info, img.bits, 2);
      // The fields above take 16 bytes; 24 zeros complete the 40.
      info.append(24, '\0');
      data = info + img.payload;
    }
    // The entry's first half, where width and height belong, stays zero, so a decoder has to take
    // the size from the bitmap header.
    head.append(8, '\0');
    le(head, static_cast<uint32_t>(data.size()), 4);
    // body does not hold this image yet, so its size is the distance from start. After a first
    // image of 64 bytes among three, the second begins at 54 + 64 = 118.
    le(head, static_cast<uint32_t>(start + body.size()), 4);
    body += data;
  }
  return head + body;
}

TEST(Tray, IconImagesForTrayHosts) {
  // The built-in icon: three 32-bit images.
  std::string_view builtin;
  for (const auto& f : staticfs::IconFiles()) {
    if (f.path == "icon.ico") builtin = f.data;
  }
  auto images = DecodeIcoPixmaps(builtin);
  ASSERT_TRUE(images.has_value()) << images.error().Text();
  ASSERT_EQ(images->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The sides are 16, 32 and 48 in this order.
    const int32_t side = 16 * static_cast<int32_t>(i + 1);
    EXPECT_EQ((*images)[i].width, side);
    EXPECT_EQ((*images)[i].height, side);
    // Four bytes for each pixel, so the 16x16 image has 1024.
    EXPECT_EQ((*images)[i].argb.size(), std::size_t(side * side * 4));
  }

  // Bottom-up BGRA rows become top-down ARGB; a 2x2 image: bottom row
  // first (blue, green), then the top row (red, white); then the mask.
  std::string pixels = std::string("\xff\x00\x00\x80", 4) + std::string("\x00\xff\x00\x80", 4) +
                       std::string("\x00\x00\xff\xff", 4) + std::string("\xff\xff\xff\xff", 4) +
                       std::string(8, '\0');
  // The last 8 bytes of pixels are the mask: two rows of two bits, each padded to 4 bytes.
  images = DecodeIcoPixmaps(
      Ico({{2, 2, 32, pixels}, {2, 2, 8, std::string(12, '\0')}, {16, 16, 0, "\x89PNG\r\n"}}));
  ASSERT_TRUE(images.has_value()) << images.error().Text();
  ASSERT_EQ(images->size(), 1u);  // the 8-bit and the PNG image are skipped
  // The four bytes of a pixel are reversed: blue, stored as ff 00 00 80, becomes 80 00 00 ff. The
  // row stored last comes first.
  EXPECT_EQ((*images)[0].argb,
            std::string("\xff\xff\x00\x00", 4) + std::string("\xff\xff\xff\xff", 4) +
                std::string("\x80\x00\x00\xff", 4) + std::string("\x80\x00\xff\x00", 4));

  // Refused: not an icon, a directory or an image cut short, data outside
  // the file, an impossible size.
  std::string outside = Ico({{2, 2, 32, pixels}});
  // The offset is at byte 12 of the entry, after the 6-byte header. Its low byte changes from 22
  // to 127, while the file has only 86 bytes.
  outside[6 + 12] = '\x7f';  // the image's offset points past the end
  // The first cut leaves 10 of the 22 bytes before the image data; the second leaves two of the
  // four pixels.
  const std::string bad[] = {"",
                             "GIF89a",
                             Ico({{2, 2, 32, pixels}}).substr(0, 10),
                             Ico({{2, 2, 32, pixels.substr(0, 8)}}),
                             outside,
                             Ico({{0, 2, 32, pixels}}),
                             Ico({{5000, 1, 32, pixels}})};
  for (const std::string& ico : bad) {
    // PrintToString escapes the binary bytes, so a failure stays readable.
    EXPECT_FALSE(DecodeIcoPixmaps(ico).has_value()) << ::testing::PrintToString(ico);
  }
}

TEST(SignalWatcher, FirstSignalOnlyThenDefaultsBack) {
  std::atomic<int> calls{0};
  {
    SignalWatcher watcher([&] { ++calls; });
    ::raise(SIGTERM);
    // The first signal must have been handled before the second is raised, or the test would not
    // show which one was ignored.
    ASSERT_TRUE(Eventually([&] { return calls > 0; }));
    ::raise(SIGINT);
    // Gives a wrong second call time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(calls, 1);
  struct sigaction sa {};
  ::sigaction(SIGTERM, nullptr, &sa);
  // A null new action only queries. The watcher is gone by now, so its destructor must have put
  // the default back.
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  // A watcher that saw no signal ends too.
  {
    // Destroyed at once: a destructor that waited for a signal would hang the test here.
    SignalWatcher idle([&] { ++calls; });
  }
  EXPECT_EQ(calls, 1);

  // Each of the three asks for the shutdown; a hang-up (a closed terminal)
  // no longer ends the process unclosed.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // Declared outside the inner block, so it outlives the watcher whose callback refers to it.
    std::atomic<int> seen{0};
    {
      // Must be in place before the raise, as the default action of these signals would end the
      // test process.
      SignalWatcher watcher([&] { ++seen; });
      ::raise(sig);
      ASSERT_TRUE(Eventually([&] { return seen > 0; })) << strsignal(sig);
    }
    // Read after the watcher has ended, so the count can no longer change.
    EXPECT_EQ(seen, 1) << strsignal(sig);
    ::sigaction(sig, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL) << strsignal(sig);
  }
}

}  // namespace
}  // namespace qv::quorvane
