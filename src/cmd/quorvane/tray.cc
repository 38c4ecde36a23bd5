/*
 * Runs a tray menu on a backend in a background task and returns the function that shuts it down.
 * The backend's ready callback builds the menu and starts one supervised task per clickable item;
 * its exit callback tells those tasks to stop. The loop task, the callbacks and the stop function
 * share one State, which lives as long as the last holder.
 */
#include "cmd/quorvane/tray.h"

#include <condition_variable>
#include <mutex>

#include "base/task.h"
#include "supervisor/supervisor.h"

namespace qv::quorvane {
namespace {

class Headless final : public TrayBackend {
 public:
  void Run(std::function<void()>, std::function<void()> exit) override {
    {
      std::unique_lock lock(mu_);
      // The predicate covers a Quit that comes before Run, whose notification would otherwise be
      // missed.
      cv_.wait(lock, [&] { return quit_; });
    }
    // Called after the lock is released, so the callback may call Quit without deadlock.
    if (exit) exit();
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void SetIcon(std::string_view) override {}
  void SetTooltip(std::string_view) override {}
  std::shared_ptr<TrayItem> AddItem(std::string_view, std::string_view) override { return nullptr; }
  void AddSeparator() override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

// Runs fn for every click of item until the context ends.
void ServeClicks(const Context& ctx, const std::shared_ptr<TrayItem>& item,
                 const std::function<void()>& fn) {
  while (item && item->AwaitClick(ctx)) fn();
}

}  // namespace

std::shared_ptr<TrayBackend> HeadlessTray() { return std::make_shared<Headless>(); }

std::function<void()> StartTray(std::shared_ptr<TrayBackend> backend, TrayActions actions) {
  struct State {
    supervisor::Supervisor menu;
    std::mutex mu;
    std::condition_variable cv;
    bool loop_done = false;
    std::once_flag quit_once;
  };
  auto state = std::make_shared<State>();

  auto ready = [backend, state, actions] {
    backend->SetIcon(actions.icon);
    backend->SetTooltip(kTrayTitle);
    if (auto heading = backend->AddItem(kTrayTitle, kTrayTitle)) heading->Disable();
    backend->AddSeparator();
    auto open = backend->AddItem("Open web dashboard", "Open web dashboard in browser");
    auto exit = backend->AddItem("Exit application", "Exit application");
    state->menu.Go(
        [open, fn = actions.open_dashboard](const Context& ctx) { ServeClicks(ctx, open, fn); });
    state->menu.Go([exit, fn = actions.exit](const Context& ctx) {
      // Served once: after one click the item is disabled and the task ends.
      if (exit && exit->AwaitClick(ctx)) {
        fn();
        exit->Disable();
      }
    });
  };
  Spawn([backend, state, ready] {
    backend->Run(ready, [state] { state->menu.Stop(); });
    std::lock_guard lock(state->mu);
    state->loop_done = true;
    state->cv.notify_all();
  });

  return [backend, state] {
    // Concurrent and later callers wait for the first, so each returns with the loop finished.
    std::call_once(state->quit_once, [&] {
      backend->Quit();
      {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->loop_done; });
      }
      // Comes after the loop has ended, because ready adds tasks from inside it.
      state->menu.CloseAndWait();
    });
  };
}

}  // namespace qv::quorvane
