// Running a program as a user runs it, for the tests of the quorvane
// program: with arguments and an environment, its output captured, either
// on pipes or on a pseudo-terminal that the test types into.
#ifndef QV_TESTS_PROCESS_H_
#define QV_TESTS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace qv::testing {

struct ProcessResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it
  std::string out;  // standard output (on a terminal: everything it wrote)
  std::string err;  // standard error (empty on a terminal)
};

struct ProcessOptions {
  // Added to (or replacing in) the test's environment.
  std::map<std::string, std::string> env;
  std::string stdin_text{};  // piped; the stream ends after it
  std::chrono::seconds timeout{60};
};

// Runs program with args and waits for it (killed after the time-out).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// A running program whose output is read while it runs.
class Child {
 public:
  // On pipes: standard input is /dev/null.
  Child(const std::string& program, const std::vector<std::string>& args,
        const ProcessOptions& opts = {});
  ~Child();  // kills it when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard output until it holds text (after what earlier waits
  // consumed); false at the end of the output or after the time-out.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Everything read from standard output so far.
  const std::string& Output() const { return out_; }
  void Signal(int sig);
  // Waits for the end (killed after the time-out) and reads what is left.
  ProcessResult Wait(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  void ReadSome(int wait_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::size_t consumed_ = 0;
  bool done_ = false;
  int exit_status_ = 0;
};

// A program on a pseudo-terminal: its standard streams are the terminal.
class TerminalProcess {
 public:
  TerminalProcess(const std::string& program, const std::vector<std::string>& args,
                  const ProcessOptions& opts = {});
  ~TerminalProcess();
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  // Reads until the output holds text (after what earlier waits consumed).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until the terminal's echo is off (the program reads a password).
  bool WaitForEchoOff(std::chrono::milliseconds timeout);
  void Type(const std::string& text);
  ProcessResult Wait(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  void ReadSome(int wait_ms);
  pid_t pid_ = -1;
  int master_ = -1;
  std::string out_;
  std::size_t consumed_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace qv::testing

#endif  // QV_TESTS_PROCESS_H_
