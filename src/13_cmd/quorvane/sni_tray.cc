/*
 * Shows a tray icon with a menu over the D-Bus session bus, as a StatusNotifierItem whose menu
 * speaks the dbusmenu protocol. StatusNotifierTray returns a backend only if a watcher is present
 * on the bus; Run then exports the item and the menu, registers them and serves the hosts' calls
 * until Quit or a bus error. Other threads change the entries, icon and tooltip under the tray's
 * mutex, and an eventfd wakes the bus loop when an entry is disabled or the tray should quit. A
 * click goes from the host through OnEvent into the item's counter, where AwaitClick takes it.
 */
#include "13_cmd/quorvane/sni_tray.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace qv::quorvane {
namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
// Registration passes a bus name only, so hosts look for the item at this conventional path.
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
// Hosts learn this path from the item's Menu property, so that property and the exported menu
// object must both use this constant.
constexpr char kMenuPath[] = "/MenuBar";

using Properties = std::map<std::string, sdbus::Variant>;
// A menu node: id, properties, children (each a variant holding a node).
using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;
using Pixmaps = std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>;
using ToolTip = sdbus::Struct<std::string, Pixmaps, std::string, std::string>;

class SniTray;

// One clickable menu entry. Clicks are counted and not just flagged, so those that arrive while
// nobody waits are kept, and each successful AwaitClick uses up one.
class SniItem final : public TrayItem {
 public:
  SniItem(SniTray* tray, int32_t id) : tray_(tray), id_(id) {}
  bool AwaitClick(const Context& ctx) override;
  void Disable() override;
  // On the bus task: a click from the host.
  void Click() {
    std::lock_guard lock(mu_);
    ++clicks_;
    cv_.notify_all();
  }

 private:
  // Not owned: the tray has to be alive whenever Disable is called.
  SniTray* tray_;
  const int32_t id_;
  std::mutex mu_;  // guards clicks_, taken_
  std::condition_variable_any cv_;
  // Clicks received and clicks handed out so far; taken_ never passes clicks_. With 3 received and
  // 1 taken, the next two waits return at once.
  uint64_t clicks_ = 0;
  uint64_t taken_ = 0;
};

// A row of the menu. Rows are only ever appended, so the position plus one serves as a lasting id.
struct MenuEntry {
  std::string label;  // empty for a separator
  bool separator = false;
  bool enabled = true;
  // Null for a separator, which nobody can wait on.
  std::shared_ptr<SniItem> item;
};

// The tray takes over the connection and the wake descriptor. Run occupies the bus task, while the
// setters, Quit and DisableEntry may be called from other threads.
class SniTray final : public TrayBackend {
 public:
  SniTray(std::unique_ptr<sdbus::IConnection> bus, logutil::Logger log, int wake)
      : bus_(std::move(bus)), log_(std::move(log)), wake_(wake) {}
  ~SniTray() override { ::close(wake_); }

  // Blocks until Quit or a bus error, and calls exit after either. The exported objects are
  // released before exit runs, so the icon is already withdrawn by then.
  void Run(std::function<void()> ready, std::function<void()> exit) override {
    try {
      Serve(ready);
    } catch (const sdbus::Error& e) {
      log_.Error("the tray icon stopped", {{"error", e.what()}});
    }
    // The item leaves the bus with its objects; the menu tasks end.
    menu_.reset();
    item_.reset();
    if (exit) exit();
  }

