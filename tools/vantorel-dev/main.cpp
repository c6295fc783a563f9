#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

struct Command {
  std::string usage;
  CommandFn run;
};

std::map<std::string, Command, std::less<>>& registry() {
  static auto& commands = *new std::map<std::string, Command, std::less<>>();
  return commands;
}

void print_usage() {
  std::fputs("usage: vantorel-dev <command> [args]\n", stderr);
  for (const auto& [name, cmd] : registry()) std::fprintf(stderr, "  %s\n", cmd.usage.c_str());
}

}  // namespace

Register::Register(std::string_view name, std::string_view usage, CommandFn run) {
  registry().emplace(std::string(name), Command{std::string(usage), std::move(run)});
}

int usage_error(std::string_view usage) {
  std::fprintf(stderr, "usage: vantorel-dev %.*s\n", static_cast<int>(usage.size()), usage.data());
  return 2;
}

}  // namespace vantorel_dev

int main(int argc, char** argv) {
  using namespace vantorel_dev;
  if (argc < 2) {
    print_usage();
    return 2;
  }
  auto it = registry().find(std::string_view(argv[1]));
  if (it == registry().end()) {
    std::fprintf(stderr, "vantorel-dev: unknown command '%s'\n", argv[1]);
    print_usage();
    return 2;
  }
  std::vector<std::string_view> args(argv + 2, argv + argc);
  return it->second.run(args);
}
