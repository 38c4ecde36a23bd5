// The quorvane command line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "internal/buildinfo/buildinfo.h"

int main(int argc, char** argv) {
  const auto& info = qv::buildinfo::Info();
  CLI::App app{"Quorvane, an automated trading engine for crypto-currency spot markets", info.Name};
  app.require_subcommand(0, 1);
  app.add_subcommand("version", "print the build information")->callback([&info] {
    std::printf("%s\n", info.String().c_str());
  });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (app.get_subcommands().empty()) {
    std::printf("%s\n", app.help().c_str());
  }
  return 0;
}