  void Quit() override {
    {
      // The flag must be set before the wake-up: the other way round, the loop could wake, find
      // quit_ still false and go back to sleep. A Quit that comes before Run is not lost either,
      // since the flag stays set.
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    Wake();
  }

  void SetIcon(std::string_view ico) override {
    // Decoded before the lock is taken, so slow work does not hold up the hosts' calls; an
    // unreadable image leaves the previous icon in place.
    auto images = DecodeIcoPixmaps(ico);
    if (!images) {
      log_.Warn(images.error(), "cannot read the tray icon");
      return;
    }
    std::lock_guard lock(mu_);
    icon_.clear();
    for (const IconPixmap& px : *images) {
      icon_.emplace_back(px.width, px.height, std::vector<uint8_t>(px.argb.begin(), px.argb.end()));
    }
  }
  void SetTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  std::shared_ptr<TrayItem> AddItem(std::string_view title, std::string_view) override {
    std::lock_guard lock(mu_);
    // Separators use up ids as well: an item, a separator and another item get 1, 2 and 3, stored
    // at indexes 0, 1 and 2.
    auto item = std::make_shared<SniItem>(this, static_cast<int32_t>(entries_.size() + 1));
    MenuEntry entry;
    entry.label = title;
    entry.item = item;
    entries_.push_back(std::move(entry));
    ++revision_;
    return item;
  }
  void AddSeparator() override {
    std::lock_guard lock(mu_);
    MenuEntry entry;
    entry.separator = true;
    entries_.push_back(std::move(entry));
    ++revision_;
  }

  // From any thread: the item is greyed out at the host's next look.
  void DisableEntry(int32_t id) {
    {
      std::lock_guard lock(mu_);
      // Rejects an id outside the menu before it is used as an index. The sign is tested first
      // because the cast would turn a negative id into a huge number.
      if (id < 1 || static_cast<std::size_t>(id) > entries_.size()) return;
      entries_[id - 1].enabled = false;
      changed_.push_back(id);
    }
    Wake();
  }

 private:
  void Wake() {
    const uint64_t one = 1;
    // An eventfd adds up its writes, so several wake-ups before the loop runs merge into one. The
    // descriptor does not block, so the caller is never held up here.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // The order matters. The name comes first, and a refusal throws before ready is called. Entries
  // that ready adds are in the menu from its first export, and both objects exist before the
  // watcher is told, since hosts may query them as soon as they hear of the item.
  void Serve(const std::function<void()>& ready) {
    // The process id keeps the name unique among running programs: process 4321 asks for
    // org.kde.StatusNotifierItem-4321-1.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    bus_->requestName(name_);
    ready();
    ExportItem();
    ExportMenu();
    auto watcher = sdbus::createProxy(*bus_, kWatcherName, kWatcherPath);
    watcher->callMethod("RegisterStatusNotifierItem")
        .onInterface(kWatcherName)
        .withArguments(name_);
    log_.Debug("the tray icon is registered", {{"name", name_}});

    while (true) {
      // Everything already queued is handled before sleeping: messages the library has read into
      // memory no longer make the descriptor readable, so poll would not report them.
      while (bus_->processPendingRequest()) {
      }
      std::vector<int32_t> changed;
      {
        std::lock_guard lock(mu_);
        // Quitting wins over announcing: changes still waiting at this point are dropped along
        // with the menu.
        if (quit_) return;
        // Taken over under the lock but announced after it, because AnnounceChanges locks mu_
        // itself and a std::mutex cannot be locked twice by one thread.
        changed.swap(changed_);
      }
      if (!changed.empty()) AnnounceChanges(changed);
      const sdbus::IConnection::PollData pd = bus_->getEventLoopPollData();
      pollfd fds[2] = {{.fd = pd.fd, .events = pd.events, .revents = 0},
                       {.fd = wake_, .events = POLLIN, .revents = 0}};
      // Without a deadline from the library, poll sleeps until the bus or the eventfd has
      // something.
      int timeout = -1;
      if (pd.timeout_usec != UINT64_MAX) {
        timeout = static_cast<int>(std::min<uint64_t>(pd.timeout_usec / 1000 + 1, 60'000));
      }
      // An interrupted poll just starts another round; its revents are still the zeros set above.
      // Other failures are thrown as a bus error, so Run logs them and still calls exit.
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
        throw sdbus::Error("org.freedesktop.DBus.Error.Failed", "poll failed");
      }
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        // Reading resets the counter to zero. Left unread, it would keep the descriptor readable
        // and make the loop spin.
        [[maybe_unused]] ssize_t r = ::read(wake_, &n, sizeof n);
      }
    }
  }

  void ExportItem() {
    item_ = sdbus::createObject(*bus_, kItemPath);
    // Builds a getter that owns its string, as the getters are called long after this method has
    // returned.
    auto text = [](std::string value) { return [value] { return value; }; };
    item_->registerProperty("Category")
        .onInterface(kItemInterface)
        .withGetter(text("ApplicationStatus"));
    item_->registerProperty("Id").onInterface(kItemInterface).withGetter(text("quorvane"));
    item_->registerProperty("Title")
        .onInterface(kItemInterface)
        .withGetter(text(std::string(kTrayTitle)));
    item_->registerProperty("Status").onInterface(kItemInterface).withGetter(text("Active"));
    item_->registerProperty("IconName").onInterface(kItemInterface).withGetter(text(""));
    item_->registerProperty("IconThemePath").onInterface(kItemInterface).withGetter(text(""));
    item_->registerProperty("OverlayIconName").onInterface(kItemInterface).withGetter(text(""));
    item_->registerProperty("AttentionIconName").onInterface(kItemInterface).withGetter(text(""));
    item_->registerProperty("AttentionMovieName").onInterface(kItemInterface).withGetter(text(""));
    // The getter copies the icon under the lock at each read, so a host that asks again after
    // SetIcon gets the new images.
    item_->registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([this] {
      std::lock_guard lock(mu_);
      return icon_;
    });
    item_->registerProperty("OverlayIconPixmap").onInterface(kItemInterface).withGetter([] {
      return Pixmaps{};
    });
    item_->registerProperty("AttentionIconPixmap").onInterface(kItemInterface).withGetter([] {
      return Pixmaps{};
    });
    item_->registerProperty("ToolTip").onInterface(kItemInterface).withGetter([this] {
      std::lock_guard lock(mu_);
      // The fields are icon name, icon images, title and description; the tooltip text goes out as
      // the title.
      return ToolTip(std::string(), Pixmaps{}, tooltip_, std::string());
    });
    item_->registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] {
      // Tells hosts that the item offers nothing but its menu, so a plain click should open that.
      return true;
    });
    item_->registerProperty("Menu").onInterface(kItemInterface).withGetter([] {
      return sdbus::ObjectPath(kMenuPath);
    });
    // Every click shows the menu: the item itself does nothing on its own.
    for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
      item_->registerMethod(method)
          .onInterface(kItemInterface)
          .withInputParamNames("x", "y")
          .implementedAs([](const int32_t&, const int32_t&) {});
    }
    item_->registerMethod("Scroll")
        .onInterface(kItemInterface)
        .withInputParamNames("delta", "orientation")
        .implementedAs([](const int32_t&, const std::string&) {});
    for (const char* signal :
         {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
      item_->registerSignal(signal).onInterface(kItemInterface);
    }
    item_->registerSignal("NewStatus").onInterface(kItemInterface).withParameters<std::string>();
    // Publishes what was registered above, so each property, method and signal has to be declared
    // before this call.
    item_->finishRegistration();
  }

