/*
 * Lists exchange identities and creates, removes and lists users in the system database. Each
 * command opens the database through OpenManagementDB and returns that error directly if it fails.
 * After that, every way out goes through FinishCommand with the outcome and a closer for the
 * database, and a failure is printed before it is reported there. CreateUser turns its permission
 * items into a set with ParsePermissions.
 */
#include "13_cmd/quorvane/user_cli.h"

#include <nlohmann/json.hpp>

#include "01_vocab/base/context.h"
#include "06_records/user/user.h"
#include "12_engine/engine/kinds.h"
#include "13_cmd/quorvane/config_cli.h"
#include "13_cmd/quorvane/manage.h"
#include "13_cmd/quorvane/password.h"

namespace qv::quorvane {
namespace {

using user::Permissions;

// This list and kAllWrite are kept by hand: a new permission must be added to one of them before
// "all-read" or "all-write" grants it.
constexpr int64_t kAllRead =
    Permissions::kLogsRead | Permissions::kUsersRead | Permissions::kEngineStateRead |
    Permissions::kEngineConfigsRead | Permissions::kEngineCyclesRead |
    Permissions::kExchangeOrdersRead | Permissions::kExchangeLiveDataRead |
    Permissions::kExchangeConfigsRead | Permissions::kExchangeIdentitiesRead;
constexpr int64_t kAllWrite = Permissions::kUsersWrite | Permissions::kEngineStateWrite |
                              Permissions::kEngineConfigsWrite | Permissions::kExchangeOrdersWrite |
                              Permissions::kExchangeConfigsWrite;

// The closer holds a plain pointer and does not own the database, so the command's db must stay
// alive until FinishCommand returns.
std::shared_ptr<ioutil::Closer> DBCloser(db::DB* d) {
  return std::make_shared<ioutil::CloserFunc>([d] { return d->Close(); });
}

}  // namespace

// Shortcuts and keywords add up, so "all-read" can be combined with single write keywords. Items
// that are no shortcut are gathered and checked together at the end; if one is refused, the error
// is returned and nothing of the partly built set.
Result<Permissions> ParsePermissions(const std::vector<std::string>& items) {
  Permissions perms;
  nlohmann::json keywords = nlohmann::json::array();
  for (const std::string& item : items) {
    if (item == "all") {
      perms.Allow(Permissions::kMax);
    } else if (item == "all-read") {
      perms.Allow(kAllRead);
    } else if (item == "all-write") {
      perms.Allow(kAllWrite);
    } else {
      keywords.push_back(item);
    }
  }
  if (Error err = perms.AddFromJSON(keywords)) return Fail(err);
  return perms;
}

Error ListIdentities(const SharedFlags& shared, const ListFlags& flags, Output& out) {
  auto db = OpenManagementDB(shared, engine::ExchangeKinds());
  if (!db) return db.error();
  auto page =
      (*db)->System()->FetchManyExchangeIdentities(Context(), ListQuery(flags, "created_at"));
  // An empty page still counts as success; only a failed fetch makes ok false.
  bool ok = page.has_value();
  if (!page) {
    out.Line("Existing exchange identities cannot be retrieved:", page.error().Text());
  } else if (page->identities.empty()) {
    out.Line("No existing exchange identities have been found.");
  } else {
    out.Message("Displaying page {} out of {}.", flags.Page, page->page_count);
    for (const auto& id : page->identities) {
      out.Line("---------------------");
      out.Message("- {} - {}:", id.Type, id.Codename);
      out.Message("  - Created at: {}", DisplayTime(id.CreatedAt));
    }
  }
  return FinishCommand(ok, {DBCloser(db->get())});
}

Error CreateUser(const SharedFlags& shared, const UserNewFlags& flags, Output& out,
                 const PasswordReader& read_password) {
  auto db = OpenManagementDB(shared, engine::ExchangeKinds());
  if (!db) return db.error();
  auto finish = [&](bool ok) { return FinishCommand(ok, {DBCloser(db->get())}); };

  out.Write("Enter a password (leave it empty to generate one): ");
  auto password = read_password();
  if (!password) {
    out.Write("\n");
    out.Line("The password is invalid.");
    return finish(false);
  }
  // The terminal does not echo the Enter key, so the line break is written here.
  out.Write("\n");
  // Decides at the end whether the password is shown; one that was typed is never printed.
  bool generated = false;
  if (!password->empty()) {
    out.Write("Enter the same password again: ");
    auto again = read_password();
    out.Write("\n");
    if (!again) {
      out.Line("The password is invalid.");
      return finish(false);
    }
    if (*again != *password) {
      out.Line("The passwords do not match.");
      return finish(false);
    }
  } else {
    *password = GeneratePassword();
    generated = true;
  }

  // Parsed before anything is stored, so a wrong keyword leaves the database unchanged.
  auto perms = ParsePermissions(flags.Permissions);
  if (!perms) {
    out.Line("The permissions are invalid:", perms.error().Text());
    return finish(false);
  }
  user::Input in;
  in.Name = flags.Name;
  in.Password = *password;
  in.Permissions = *perms;
  auto u = user::User::New(in);
  // A refusal by User::New and a failure of the database both end up in err and share the message
  // below; an empty err means the user was stored.
  Error err = u ? (*db)->System()->CreateUser(Context(), *u) : u.error();
  if (err) {
    out.Message("The {} user cannot be created: {}", Quote(flags.Name), err.Text());
    return finish(false);
  }
  out.Message("The {} user has been created.", Quote(flags.Name));
  // Printed only once the user exists, so a failed run shows no password that belongs to nobody.
  // This is the only place where the command shows it.
  if (generated) out.Line("The generated password:", *password);
  return finish(true);
}

Error RemoveUser(const SharedFlags& shared, const std::string& name, Output& out) {
  auto db = OpenManagementDB(shared, engine::ExchangeKinds());
  if (!db) return db.error();
  auto& sys = *(*db)->System();
  auto finish = [&](bool ok) { return FinishCommand(ok, {DBCloser(db->get())}); };

  // The user is fetched before the deletion because ending the sessions needs the ID, which cannot
  // be looked up by name afterwards. If the fetch fails, no deletion is tried.
  auto u = sys.FetchUserByName(Context(), name);
  Error err = u ? sys.DeleteUserByName(Context(), name) : u.error();
  if (err) {
    out.Message("The {} user cannot be removed: {}", Quote(name), err.Text());
    return finish(false);
  }
  out.Message("The {} user has been removed.", Quote(name));
  // The user is already gone at this point, so a failure here reports the command as failed
  // although the removal stands.
  if (Error e = sys.SessionStore().DeleteByUserKey(Context(), u->ID, {})) {
    out.Message("The login sessions of the {} user cannot be ended: {}", Quote(name), e.Text());
    return finish(false);
  }
  return finish(true);
}

Error ListUsers(const SharedFlags& shared, const ListFlags& flags, Output& out) {
  auto db = OpenManagementDB(shared, engine::ExchangeKinds());
  if (!db) return db.error();
  auto finish = [&](bool ok) { return FinishCommand(ok, {DBCloser(db->get())}); };

  auto page = (*db)->System()->FetchManyUsers(Context(), ListQuery(flags, "created_at"));
  if (!page) {
    out.Line("Existing users cannot be retrieved:", page.error().Text());
    return finish(false);
  }
  // An empty page is a success, as in ListIdentities.
  if (page->users.empty()) {
    out.Line("No existing users have been found.");
    return finish(true);
  }
  out.Message("Displaying page {} out of {}.", flags.Page, page->page_count);
  for (const auto& u : page->users) {
    out.Line("---------------------");
    // Converted before the user's name and times are printed, so a failure does not leave a
    // half-shown entry. It ends the listing, and users printed earlier stay on the screen.
    auto perms = u.Permissions.ToJSON();
    if (!perms) {
      out.Message("The {} user cannot be properly displayed: {}", Quote(u.Name),
                  perms.error().Text());
      return finish(false);
    }
    out.Message("- {}:", u.Name);
    out.Message("  - Created at: {}", DisplayTime(u.CreatedAt));
    out.Message("  - Updated at: {}", DisplayTime(u.UpdatedAt));
    out.Message("  - Permissions: {}", perms->dump());
  }
  return finish(true);
}

}  // namespace qv::quorvane
