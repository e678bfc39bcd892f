// promspect-check: checks a promspect configuration before it goes live.

#include <iostream>
#include <string>
#include <vector>

#include "check/check.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return check::Main(args, std::cout, std::cerr);
}
