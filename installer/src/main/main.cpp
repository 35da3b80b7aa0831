#include <iostream>
#include <string>
#include <vector>

#include "installer/src/main/entry.h"
#include "installer/src/main/stand_in.h"

int main(int argc, char** argv) {
  if (const auto code = installer::run_stand_in_tool(argc, argv)) return *code;
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return installer::installer_main(args, std::cout, std::cerr);
}
