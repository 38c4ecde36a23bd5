/*
 * Compares the files already recorded in the database with those given, and runs the difference in
 * number order. The check for unknown records comes before the first file runs, so a mismatch
 * changes no schema beyond creating the migrations table. The up part is cut out only when a
 * file's turn comes, so a file without one stops the run after earlier files were committed.
 */
#include "04_sql/dbutil/migrate.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "01_vocab/stringutil/ascii.h"

namespace qv::dbutil {

namespace {

// The error of a failed migration file: the cause's text, " handling " and
// the file name; the cause stays attached.
class MigrationError final : public ErrorRecord {
 public:
  MigrationError(Error cause, std::string_view name) : cause_(std::move(cause)), name_(name) {}
  std::string Text() const override { return cause_.Text() + " handling " + name_; }
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
  // An owned copy, so the error does not depend on the file's string view staying valid.
  std::string name_;
};

// The up part of a migration file: the lines after "-- +migrate Up" up to
// "-- +migrate Down" (or the end).
Result<std::string> UpPart(const MigrationFile& file) {
  std::string up;
  bool in_up = false, seen = false;
  std::string_view rest = file.sql;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view t = stringutil::TrimASCIISpace(line);
    if (t.starts_with("-- +migrate ")) {
      // 12 is the length of "-- +migrate " with its trailing space.
      std::string_view dir = stringutil::TrimASCIISpace(t.substr(12));
      if (dir.starts_with("Up")) {
        in_up = seen = true;
      } else if (dir.starts_with("Down")) {
        // A later Up line switches copying on again, so several up sections are joined in file
        // order.
        in_up = false;
      }
      continue;
    }
    if (in_up) {
      up.append(line);
      up.push_back('\n');
    }
  }
  if (!seen) return Fail(Errorf("migration {} has no \"-- +migrate Up\" part", file.name));
  return up;
}

// "10_a.sql" gives 10, and a name without a leading digit gives 0 and sorts first. Up to 19 digits
// fit.
uint64_t LeadingNumber(std::string_view name) {
  uint64_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

Error Migrate(const Context& ctx, Database& db, std::span<const MigrationFile> files,
              Clock* clock) {
  if (Error err = db.Exec(ctx,
                          "CREATE TABLE IF NOT EXISTS migrations "
                          "(id TEXT NOT NULL PRIMARY KEY, applied_at TIMESTAMP)")) {
    return err;
  }
  std::set<std::string, std::less<>> applied;
  Error err = db.Query(ctx, "SELECT id FROM migrations", {}, [&](const Row& row) -> Error {
    applied.emplace(row.Text(0));
    return Error();
  });
  if (err) return err;

  std::vector<const MigrationFile*> plan;
  for (const MigrationFile& f : files) plan.push_back(&f);
  std::sort(plan.begin(), plan.end(), [](const MigrationFile* a, const MigrationFile* b) {
    uint64_t na = LeadingNumber(a->name), nb = LeadingNumber(b->name);
    // Numbers decide first, so 2 runs before 10; the name settles equal numbers and keeps the
    // order fixed.
    return na != nb ? na < nb : a->name < b->name;
  });
  for (const std::string& id : applied) {
    bool known = std::any_of(plan.begin(), plan.end(),
                             [&](const MigrationFile* f) { return f->name == id; });
    if (!known) {
      return Errorf("Unable to create migration plan because of {}: {}", id,
                    "unknown migration in database");
    }
  }

  for (const MigrationFile* f : plan) {
    if (applied.contains(f->name)) continue;
    auto up = UpPart(*f);
    if (!up) return up.error();
    // The script and its record share one transaction. Were they separate, a stop between them
    // would leave a file applied but unrecorded, and the next run would execute it again.
    Error ferr = WrapTx(ctx, db, [&](Executor& tx) -> Error {
      if (Error e = tx.ExecScript(ctx, *up)) return e;
      Time now = ClockOr(clock)->Now();
      return tx.Exec(ctx, "INSERT INTO migrations (id, applied_at) VALUES ($1, $2)",
                     {Value::TextRef(f->name), Value::Time(now)});
    });
    // Stop here, since later files may build on the one that failed.
    if (ferr) return Error(std::make_shared<MigrationError>(ferr, f->name));
  }
  return Error();
}

}  // namespace qv::dbutil
