/*
 * Swaps the process-wide crash client and internal-error log for in-memory ones and puts the old
 * ones back at the end. Events reach Transport::Send as JSON text, which keeps one string of each.
 * Texts flushes the client before it reads them, so a test need not wait by itself.
 */
#include "07_strategy/strategy/tool/tooltest/crash_capture.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "03_log/crash/client.h"
#include "03_log/logutil/recover.h"

namespace qv::tooltest {

class CrashCapture::Transport final : public crash::CrashTransport {
 public:
  qv::Error Send(const Context&, std::string body) override {
    // Parses without exceptions: a body that is not JSON gives a value that is no object and is
    // skipped.
    auto event = nlohmann::json::parse(body, nullptr, false);
    std::lock_guard lock(mu_);
    if (event.is_object()) {
      texts_.push_back(event["exception"]["values"][0].value("type", std::string()));
    }
    return {};
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  // Guards texts_.
  std::mutex mu_;
  std::vector<std::string> texts_;
};

CrashCapture::CrashCapture(Mode mode)
    : transport_(std::make_shared<Transport>()), sink_(std::make_shared<logutil::MemorySink>()) {
  crash::ClientOptions o;
  // The address only switches sending on; events go to transport_.
  if (mode == kWithAddress) o.address = "http://127.0.0.1:1/store";
  o.transport = transport_;
  auto client = crash::Client::New(o);
  saved_ = crash::Install(client ? *client : nullptr);
  saved_log_ = logutil::InstallInternalErrorLog(logutil::Logger(sink_));
}

CrashCapture::~CrashCapture() {
  logutil::InstallInternalErrorLog(saved_log_);
  // Install hands back the client made by the constructor, which is closed once it is no longer in
  // use. It is null if creation failed.
  auto mine = crash::Install(saved_);
  if (mine) mine->Close();
}

std::vector<std::string> CrashCapture::Logged() const { return sink_->Records(); }

std::vector<std::string> CrashCapture::Texts() {
  crash::Flush(30 * kSecond);
  return transport_->Texts();
}

}  // namespace qv::tooltest
