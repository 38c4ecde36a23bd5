/*
 * Runs a tray backend's loop with its menu, offers a backend that shows nothing, and decodes icon
 * files into pixels. StartTray spawns a task that stays in the backend's Run; the ready callback
 * fills the menu and starts a task for each clickable item, and the exit callback stops those
 * tasks. The shared State links the loop, the menu tasks and the returned quit function.
 */
#include "13_cmd/quorvane/tray.h"

#include <condition_variable>
#include <mutex>

#include "01_vocab/base/task.h"
#include "02_util/supervisor/supervisor.h"

namespace qv::quorvane {
namespace {

class Headless final : public TrayBackend {
 public:
  void Run(std::function<void()>, std::function<void()> exit) override {
    {
      std::unique_lock lock(mu_);
      // quit_ is never reset, so a Quit that comes before Run makes Run return at once instead of
      // being lost.
      cv_.wait(lock, [&] { return quit_; });
    }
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

// The caller must keep at + size within bytes and size at most 4. Bytes 34 12 (hex) give 0x1234;
// without the cast to unsigned char, a byte from 0x80 up could be sign-extended and set the higher
// bits too.
uint32_t LittleEndian(std::string_view bytes, std::size_t at, std::size_t size) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < size; ++i) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace

Result<std::vector<IconPixmap>> DecodeIcoPixmaps(std::string_view ico) {
  constexpr std::size_t kHeader = 6, kEntry = 16, kInfoHeader = 40;
  if (ico.size() < kHeader || LittleEndian(ico, 0, 2) != 0 || LittleEndian(ico, 2, 2) != 1) {
    return Fail(Errorf("not an icon file"));
  }
  const std::size_t count = LittleEndian(ico, 4, 2);
  if (ico.size() < kHeader + count * kEntry) return Fail(Errorf("the icon directory is cut short"));
  std::vector<IconPixmap> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeader + i * kEntry;
    const std::size_t size = LittleEndian(ico, entry + 8, 4);
    const std::size_t offset = LittleEndian(ico, entry + 12, 4);
    // Subtracting after the first test avoids the sum offset + size, which could wrap where size_t
    // has 32 bits.
    if (offset > ico.size() || size > ico.size() - offset) {
      return Fail(Errorf("icon image {} lies outside the file", i));
    }
    std::string_view image = ico.substr(offset, size);
    // PNG images and anything but a 32-bit bitmap without compression.
    if (image.size() < kInfoHeader || LittleEndian(image, 0, 4) != kInfoHeader ||
        LittleEndian(image, 14, 2) != 32 || LittleEndian(image, 16, 4) != 0) {
      // A skipped image is no error, so a valid file may give an empty list.
      continue;
    }
    const uint32_t width = LittleEndian(image, 4, 4);
    const uint32_t height = LittleEndian(image, 8, 4) / 2;  // colour rows, then the mask's
    // A negative height, which marks rows stored from the top, is refused here as well: -32 reads
    // as 4294967264 and halves to 2147483632. The limits also keep an image's pixels within 4 MiB.
    if (width == 0 || height == 0 || width > 1024 || height > 1024) {
      return Fail(Errorf("icon image {} has an impossible size", i));
    }
    const std::size_t row = std::size_t{width} * 4;
    // Only the colour rows must be present, since the mask is not read.
    if (image.size() - kInfoHeader < row * height)
      return Fail(Errorf("icon image {} is cut short", i));
    IconPixmap px;
    px.width = static_cast<int32_t>(width);
    px.height = static_cast<int32_t>(height);
    px.argb.resize(row * height);
    for (uint32_t y = 0; y < height; ++y) {
      // Bitmap rows run from the bottom; each pixel is B, G, R, A.
      const char* src = image.data() + kInfoHeader + (height - 1 - y) * row;
      char* dst = px.argb.data() + y * row;
      for (uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
        dst[0] = src[3];
        dst[1] = src[2];
        dst[2] = src[1];
        dst[3] = src[0];
      }
    }
    images.push_back(std::move(px));
  }
  return images;
}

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
    // open may be null if the backend adds no item; ServeClicks then returns at once.
    state->menu.Go(
        [open, fn = actions.open_dashboard](const Context& ctx) { ServeClicks(ctx, open, fn); });
    // Serves a single click: the task ends after fn returns and the item is disabled.
    state->menu.Go([exit, fn = actions.exit](const Context& ctx) {
      if (exit && exit->AwaitClick(ctx)) {
        fn();
        exit->Disable();
      }
    });
  };
  Spawn([backend, state, ready] {
    // Stopping from the exit callback ends the waits for clicks even if the loop ends without the
    // quit function.
    backend->Run(ready, [state] { state->menu.Stop(); });
    std::lock_guard lock(state->mu);
    state->loop_done = true;
    state->cv.notify_all();
  });

  // Later callers return only once the first has finished. An action must not call this itself:
  // actions run on menu tasks, and CloseAndWait would wait for its own caller.
  return [backend, state] {
    std::call_once(state->quit_once, [&] {
      backend->Quit();
      {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->loop_done; });
      }
      // This comes after the loop has ended because ready, which adds tasks to the supervisor,
      // runs inside it.
      state->menu.CloseAndWait();
    });
  };
}

}  // namespace qv::quorvane