  // The properties of entry id (1-based); the caller holds mu_.
  Properties EntryProperties(int32_t id) const {
    // Unchecked index: the id must have passed Known or come from DisableEntry, which tests the
    // same range.
    const MenuEntry& e = entries_[id - 1];
    Properties p;
    if (e.separator) {
      p["type"] = sdbus::Variant(std::string("separator"));
    } else {
      p["label"] = sdbus::Variant(e.label);
      p["enabled"] = sdbus::Variant(e.enabled);
    }
    p["visible"] = sdbus::Variant(true);
    return p;
  }
  bool Known(int32_t id) const {
    // With three entries, ids 1 to 3 are known. 0 is not, as it denotes the menu's root, which has
    // no entry of its own.
    return id >= 1 && static_cast<std::size_t>(id) <= entries_.size();
  }

  void ExportMenu() {
    menu_ = sdbus::createObject(*bus_, kMenuPath);
    menu_->registerProperty("Version").onInterface(kMenuInterface).withGetter([] {
      return uint32_t{3};
    });
    menu_->registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] {
      return std::string("ltr");
    });
    menu_->registerProperty("Status").onInterface(kMenuInterface).withGetter([] {
      return std::string("normal");
    });
    menu_->registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] {
      return std::vector<std::string>{};
    });
    // The menu has a single level: the root, 0, holds all entries and no entry has children. A
    // depth of 0 therefore returns the bare root, and any other depth, including -1 for unlimited,
    // returns everything. The requested property names are ignored and the full set is sent.
    menu_->registerMethod("GetLayout")
        .onInterface(kMenuInterface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs(
            [this](const int32_t& parent, const int32_t& depth, const std::vector<std::string>&) {
              std::lock_guard lock(mu_);
              if (parent != 0) {
                if (!Known(parent)) {
                  // Thrown errors reach the host as D-Bus error replies, and the lock is released
                  // on the way out.
                  throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "no such menu item");
                }
                return std::make_tuple(revision_, Layout(parent, EntryProperties(parent), {}));
              }
              std::vector<sdbus::Variant> children;
              if (depth != 0) {
                for (int32_t id = 1; Known(id); ++id) {
                  children.emplace_back(Layout(id, EntryProperties(id), {}));
                }
              }
              Properties root;
              root["children-display"] = sdbus::Variant(std::string("submenu"));
              return std::make_tuple(revision_, Layout(0, std::move(root), std::move(children)));
            });
    menu_->registerMethod("GetGroupProperties")
        .onInterface(kMenuInterface)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([this](const std::vector<int32_t>& ids, const std::vector<std::string>&) {
          std::lock_guard lock(mu_);
          std::vector<sdbus::Struct<int32_t, Properties>> out;
          for (int32_t id : ids) {
            // Unknown ids are left out of the answer, so one stale id does not fail the whole
            // request.
            if (Known(id)) out.emplace_back(id, EntryProperties(id));
          }
          return out;
        });
    menu_->registerMethod("GetProperty")
        .onInterface(kMenuInterface)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([this](const int32_t& id, const std::string& name) {
          std::lock_guard lock(mu_);
          if (Known(id)) {
            Properties p = EntryProperties(id);
            // A known entry can lack the property, such as "label" on a separator; that ends in
            // the same error as an unknown id.
            if (auto it = p.find(name); it != p.end()) return it->second;
          }
          throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "no such property");
        });
    menu_->registerMethod("Event")
        .onInterface(kMenuInterface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([this](const int32_t& id, const std::string& event, const sdbus::Variant&,
                              const uint32_t&) { OnEvent(id, event); });
    menu_->registerMethod("EventGroup")
        .onInterface(kMenuInterface)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs(
            [this](const std::vector<sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>>&
                       events) {
              std::vector<int32_t> unknown;
              // Each event is handled on its own. With two entries, clicks on 1, 9 and 2 deliver
              // the first and the last and return 9 as unknown.
              for (const auto& ev : events) {
                if (!OnEvent(std::get<0>(ev), std::get<1>(ev))) unknown.push_back(std::get<0>(ev));
              }
              return unknown;
            });
    menu_->registerMethod("AboutToShow")
        .onInterface(kMenuInterface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](const int32_t&) { return false; });
    menu_->registerMethod("AboutToShowGroup")
        .onInterface(kMenuInterface)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([](const std::vector<int32_t>&) {
          return std::make_tuple(std::vector<int32_t>{}, std::vector<int32_t>{});
        });
    // The declared types must match the arguments that AnnounceChanges sends.
    menu_->registerSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuInterface)
        .withParameters<std::vector<sdbus::Struct<int32_t, Properties>>,
                        std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>(
            "updatedProps", "removedProps");
    menu_->registerSignal("LayoutUpdated")
        .onInterface(kMenuInterface)
        .withParameters<uint32_t, int32_t>("revision", "parent");
    menu_->registerSignal("ItemActivationRequested")
        .onInterface(kMenuInterface)
        .withParameters<int32_t, uint32_t>("id", "timestamp");
    menu_->finishRegistration();
  }

  // A host's event on entry id; false when there is no such entry.
  bool OnEvent(int32_t id, const std::string& event) {
    std::shared_ptr<SniItem> item;
    {
      std::lock_guard lock(mu_);
      if (!Known(id)) return false;
      const MenuEntry& e = entries_[id - 1];
      // Events other than clicks, such as hovering, are accepted and ignored. So is a click on a
      // disabled entry, which a host may send before it has seen the change.
      if (event != "clicked" || !e.enabled) return true;
      item = e.item;
    }
    // Called after mu_ is released, through a copied pointer that keeps the item alive, so the
    // tray's and the item's mutexes are never held together. A separator gets here with a null
    // item.
    if (item) item->Click();
    return true;
  }

  void AnnounceChanges(const std::vector<int32_t>& ids) {
    std::vector<sdbus::Struct<int32_t, Properties>> updated;
    uint32_t revision;
    {
      std::lock_guard lock(mu_);
      // The ids need no check here: DisableEntry has tested them and entries are never removed.
      for (int32_t id : ids) updated.emplace_back(id, EntryProperties(id));
      revision = ++revision_;
    }
    // The first signal carries the new properties with an empty list of removed ones. The second
    // names the root, 0, as changed, so that hosts which cache the layout by revision fetch it
    // again.
    menu_->emitSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuInterface)
        .withArguments(updated, std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>{});
    menu_->emitSignal("LayoutUpdated").onInterface(kMenuInterface).withArguments(revision, 0);
  }

  // Declared before item_ and menu_, so it is destroyed after them: the exported objects need
  // their connection to the end.
  const std::unique_ptr<sdbus::IConnection> bus_;
  const logutil::Logger log_;
  const int wake_;  // an eventfd that wakes the bus task
  std::string name_;
  std::unique_ptr<sdbus::IObject> item_;  // used on the bus task only
  std::unique_ptr<sdbus::IObject> menu_;  // used on the bus task only

  // Guards the menu, the icon, the tooltip and the quit flag; the bus
  // task reads them in the hosts' calls, the other threads change them.
  std::mutex mu_;
  std::vector<MenuEntry> entries_;
  std::vector<int32_t> changed_;  // entries whose properties changed since the last signal
  // Raised by each added entry and each announced batch of changes, and returned by GetLayout so
  // that hosts can tell an outdated layout.
  uint32_t revision_ = 1;
  Pixmaps icon_;
  std::string tooltip_;
  bool quit_ = false;
};

