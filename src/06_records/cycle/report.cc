#include "06_records/cycle/report.h"

#include <nlohmann/json.hpp>

#include "02_util/jsonutil/parse.h"

namespace qv::cycle {

using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const ReportEntry& e) {
  if (e.Interrupted) {
    j = ojson{{"interrupted", true}};
    return;
  }
  if (e.Report) {
    j = *e.Report;
  } else if (e.Text) {
    j = ojson::parse(*e.Text);
  } else {
    j = ojson::object();
  }
}

Result<ReportEntry> ReportEntryFromJSON(const ojson& j) {
  if (!j.is_object()) return Fail(NewError("invalid report entry: not an object"));
  ReportEntry e;
  auto it = j.find("interrupted");
  if (it != j.end() && !it->is_boolean()) {
    return Fail(NewError("invalid report entry: \"interrupted\" is not a boolean"));
  }
  if (it != j.end() && it->get<bool>()) {
    e.Interrupted = true;
    return e;
  }
  ojson report = j;
  report.erase("interrupted");
  e.Report = std::make_shared<const ojson>(std::move(report));
  return e;
}

namespace {

// Appends a key as the document's dump writes it. Symbol texts and strategy
// names are plain ASCII almost always (hundreds a cycle): those are quoted as
// they are; anything else goes through the library, whose text it is.
void AppendKey(std::string& out, const std::string& key) {
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') {
      out += ojson(key).dump();
      return;
    }
  }
  out += '"';
  out += key;
  out += '"';
}

}  // namespace

Result<std::string> FinalReportRecord::JSON() const {
  // The entries are written straight from their documents: a cycle of
  // hundreds of strategy runs with their candles would otherwise be copied
  // into one more document before it is written.
  try {
    ojson head = ojson::object();
    head["build_info"] = buildinfo::Info();
    head["snapshot"] = Snapshot ? *Snapshot : ojson(nullptr);
    // The configuration's own times and build say nothing about the cycle.
    ojson& snap = head["snapshot"];
    if (snap.is_object()) {
      auto cfg = snap.find("config");
      if (cfg != snap.end() && cfg->is_object()) {
        cfg->erase("created_at");
        cfg->erase("updated_at");
        cfg->erase("used_at");
        auto scheme = cfg->find("scheme");
        if (scheme != cfg->end() && scheme->is_object()) scheme->erase("build_info");
      }
    }
    std::string out = head.dump();
    // One allocation for the whole text: a cycle's report runs to megabytes.
    std::size_t size = out.size() + 16;
    for (const auto& [symbol, entries] : Symbols) {
      size += symbol.size() + 8;
      for (const auto& [name, entry] : entries) {
        size += name.size() + 8 + (entry.Text ? entry.Text->size() : 24);
      }
    }
    out.reserve(size);
    out.pop_back();  // the closing brace
    out += ",\"symbols\":{";
    bool first_symbol = true;
    for (const auto& [symbol, entries] : Symbols) {
      if (!first_symbol) out += ',';
      first_symbol = false;
      AppendKey(out, symbol);
      out += ":{";
      bool first_entry = true;
      for (const auto& [name, entry] : entries) {
        if (!first_entry) out += ',';
        first_entry = false;
        AppendKey(out, name);
        out += ':';
        if (entry.Interrupted) {
          out += R"({"interrupted":true})";
        } else if (entry.Text) {
          out += *entry.Text;
        } else if (entry.Report) {
          out += entry.Report->dump();
        } else {
          out += "{}";
        }
      }
      out += '}';
    }
    out += "}}";
    return out;
  } catch (const ojson::exception& e) {
    return Fail(Errorf("cannot encode cycle report: {}", e.what()));
  }
}

Result<FinalReportRecord> FinalReportRecord::FromJSON(std::string_view text) {
  ojson j = jsonutil::Parse<ojson>(text);
  if (j.is_discarded()) return Fail(NewError("cannot decode cycle report: invalid JSON"));
  if (!j.is_object()) return Fail(NewError("cannot decode cycle report: not an object"));
  FinalReportRecord r;
  if (auto it = j.find("build_info"); it != j.end() && !it->is_null()) {
    auto bi = buildinfo::BuildInfoFromJSON(*it);
    if (!bi) return Fail(bi.error());
    r.BuildInfo = std::move(*bi);
  }
  if (auto it = j.find("snapshot"); it != j.end() && !it->is_null()) {
    r.Snapshot = std::make_shared<const ojson>(*it);
  }
  if (auto it = j.find("symbols"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(NewError("cannot decode cycle report: invalid symbols"));
    for (auto s = it->begin(); s != it->end(); ++s) {
      auto symbol = asset::ParseSymbol(s.key());
      if (!symbol) return Fail(symbol.error());
      if (!s->is_object()) return Fail(NewError("cannot decode cycle report: invalid entries"));
      auto& inner = r.Symbols[symbol->String()];
      for (auto e = s->begin(); e != s->end(); ++e) {
        auto entry = ReportEntryFromJSON(*e);
        if (!entry) return Fail(entry.error());
        inner[e.key()] = std::move(*entry);
      }
    }
  }
  return r;
}

Error FinalReportRecord::Scan(sqlutil::Value::Kind kind, std::string_view bytes) {
  if (kind != sqlutil::Value::Kind::kBlob) return ErrInvalidReportDataType;
  auto r = FromJSON(bytes);
  if (!r) return r.error();
  *this = std::move(*r);
  return Error();
}

Report::Report(JSONDoc snapshot) { rep_.Snapshot = std::move(snapshot); }

void Report::MarkCompleted(const asset::Symbol& symbol, const std::string& strategy,
                           JSONDoc report) {
  ReportEntry entry{std::move(report), false, nullptr};
  if (entry.Report) {
    // A document that cannot be written keeps no text: writing the record
    // then fails as it would have without one.
    try {
      entry.Text = std::make_shared<const std::string>(entry.Report->dump());
    } catch (const ojson::exception&) {
    }
  }
  AddEntry(symbol, strategy, std::move(entry));
}

void Report::MarkCompletedText(const asset::Symbol& symbol, const std::string& strategy,
                               std::string text) {
  AddEntry(symbol, strategy,
           ReportEntry{nullptr, false, std::make_shared<const std::string>(std::move(text))});
}

void Report::MarkInterrupted(const asset::Symbol& symbol, const std::string& strategy) {
  AddEntry(symbol, strategy, ReportEntry{nullptr, true, nullptr});
}

void Report::AddEntry(const asset::Symbol& symbol, const std::string& strategy, ReportEntry entry) {
  // The map nodes are made (and a spare one freed) outside the lock: many
  // symbol tasks add at once.
  using Entries = std::map<std::string, ReportEntry>;
  Entries entries;
  entries.emplace(strategy, std::move(entry));
  Entries::node_type entry_node = entries.extract(entries.begin());
  decltype(rep_.Symbols) symbols;
  symbols.emplace(symbol.String(), Entries());
  auto symbol_node = symbols.extract(symbols.begin());
  std::lock_guard lock(mu_);
  auto it = rep_.Symbols.find(symbol_node.key());
  if (it == rep_.Symbols.end()) it = rep_.Symbols.insert(std::move(symbol_node)).position;
  auto added = it->second.insert(std::move(entry_node));
  if (!added.inserted) {
    // A second entry of the same run replaces the first.
    std::swap(added.position->second, added.node.mapped());
    entry_node = std::move(added.node);
  }
}

std::shared_ptr<FinalReportRecord> Report::Final() const {
  return std::make_shared<FinalReportRecord>(rep_);
}

}  // namespace qv::cycle
