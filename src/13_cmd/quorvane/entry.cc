#include "13_cmd/quorvane/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "01_vocab/base/cleanup.h"
#include "02_util/buildinfo/buildinfo.h"
#include "03_log/logutil/recover.h"
#include "05_http/httpclient/client.h"
#include "05_http/httpclient/crash_transport.h"
#include "13_cmd/quorvane/cli.h"
#include "13_cmd/quorvane/commands.h"
#include "13_cmd/quorvane/manage.h"

namespace qv::quorvane {
namespace {

// Crash reports get a client of their own: the engine's shared client
// follows --request-timeout and exists only while the engine does.
constexpr Duration kCrashSendTimeout = 30 * kSecond;

void PrintErrorLine(const buildinfo::BuildInfo& info, std::string_view message) {
  std::string line = fmt::format("{}: error: {}\n", info.Name, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Error SetUpCrashReporting(const EntryOptions& opts) {
  crash::ClientOptions o;
  if (opts.crash) {
    o = *opts.crash;
  } else {
    o = crash::BuildOptions();
    if (!o.address.empty()) {
      o.transport = std::make_shared<httpclient::HTTPCrashTransport>(
          httpclient::New(kCrashSendTimeout), o.address);
    }
  }
  return crash::Setup(std::move(o));
}

}  // namespace

int Main(int argc, const char* const* argv, const EntryOptions& opts) {
  const buildinfo::BuildInfo& info = buildinfo::Info();
  // A peer that hangs up must end a write with an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto env = NewSystemEnv(info, opts.env);
  if (!env) {
    PrintErrorLine(info, "system environment error: " + env.error().Text());
    return 1;
  }

  CommandLine cli(info, *env);
  ParseResult parsed = cli.Parse(argc, argv);
  if (parsed.kind == ParseResult::kHelp) {
    Print(parsed.Text);
    return 0;
  }
  if (parsed.kind == ParseResult::kUsageError) {
    Print(parsed.Text + "\n");
    PrintErrorLine(info, parsed.Message);
    return 1;
  }
  if (cli.Selected() == "version") {
    Print(info.String() + "\n");
    return 0;
  }

  if (SetUpCrashReporting(opts)) {
    PrintErrorLine(info, "cannot set up the error logger");
    return 1;
  }
  // The client is uninstalled (and so closed) when the entry returns.
  Cleanup uninstall([] { crash::Install(nullptr); });

  Error err;
  bool ok = logutil::Recover(logutil::Logger::Nop(), [&] {
    if (opts.before_command) opts.before_command();
    err = RunCommand(cli, *env, opts.tray);
  });
  crash::Flush(kCrashFlushTimeout);
  if (!ok) {
    PrintErrorLine(info, "critical execution error");
    return 1;
  }
  if (err) {
    if (err != ErrCommandFailed) PrintErrorLine(info, err.Text());
    return 1;
  }
  return 0;
}

}  // namespace qv::quorvane
