#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "vellamesh/setup/setup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return vellamesh::setup::run(args);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "vellamesh: error: " << e.what() << std::endl;
    return 1;
  }
}
