// data: the IPC message reader and writer from a shell. Each line of standard input
// is one message text; each output line is the writer's rewrite of what was read,
// or "unreadable: " and the reader's error.
#include <cstdio>
#include <iostream>
#include <string>

#include "src/ipc/data/data.h"
#include "tools/vantorel-dev/command.h"

namespace vantorel_dev {

namespace {

int data_cmd(Args args) {
  if (!args.empty()) return usage_error("data < json-lines");
  std::string line, out;
  while (std::getline(std::cin, line)) {
    out.clear();
    auto data = libvantorel::ipc::read_data(line);
    if (data) {
      libvantorel::ipc::write_data(*data, out);
    } else {
      out = "unreadable: " + data.error().message();
    }
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}

const Register data_reg{"data", "data < json-lines", data_cmd};

}  // namespace

}  // namespace vantorel_dev