bool SniItem::AwaitClick(const Context& ctx) {
  std::unique_lock lock(mu_);
  // A wait that ends without success takes nothing, so a pending click is left for a later call.
  if (!ctx.Wait(lock, cv_, [&] { return clicks_ > taken_; })) return false;
  ++taken_;
  return true;
}

// Clicks counted before this stay available to AwaitClick; only later ones are dropped, in
// OnEvent.
void SniItem::Disable() { tray_->DisableEntry(id_); }

}  // namespace

// A null result means that no tray can be shown; each reason is logged at debug level only and no
// error is raised.
std::shared_ptr<TrayBackend> StatusNotifierTray(const logutil::Logger& log) {
  std::unique_ptr<sdbus::IConnection> bus;
  try {
    bus = sdbus::createSessionBusConnection();
    auto dbus = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool watched = false;
    // Asks the bus itself who is present, so a missing watcher shows up here and not as a failed
    // registration in Run.
    dbus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(kWatcherName))
        .storeResultsTo(watched);
    if (!watched) {
      log.Debug("no tray icon: the session bus has no StatusNotifierWatcher");
      return nullptr;
    }
  } catch (const sdbus::Error& e) {
    log.Debug("no tray icon: no session bus", {{"error", e.what()}});
    return nullptr;
  }
  // Made last, so the earlier returns have no descriptor to close; from here on SniTray owns it
  // and closes it in its destructor.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    log.Debug("no tray icon: cannot make an event descriptor");
    return nullptr;
  }
  return std::make_shared<SniTray>(std::move(bus), log, wake);
}

}  // namespace qv::quorvane
